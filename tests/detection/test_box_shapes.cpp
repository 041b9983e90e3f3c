// The detector's model-free steps: rectangle corners, contour scores, corner order,
// clipping and the padding of tiny pages.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "lumo/detection.h"

namespace {

using lumo::Detection;
using Points = std::vector<cv::Point>;
using Points2f = std::vector<cv::Point2f>;

std::string str(const Points2f& points) {
  std::string text;
  for (const cv::Point2f& p : points) {
    text += "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") ";
  }
  return text;
}

TEST(GetMinBoxes, CornersFromTopLeftClockwiseAndShortSide) {
  struct Case {
    std::string name;
    Points contour;
    Points2f corners;
    float short_side;
  } cases[] = {
      {"upright, 40 x 10", {{10, 20}, {10, 30}, {50, 30}, {50, 20}},
       {{10, 20}, {50, 20}, {50, 30}, {10, 30}}, 10.0f},
      {"upright contour with points on its sides", {{10, 20}, {10, 25}, {10, 30}, {30, 30},
                                                   {50, 30}, {50, 20}, {30, 20}},
       {{10, 20}, {50, 20}, {50, 30}, {10, 30}}, 10.0f},
      // Sides (40, 10) and (-3, 12): the leftmost corner (-3, 12) lies below (0, 0), so it
      // is the bottom-left one.
      {"tilted", {{0, 0}, {40, 10}, {37, 22}, {-3, 12}},
       {{0, 0}, {40, 10}, {37, 22}, {-3, 12}}, std::hypot(3.0f, 12.0f)},
  };
  for (const Case& c : cases) {
    const auto [corners, short_side] = Detection::get_min_boxes(c.contour);
    ASSERT_EQ(corners.size(), 4u) << c.name;
    for (std::size_t i = 0; i < 4; ++i) {
      // minAreaRect works in single precision through a rotation: 1e-3 px covers it.
      EXPECT_NEAR(corners[i].x, c.corners[i].x, 1e-3) << c.name << " corner " << i << ": "
                                                      << str(corners);
      EXPECT_NEAR(corners[i].y, c.corners[i].y, 1e-3) << c.name << " corner " << i << ": "
                                                      << str(corners);
    }
    EXPECT_NEAR(short_side, c.short_side, 1e-3) << c.name;  // same source as above
  }
}

TEST(BoxScore, MeanOfTheMapInsideTheContour) {
  // 10 x 10 map: columns 0-4 hold 1, columns 5-9 hold 0.
  cv::Mat halves(10, 10, CV_32FC1, cv::Scalar(0.0f));
  halves.colRange(0, 5).setTo(1.0f);
  // A triangle drawn into the map the way the score fills it: the score is 1, while its
  // bounding rectangle would also average in the zeros beside it.
  const Points triangle = {{1, 1}, {8, 1}, {1, 8}};
  cv::Mat triangle_map(10, 10, CV_32FC1, cv::Scalar(0.0f));
  cv::fillPoly(triangle_map, std::vector<Points>{triangle}, cv::Scalar(1.0f));
  cv::Mat uniform(10, 10, CV_32FC1, cv::Scalar(0.25f));

  struct Case {
    std::string name;
    const cv::Mat& map;
    Points contour;
    float score;
  } cases[] = {
      {"rectangle over both halves", halves, {{0, 0}, {9, 0}, {9, 3}, {0, 3}}, 0.5f},
      {"rectangle in the ones", halves, {{1, 2}, {3, 2}, {3, 6}, {1, 6}}, 1.0f},
      {"triangle, not its rectangle", triangle_map, triangle, 1.0f},
      {"contour reaching beyond the map", uniform, {{-5, -5}, {4, -5}, {4, 4}, {-5, 4}}, 0.25f},
      {"contour beyond every side", uniform, {{-3, -3}, {12, -3}, {12, 12}, {-3, 12}}, 0.25f},
      {"contour wholly outside the map", uniform, {{20, 20}, {30, 20}, {30, 30}}, 0.0f},
  };
  for (const Case& c : cases) {
    // Means of exactly representable values over whole pixel counts: exact in double,
    // then rounded once to float.
    EXPECT_FLOAT_EQ(Detection::box_score(c.map, c.contour), c.score) << c.name;
  }
}

TEST(ClockwiseOrder, TopLeftByCoordinateSumThenTopRightByDifference) {
  struct Case {
    std::string name;
    Points2f in, out;
  } cases[] = {
      {"already in order", {{10, 10}, {50, 10}, {50, 30}, {10, 30}},
       {{10, 10}, {50, 10}, {50, 30}, {10, 30}}},
      {"counter-clockwise from bottom-right", {{50, 30}, {50, 10}, {10, 10}, {10, 30}},
       {{10, 10}, {50, 10}, {50, 30}, {10, 30}}},
      {"tilted", {{-3, 12}, {37, 22}, {40, 10}, {0, 0}}, {{0, 0}, {40, 10}, {37, 22}, {-3, 12}}},
      // Sums 10, 10, 40, 40: the first of each tie is top-left and bottom-right.
      {"tied sums", {{0, 10}, {10, 0}, {20, 20}, {15, 25}},
       {{0, 10}, {10, 0}, {20, 20}, {15, 25}}},
      // The two remaining points have equal x - y: the later one is top-right.
      {"tied differences", {{0, 0}, {2, 2}, {10, 10}, {6, 6}},
       {{0, 0}, {6, 6}, {10, 10}, {2, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Detection::clockwise_order(c.in), c.out) << c.name << ": got "
                                                       << str(Detection::clockwise_order(c.in));
  }
}

TEST(ClockwiseOrder, RefusesBoxesWithoutFourPoints) {
  try {
    Detection::clockwise_order({{0, 0}, {1, 0}, {1, 1}});
    ADD_FAILURE() << "three points accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "clockwise_order: a box needs 4 points, got 3");
  }
}

TEST(ClipPoints, ClampsToTheLastColumnAndRowKeepingTheOrder) {
  // A page of 40 rows by 60 columns.
  const Points in = {{-5, -3}, {70, 12}, {59, 39}, {60, 40}, {30, -1}, {12, 20}};
  const Points out = {{0, 0}, {59, 12}, {59, 39}, {59, 39}, {30, 0}, {12, 20}};
  EXPECT_EQ(Detection::clip_points(in, 40, 60), out);
}

TEST(ZeroPad, PadsRightAndBelowToAtLeast32) {
  struct Case {
    int rows, cols, padded_rows, padded_cols;
  } cases[] = {{20, 30, 32, 32}, {10, 100, 32, 100}, {40, 5, 40, 32}, {40, 50, 40, 50}};
  for (const Case& c : cases) {
    cv::Mat page(c.rows, c.cols, CV_8UC3);
    cv::randu(page, 1, 256);  // no zero pixels, so the padding is told apart
    const cv::Mat padded = Detection::zero_pad(page);
    const std::string size = std::to_string(c.rows) + " x " + std::to_string(c.cols);
    ASSERT_EQ(padded.rows, c.padded_rows) << size;
    ASSERT_EQ(padded.cols, c.padded_cols) << size;
    ASSERT_EQ(padded.type(), CV_8UC3) << size;
    const cv::Mat top_left = padded(cv::Rect(0, 0, c.cols, c.rows));
    EXPECT_EQ(cv::norm(top_left, page, cv::NORM_INF), 0.0) << size;
    EXPECT_EQ(cv::countNonZero(padded.reshape(1)), 3 * c.rows * c.cols) << size;
  }
}

}  // namespace
