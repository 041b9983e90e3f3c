// Region geometry between detection and recognition: reading order of text boxes and
// upright line images cut from the page. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace lumo {

// Orders boxes top to bottom, then left to right among boxes whose top-left corners
// differ by less than 10 pixels in y. Only point 0 of each box is looked at.
std::vector<std::vector<cv::Point2f>> sort_polygon(
    std::vector<std::vector<cv::Point2f>> polygons);

// The permutation that sort_polygon applies: element k is the input position of the
// box that sort_polygon puts at position k. Same checks and exceptions.
std::vector<std::size_t> sort_polygon_order(const std::vector<std::vector<cv::Point2f>>& polygons);

// Perspective-warps the four-point box (top-left, top-right, bottom-right,
// bottom-left) out of the page into an upright line image, turning tall crops a
// quarter turn counter-clockwise.
cv::Mat crop_image(const cv::Mat& image, const std::vector<cv::Point2f>& polygon);
// The same, cut at a finer scale when the box's short side is under min_short_side
// pixels: the crop then has that short side (enlarged at most 4 times), with the same
// content. The recognisers read small print better from it than from a small crop
// enlarged afterwards.
cv::Mat crop_image(const cv::Mat& image, const std::vector<cv::Point2f>& polygon,
                   int min_short_side);

// Which ends of a line's box to move outwards: its start (where reading begins) and its
// end.
struct LineEnds {
  bool start = false;
  bool end = false;
};

// The boxes with the chosen ends of each line moved outwards along the line by
// `fraction` of its height: a full stop or a comma at a line's end can lie at the very
// edge of the detector's box, where the Vietnamese recogniser misses it. Each end moves
// less (half, then a quarter, ...) or not at all where it would leave the page or enter
// another box. `ends` has one entry per box.
std::vector<std::vector<cv::Point2f>> extend_line_ends(
    const std::vector<std::vector<cv::Point2f>>& polygons, const std::vector<LineEnds>& ends,
    float fraction, cv::Size page);

// The way back from a line image of crop_image to the page it was cut from: the
// inverse of the crop's perspective warp, so a point of the line image lands on the page
// where its pixel was taken, on the box's top edge for row 0 and on its bottom edge for
// the last row.
class LineCropMap {
 public:
  // The map of crop_image(page, polygon, min_short_side); the same checks and exceptions.
  LineCropMap(const std::vector<cv::Point2f>& polygon, int min_short_side);

  // Size of the line image crop_image returns (after a tall crop's quarter turn).
  cv::Size line_size() const;
  // A point of that line image (x to the right, y down, in its pixels) on the page.
  cv::Point2f to_page(cv::Point2f line_point) const;

 private:
  cv::Size warp_size_;  // the warp's output, before any quarter turn
  bool turned_ = false;
  cv::Matx33d page_from_warp_;
};

}  // namespace lumo
