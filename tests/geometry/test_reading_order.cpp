// Reading order of text boxes: top to bottom, left to right along a line.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/geometry.h"

namespace {

using Polygon = std::vector<cv::Point2f>;

// A 30 x 10 box with its top-left corner at `tl`.
Polygon box_at(cv::Point2f tl) {
  return {tl, tl + cv::Point2f(30, 0), tl + cv::Point2f(30, 10), tl + cv::Point2f(0, 10)};
}

std::string str(const std::vector<cv::Point2f>& corners) {
  std::string text;
  for (const cv::Point2f& p : corners) {
    text += "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") ";
  }
  return text;
}

TEST(SortPolygon, TopToBottomThenLeftToRightWithinTenPixels) {
  struct Case {
    std::string name;
    std::vector<cv::Point2f> in, out;  // top-left corners
  } cases[] = {
      {"5 apart: same line", {{100, 50}, {10, 55}}, {{10, 55}, {100, 50}}},
      {"exactly 10 apart: next line", {{100, 50}, {10, 60}}, {{100, 50}, {10, 60}}},
      {"one line right to left", {{300, 50}, {200, 52}, {100, 54}},
       {{100, 54}, {200, 52}, {300, 50}}},
      {"9 lower and further right", {{10, 50}, {100, 59}}, {{10, 50}, {100, 59}}},
      {"9 lower and further left", {{100, 50}, {10, 59}}, {{10, 59}, {100, 50}}},
      {"equal y", {{300, 50}, {100, 50}, {200, 50}}, {{100, 50}, {200, 50}, {300, 50}}},
      {"equal x are not swapped", {{100, 50}, {100, 55}}, {{100, 50}, {100, 55}}},
      {"two lines", {{200, 100}, {10, 52}, {300, 50}, {20, 98}},
       {{10, 52}, {300, 50}, {20, 98}, {200, 100}}},
      // Only neighbours are compared: the third box is on the second's line, not the
      // first's, and stops behind the first.
      {"neighbours only", {{100, 50}, {200, 58}, {50, 66}}, {{100, 50}, {50, 66}, {200, 58}}},
      {"one box", {{100, 50}}, {{100, 50}}},
      {"no boxes", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Polygon> boxes;
    for (const cv::Point2f& tl : c.in) boxes.push_back(box_at(tl));
    const std::vector<Polygon> sorted = lumo::sort_polygon(boxes);
    std::vector<cv::Point2f> corners;
    for (const Polygon& box : sorted) {
      // Whole boxes move, not only their first points.
      EXPECT_EQ(box, box_at(box[0])) << c.name;
      corners.push_back(box[0]);
    }
    EXPECT_EQ(corners, c.out) << c.name << ": got " << str(corners);
  }
}

TEST(SortPolygon, RefusesABoxWithoutPoints) {
  try {
    lumo::sort_polygon({box_at({0, 0}), {}});
    ADD_FAILURE() << "empty box accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "sort_polygon: box 1 has no points");
  }
}

}  // namespace
