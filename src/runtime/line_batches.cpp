/*
 * Sizes line images for the models and groups them into runs by their columns-per-row ratio.
 * batches_by_aspect_ratio returns indices and leaves the images in place, so results can be put
 * back in the caller's order.
 */
#include "runtime/line_batches.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lumo::detail {

float aspect_ratio(const cv::Mat& line) {
  return static_cast<float>(line.cols) / static_cast<float>(line.rows);
}

std::size_t ctc_lines_per_run(int width) {
  // Width 300 gives 1024 / 300 = 3 lines; width 100 gives 10, cut to 6; width 1300 gives 0, raised
  // to 1.
  const int fit = ctc_columns_per_run / std::max(width, 1);
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(fit, 1)), 1, max_lines_per_run);
}

int scaled_width(const cv::Mat& line, int rows, int max_cols) {
  const float cols = std::ceil(aspect_ratio(line) * static_cast<float>(rows));
  // Compared in float first: a very long line would overflow the conversion to int.
  if (cols >= static_cast<float>(max_cols)) return max_cols;
  // A line of 7 rows by 25 columns scaled to 48 rows gives 171.43, rounded up to 172.
  return std::max(static_cast<int>(cols), 1);
}

std::vector<std::vector<std::size_t>> batches_by_aspect_ratio(const std::vector<cv::Mat>& lines) {
  std::vector<float> ratios;
  ratios.reserve(lines.size());
  for (const cv::Mat& line : lines) ratios.push_back(aspect_ratio(line));

  std::vector<std::size_t> order(lines.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&ratios](std::size_t a, std::size_t b) { return ratios[a] < ratios[b]; });

  std::vector<std::vector<std::size_t>> batches;
  // Thirteen lines give batches of 6, 6 and 1.
  for (std::size_t begin = 0; begin < order.size(); begin += max_lines_per_run) {
    const std::size_t end = std::min(begin + max_lines_per_run, order.size());
    batches.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(begin),
                         order.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

}  // namespace lumo::detail
