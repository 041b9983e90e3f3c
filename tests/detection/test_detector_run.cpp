// The detector's call on drawn pages, with the synthetic dark-pixel detector, and its
// behaviour with models outside the contract or runs that fail.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detection/synthetic_detector.h"
#include "lumo/detection.h"

namespace {

using Box = std::vector<cv::Point>;

cv::Mat page_with_bars(int rows, int cols, const std::vector<cv::Rect>& bars,
                       const cv::Scalar& ink = cv::Scalar(0, 0, 0)) {
  cv::Mat page(rows, cols, CV_8UC3, cv::Scalar(255, 255, 255));
  for (const cv::Rect& bar : bars) page(bar).setTo(ink);
  return page;
}

// Growth of a w x h rectangle on every side: area * 1.5 / perimeter.
double grow_distance(double w, double h) { return w * h * 1.5 / (2 * (w + h)); }

const Box* box_around(const std::vector<Box>& boxes, const cv::Point& point) {
  for (const Box& box : boxes) {
    if (cv::pointPolygonTest(box, point, false) > 0) return &box;
  }
  return nullptr;
}

std::string str(const Box& box) {
  std::string text;
  for (const cv::Point& p : box) {
    text += "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") ";
  }
  return text;
}

// Every bar has its own box, whose corners (top-left first, clockwise) lie within
// `tolerance` page pixels of the bar's rectangle grown by area * 1.5 / perimeter.
void expect_one_box_per_bar(const std::vector<Box>& boxes, const std::vector<cv::Rect>& bars,
                            double tolerance) {
  ASSERT_EQ(boxes.size(), bars.size());
  for (const cv::Rect& bar : bars) {
    const Box* box = box_around(boxes, (bar.tl() + bar.br()) / 2);
    ASSERT_NE(box, nullptr) << "no box around the bar at " << bar;
    // The contour runs through the centres of the bar's edge pixels.
    const double w = bar.width - 1, h = bar.height - 1, d = grow_distance(w, h);
    const double left = bar.x - d, right = bar.x + w + d, top = bar.y - d, bottom = bar.y + h + d;
    const cv::Point2d expected[] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string where = "bar at " + std::to_string(bar.x) + ", " + std::to_string(bar.y) +
                                ", corner " + std::to_string(i) + ": " + str(*box);
      EXPECT_NEAR((*box)[i].x, expected[i].x, tolerance) << where;
      EXPECT_NEAR((*box)[i].y, expected[i].y, tolerance) << where;
    }
  }
}

TEST(DetectorRun, FindsEveryBarOfAPageTheModelSeesUnscaled) {
  lumo::Detection detector(synthetic_detector());
  // 416 x 640: both sides multiples of 32, so the map has the page's pixels.
  const std::vector<cv::Rect> bars = {
      {40, 40, 300, 20}, {400, 44, 200, 20}, {40, 120, 500, 30}, {40, 220, 120, 16},
      {300, 300, 250, 40}};
  const std::vector<Box> boxes = detector(page_with_bars(416, 640, bars));
  // Half a pixel from rounding the expanded outline's points, half from rounding the
  // corners of its rectangle.
  expect_one_box_per_bar(boxes, bars, 1.0);
}

TEST(DetectorRun, MapsBoxesOfAScaledPageBackToPagePixels) {
  lumo::Detection detector(synthetic_detector());
  // 1200 x 1600 is scaled by 0.6 to 720 x 960: a map pixel is 5/3 page pixels.
  const std::vector<cv::Rect> bars = {
      {100, 100, 900, 50}, {1100, 110, 400, 50}, {100, 400, 1300, 80}, {200, 900, 300, 40}};
  const std::vector<Box> boxes = detector(page_with_bars(1200, 1600, bars));
  // In map pixels: half from the outline's rounding, half from the rectangle's rounding
  // and one for the bar's edge blurred over a pixel by the bilinear scaling; times 5/3,
  // plus half a page pixel for the rounding to page pixels.
  expect_one_box_per_bar(boxes, bars, 2.0 * 5.0 / 3.0 + 0.5);
}

TEST(DetectorRun, BlankPageGivesNoBoxes) {
  lumo::Detection detector(synthetic_detector());
  EXPECT_TRUE(detector(page_with_bars(300, 500, {})).empty());
}

