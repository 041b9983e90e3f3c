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

std::vector<cv::Range> spread_windows(const std::vector<cv::Range>& windows, std::size_t most) {
  if (windows.size() <= most) return windows;
  if (most <= 1) return {windows.front()};
  std::vector<cv::Range> chosen;
  chosen.reserve(most);
  const std::size_t last = windows.size() - 1;
  // Rounded to the nearest window: k x last / (most - 1) for k = 0 .. most - 1.
  for (std::size_t k = 0; k < most; ++k) {
    chosen.push_back(windows[(k * last * 2 + (most - 1)) / (2 * (most - 1))]);
  }
  return chosen;
}

}  // namespace lumo::detail
