// The OCR engine: text lines of an image file, in reading order.
//
//   lumo::OcrEngine engine("/path/to/weights");
//   for (const lumo::OcrResult& line : engine.extract("page.png", "en", false, ""))
//     std::cout << line.text << '\n';
//
// Models are opened lazily from the weights directory, on the first call that needs
// them, and kept for the engine's life. Reading calls (extract, extract_page and its
// in-memory forms) on one engine take turns through the engine's own mutex; separate
// engines run at once. The other members are not guarded: set them up before sharing
// the engine between threads.
//
// Limits: only regular files are read, and an image whose header states more than
// max_image_pixels() pixels is refused before it is decoded.
//
// int8 models: for every model file NAME.onnx the engine opens NAME.int8.onnx instead
// when that file is in the weights directory (scripts/setup_weights.sh writes int8
// versions of the English models beside the float ones), unless the engine is made
// with int8 = false. A directory holding only the float files is read as it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace lumo {

class Detection;
class Classification;
class RecognitionEn;
class RecognitionVi;

// One word of a line: the line's text between spaces, where the recogniser put it.
// English words span the time steps of their characters; Vietnamese words, which the
// decoder reads without an alignment, are placed at the gaps in the line's ink (see
// src/recognition/vi_words.h). Either spans the line box's full height.
struct WordBox {
  std::string text;               // UTF-8, no space
  float confidence = 0.0f;        // mean of its characters' (tokens') confidences
  std::vector<cv::Point> box;     // four corners in page pixels, clockwise from top-left
};

// One text line of the engine's answer.
struct OcrResult {
  std::string text;               // UTF-8
  float confidence = 0.0f;
  std::vector<cv::Point> box;     // four corners in page pixels, clockwise from top-left
  std::vector<WordBox> words;     // in reading order; their texts joined by spaces give `text`
  // Place in the page's layout (see lumo/layout.h), both counted from 0 in reading
  // order: the block (a column, a heading, a letterhead) and the paragraph, numbered
  // over the whole page; the lines of a block or a paragraph are consecutive.
  int block = 0;
  int paragraph = 0;
};

// A page's lines with the decisions taken to read them.
struct PageReading {
  std::vector<OcrResult> lines;  // in the upright page's reading order
  int rotation_deg = 0;          // 0, 90, 180 or 270: how far the page was turned clockwise
  float detection_scale = 1.0f;  // model input pixels per image pixel of the detection used
  bool border_added = false;     // text near the image edge: detected with a border added
  cv::Size image_size;           // the image's width and height in pixels
};

// Default pixel cap: above an A0 page scanned at 300 dpi (9933 x 14043, 139.5 Mpx),
// below what makes a page cost gigabytes (a 20000 x 20000 image is 400 Mpx).
constexpr uint64_t kDefaultMaxImagePixels = 200'000'000;

class OcrEngine {
 public:
  // Stores the directory as given; touches no file. Throws std::invalid_argument when
  // weights_dir holds a NUL byte or max_image_pixels is 0. int8: open NAME.int8.onnx
  // in place of NAME.onnx where there is one. threads: how many processors a call may
  // keep busy, 0 for all this process may run on (see lumo/detail/threads.h: the
  // detector's run is spread over them, the classifier's and the recognisers' runs go
  // side by side).
  explicit OcrEngine(const std::string& weights_dir,
                     uint64_t max_image_pixels = kDefaultMaxImagePixels, bool int8 = true,
                     std::size_t threads = 0);
  ~OcrEngine();
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  // weights_dir joined with name by std::filesystem's append operator.
  std::string weight_path(const std::string& name) const;
  // The file opened for the model NAME.onnx: weight_path("NAME.int8.onnx") when int8()
  // and that path is a regular file (or a link to one), weight_path("NAME.onnx")
  // otherwise.
  std::string model_path(const std::string& name) const;
  // Whether int8 files are preferred (the constructor's argument).
  bool int8() const { return int8_; }
  // The processors a call keeps busy: the constructor's argument, or the processors
  // found when it was 0.
  std::size_t threads() const { return threads_; }

  // Each getter creates its model on first use; a failed creation leaves the slot
  // empty so that the next call tries again.
  Detection* get_detection();
  Classification* get_classification();
  RecognitionEn* get_rec_en();
  RecognitionVi* get_rec_vi();
  // The Vietnamese recogniser for black-and-white pages (page/bilevel_page.h): the
  // decoder and vocabulary of get_rec_vi() behind the encoder "model_encoder_binarised.onnx"
  // (its int8 file where int8()), trained on binarised scans. get_rec_vi() itself when
  // the weights directory has no such encoder.
  RecognitionVi* get_rec_vi_binarised();
  // Whether the weights directory holds the encoder for black-and-white pages.
  bool has_binarised_encoder() const;

  // Largest image, in pixels (width x height), that extract decodes.
  uint64_t max_image_pixels() const { return max_image_pixels_; }
  // Throws std::invalid_argument for 0.
  void set_max_image_pixels(uint64_t max_pixels);

