#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "lumo/geometry.h"

namespace lumo {
namespace {

float length(cv::Point2f v) { return std::sqrt(v.x * v.x + v.y * v.y); }

bool inside_page(cv::Point2f p, cv::Size page) {
  return p.x >= 0.0f && p.y >= 0.0f && p.x <= static_cast<float>(page.width - 1) &&
         p.y <= static_cast<float>(page.height - 1);
}

bool inside_any(cv::Point2f p, const std::vector<std::vector<cv::Point2f>>& polygons,
                std::size_t except) {
  for (std::size_t k = 0; k < polygons.size(); ++k) {
    if (k != except && cv::pointPolygonTest(polygons[k], p, false) >= 0.0) return true;
  }
  return false;
}

// How far (at most `wanted` pixels) the end edge (a, b) can move along `outward` before
// its new corners, or the middle of the edge or of the strip it sweeps, leave the page
// or enter another box. Tried at the full distance, then at halves of it.
float free_distance(cv::Point2f a, cv::Point2f b, cv::Point2f outward, float wanted,
                    const std::vector<std::vector<cv::Point2f>>& polygons, std::size_t self,
                    cv::Size page) {
  for (float distance = wanted; distance >= 1.0f; distance *= 0.5f) {
    const cv::Point2f shift = outward * distance;
    const cv::Point2f probes[] = {a + shift, b + shift, (a + b) * 0.5f + shift,
                                  (a + b) * 0.5f + shift * 0.5f};
    bool free = true;
    for (const cv::Point2f& p : probes) {
      if (!inside_page(p, page) || inside_any(p, polygons, self)) {
        free = false;
        break;
      }
    }
    if (free) return distance;
  }
  return 0.0f;
}

}  // namespace

std::vector<std::vector<cv::Point2f>> extend_line_ends(
    const std::vector<std::vector<cv::Point2f>>& polygons, const std::vector<LineEnds>& ends,
    float fraction, cv::Size page) {
  if (!(fraction >= 0.0f) || !std::isfinite(fraction)) {
    throw std::invalid_argument("extend_line_ends: fraction " + std::to_string(fraction) +
                                ", expected a finite value of at least 0");
  }
  if (ends.size() != polygons.size()) {
    throw std::invalid_argument("extend_line_ends: " + std::to_string(ends.size()) +
                                " end choices for " + std::to_string(polygons.size()) + " boxes");
  }
  std::vector<std::vector<cv::Point2f>> extended = polygons;
  for (std::size_t k = 0; k < polygons.size(); ++k) {
    const std::vector<cv::Point2f>& box = polygons[k];
    if (box.size() != 4) {
      throw std::invalid_argument("extend_line_ends: box " + std::to_string(k) + " has " +
                                  std::to_string(box.size()) + " points, expected 4");
    }
    // The line runs along the longer pair of edges (a tall box holds a line running down
    // the page); its ends are the two shorter edges.
    const float across_h = 0.5f * (length(box[1] - box[0]) + length(box[2] - box[3]));
    const float across_v = 0.5f * (length(box[3] - box[0]) + length(box[2] - box[1]));
    // Corner indices of the start edge and of the end edge, each in matching order.
    const bool runs_across = across_h >= across_v;
    const int start_a = 0;
    const int start_b = runs_across ? 3 : 1;
    const int end_a = runs_across ? 1 : 3;
    const int end_b = 2;
    const float thickness = runs_across ? across_v : across_h;
    const float wanted = fraction * thickness;
    if (!(wanted >= 1.0f)) continue;
    const cv::Point2f along = (box[end_a] - box[start_a]) + (box[end_b] - box[start_b]);
    const float along_length = length(along);
    if (!(along_length > 0.0f)) continue;
    const cv::Point2f forward = along * (1.0f / along_length);
    const float back = ends[k].start ? free_distance(box[start_a], box[start_b], -forward, wanted,
                                                     polygons, k, page)
                                     : 0.0f;
    const float ahead = ends[k].end ? free_distance(box[end_a], box[end_b], forward, wanted,
                                                    polygons, k, page)
                                    : 0.0f;
    extended[k][start_a] -= forward * back;
    extended[k][start_b] -= forward * back;
    extended[k][end_a] += forward * ahead;
    extended[k][end_b] += forward * ahead;
  }
  return extended;
}

}  // namespace lumo
