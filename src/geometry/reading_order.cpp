#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <string>

#include "lumo/geometry.h"

namespace lumo {
namespace {

// Top-left corners closer than this in y are on the same line (pixels).
constexpr float kSameLineDy = 10.0f;

}  // namespace

std::vector<std::size_t> sort_polygon_order(const std::vector<std::vector<cv::Point2f>>& polygons) {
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
  // Sorting positions rather than boxes gives the same permutation (the comparisons are
  // the same) and lets the page layout reuse it on a subset of the boxes.
  std::vector<std::size_t> order(polygons.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&polygons](std::size_t a, std::size_t b) {
    return polygons[a][0].y < polygons[b][0].y;
  });
  // One insertion pass: a box moves left past upper neighbours that are on the same line
  // and further right.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    for (std::size_t j = i + 1; j-- > 0;) {
      const cv::Point2f& upper = polygons[order[j]][0];
      const cv::Point2f& lower = polygons[order[j + 1]][0];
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
  const std::vector<std::size_t> order = sort_polygon_order(polygons);
  // Moving vectors moves no points.
  std::vector<std::vector<cv::Point2f>> sorted;
  sorted.reserve(polygons.size());
  for (std::size_t i : order) sorted.push_back(std::move(polygons[i]));
  return sorted;
}

}  // namespace lumo
