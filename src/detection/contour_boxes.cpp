// From the binarised map to candidate boxes: every contour is measured by its
// minimum-area rectangle, scored on the map, expanded and scaled to page pixels.
#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detection/unclip.h"
#include "lumo/detection.h"

namespace lumo {
namespace {

// An expanded rectangle must reach min_size plus this on its short side.
constexpr int kExpandedSizeMargin = 2;

// A map coordinate in page pixels: division first, halves away from zero, clamped to
// [0, dest] (the upper bound included; clip_points narrows it later).
int to_page(float map_coord, int map_extent, int dest_extent) {
  const float page =
      std::round(map_coord / static_cast<float>(map_extent) * static_cast<float>(dest_extent));
  return static_cast<int>(std::clamp(page, 0.0f, static_cast<float>(dest_extent)));
}

}  // namespace

std::pair<std::vector<std::vector<cv::Point>>, std::vector<float>> Detection::boxes_from_bitmap(
    const cv::Mat& pred, const cv::Mat& bitmap, int dest_width, int dest_height) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

  std::vector<std::vector<cv::Point>> boxes;
  std::vector<float> scores;
  for (const std::vector<cv::Point>& contour : contours) {
    const auto [corners, short_side] = get_min_boxes(contour);
    if (short_side < static_cast<float>(min_size)) continue;
    // Scored on the contour itself: its rectangle would take in background too.
    const float score = box_score(pred, contour);
    if (score < box_thresh) continue;
    const std::vector<cv::Point> outline = detail::unclip(corners);
    if (outline.empty()) continue;
    const auto [grown, grown_short_side] = get_min_boxes(outline);
    if (grown_short_side < static_cast<float>(min_size + kExpandedSizeMargin)) continue;

    std::vector<cv::Point> box;
    box.reserve(grown.size());
    for (const cv::Point2f& p : grown) {
      box.emplace_back(to_page(p.x, bitmap.cols, dest_width),
                       to_page(p.y, bitmap.rows, dest_height));
    }
    boxes.push_back(std::move(box));
    scores.push_back(score);
  }
  return {std::move(boxes), std::move(scores)};
}

std::pair<std::vector<cv::Point2f>, float> Detection::get_min_boxes(
    const std::vector<cv::Point>& contour) {
  const cv::RotatedRect rect = cv::minAreaRect(contour);
  std::array<cv::Point2f, 4> p;
  rect.points(p.data());
  std::stable_sort(p.begin(), p.end(),
                   [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  // Of each pair sharing a side, the lower one (larger y) is the bottom corner; on a tie
  // the later one is the top.
  const bool left_in_order = p[1].y > p[0].y;
  const bool right_in_order = p[3].y > p[2].y;
  const cv::Point2f top_left = left_in_order ? p[0] : p[1];
  const cv::Point2f bottom_left = left_in_order ? p[1] : p[0];
  const cv::Point2f top_right = right_in_order ? p[2] : p[3];
  const cv::Point2f bottom_right = right_in_order ? p[3] : p[2];
  return {{top_left, top_right, bottom_right, bottom_left},
          std::min(rect.size.width, rect.size.height)};
}

float Detection::box_score(const cv::Mat& pred, const std::vector<cv::Point>& contour) {
  if (contour.empty() || pred.empty()) return 0.0f;
  // Only the contour's bounding region of the map is masked and averaged.
  const auto clamped = [&](const cv::Point& p) {
    return cv::Point(std::clamp(p.x, 0, pred.cols - 1), std::clamp(p.y, 0, pred.rows - 1));
  };
  cv::Point low = clamped(contour.front());
  cv::Point high = low;
  for (const cv::Point& point : contour) {
    const cv::Point p = clamped(point);
    low = cv::Point(std::min(low.x, p.x), std::min(low.y, p.y));
    high = cv::Point(std::max(high.x, p.x), std::max(high.y, p.y));
  }
  const cv::Rect region(low.x, low.y, high.x - low.x + 1, high.y - low.y + 1);

  // The contour's own (unclamped) points, shifted into the region.
  cv::Mat mask = cv::Mat::zeros(region.size(), CV_8UC1);
  const cv::Point* points = contour.data();
  const int count = static_cast<int>(contour.size());
  cv::fillPoly(mask, &points, &count, 1, cv::Scalar(1), cv::LINE_8, 0, -low);
  return static_cast<float>(cv::mean(pred(region), mask)[0]);
}

}  // namespace lumo
