// Text detection: a segmentation model's probability map turned into text boxes.
//
//   lumo::Detection detect("weights/detection.onnx");
//   auto boxes = detect(page_rgb);   // four integer corners per line, page pixels
//
// Construction opens the model; the call operator runs it. One thread at a time.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "lumo/detail/model_session.h"

namespace lumo {

class Detection {
 public:
  // `threads`: the session's intra-op threads (a page is one run).
  explicit Detection(const std::string& model_path, const detail::SessionThreads& threads = {});

  // Boxes of an 8-bit 3-channel R,G,B page: four points each, clockwise from the
  // top-left corner, clipped to the page, in the order their contours were found.
  std::vector<std::vector<cv::Point>> operator()(const cv::Mat& image);
  // The same with another cap on the longest side fed to the model: the page step
  // detects large pages with small text at a finer scale than limit_side_len allows.
  std::vector<std::vector<cv::Point>> operator()(const cv::Mat& image, int max_side_px);

  // False for a model whose input has a fixed height or width: such a model reads only
  // pages of that one size, so the page step never feeds it another scale.
  bool accepts_any_size() const;

  // Scaled copy fed to the model: sides rounded to multiples of 32, longest side at
  // most limit_side_len (or max_side_px).
  cv::Mat resize(const cv::Mat& image) const;
  cv::Mat resize(const cv::Mat& image, int max_side_px) const;
  // Zero-padded copy of a tiny page, at least 32 x 32, pixels at the top left.
  static cv::Mat zero_pad(const cv::Mat& image);

  // Candidate boxes in page pixels (dest_width x dest_height) with their scores.
  std::pair<std::vector<std::vector<cv::Point>>, std::vector<float>> boxes_from_bitmap(
      const cv::Mat& pred, const cv::Mat& bitmap, int dest_width, int dest_height);
  // Corners of the contour's minimum-area rectangle (top-left, top-right,
  // bottom-right, bottom-left) and its short side.
  static std::pair<std::vector<cv::Point2f>, float> get_min_boxes(
      const std::vector<cv::Point>& contour);
  // Mean of the map inside the contour.
  static float box_score(const cv::Mat& pred, const std::vector<cv::Point>& contour);
  // Orders corners clockwise, clips them to the page and drops boxes with a side of
  // 3 pixels or less.
  std::vector<std::vector<cv::Point>> filter_polygon(
      const std::vector<std::vector<cv::Point>>& boxes, int img_height, int img_width);
  static std::vector<cv::Point2f> clockwise_order(const std::vector<cv::Point2f>& points);
  static std::vector<cv::Point> clip_points(std::vector<cv::Point> points, int img_height,
                                            int img_width);

  int limit_side_len = 960;
  int min_size = 3;
  float box_thresh = 0.8f;
  float thresh = 0.8f;

 private:
  Ort::Env env_;
  detail::ModelSession session_;
  std::string input_name;
  std::array<float, 3> mean{123.675f, 116.28f, 103.53f};
  std::array<float, 3> inv_std{0.0171247534f, 0.0175070036f, 0.0174291935f};
};

}  // namespace lumo
