/*
 * Opens and holds the models of one OCR engine: each getter builds its model on first use, from a
 * path under the weights directory, and returns a raw pointer to an object the engine keeps
 * owning. open_later_models can build the classifier and one recogniser on another thread, and
 * adopt moves the results into the slots the getters read. A model that failed to open there
 * leaves its slot empty, so its getter tries again. No lock guards the slots, so getters and adopt
 * must not run at the same time.
 */
#include "lumo/engine.h"

#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/image_reading.h"
#include "lumo/classification.h"
#include "lumo/detail/threads.h"
#include "lumo/detection.h"
#include "lumo/recognition.h"

namespace lumo {

// A thread count of 0 selects detail::usable_processors(). No model is opened here, so a missing
// weight file shows up only once a model is needed.
OcrEngine::OcrEngine(const std::string& weights_dir, uint64_t max_image_pixels, bool int8,
                     std::size_t threads)
    : weights_dir_(weights_dir),
      max_image_pixels_(max_image_pixels),
      int8_(int8),
      threads_(threads > 0 ? threads : detail::usable_processors()) {
  // A NUL would silently cut every model path short at the C interfaces below.
  if (weights_dir.find('\0') != std::string::npos) {
    throw std::invalid_argument("Weights directory path contains a NUL byte: " +
                                detail::nul_escaped(weights_dir));
  }
  // The initialiser has already stored the value; this call adds the zero check, so construction
  // with 0 throws.
  set_max_image_pixels(max_image_pixels);
}

void OcrEngine::set_max_image_pixels(uint64_t max_pixels) {
  if (max_pixels == 0) throw std::invalid_argument("max_image_pixels must be at least 1, got 0");
  max_image_pixels_ = max_pixels;
}

void OcrEngine::set_interrupt_check(std::function<void()> check) {
  interrupt_check_ = std::move(check);
}

// An empty function means no check. An exception thrown by the callback passes through to the
// caller.
void OcrEngine::check_interrupt() const {
  if (interrupt_check_) interrupt_check_();
}

// Defined here, where the model classes are complete types.
OcrEngine::~OcrEngine() = default;

std::string OcrEngine::weight_path(const std::string& name) const {
  return (std::filesystem::path(weights_dir_) / name).string();
}

// With int8_ on, "detection.onnx" becomes "detection.int8.onnx" if that file exists; otherwise the
// plain path is returned, whether or not a file is there.
std::string OcrEngine::model_path(const std::string& name) const {
  const std::string suffix = ".onnx";
  if (int8_ && name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    const std::string quantised =
        weight_path(name.substr(0, name.size() - suffix.size()) + ".int8" + suffix);
    // The error_code overload turns a failed lookup into false, hence the plain file, instead of
    // an exception.
    std::error_code error;
    if (std::filesystem::is_regular_file(quantised, error)) return quantised;
  }
  return weight_path(name);
}

namespace {

// The files each model is opened from, shared by the getters and by the opening
// alongside detection.
constexpr const char* kDetectorFile = "detection.onnx";
constexpr const char* kClassifierFile = "classification.onnx";
constexpr const char* kEnglishFile = "recognition.onnx";
constexpr const char* kBinarisedEncoderFile = "model_encoder_binarised.onnx";

struct VietnameseFiles {
  std::string encoder;
  std::string decoder;
  std::string vocab;
};

// Only the encoder depends on `binarised`; the decoder and vocabulary are the same files for both
// recognisers.
VietnameseFiles vietnamese_files(const OcrEngine& engine, bool binarised = false) {
  return {engine.model_path(binarised ? kBinarisedEncoderFile : "model_encoder.onnx"),
          engine.model_path("model_decoder.onnx"), engine.weight_path("vocab.json")};
}

std::unique_ptr<RecognitionVi> open_rec_vi(const VietnameseFiles& files,
                                           const detail::SessionThreads& threads) {
  return std::make_unique<RecognitionVi>(files.encoder, files.decoder, files.vocab, threads);
}

}  // namespace

// The slot is assigned only after the constructor returned, so a model that fails to
// open leaves it empty and the next request tries again.
Detection* OcrEngine::get_detection() {
  if (!detection_) {
    detection_ = std::make_unique<Detection>(model_path(kDetectorFile),
                                             detail::large_run_threads(threads_));
  }
  return detection_.get();
}

Classification* OcrEngine::get_classification() {
  if (!classification_) {
    classification_ = std::make_unique<Classification>(model_path(kClassifierFile),
                                                       detail::small_run_threads(threads_));
  }
  return classification_.get();
}

RecognitionEn* OcrEngine::get_rec_en() {
  if (!rec_en_) {
    rec_en_ = std::make_unique<RecognitionEn>(model_path(kEnglishFile),
                                              detail::small_run_threads(threads_));
  }
  return rec_en_.get();
}

RecognitionVi* OcrEngine::get_rec_vi() {
  if (!rec_vi_) rec_vi_ = open_rec_vi(vietnamese_files(*this), detail::small_run_threads(threads_));
  return rec_vi_.get();
}

// Goes through model_path, so with int8_ on the .int8 variant alone is enough.
bool OcrEngine::has_binarised_encoder() const {
  std::error_code error;
  return std::filesystem::is_regular_file(model_path(kBinarisedEncoderFile), error);
}

RecognitionVi* OcrEngine::get_rec_vi_binarised() {
  if (rec_vi_binarised_) return rec_vi_binarised_.get();
  // Falls back to the ordinary recogniser and leaves rec_vi_binarised_ empty, so the file is
  // looked for again on the next call.
  if (!has_binarised_encoder()) return get_rec_vi();
  rec_vi_binarised_ =
      open_rec_vi(vietnamese_files(*this, true), detail::small_run_threads(threads_));
  return rec_vi_binarised_.get();
}

namespace {

// Runs `open`, and keeps nothing if it fails: the getter opens the model again on the
// calling thread, where its error reaches the caller.
template <typename Open>
void try_open(Open open) {
  // Anything not derived from std::exception escapes into the future and is rethrown by get() in
  // adopt.
  try {
    open();
  } catch (const std::exception&) {
  }
}

}  // namespace

std::future<OcrEngine::LaterModels> OcrEngine::open_later_models(const std::string& lang,
                                                                  bool binarised) {
  const bool classifier = !classification_;
  const bool english = lang == "en" && !rec_en_;
  const bool vietnamese = lang == "vi" && !(binarised ? rec_vi_binarised_ : rec_vi_);
  // A default-made future is not valid, which adopt takes as nothing to collect.
  if (!classifier && !english && !vietnamese) return {};
  // Paths are worked out here: the other thread touches nothing of the engine.
  const std::string classifier_path = classifier ? model_path(kClassifierFile) : "";
  const std::string english_path = english ? model_path(kEnglishFile) : "";
  const VietnameseFiles vietnamese_paths =
      vietnamese ? vietnamese_files(*this, binarised) : VietnameseFiles{};
  const detail::SessionThreads small_runs = detail::small_run_threads(threads_);
  try {
    // Captures copies, since the task can outlive this call's locals. Destroying the returned
    // future waits for the task to finish.
    return std::async(std::launch::async, [=]() {
      LaterModels models;
      if (classifier) {
        // Each model has its own try_open, so one failure does not lose the others.
        try_open([&] {
          models.classification = std::make_unique<Classification>(classifier_path, small_runs);
        });
      }
      if (english) {
        try_open([&] { models.rec_en = std::make_unique<RecognitionEn>(english_path, small_runs); });
      }
      if (vietnamese) {
        std::unique_ptr<RecognitionVi>& slot = binarised ? models.rec_vi_binarised : models.rec_vi;
        try_open([&] { slot = open_rec_vi(vietnamese_paths, small_runs); });
      }
      return models;
    });
  } catch (const std::system_error&) {
    return {};  // no thread to spare: the getters open the models when needed
  }
}

void OcrEngine::adopt(std::future<LaterModels>& later) {
  if (!later.valid()) return;
  // Blocks until the task is done and leaves `later` invalid, so a second adopt returns at once.
  LaterModels models = later.get();
  // A slot filled in the meantime wins, which keeps pointers already handed out valid; the spare
  // model is destroyed on return.
  if (!classification_) classification_ = std::move(models.classification);
  if (!rec_en_) rec_en_ = std::move(models.rec_en);
  if (!rec_vi_) rec_vi_ = std::move(models.rec_vi);
  if (!rec_vi_binarised_) rec_vi_binarised_ = std::move(models.rec_vi_binarised);
}

}  // namespace lumo
