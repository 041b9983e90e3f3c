// Orientation classifier: labels each line image "0" or "180" and turns the lines it
// is sure are upside down, in the caller's list.
//
//   lumo::Classification classify("weights/classification.onnx");
//   classify(lines);   // lines turned in place; returns (label, score) per line
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "lumo/detail/model_session.h"

namespace lumo {

class Classification {
 public:
  // `threads`: the session's intra-op threads, and how many batches run at once.
  explicit Classification(const std::string& model_path,
                          const detail::SessionThreads& threads = {});

  // The 3 x 48 x 192 planar input of one line, padded with zeros on the right.
  static std::vector<float> preprocess_single(const cv::Mat& line);

  // One (label, score) pair per line in the caller's order; lines labelled "180" with
  // a score above `threshold` are replaced by their 180-degree rotation. A line more
  // than 12 times as wide as high is classified in windows of the model's own shape
  // (4 times as wide as high); its score is the mean of the windows' for its label.
  std::vector<std::pair<std::string, float>> operator()(std::vector<cv::Mat>& lines);

  float threshold = 0.98f;

 private:
  Ort::Env env_;
  detail::ModelSession session_;
  std::string input_name;
  std::size_t parallel_runs_ = 1;
};

}  // namespace lumo
