// Page sizes fed to the detection model.
#include <string>

#include <gtest/gtest.h>

#include "detection/synthetic_detector.h"
#include "lumo/detection.h"

namespace {

TEST(Resize, SidesBecomeNearestMultiplesOf32WithinTheLimit) {
  lumo::Detection detector(synthetic_detector());
  struct Case {
    int rows, cols, scaled_rows, scaled_cols;
  } cases[] = {
      {32, 32, 32, 32},
      {20, 30, 32, 32},       // below 32: raised to 32
      {10, 100, 32, 96},      // 100 / 32 = 3.125 rounds down
      {112, 100, 128, 96},    // 112 / 32 = 3.5 rounds up
      {960, 960, 960, 960},   // at the limit: ratio 1
      {961, 961, 960, 960},   // ratio 960 / 961
      {1000, 2000, 480, 960}, // ratio 0.48
      {1080, 1920, 544, 960}, // 540 / 32 = 16.875 rounds to 17
      {3000, 4000, 736, 960}, // 720 / 32 = 22.5 rounds up to 23
      {4000, 500, 960, 128},  // 120 / 32 = 3.75 rounds to 4
  };
  for (const Case& c : cases) {
    const cv::Mat page(c.rows, c.cols, CV_8UC3, cv::Scalar(200, 100, 50));
    const cv::Mat scaled = detector.resize(page);
    const std::string size = std::to_string(c.rows) + " x " + std::to_string(c.cols);
    EXPECT_EQ(scaled.rows, c.scaled_rows) << size;
    EXPECT_EQ(scaled.cols, c.scaled_cols) << size;
    EXPECT_EQ(scaled.type(), CV_8UC3) << size;
  }
}

}  // namespace
