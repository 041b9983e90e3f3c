// Line images cut from the page by a perspective warp.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "lumo/geometry.h"

namespace {

using Polygon = std::vector<cv::Point2f>;

Polygon upright(float x, float y, float w, float h) {
  return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

const cv::Vec3b kRed(255, 0, 0);  // R, G, B
const cv::Vec3b kWhite(255, 255, 255);

TEST(CropImage, SizeFromTheLongerEdgesTruncatedTallCropsTurned) {
  const cv::Mat page(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  struct Case {
    std::string name;
    Polygon box;
    int cols, rows;
  } cases[] = {
      {"20 x 30: rows / cols exactly 1.5, turned", upright(10, 10, 20, 30), 30, 20},
      {"20 x 29: kept upright", upright(10, 10, 20, 29), 20, 29},
      {"20.7 x 9.9: lengths truncated", upright(10.2f, 10.1f, 20.7f, 9.9f), 20, 9},
      // Top edge 40, bottom 50; left edge 20, right 22.4: the longer of each pair counts.
      {"trapezoid", {{10, 10}, {50, 10}, {60, 30}, {10, 30}}, 50, 22},
      {"a point: at least 1 x 1", {{5, 5}, {5, 5}, {5, 5}, {5, 5}}, 1, 1},
  };
  for (const Case& c : cases) {
    const cv::Mat line = lumo::crop_image(page, c.box);
    EXPECT_EQ(line.cols, c.cols) << c.name;
    EXPECT_EQ(line.rows, c.rows) << c.name;
    EXPECT_EQ(line.type(), CV_8UC3) << c.name;
  }
}

TEST(CropImage, CornerZeroBecomesTheTopLeftOfTheLine) {
  // A box running down the page: corner 0 at (70, 10), corner 1 at (70, 90). The line
  // pixel (u, v) comes from the page point (70 - v, 10 + u).
  cv::Mat page(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  page(cv::Rect(50, 10, 21, 10)).setTo(cv::Scalar(kRed));
  const cv::Mat line = lumo::crop_image(page, {{70, 10}, {70, 90}, {50, 90}, {50, 10}});
  ASSERT_EQ(line.cols, 80);
  ASSERT_EQ(line.rows, 20);
  EXPECT_EQ(line.at<cv::Vec3b>(5, 4), kRed);     // page (65, 14)
  EXPECT_EQ(line.at<cv::Vec3b>(5, 70), kWhite);  // page (65, 80)
}

TEST(CropImage, TallCropsTurnCounterClockwise) {
  // Red along the top of an upright 20 x 40 box: after a quarter turn counter-clockwise
  // the top of the crop is its left side.
  cv::Mat page(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  page(cv::Rect(10, 10, 20, 8)).setTo(cv::Scalar(kRed));
  const cv::Mat line = lumo::crop_image(page, upright(10, 10, 20, 40));
  ASSERT_EQ(line.cols, 40);
  ASSERT_EQ(line.rows, 20);
  EXPECT_EQ(line.at<cv::Vec3b>(10, 2), kRed);
  EXPECT_EQ(line.at<cv::Vec3b>(10, 37), kWhite);
}

TEST(CropImage, PixelsBeyondThePageRepeatItsEdges) {
  const cv::Mat page(10, 10, CV_8UC3, cv::Scalar(200, 100, 50));
  const cv::Mat line = lumo::crop_image(page, upright(-5, -5, 40, 20));
  ASSERT_EQ(line.size(), cv::Size(40, 20));
  // A constant page warps to the same constant: the fixed-point interpolation weights sum
  // to one exactly, and there is no black border to blend in.
  EXPECT_EQ(cv::norm(line, cv::Mat(line.size(), CV_8UC3, cv::Scalar(200, 100, 50)), cv::NORM_INF),
            0.0);
}

TEST(CropImage, RefusesABoxWithoutFourPoints) {
  const cv::Mat page(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_THROW(lumo::crop_image(page, {{0, 0}, {5, 0}, {5, 5}}), cv::Exception);
}

}  // namespace
