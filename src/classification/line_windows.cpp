#include "classification/line_windows.h"

#include <cstdint>

namespace lumo::detail {

std::vector<cv::Range> classification_windows(int cols, int rows, int window_aspect) {
  // 64-bit products: a line of a few thousand rows times the aspect fits either way,
  // but nothing here should overflow for any image OpenCV can hold.
  const int64_t width = cols;
  const int64_t height = rows;
  if (width <= int64_t{kMaxWholeLineAspect} * height || window_aspect < 1) {
    return {cv::Range(0, cols)};
  }
  const int64_t window = height * window_aspect;
  const int64_t count = (width + window - 1) / window;
  std::vector<cv::Range> windows;
  windows.reserve(static_cast<std::size_t>(count));
  for (int64_t k = 0; k < count; ++k) {
    windows.emplace_back(static_cast<int>(k * width / count), static_cast<int>((k + 1) * width / count));
  }
  return windows;
}

}  // namespace lumo::detail
