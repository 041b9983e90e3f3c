#include "page/text_finder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "lumo/detection.h"

namespace lumo::detail {
namespace {

// A second run is worth its time only when it changes the scale by more than this.
constexpr float kMinScaleChange = 1.25f;

float distance(const cv::Point& a, const cv::Point& b) {
  return static_cast<float>(std::hypot(static_cast<double>(b.x - a.x), static_cast<double>(b.y - a.y)));
}

// The map scale the detector picks by itself for a page of this size.
float own_scale(const Detection& detect, cv::Size size) {
  const int longest = std::max(size.width, size.height);
  return longest > detect.limit_side_len
             ? static_cast<float>(detect.limit_side_len) / static_cast<float>(longest)
             : 1.0f;
}

// Boxes found on the (maybe scaled) padded page, in the padded page's pixels; boxes
// that lie in the added border alone are dropped.
std::vector<std::vector<cv::Point>> to_page(const std::vector<std::vector<cv::Point>>& boxes,
                                            float scale, const Border& border, cv::Size padded) {
  std::vector<std::vector<cv::Point>> mapped;
  mapped.reserve(boxes.size());
  const cv::Size page(padded.width - border.left - border.right,
                      padded.height - border.top - border.bottom);
  for (const auto& box : boxes) {
    std::vector<cv::Point> corners;
    corners.reserve(box.size());
    for (const cv::Point& p : box) {
      corners.emplace_back(static_cast<int>(std::lround(p.x / scale)),
                           static_cast<int>(std::lround(p.y / scale)));
    }
    corners = Detection::clip_points(std::move(corners), padded.height, padded.width);
    if (!inside_page(corners, border, page)) continue;
    mapped.push_back(std::move(corners));
  }
  return mapped;
}

}  // namespace

std::vector<cv::Point> to_original_page(std::vector<cv::Point> box, const Border& border,
                                        cv::Size page) {
  for (cv::Point& p : box) p -= cv::Point(border.left, border.top);
  return Detection::clip_points(std::move(box), page.height, page.width);
}

bool inside_page(const std::vector<cv::Point>& box, const Border& border, cv::Size page) {
  // A box in the border alone collapses onto the page's edge when clipped.
  const std::vector<cv::Point> clipped = to_original_page(box, border, page);
  return distance(clipped[0], clipped[1]) >= 2.0f && distance(clipped[0], clipped[3]) >= 2.0f;
}

float median_text_height(const std::vector<std::vector<cv::Point>>& boxes) {
  if (boxes.empty()) return 0.0f;
  std::vector<float> heights;
  heights.reserve(boxes.size());
  for (const auto& b : boxes) {
    const float across = std::max(distance(b[0], b[1]), distance(b[3], b[2]));
    const float down = std::max(distance(b[0], b[3]), distance(b[1], b[2]));
    heights.push_back(std::min(across, down));
  }
  std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
  return heights[heights.size() / 2];
}

float second_run_scale(float boxes_height, float first_scale, cv::Size page_size) {
  const double area = static_cast<double>(page_size.width) * page_size.height;
  const float budget_scale = static_cast<float>(std::sqrt(kMaxMapPixels / area));
  float wanted = 0.0f;
  if (boxes_height <= 0.0f) {
    // Nothing found on a page the detector shrank: the print may be too small to show
    // at all, so look once more at twice the scale.
    if (first_scale >= 1.0f) return 0.0f;
    wanted = 2.0f * first_scale;
  } else {
    if (boxes_height * first_scale >= kMinMapTextPx) return 0.0f;
    wanted = kTargetMapTextPx / boxes_height;
  }
  // A page the detector had to shrink is never enlarged: its own pixels are detail
  // enough, and an enlarged copy costs detection time for nothing.
  const float upscale_cap = first_scale < 1.0f ? 1.0f : kMaxUpscale;
  const float scale = std::min({wanted, budget_scale, upscale_cap});
  return scale >= kMinScaleChange * first_scale ? scale : 0.0f;
}

FoundText find_text(Detection& detect, const cv::Mat& rgb) {
  FoundText found;
  // A model made for one input size gets the page exactly as the detector prepares it.
  const bool any_size = detect.accepts_any_size();
  if (any_size) found.border = border_for_edge_text(rgb);
  const cv::Mat padded = add_border(rgb, found.border);
  found.page = padded;
  // The border must not change the scale the page is detected at: a page just above the
  // detector's limit would otherwise shrink further for the sake of its margin.
  found.map_scale = own_scale(detect, rgb.size());
  const int padded_longest = std::max(padded.cols, padded.rows);
  const auto first = detect(padded, static_cast<int>(std::lround(
                                        static_cast<float>(padded_longest) * found.map_scale)));

  const float scale = any_size ? second_run_scale(median_text_height(first), found.map_scale, padded.size())
                          : 0.0f;
  if (scale <= 0.0f) {
    found.boxes = to_page(first, 1.0f, found.border, padded.size());
    return found;
  }
  found.map_scale = scale;
  found.rescaled = true;
  if (scale <= 1.0f) {
    // The detector shrinks the page itself when given the longest side to aim for.
    const int longest = std::max(padded.cols, padded.rows);
    const int max_side = static_cast<int>(std::ceil(static_cast<float>(longest) * scale));
    found.boxes = to_page(detect(padded, max_side), 1.0f, found.border, padded.size());
  } else {
    cv::Mat enlarged;
    cv::resize(padded, enlarged, cv::Size(), scale, scale, cv::INTER_CUBIC);
    found.boxes = to_page(detect(enlarged, std::numeric_limits<int>::max()), scale,
                          found.border, padded.size());
  }
  return found;
}

}  // namespace lumo::detail
