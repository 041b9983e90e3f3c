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
namespace detail {
struct Orientation;
}  // namespace detail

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

  // Which lines the call operator would turn, turned in place as it turns them, without
  // the labels and scores of the others. A line classified in windows is first judged on
  // its middle window alone; its other windows are run only when that window leaves a
  // mean above `threshold` possible (each window counts at most 1 towards the mean), so
  // the upright lines of a page cost one run each instead of three, for the same
  // decisions.
  std::vector<bool> turn_upside_down_lines(std::vector<cv::Mat>& lines);

  float threshold = 0.98f;

 private:
  // One orientation per view, from batches of views of similar shape run side by side.
  std::vector<detail::Orientation> classify_views(const std::vector<cv::Mat>& views);

  Ort::Env env_;
  detail::ModelSession session_;
  std::string input_name;
  std::size_t parallel_runs_ = 1;
};

}  // namespace lumo
