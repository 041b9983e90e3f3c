#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "lumo/geometry.h"

namespace lumo {
namespace {

// Top-left corners closer than this in y are on the same line (pixels).
constexpr float kSameLineDy = 10.0f;

}  // namespace

std::vector<std::vector<cv::Point2f>> sort_polygon(std::vector<std::vector<cv::Point2f>> polygons) {
  // The sort reads point 0 of every box; a NaN key would break its ordering contract.
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    if (polygons[i].empty()) {
      throw std::invalid_argument("sort_polygon: box " + std::to_string(i) + " has no points");
    }
    if (std::isnan(polygons[i][0].y)) {
      throw std::invalid_argument("sort_polygon: box " + std::to_string(i) +
                                  " has a top-left y of NaN");
    }
  }
  std::sort(polygons.begin(), polygons.end(),
            [](const auto& a, const auto& b) { return a[0].y < b[0].y; });
  // One insertion pass: a box moves left past upper neighbours that are on the same line
  // and further right. Swapping vectors moves no points.
  for (std::size_t i = 0; i + 1 < polygons.size(); ++i) {
    for (std::size_t j = i + 1; j-- > 0;) {
      const cv::Point2f& upper = polygons[j][0];
      const cv::Point2f& lower = polygons[j + 1][0];
      if (std::fabs(lower.y - upper.y) < kSameLineDy && lower.x < upper.x) {
        std::swap(polygons[j], polygons[j + 1]);
      } else {
        break;
      }
    }
  }
  return polygons;
}

}  // namespace lumo
