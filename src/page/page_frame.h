// The upright page and its way back to the image as read.
//
// A page whose text runs sideways or upside down is read on an upright copy: the image
// turned counter-clockwise by the page's rotation. Every box found on that copy goes
// back to the image's pixels through `to_image`, so results always speak of the pixels
// the caller gave.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// rotation_deg: 0, 90, 180 or 270, how far the upright page is turned clockwise in the
// image as read.
cv::Mat upright_page(const cv::Mat& image, int rotation_deg);

// A pixel of the upright page (of upright_size) as a pixel of the image as read.
cv::Point to_image(cv::Point p, cv::Size upright_size, int rotation_deg);

// A box of the upright page, four corners clockwise from the text's top-left, as the
// same corners in the image's pixels: still clockwise, still starting at the corner
// where the text begins (which is not the image's top-left on a turned page).
std::vector<cv::Point> box_to_image(const std::vector<cv::Point>& box, cv::Size upright_size,
                                    int rotation_deg);

// A box of a page (of page_size) as a box of the same page turned by half a turn, its
// corners still clockwise from the top-left.
std::vector<cv::Point2f> turn_box_half(const std::vector<cv::Point2f>& box, cv::Size page_size);

}  // namespace lumo::detail
