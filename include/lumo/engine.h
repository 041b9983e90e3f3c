// The OCR engine: text lines of an image file, in reading order.
//
//   lumo::OcrEngine engine("/path/to/weights");
//   for (const lumo::OcrResult& line : engine.extract("page.png", "en", false, ""))
//     std::cout << line.text << '\n';
//
// Models are opened lazily from the weights directory, on the first call that needs
// them, and kept for the engine's life. An engine is not thread-safe: one thread at a
// time (the Python module calls it with the interpreter lock held).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace lumo {

class Detection;
class Classification;
class RecognitionEn;
class RecognitionVi;

// One text line of the engine's answer.
struct OcrResult {
  std::string text;               // UTF-8
  float confidence = 0.0f;
  std::vector<cv::Point> box;     // four corners in page pixels, clockwise from top-left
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
};

class OcrEngine {
 public:
  // Stores the directory as given; touches no file.
  explicit OcrEngine(const std::string& weights_dir);
  ~OcrEngine();
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  // weights_dir joined with name by std::filesystem's append operator.
  std::string weight_path(const std::string& name) const;

  // Each getter creates its model on first use; a failed creation leaves the slot
  // empty so that the next call tries again.
  Detection* get_detection();
  Classification* get_classification();
  RecognitionEn* get_rec_en();
  RecognitionVi* get_rec_vi();

  // lang is "vi" or "en". Throws std::runtime_error "Cannot read image: <path>" and
  // "Unsupported language: <lang>"; model and library errors pass through unchanged.
  std::vector<OcrResult> extract(const std::string& filepath, const std::string& lang,
                                 bool save_annotated, const std::string& annotated_path);

  // The same reading with the page decisions. A page turned by a quarter or half turn
  // is read upright: lines in the upright page's reading order, each box in the image's
  // pixels with its corners clockwise from the text's own top-left corner.
  PageReading extract_page(const std::string& filepath, const std::string& lang,
                           bool save_annotated, const std::string& annotated_path);

 private:
  std::string weights_dir_;
  std::unique_ptr<Detection> detection_;
  std::unique_ptr<Classification> classification_;
  std::unique_ptr<RecognitionEn> rec_en_;
  std::unique_ptr<RecognitionVi> rec_vi_;
};

}  // namespace lumo
