#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "page/page_frame.h"

namespace {

using lumo::detail::box_to_image;
using lumo::detail::to_image;
using lumo::detail::turn_box_half;
using lumo::detail::upright_page;

// A 3-wide, 2-high page with a distinct value per pixel, turned the way a user's scan
// would be: every pixel of the upright copy must map back to the image pixel holding
// the same value.
TEST(PageFrame, EveryUprightPixelMapsBackToTheSameImagePixel) {
  for (int rotation : {0, 90, 180, 270}) {
    cv::Mat upright_truth = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
    // The image is the upright page turned clockwise by `rotation`.
    cv::Mat image = upright_truth.clone();
    for (int turn = 0; turn < rotation / 90; ++turn) cv::rotate(image, image, cv::ROTATE_90_CLOCKWISE);
    const cv::Mat upright = upright_page(image, rotation);
    ASSERT_EQ(upright.size(), upright_truth.size()) << rotation;
    for (int y = 0; y < upright.rows; ++y) {
      for (int x = 0; x < upright.cols; ++x) {
        const cv::Point p = to_image({x, y}, upright.size(), rotation);
        EXPECT_EQ(image.at<uchar>(p), upright.at<uchar>(y, x)) << rotation << " at " << x << "," << y;
      }
    }
  }
}

TEST(PageFrame, BoxKeepsItsCornerOrderFromTheTextsTopLeft) {
  // A line across the top of a 100 x 50 upright page; the image is turned by 180.
  const std::vector<cv::Point> box{{10, 5}, {90, 5}, {90, 15}, {10, 15}};
  const std::vector<cv::Point> mapped = box_to_image(box, {100, 50}, 180);
  EXPECT_EQ(mapped, (std::vector<cv::Point>{{89, 44}, {9, 44}, {9, 34}, {89, 34}}));
}

TEST(PageFrame, HalfTurnOfABoxStartsAtItsNewTopLeft) {
  const std::vector<cv::Point2f> box{{10, 5}, {90, 5}, {90, 15}, {10, 15}};
  const std::vector<cv::Point2f> turned = turn_box_half(box, {100, 50});
  EXPECT_EQ(turned, (std::vector<cv::Point2f>{{9, 34}, {89, 34}, {89, 44}, {9, 44}}));
  EXPECT_EQ(turn_box_half(turned, {100, 50}), box);
}

TEST(PageFrame, RefusesOtherAngles) {
  EXPECT_THROW(to_image({0, 0}, {4, 4}, 45), std::invalid_argument);
  EXPECT_THROW(upright_page(cv::Mat::zeros(4, 4, CV_8UC3), 360), std::invalid_argument);
}

}  // namespace
