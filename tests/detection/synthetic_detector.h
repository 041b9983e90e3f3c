// The synthetic detectors of tools/test_models/make_detector.py: dark pixels are text.
#pragma once

#include <string>

inline std::string synthetic_detector(const std::string& variant = "detector") {
  return std::string(LUMO_TEST_MODELS_DIR) + "/" + variant + "/detection.onnx";
}
