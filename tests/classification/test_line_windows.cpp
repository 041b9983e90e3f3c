#include "classification/line_windows.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using lumo::detail::classification_windows;

TEST(ClassificationWindows, LinesUpToTwelveHeightsWideAreClassifiedWhole) {
  for (const int cols : {1, 48, 400, 576}) {  // 576 = 12 x 48
    const std::vector<cv::Range> windows = classification_windows(cols, 48, 4);
    ASSERT_EQ(windows.size(), 1u) << cols;
    EXPECT_EQ(windows[0], cv::Range(0, cols)) << cols;
  }
}

TEST(ClassificationWindows, WiderLinesAreCutIntoTheFewestEqualWindowsOfTheModelsShape) {
  const struct {
    int cols, rows;
    std::vector<cv::Range> windows;
  } cases[] = {
      // 577 columns at 48 rows: windows of at most 192 columns, so four of 144-145.
      {577, 48, {{0, 144}, {144, 288}, {288, 432}, {432, 577}}},
      // 26 times as wide as high: seven windows.
      {1040, 40, {{0, 148}, {148, 297}, {297, 445}, {445, 594}, {594, 742}, {742, 891}, {891, 1040}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classification_windows(c.cols, c.rows, 4), c.windows) << c.cols << " x " << c.rows;
  }
}

}  // namespace
