#include "lumo/engine.h"

#include <filesystem>
#include <memory>

#include "lumo/classification.h"
#include "lumo/detection.h"
#include "lumo/recognition.h"

namespace lumo {

OcrEngine::OcrEngine(const std::string& weights_dir) : weights_dir_(weights_dir) {}

// Defined here, where the model classes are complete types.
OcrEngine::~OcrEngine() = default;

std::string OcrEngine::weight_path(const std::string& name) const {
  return (std::filesystem::path(weights_dir_) / name).string();
}

// The slot is assigned only after the constructor returned, so a model that fails to
// open leaves it empty and the next request tries again.
Detection* OcrEngine::get_detection() {
  if (!detection_) detection_ = std::make_unique<Detection>(weight_path("detection.onnx"));
  return detection_.get();
}

Classification* OcrEngine::get_classification() {
  if (!classification_) {
    classification_ = std::make_unique<Classification>(weight_path("classification.onnx"));
  }
  return classification_.get();
}

RecognitionEn* OcrEngine::get_rec_en() {
  if (!rec_en_) rec_en_ = std::make_unique<RecognitionEn>(weight_path("recognition.onnx"));
  return rec_en_.get();
}

RecognitionVi* OcrEngine::get_rec_vi() {
  if (!rec_vi_) {
    const std::string encoder = weight_path("model_encoder.onnx");
    const std::string decoder = weight_path("model_decoder.onnx");
    const std::string vocab = weight_path("vocab.json");
    rec_vi_ = std::make_unique<RecognitionVi>(encoder, decoder, vocab);
  }
  return rec_vi_.get();
}

}  // namespace lumo
