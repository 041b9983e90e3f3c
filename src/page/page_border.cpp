#include "page/page_border.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace lumo::detail {
namespace {

// A grey level this far from the background is ink, not grain or JPEG noise.
constexpr int kInkContrast = 64;
// A strip holds ink when at least this many of its pixels are ink: one dust speck or
// one noisy pixel does not pad a page.
constexpr int kMinInkPixels = 3;

int median(std::vector<uchar> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Median of one channel over the outermost rows and columns of an 8-bit image, read in
// place: a 300-dpi page is not copied for the few thousand pixels of its edge.
int ring_median(const cv::Mat& image, int channel) {
  const int n = image.channels();
  std::vector<uchar> ring;
  ring.reserve(2 * static_cast<std::size_t>(image.rows + image.cols));
  const auto take = [&](int y, int x) { ring.push_back(image.ptr<uchar>(y)[x * n + channel]); };
  for (int x = 0; x < image.cols; ++x) {
    take(0, x);
    take(image.rows - 1, x);
  }
  for (int y = 0; y < image.rows; ++y) {
    take(y, 0);
    take(y, image.cols - 1);
  }
  return median(std::move(ring));
}

bool has_ink(const cv::Mat& strip, int background) {
  cv::Mat ink;
  cv::absdiff(strip, cv::Scalar(background), ink);
  return cv::countNonZero(ink > kInkContrast) >= kMinInkPixels;
}

cv::Scalar background_colour(const cv::Mat& rgb) {
  if (rgb.channels() == 1) return cv::Scalar::all(ring_median(rgb, 0));
  // Per channel, the median of the outer ring, so that a tinted page gets its own tint.
  return cv::Scalar(ring_median(rgb, 0), ring_median(rgb, 1), ring_median(rgb, 2));
}

}  // namespace

Border border_for_edge_text(const cv::Mat& rgb) {
  // Only the four edge strips are converted to grey: on a 300-dpi scan the whole page
  // would cost more than the decision is worth.
  const int rows = std::min(kBorderPx, rgb.rows);
  const int cols = std::min(kBorderPx, rgb.cols);
  const auto grey = [](const cv::Mat& strip) {
    if (strip.channels() == 1) return strip;
    cv::Mat g;
    cv::cvtColor(strip, g, cv::COLOR_RGB2GRAY);
    return g;
  };
  const cv::Mat top = grey(rgb.rowRange(0, rows));
  const cv::Mat bottom = grey(rgb.rowRange(rgb.rows - rows, rgb.rows));
  const cv::Mat left = grey(rgb.colRange(0, cols));
  const cv::Mat right = grey(rgb.colRange(rgb.cols - cols, rgb.cols));
  std::vector<uchar> ring;
  const auto append = [&ring](const cv::Mat& line) {
    for (auto it = line.begin<uchar>(); it != line.end<uchar>(); ++it) ring.push_back(*it);
  };
  append(top.row(0));
  append(bottom.row(bottom.rows - 1));
  append(left.col(0));
  append(right.col(right.cols - 1));
  const int background = median(ring);

  Border border;
  if (has_ink(top, background)) border.top = kBorderPx;
  if (has_ink(bottom, background)) border.bottom = kBorderPx;
  if (has_ink(left, background)) border.left = kBorderPx;
  if (has_ink(right, background)) border.right = kBorderPx;
  return border;
}

cv::Mat add_border(const cv::Mat& rgb, const Border& border) {
  if (!border.any()) return rgb;
  cv::Mat padded;
  cv::copyMakeBorder(rgb, padded, border.top, border.bottom, border.left, border.right,
                     cv::BORDER_CONSTANT, background_colour(rgb));
  return padded;
}

}  // namespace lumo::detail
