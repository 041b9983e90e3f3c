#include "detection/probability_map.h"

#include <climits>
#include <cstdint>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "lumo/detail/model_session.h"

namespace lumo::detail {

cv::Mat probability_map(const Ort::Value& output, const std::string& model_file) {
  const FloatOutput map = read_float_output(output, model_file + ": output");
  const auto fits_image_side = [](int64_t dim) { return dim >= 1 && dim <= INT_MAX; };
  // One page and one channel: a second map (another page, another class) would be a
  // model of another kind whose first map means something else.
  if (map.shape.size() != 4 || map.shape[0] != 1 || map.shape[1] != 1 ||
      !fits_image_side(map.shape[2]) || !fits_image_side(map.shape[3])) {
    throw std::runtime_error(model_file + ": output has shape " + shape_to_string(map.shape) +
                             ", expected [1, 1, H, W]");
  }
  const int rows = static_cast<int>(map.shape[2]);
  const int cols = static_cast<int>(map.shape[3]);
  // Both sides are below 2^31, so the product fits in 64 bits.
  const uint64_t needed = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  if (map.count < needed) {
    throw std::runtime_error(model_file + ": output has shape " + shape_to_string(map.shape) +
                             " holding " + std::to_string(map.count) + " values, fewer than its " +
                             std::to_string(rows) + " x " + std::to_string(cols) + " map");
  }
  // cv::Mat has no read-only header; the map is only ever read.
  return cv::Mat(rows, cols, CV_32FC1, const_cast<float*>(map.data));
}

cv::Mat binarize(const cv::Mat& pred, float thresh) {
  cv::Mat bitmap;
  cv::threshold(pred, bitmap, thresh, 1.0, cv::THRESH_BINARY);
  bitmap.convertTo(bitmap, CV_8U, 255.0);
  return bitmap;
}

}  // namespace lumo::detail
