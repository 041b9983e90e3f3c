#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "lumo/geometry.h"

namespace lumo {
namespace {

// Crops at least this many times taller than wide are turned to run horizontally.
constexpr float kTallCropRatio = 1.5f;
// A crop is enlarged at most this much to reach its smallest short side.
constexpr float kMaxCropUpscale = 4.0f;

// Single-precision differences, double squares and root, rounded back to float.
float edge_length(const cv::Point2f& a, const cv::Point2f& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

// The longer of two opposite edges, truncated to whole pixels, at least 1.
int crop_side(float edge_a, float edge_b) {
  const float length = std::max(edge_a, edge_b);
  if (!(length >= 1.0f)) return 1;  // also a NaN length
  if (length >= static_cast<float>(INT_MAX)) {
    throw std::invalid_argument("crop_image: box side of " + std::to_string(length) +
                                " pixels is too long");
  }
  return static_cast<int>(length);
}

// Size of the warp's output for a box: its longer edges, enlarged for small print.
cv::Size warp_size(const std::vector<cv::Point2f>& polygon, int min_short_side) {
  CV_CheckEQ(polygon.size(), static_cast<size_t>(4), "crop_image needs a box of four points");
  const cv::Point2f& p0 = polygon[0];
  const cv::Point2f& p1 = polygon[1];
  const cv::Point2f& p2 = polygon[2];
  const cv::Point2f& p3 = polygon[3];
  int width = crop_side(edge_length(p0, p1), edge_length(p2, p3));
  int height = crop_side(edge_length(p0, p3), edge_length(p1, p2));
  // Small print is cut at a finer scale straight from the page: the recognisers enlarge
  // a short crop with a bilinear resize, which blurs the gaps between words away.
  const int short_side = std::min(width, height);
  if (short_side < min_short_side) {
    const float scale = std::min(static_cast<float>(min_short_side) / static_cast<float>(short_side),
                                 kMaxCropUpscale);
    width = static_cast<int>(static_cast<float>(width) * scale);
    height = static_cast<int>(static_cast<float>(height) * scale);
  }
  return {width, height};
}

std::vector<cv::Point2f> warp_corners(cv::Size size) {
  const auto width = static_cast<float>(size.width);
  const auto height = static_cast<float>(size.height);
  return {{0.0f, 0.0f}, {width, 0.0f}, {width, height}, {0.0f, height}};
}

bool is_tall(cv::Size size) {
  return size.height >= 1 && size.width >= 1 &&
         static_cast<float>(size.height) / static_cast<float>(size.width) >= kTallCropRatio;
}

}  // namespace

cv::Mat crop_image(const cv::Mat& image, const std::vector<cv::Point2f>& polygon) {
  return crop_image(image, polygon, 0);
}

cv::Mat crop_image(const cv::Mat& image, const std::vector<cv::Point2f>& polygon,
                   int min_short_side) {
  const cv::Size size = warp_size(polygon, min_short_side);
  const int width = size.width;
  const int height = size.height;
  // p0 goes to the crop's top-left corner and p2 to its bottom-right one.
  const std::vector<cv::Point2f> target = warp_corners(size);
  const cv::Mat transform = cv::getPerspectiveTransform(polygon, target);
  cv::Mat line;
  // Pixels beyond the page repeat its edge rather than turning black.
  cv::warpPerspective(image, line, transform, cv::Size(width, height), cv::INTER_CUBIC,
                      cv::BORDER_REPLICATE, cv::Scalar(0));
  if (is_tall(line.size())) {
    cv::Mat turned;
    cv::rotate(line, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    return turned;
  }
  return line;
}

LineCropMap::LineCropMap(const std::vector<cv::Point2f>& polygon, int min_short_side)
    : warp_size_(warp_size(polygon, min_short_side)), turned_(is_tall(warp_size_)) {
  cv::Mat inverse;
  cv::getPerspectiveTransform(warp_corners(warp_size_), polygon).convertTo(inverse, CV_64F);
  page_from_warp_ = cv::Matx33d(inverse.ptr<double>());
}

cv::Size LineCropMap::line_size() const {
  return turned_ ? cv::Size(warp_size_.height, warp_size_.width) : warp_size_;
}

cv::Point2f LineCropMap::to_page(cv::Point2f line_point) const {
  // A tall crop was turned a quarter counter-clockwise: its column x was the warp's row
  // x, and its row y the warp's column (width - y).
  const double x = turned_ ? static_cast<double>(warp_size_.width) - line_point.y : line_point.x;
  const double y = turned_ ? static_cast<double>(line_point.x) : line_point.y;
  const cv::Vec3d page = page_from_warp_ * cv::Vec3d(x, y, 1.0);
  return {static_cast<float>(page[0] / page[2]), static_cast<float>(page[1] / page[2])};
}

}  // namespace lumo
