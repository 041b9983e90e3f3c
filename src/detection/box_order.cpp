// Final pass over the detector's boxes: corners put clockwise from the top-left,
// clipped to the page, and boxes too thin to hold a line dropped.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "lumo/detection.h"

namespace lumo {
namespace {

// A kept box is longer than this on both sides from corner 0.
constexpr int kMaxDroppedSide = 3;

// Truncated length between two corners: float differences, double squares and root.
int side_length(const cv::Point& a, const cv::Point& b) {
  const double dx = static_cast<float>(b.x - a.x);
  const double dy = static_cast<float>(b.y - a.y);
  return static_cast<int>(std::sqrt(dx * dx + dy * dy));
}

}  // namespace

std::vector<std::vector<cv::Point>> Detection::filter_polygon(
    const std::vector<std::vector<cv::Point>>& boxes, int img_height, int img_width) {
  std::vector<std::vector<cv::Point>> kept;
  kept.reserve(boxes.size());
  for (const std::vector<cv::Point>& box : boxes) {
    const std::vector<cv::Point2f> ordered =
        clockwise_order(std::vector<cv::Point2f>(box.begin(), box.end()));
    std::vector<cv::Point> corners;
    corners.reserve(ordered.size());
    // Whole numbers throughout, so truncation only restores the integer corners.
    for (const cv::Point2f& p : ordered) {
      corners.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    corners = clip_points(std::move(corners), img_height, img_width);
    if (side_length(corners[0], corners[1]) <= kMaxDroppedSide ||
        side_length(corners[0], corners[3]) <= kMaxDroppedSide) {
      continue;
    }
    kept.push_back(std::move(corners));
  }
  return kept;
}

std::vector<cv::Point2f> Detection::clockwise_order(const std::vector<cv::Point2f>& points) {
  if (points.size() != 4) {
    throw std::invalid_argument("clockwise_order: a box needs 4 points, got " +
                                std::to_string(points.size()));
  }
  const auto sum = [](const cv::Point2f& p) { return p.x + p.y; };
  const auto diff = [](const cv::Point2f& p) { return p.x - p.y; };
  // Strict comparisons: the first point wins a tie.
  std::size_t top_left = 0;
  std::size_t bottom_right = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (sum(points[i]) < sum(points[top_left])) top_left = i;
    if (sum(points[i]) > sum(points[bottom_right])) bottom_right = i;
  }
  // The two remaining points in input order. When all four sums are equal top-left and
  // bottom-right coincide; the first two others are used.
  std::vector<cv::Point2f> rest;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i != top_left && i != bottom_right) rest.push_back(points[i]);
  }
  const bool first_is_top_right = diff(rest[0]) > diff(rest[1]);
  const cv::Point2f top_right = first_is_top_right ? rest[0] : rest[1];
  const cv::Point2f bottom_left = first_is_top_right ? rest[1] : rest[0];
  return {points[top_left], top_right, points[bottom_right], bottom_left};
}

std::vector<cv::Point> Detection::clip_points(std::vector<cv::Point> points, int img_height,
                                              int img_width) {
  for (cv::Point& p : points) {
    p.x = std::min(std::max(p.x, 0), img_width - 1);
    p.y = std::min(std::max(p.y, 0), img_height - 1);
  }
  return points;
}

}  // namespace lumo
