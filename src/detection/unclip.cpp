#include "detection/unclip.h"

#include <cmath>
#include <cstddef>

#include <clipper.hpp>

namespace lumo::detail {
namespace {

constexpr double kUnclipRatio = 1.5;
constexpr double kMinPerimeter = 1e-6;
// Coordinates go to the integer offsetter with two decimal places.
constexpr double kScale = 100.0;
constexpr double kMiterLimit = 2.0;

}  // namespace

std::vector<cv::Point> unclip(const std::vector<cv::Point2f>& corners) {
  const std::size_t n = corners.size();
  double twice_area = 0.0;
  double perimeter = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point2d prev(corners[(i + n - 1) % n]);
    const cv::Point2d cur(corners[i]);
    const cv::Point2d next(corners[(i + 1) % n]);
    twice_area += (prev.y + cur.y) * (prev.x - cur.x);
    const cv::Point2d edge = next - cur;
    perimeter += std::sqrt(edge.x * edge.x + edge.y * edge.y);
  }
  if (perimeter < kMinPerimeter) return {};
  const double distance = std::abs(twice_area) / 2.0 / perimeter * kUnclipRatio;

  ClipperLib::Path path;
  path.reserve(n);
  for (const cv::Point2f& p : corners) {
    path.emplace_back(std::llround(p.x * kScale), std::llround(p.y * kScale));
  }
  // The library's default arc tolerance (a quarter of a scaled unit) keeps round joins
  // within 1/400 pixel of the true arc.
  ClipperLib::ClipperOffset offset(kMiterLimit);
  offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::Paths grown;
  offset.Execute(grown, distance * kScale);
  if (grown.empty()) return {};

  std::vector<cv::Point> outline;
  outline.reserve(grown.front().size());
  for (const ClipperLib::IntPoint& p : grown.front()) {
    // std::lround rounds halves away from zero.
    outline.emplace_back(static_cast<int>(std::lround(static_cast<double>(p.X) / kScale)),
                         static_cast<int>(std::lround(static_cast<double>(p.Y) / kScale)));
  }
  return outline;
}

}  // namespace lumo::detail
