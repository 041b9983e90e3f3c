// The way back from a line image to the page: the inverse of the crop's warp.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "lumo/geometry.h"

namespace {

using Polygon = std::vector<cv::Point2f>;

// Table of boxes: each line image's corners land on the box's corners, its top and bottom
// edges on the box's top and bottom edges, and its size is crop_image's.
TEST(LineCropMap, CornersAndEdgesLandOnTheBox) {
  struct Case {
    std::string name;
    Polygon box;
    int min_short_side;
  } cases[] = {
      {"upright", {{10, 20}, {110, 20}, {110, 40}, {10, 40}}, 0},
      {"upright, enlarged for small print", {{10, 20}, {110, 20}, {110, 32}, {10, 32}}, 48},
      {"skewed", {{10, 30}, {210, 10}, {212, 40}, {12, 60}}, 0},
      {"trapezoid (perspective)", {{10, 10}, {150, 15}, {160, 45}, {5, 40}}, 0},
      // Three times as tall as wide: the line image is turned a quarter counter-clockwise,
      // so its top edge is the box's right edge, read from the top down (text running
      // downwards).
      {"tall, turned", {{50, 10}, {70, 10}, {70, 70}, {50, 70}}, 0},
  };
  const cv::Mat page(200, 300, CV_8UC3, cv::Scalar(255, 255, 255));
  for (const Case& c : cases) {
    const lumo::LineCropMap map(c.box, c.min_short_side);
    const cv::Mat line = lumo::crop_image(page, c.box, c.min_short_side);
    ASSERT_EQ(map.line_size(), line.size()) << c.name;
    const auto w = static_cast<float>(line.cols);
    const auto h = static_cast<float>(line.rows);
    // The line image's corners, clockwise from its top-left, and the box corners they
    // come from: the same order, or for a turned crop starting at the top-right.
    const Polygon corners = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const bool turned = c.name.find("turned") != std::string::npos;
    for (int k = 0; k < 4; ++k) {
      const cv::Point2f expected = c.box[static_cast<std::size_t>(turned ? (k + 1) % 4 : k)];
      const cv::Point2f got = map.to_page(corners[static_cast<std::size_t>(k)]);
      EXPECT_NEAR(got.x, expected.x, 1e-3) << c.name << ", corner " << k;
      EXPECT_NEAR(got.y, expected.y, 1e-3) << c.name << ", corner " << k;
    }
    // Points along the top row stay on the box's top edge (the line through its first
    // two corners), by the cross product.
    const cv::Point2f a = turned ? c.box[1] : c.box[0];
    const cv::Point2f b = turned ? c.box[2] : c.box[1];
    for (float f : {0.1f, 0.5f, 0.77f}) {
      const cv::Point2f p = map.to_page({f * w, 0.0f});
      const float cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
      EXPECT_NEAR(cross / std::hypot(b.x - a.x, b.y - a.y), 0.0f, 1e-3) << c.name << " at " << f;
    }
  }
}

// A mark on the page, found in the line image and mapped back, is where it was drawn.
TEST(LineCropMap, MarkFoundInTheLineImageMapsBackToThePage) {
  struct Case {
    std::string name;
    Polygon box;
    cv::Point2f mark;
  } cases[] = {
      {"skewed", {{20, 60}, {260, 20}, {265, 60}, {25, 100}}, {200, 55}},
      {"perspective", {{20, 20}, {260, 30}, {270, 80}, {15, 70}}, {60, 45}},
      {"tall, turned", {{100, 10}, {130, 10}, {130, 150}, {100, 150}}, {115, 40}},
  };
  for (const Case& c : cases) {
    cv::Mat page(200, 300, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::circle(page, cv::Point(cvRound(c.mark.x), cvRound(c.mark.y)), 3, cv::Scalar(0, 0, 0),
               cv::FILLED);
    const cv::Mat line = lumo::crop_image(page, c.box);
    cv::Mat grey;
    cv::cvtColor(line, grey, cv::COLOR_RGB2GRAY);
    const cv::Moments m = cv::moments(255 - grey);
    ASSERT_GT(m.m00, 0.0) << c.name;
    const cv::Point2f found(static_cast<float>(m.m10 / m.m00), static_cast<float>(m.m01 / m.m00));
    const cv::Point2f back = lumo::LineCropMap(c.box, 0).to_page(found);
    EXPECT_NEAR(back.x, c.mark.x, 1.5) << c.name;
    EXPECT_NEAR(back.y, c.mark.y, 1.5) << c.name;
  }
}

}  // namespace
