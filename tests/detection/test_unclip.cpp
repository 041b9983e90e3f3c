// Expansion of a candidate rectangle by area * 1.5 / perimeter.
#include "detection/unclip.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

// Expected growth on every side: area * 1.5 / perimeter.
double grow_distance(double w, double h) { return w * h * 1.5 / (2.0 * (w + h)); }

TEST(Unclip, GrowsRectanglesOnEverySide) {
  struct Case {
    std::string name;
    std::vector<cv::Point2f> corners;
    double width, height;  // of the rectangle before growing
  } cases[] = {
      {"100 x 10, clockwise on screen", {{10, 10}, {110, 10}, {110, 20}, {10, 20}}, 100, 10},
      {"100 x 10, counter-clockwise", {{10, 10}, {10, 20}, {110, 20}, {110, 10}}, 100, 10},
      {"3 x 3 square", {{20, 20}, {23, 20}, {23, 23}, {20, 23}}, 3, 3},
      // Sides (40, 10) and (-3, 12) are perpendicular.
      {"tilted", {{0, 0}, {40, 10}, {37, 22}, {-3, 12}}, std::hypot(40, 10), std::hypot(3, 12)},
  };
  for (const Case& c : cases) {
    const std::vector<cv::Point> outline = lumo::detail::unclip(c.corners);
    ASSERT_FALSE(outline.empty()) << c.name;
    const cv::RotatedRect before = cv::minAreaRect(c.corners);
    const cv::RotatedRect after = cv::minAreaRect(outline);
    const double d = grow_distance(c.width, c.height);
    const double long_side = std::max(after.size.width, after.size.height);
    const double short_side = std::min(after.size.width, after.size.height);
    // Outline points are rounded to whole pixels: each extreme point moves by at most
    // half a pixel per axis (sqrt(0.5) ~ 0.71 px across a tilted side), so a side of the
    // rectangle through them may differ by up to two such moves from the exact growth.
    const double tolerance = 1.5;
    EXPECT_NEAR(long_side, std::max(c.width, c.height) + 2 * d, tolerance) << c.name;
    EXPECT_NEAR(short_side, std::min(c.width, c.height) + 2 * d, tolerance) << c.name;
    // Grown outwards around the same centre (same rounding bound, per axis).
    EXPECT_NEAR(after.center.x, before.center.x, 0.75) << c.name;
    EXPECT_NEAR(after.center.y, before.center.y, 0.75) << c.name;
  }
}

TEST(Unclip, OutlineWithoutPerimeterYieldsNothing) {
  EXPECT_TRUE(lumo::detail::unclip({{5, 5}, {5, 5}, {5, 5}, {5, 5}}).empty());
}

}  // namespace