  // Called by extract between its stages and between recognition batches, on the
  // calling thread. It may throw to cancel the call (the Python module raises the
  // pending KeyboardInterrupt this way); the exception leaves extract unchanged and the
  // engine stays usable. Empty by default.
  void set_interrupt_check(std::function<void()> check);

  // lang is "vi" or "en", checked before any other work. Throws std::runtime_error
  // "Cannot read image: <path>" (with ": <reason>" when one is known),
  // "Unsupported language: <lang>" and "Cannot write annotated image: <path>: <reason>",
  // std::invalid_argument for paths holding a NUL byte; model and library errors pass
  // through. With save_annotated, a page without lines still gets its (unmarked) copy.
  std::vector<OcrResult> extract(const std::string& filepath, const std::string& lang,
                                 bool save_annotated, const std::string& annotated_path);

  // The same reading with the page decisions. A page turned by a quarter or half turn
  // is read upright: lines in the upright page's reading order, each box in the image's
  // pixels with its corners clockwise from the text's own top-left corner.
  PageReading extract_page(const std::string& filepath, const std::string& lang,
                           bool save_annotated, const std::string& annotated_path);

  // The pages of an image file: those of a multi-page TIFF, 1 for any other format.
  // Throws std::runtime_error "Cannot read image: <path>" when it is not a readable
  // regular file.
  std::size_t page_count(const std::string& filepath) const;

  // extract_page on page `page` (counted from 0) of an image file: a page of a
  // multi-page TIFF, read with the same pixel cap (checked against that page's own
  // size) and the same errors, in which a page after the first is named
  // "<path> page <k>"; page 0 of any file is extract_page's. Throws std::out_of_range
  // past the last page.
  PageReading extract_document_page(const std::string& filepath, std::size_t page,
                                    const std::string& lang, bool save_annotated,
                                    const std::string& annotated_path);

  // The same reading of an image file's encoded bytes, held in memory. `name` stands
  // for the file in messages ("Cannot read image: <name>") and, when annotated_path is
  // empty, gives the annotated image's default path. Same pixel cap and errors as a
  // file.
  PageReading extract_page_encoded(const std::vector<unsigned char>& encoded,
                                   const std::string& name, const std::string& lang,
                                   bool save_annotated, const std::string& annotated_path);

  // The same reading of a decoded page: 8-bit B, G, R (CV_8UC3) or grey (CV_8UC1), which
  // reads as its three-channel copy. `name` as above.
  // Throws std::invalid_argument for an empty image or another pixel type, and
  // std::runtime_error "Cannot read image: <name>: W x H pixels is above the limit..."
  // past max_image_pixels().
  PageReading extract_page_image(const cv::Mat& image, const std::string& name,
                                 const std::string& lang, bool save_annotated,
                                 const std::string& annotated_path);

  // Throws the pixel-cap error of a file for an image of width x height pixels, named
  // `name`, when it is above max_image_pixels(); lets a caller refuse a page before
  // copying it.
  void check_image_size(uint64_t width, uint64_t height, const std::string& name) const;

 private:
  // Calls the interrupt check, if any.
  void check_interrupt() const;
  // Argument errors that come before any work, whatever the page holds.
  void check_arguments(const std::string& name, const std::string& lang, bool save_annotated,
                       const std::string& annotated_path) const;
  // The page steps from a decoded B, G, R page to its reading; called with call_mutex_
  // held.
  PageReading read_page(const cv::Mat& image, const std::string& name, const std::string& lang,
                        bool save_annotated, const std::string& annotated_path);

  // The models a page needs after detection, opened on another thread while this one
  // opens the detector and detects: on a new engine the first call no longer waits for
  // each model in turn.
  struct LaterModels {
    std::unique_ptr<Classification> classification;
    std::unique_ptr<RecognitionEn> rec_en;
    std::unique_ptr<RecognitionVi> rec_vi;
    std::unique_ptr<RecognitionVi> rec_vi_binarised;
  };
  // Starts opening the classifier and the recogniser for `lang` (for a black-and-white
  // page when `binarised`, which only a weights directory with that encoder may ask for)
  // where they are not open yet; an invalid future when there is
  // nothing to open (or no thread to open it on).
  std::future<LaterModels> open_later_models(const std::string& lang, bool binarised);
  // Fills the empty slots with what `later` opened. A model that failed to open there
  // is left to its getter, which tries again and reports the error when, and only if,
  // a page needs it.
  void adopt(std::future<LaterModels>& later);

  std::string weights_dir_;
  std::atomic<uint64_t> max_image_pixels_;
  bool int8_;
  std::size_t threads_;
  // Held for the whole of each reading call: the models and their lazy creation are
  // shared state.
  std::mutex call_mutex_;
  std::function<void()> interrupt_check_;
  std::unique_ptr<Detection> detection_;
  std::unique_ptr<Classification> classification_;
  std::unique_ptr<RecognitionEn> rec_en_;
  std::unique_ptr<RecognitionVi> rec_vi_;
  std::unique_ptr<RecognitionVi> rec_vi_binarised_;
};

}  // namespace lumo