TEST(DetectorRun, BoxesOfATinyPageLandOnItsText) {
  lumo::Detection detector(synthetic_detector());
  // 20 x 40 is padded to 32 x 40 and scaled to 32 x 32: the map covers the padded page.
  // (This detector also reads the black padding below the page as text; what is left of
  // that box after clipping to the page lies below the bar.)
  const cv::Rect bar(4, 8, 32, 6);
  const std::vector<Box> boxes = detector(page_with_bars(20, 40, {bar}));
  const Box* box = box_around(boxes, (bar.tl() + bar.br()) / 2);
  ASSERT_NE(box, nullptr);
  // The box covers the bar: scaled with the unpadded height instead, its bottom would be
  // near row 10.
  const cv::Rect bounds = cv::boundingRect(*box);
  EXPECT_LE(bounds.x, bar.x) << str(*box);
  EXPECT_LE(bounds.y, bar.y) << str(*box);
  EXPECT_GE(bounds.br().x, bar.br().x) << str(*box);
  EXPECT_GE(bounds.br().y, bar.br().y) << str(*box);
  // Every box is clipped to the page as passed in, not to the padded one.
  for (const Box& b : boxes) {
    for (const cv::Point& p : b) {
      EXPECT_TRUE(p.x >= 0 && p.x <= 39 && p.y >= 0 && p.y <= 19) << str(b);
    }
  }
}

TEST(DetectorRun, ChannelZeroIsNormalisedAsRed) {
  lumo::Detection detector(synthetic_detector());
  // The synthetic map is sigmoid(-8 * sum - 8) over the three normalised channels. For
  // (255, 22, 0) in R, G, B the sum is -1.206 (probability 0.84, text); with the
  // channels swapped it is -1.128 (probability 0.74, background).
  const std::vector<cv::Rect> bars = {{20, 20, 200, 24}};
  EXPECT_EQ(detector(page_with_bars(96, 256, bars, cv::Scalar(255, 22, 0))).size(), 1u);
  EXPECT_TRUE(detector(page_with_bars(96, 256, bars, cv::Scalar(0, 22, 255))).empty());
}

TEST(DetectorRun, RefusesOutputsOutsideTheContractNamingTheShape) {
  struct Case {
    std::string variant, message;
  } cases[] = {
      {"detector_rank3", "detection.onnx: output has shape [1, 32, 32], expected [1, 1, H, W]"},
      {"detector_empty_output",
       "detection.onnx: output has shape [1, 0, 32, 32], expected [1, 1, H, W]"},
      {"detector_two_channels",
       "detection.onnx: output has shape [1, 2, 32, 32], expected [1, 1, H, W]"},
  };
  for (const Case& c : cases) {
    lumo::Detection detector(synthetic_detector(c.variant));
    try {
      detector(page_with_bars(32, 32, {{4, 4, 20, 8}}));
      ADD_FAILURE() << c.variant << ": not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(DetectorRun, MissingOutputFailsAtEveryRunWithTheRuntimesMessage) {
  // The model opens; only running it finds that "output" is missing.
  lumo::Detection detector(synthetic_detector("detector_bad_output"));
  const cv::Mat page = page_with_bars(64, 64, {{4, 4, 40, 8}});
  for (int run = 0; run < 2; ++run) {
    try {
      detector(page);
      ADD_FAILURE() << "run " << run << " succeeded";
    } catch (const Ort::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("output"), std::string::npos) << e.what();
    }
  }
}

TEST(DetectorRun, StaysUsableAfterARunFails) {
  // This model takes only a 32 x 32 page.
  lumo::Detection detector(synthetic_detector("detector_fixed_size"));
  EXPECT_THROW(detector(page_with_bars(64, 64, {{4, 4, 40, 8}})), Ort::Exception);
  EXPECT_EQ(detector(page_with_bars(32, 32, {{4, 10, 24, 8}})).size(), 1u);
}

TEST(DetectorRun, MissingModelFileFailsAtConstruction) {
  EXPECT_THROW(lumo::Detection(synthetic_detector("no_such_detector")), Ort::Exception);
}

}  // namespace
