// The detector's output read as a text-probability map, and its binarisation.
#pragma once

#include <string>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

namespace lumo::detail {

// Views the Hm x Wm values of a [1, 1, Hm, Wm] float output as a CV_32FC1 image
// without copying; valid while `output` lives. Refuses (std::runtime_error naming
// `model_file` and the shape found) any output of another shape, with Hm or Wm below 1,
// or that holds fewer than Hm x Wm values.
cv::Mat probability_map(const Ort::Value& output, const std::string& model_file);

// 255 where the map is strictly greater than `thresh`, else 0, as CV_8UC1.
cv::Mat binarize(const cv::Mat& pred, float thresh);

}  // namespace lumo::detail
