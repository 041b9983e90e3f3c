#include "page/page_frame.h"

#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

namespace lumo::detail {
namespace {

int quarter_turns(int rotation_deg) {
  if (rotation_deg % 90 != 0 || rotation_deg < 0 || rotation_deg >= 360) {
    throw std::invalid_argument("page rotation must be 0, 90, 180 or 270 degrees, got " +
                                std::to_string(rotation_deg));
  }
  return rotation_deg / 90;
}

}  // namespace

cv::Mat upright_page(const cv::Mat& image, int rotation_deg) {
  static const int kCounterClockwise[] = {-1, cv::ROTATE_90_COUNTERCLOCKWISE, cv::ROTATE_180,
                                          cv::ROTATE_90_CLOCKWISE};
  const int turns = quarter_turns(rotation_deg);
  if (turns == 0) return image;
  cv::Mat upright;
  cv::rotate(image, upright, kCounterClockwise[turns]);
  return upright;
}

cv::Point to_image(cv::Point p, cv::Size upright_size, int rotation_deg) {
  // One clockwise quarter turn of a raster w wide and h high sends pixel (x, y) to
  // (h - 1 - y, x) of a raster h wide and w high.
  cv::Size size = upright_size;
  for (int turn = quarter_turns(rotation_deg); turn > 0; --turn) {
    p = cv::Point(size.height - 1 - p.y, p.x);
    size = cv::Size(size.height, size.width);
  }
  return p;
}

std::vector<cv::Point> box_to_image(const std::vector<cv::Point>& box, cv::Size upright_size,
                                    int rotation_deg) {
  std::vector<cv::Point> mapped;
  mapped.reserve(box.size());
  for (const cv::Point& p : box) mapped.push_back(to_image(p, upright_size, rotation_deg));
  return mapped;
}

std::vector<cv::Point2f> turn_box_half(const std::vector<cv::Point2f>& box, cv::Size page_size) {
  // A half turn keeps the corners clockwise; the old bottom-right becomes the top-left.
  std::vector<cv::Point2f> turned(box.size());
  const std::size_t n = box.size();
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point2f& p = box[(i + n / 2) % n];
    turned[i] = cv::Point2f(static_cast<float>(page_size.width - 1) - p.x,
                            static_cast<float>(page_size.height - 1) - p.y);
  }
  return turned;
}

}  // namespace lumo::detail
