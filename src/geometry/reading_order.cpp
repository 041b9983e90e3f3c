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

std::vector<std::size_t> reading_order(const std::vector<std::vector<cv::Point2f>>& polygons) {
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
  // Sorting indices by the key makes the same comparisons and moves as sorting the boxes
  // themselves, so both give the same order, ties included.
  std::vector<std::size_t> order(polygons.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto top_left = [&polygons](std::size_t i) -> const cv::Point2f& { return polygons[i][0]; };
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return top_left(a).y < top_left(b).y; });
  // One insertion pass: a box moves left past upper neighbours that are on the same line
  // and further right.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    for (std::size_t j = i + 1; j-- > 0;) {
      const cv::Point2f& upper = top_left(order[j]);
      const cv::Point2f& lower = top_left(order[j + 1]);
      if (std::fabs(lower.y - upper.y) < kSameLineDy && lower.x < upper.x) {
        std::swap(order[j], order[j + 1]);
      } else {
        break;
      }
    }
  }
  return order;
}

std::vector<std::vector<cv::Point2f>> sort_polygon(std::vector<std::vector<cv::Point2f>> polygons) {
  const std::vector<std::size_t> order = reading_order(polygons);
  std::vector<std::vector<cv::Point2f>> sorted;
  sorted.reserve(polygons.size());
  for (std::size_t i : order) sorted.push_back(std::move(polygons[i]));
  return sorted;
}

}  // namespace lumo
