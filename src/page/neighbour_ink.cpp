#include "page/neighbour_ink.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <opencv2/imgproc.hpp>

namespace lumo::detail {

namespace {

// The axis-aligned rectangle around a box's corners (empty for no corners).
cv::Rect2f bounds(const std::vector<cv::Point2f>& box) {
  if (box.empty()) return {};
  const auto [left, right] = std::minmax_element(
      box.begin(), box.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  const auto [top, bottom] = std::minmax_element(
      box.begin(), box.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.y < b.y; });
  return {left->x, top->y, right->x - left->x, bottom->y - top->y};
}

}  // namespace

std::vector<NeighbourEdges> neighbour_edges(const std::vector<std::vector<cv::Point2f>>& boxes) {
  std::vector<cv::Rect2f> rects;
  rects.reserve(boxes.size());
  for (const auto& box : boxes) rects.push_back(bounds(box));
  std::vector<NeighbourEdges> edges(boxes.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const cv::Rect2f& line = rects[i];
    const float middle = line.y + line.height / 2.0f;
    for (std::size_t j = 0; j < rects.size(); ++j) {
      const cv::Rect2f& other = rects[j];
      if (j == i) continue;
      const float common = std::min(line.x + line.width, other.x + other.width) - std::max(line.x, other.x);
      if (common <= 0.0f) continue;
      const float other_middle = other.y + other.height / 2.0f;
      if (other_middle > middle && other.y < line.y + line.height) edges[i].bottom = true;
      if (other_middle < middle && other.y + other.height > line.y) edges[i].top = true;
    }
  }
  return edges;
}

namespace {

// Paints, in `band` (a range of whole rows of `line`), the blobs of `ink` (the band's ink
// mask) that touch the band's row `edge_row` and not its row `far_row`: with the band one
// row deeper than the blobs may reach, a blob that touches the far row may go on beyond
// the band, and a blob that does not lies in it whole.
bool clear_blobs_at(cv::Mat band, const cv::Mat& ink, int edge_row, int far_row,
                    const cv::Scalar& background) {
  cv::Mat labels;
  cv::Mat stats;
  cv::Mat centroids;
  const int count = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  std::vector<unsigned char> cleared(static_cast<std::size_t>(count), 0);
  bool any = false;
  for (int k = 1; k < count; ++k) {
    const int top = stats.at<int>(k, cv::CC_STAT_TOP);
    const int bottom = top + stats.at<int>(k, cv::CC_STAT_HEIGHT) - 1;
    const bool at_edge = top <= edge_row && edge_row <= bottom;
    const bool at_far = top <= far_row && far_row <= bottom;
    if (at_edge && !at_far) {
      cleared[static_cast<std::size_t>(k)] = 1;
      any = true;
    }
  }
  if (!any) return false;
  cv::Mat paint(labels.size(), CV_8UC1);
  for (int y = 0; y < labels.rows; ++y) {
    const int* label = labels.ptr<int>(y);
    unsigned char* out = paint.ptr<unsigned char>(y);
    for (int x = 0; x < labels.cols; ++x) out[x] = cleared[static_cast<std::size_t>(label[x])] ? 255 : 0;
  }
  band.setTo(background, paint);
  return true;
}

}  // namespace

bool clear_neighbour_ink(cv::Mat& line, NeighbourEdges edges) {
  if ((!edges.top && !edges.bottom) || line.empty()) return false;
  cv::Mat grey;
  if (line.channels() == 1) {
    grey = line;
  } else {
    cv::cvtColor(line, grey, cv::COLOR_RGB2GRAY);
  }
  // Ink is the minority class of Otsu's split over the whole line: dark print on paper,
  // or light print on a dark ground.
  cv::Mat ink;
  cv::threshold(grey, ink, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  if (2 * static_cast<std::size_t>(cv::countNonZero(ink)) > ink.total()) cv::bitwise_not(ink, ink);
  const cv::Scalar background = cv::mean(line, ink == 0);
  // Blobs are sought in the band along each edge only, one row deeper than they may
  // reach (see clear_blobs_at); a line too low for that has no band to clear.
  const int band = std::max(2, static_cast<int>(std::lround(kNeighbourInkBand * line.rows)));
  if (band + 1 > line.rows) return false;
  bool any = false;
  if (edges.top) {
    const cv::Range rows(0, band + 1);
    any = clear_blobs_at(line.rowRange(rows), ink.rowRange(rows), 0, band, background) || any;
  }
  if (edges.bottom) {
    const cv::Range rows(line.rows - band - 1, line.rows);
    any = clear_blobs_at(line.rowRange(rows), ink.rowRange(rows), band, 0, background) || any;
  }
  return any;
}

}  // namespace lumo::detail
