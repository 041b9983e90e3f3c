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

}  // namespace lumo
