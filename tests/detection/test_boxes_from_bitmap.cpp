// From a binarised map to boxes in page pixels, and the final ordering, clipping and
// filtering of the boxes.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detection/synthetic_detector.h"
#include "lumo/detection.h"

namespace {

using Box = std::vector<cv::Point>;

constexpr int kRows = 64;
constexpr int kCols = 128;

// A kRows x kCols map holding `value` inside the bars and 0 elsewhere.
cv::Mat map_with(const std::vector<cv::Rect>& bars, float value) {
  cv::Mat map(kRows, kCols, CV_32FC1, cv::Scalar(0.0f));
  for (const cv::Rect& bar : bars) map(bar).setTo(value);
  return map;
}

cv::Mat bitmap_of(const std::vector<cv::Rect>& bars) {
  cv::Mat bitmap(kRows, kCols, CV_8UC1, cv::Scalar(0));
  for (const cv::Rect& bar : bars) bitmap(bar).setTo(255);
  return bitmap;
}

// The rectangle through a bar's contour (the centres of its edge pixels) grown by
// area * 1.5 / perimeter on every side: the corners the detector should give, in map
// pixels, top-left first and clockwise.
std::vector<cv::Point2d> expected_corners(const cv::Rect& bar) {
  const double w = bar.width - 1;
  const double h = bar.height - 1;
  const double d = w * h * 1.5 / (2 * (w + h));
  const double left = bar.x - d, right = bar.x + w + d;
  const double top = bar.y - d, bottom = bar.y + h + d;
  return {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
}

std::string str(const Box& box) {
  std::string text;
  for (const cv::Point& p : box) {
    text += "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") ";
  }
  return text;
}

class BoxesFromBitmap : public ::testing::Test {
 protected:
  lumo::Detection detector{synthetic_detector()};
};

TEST_F(BoxesFromBitmap, KeepsCandidatesBySizeAndScore) {
  const cv::Rect long_bar(20, 20, 80, 10);
  struct Case {
    std::string name;
    std::vector<cv::Rect> bitmap_bars;
    float map_value;
    int min_size;
    std::size_t boxes;
  } cases[] = {
      {"nothing above the threshold", {}, 0.0f, 3, 0},
      {"rectangle 2 high: below min_size", {{20, 20, 80, 3}}, 1.0f, 3, 0},
      {"rectangle exactly min_size high", {{20, 20, 80, 4}}, 1.0f, 3, 1},
      // A 3-high rectangle would grow to about 7.4; only the first size test drops it.
      {"rectangle 3 high under min_size 4", {{20, 20, 80, 4}}, 1.0f, 4, 0},
      {"score exactly box_thresh", {long_bar}, 0.8f, 3, 1},
      {"score below box_thresh", {long_bar}, 0.79f, 3, 0},
      // A 1 x 1 rectangle grows by 0.375 to 1.75, 1 after rounding: below 0 + 2.
      {"grown short side below min_size + 2", {{20, 20, 2, 2}}, 1.0f, 0, 0},
      // A 1 x 39 rectangle grows by 0.73 to 2.46, 3 after rounding (a hair less through
      // minAreaRect's single precision): at least 0 + 2, so kept, but below 0 + 3.
      {"grown short side between min_size + 2 and + 3", {{20, 20, 40, 2}}, 1.0f, 0, 1},
  };
  for (const Case& c : cases) {
    detector.min_size = c.min_size;
    const auto [boxes, scores] =
        detector.boxes_from_bitmap(map_with(c.bitmap_bars, c.map_value), bitmap_of(c.bitmap_bars),
                                   kCols, kRows);
    EXPECT_EQ(boxes.size(), c.boxes) << c.name;
    EXPECT_EQ(scores.size(), boxes.size()) << c.name;
  }
}

TEST_F(BoxesFromBitmap, HolesAreCandidatesToo) {
  // A frame whose inside the map also rates as text: its outer and its hole boundary both
  // give a box.
  cv::Mat bitmap = bitmap_of({{10, 10, 100, 44}});
  bitmap(cv::Rect(20, 20, 80, 24)).setTo(0);
  const auto [boxes, scores] =
      detector.boxes_from_bitmap(map_with({{10, 10, 100, 44}}, 1.0f), bitmap, kCols, kRows);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(scores, std::vector<float>(2, 1.0f));
}

TEST_F(BoxesFromBitmap, BoxIsTheGrownRectangleScaledPerAxis) {
  const cv::Rect bar(30, 20, 60, 12);
  const cv::Mat map = map_with({bar}, 0.9f);
  const cv::Mat bitmap = bitmap_of({bar});
  const std::vector<cv::Point2d> corners = expected_corners(bar);
  struct Case {
    int dest_width, dest_height;
  } cases[] = {{kCols, kRows}, {2 * kCols, 3 * kRows}, {kCols / 2, kRows / 4}};
  for (const Case& c : cases) {
    const auto [boxes, scores] =
        detector.boxes_from_bitmap(map, bitmap, c.dest_width, c.dest_height);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_FLOAT_EQ(scores[0], 0.9f);  // the map's value over every pixel of the bar
    const double sx = static_cast<double>(c.dest_width) / kCols;
    const double sy = static_cast<double>(c.dest_height) / kRows;
    for (std::size_t i = 0; i < 4; ++i) {
      // Outline points are rounded to whole map pixels (half a pixel), then the corner is
      // rounded to a whole page pixel (another half): one map pixel in page units plus
      // half a page pixel.
      EXPECT_NEAR(boxes[0][i].x, corners[i].x * sx, sx + 0.5)
          << "to " << c.dest_width << " x " << c.dest_height << ", corner " << i << ": "
          << str(boxes[0]);
      EXPECT_NEAR(boxes[0][i].y, corners[i].y * sy, sy + 0.5)
          << "to " << c.dest_width << " x " << c.dest_height << ", corner " << i << ": "
          << str(boxes[0]);
    }
  }
}

TEST_F(BoxesFromBitmap, CornersBeyondThePageAreClampedToItsEdges) {
  // Bars in two opposite corners of the map grow past its edges.
  const std::vector<cv::Rect> bars = {{0, 0, 40, 10}, {kCols - 40, kRows - 10, 40, 10}};
  const auto [boxes, scores] =
      detector.boxes_from_bitmap(map_with(bars, 1.0f), bitmap_of(bars), 2 * kCols, 2 * kRows);
  ASSERT_EQ(boxes.size(), 2u);
  int min_coord = 0, max_x = 0, max_y = 0;
  for (const Box& box : boxes) {
    for (const cv::Point& p : box) {
      min_coord = std::min({min_coord, p.x, p.y});
      max_x = std::max(max_x, p.x);
      max_y = std::max(max_y, p.y);
    }
  }
  EXPECT_EQ(min_coord, 0);
  // Here the upper bounds are the page's width and height themselves.
  EXPECT_EQ(max_x, 2 * kCols);
  EXPECT_EQ(max_y, 2 * kRows);

  // filter_polygon then narrows them to the last column and row.
  const auto kept = detector.filter_polygon(boxes, 2 * kRows, 2 * kCols);
  ASSERT_EQ(kept.size(), 2u);
  for (const Box& box : kept) {
    for (const cv::Point& p : box) {
      EXPECT_GE(p.x, 0);
      EXPECT_GE(p.y, 0);
      EXPECT_LE(p.x, 2 * kCols - 1);
      EXPECT_LE(p.y, 2 * kRows - 1);
    }
  }
}

TEST_F(BoxesFromBitmap, FilterPolygonOrdersClipsAndDropsThinBoxes) {
  // A page of 40 rows by 60 columns.
  struct Case {
    std::string name;
    Box in;
    std::vector<Box> out;
  } cases[] = {
      {"in order", {{10, 10}, {50, 10}, {50, 30}, {10, 30}},
       {{{10, 10}, {50, 10}, {50, 30}, {10, 30}}}},
      {"shuffled", {{50, 30}, {10, 10}, {10, 30}, {50, 10}},
       {{{10, 10}, {50, 10}, {50, 30}, {10, 30}}}},
      {"beyond the page", {{-5, -3}, {70, -3}, {70, 50}, {-5, 50}},
       {{{0, 0}, {59, 0}, {59, 39}, {0, 39}}}},
      // Clipping comes before the length test: 57..70 becomes 57..59.
      {"thin once clipped", {{57, 10}, {70, 10}, {70, 30}, {57, 30}}, {}},
      // Top side from corner 0 with offsets (3, 2): length 3.6, truncated to 3.
      {"top side 3.6", {{10, 10}, {13, 12}, {13, 32}, {10, 30}}, {}},
      {"top side 4", {{10, 10}, {14, 10}, {14, 30}, {10, 30}},
       {{{10, 10}, {14, 10}, {14, 30}, {10, 30}}}},
      {"left side 3", {{10, 10}, {50, 10}, {50, 13}, {10, 13}}, {}},
      {"left side 4", {{10, 10}, {50, 10}, {50, 14}, {10, 14}},
       {{{10, 10}, {50, 10}, {50, 14}, {10, 14}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detector.filter_polygon({c.in}, 40, 60), c.out) << c.name;
  }
}

}  // namespace
