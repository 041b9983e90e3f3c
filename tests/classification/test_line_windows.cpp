/*
 * Checks the integer arithmetic that cuts an image width into column ranges, and the thinning of a
 * list of ranges to a maximum count. Both work on plain numbers, without an image or a model.
 */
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

// The count is the width over four heights, rounded up: 1040 / 160 = 6.5 gives seven. Boundary k
// lies at k * cols / count rounded down, so 148.57 becomes 148 and 297.14 becomes 297.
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

TEST(SpreadWindows, KeepsTheFirstTheLastAndEvenlySpacedOnesBetween) {
  std::vector<cv::Range> seven;
  for (int k = 0; k < 7; ++k) seven.emplace_back(10 * k, 10 * k + 10);
  const struct {
    std::size_t most;
    std::vector<int> starts;
  } cases[] = {
      {3, {0, 30, 60}},
      {4, {0, 20, 40, 60}},  // windows 0, 2, 4, 6
      {2, {0, 60}},
      {1, {0}},
      {7, {0, 10, 20, 30, 40, 50, 60}},
      {9, {0, 10, 20, 30, 40, 50, 60}},
  };
  for (const auto& c : cases) {
    std::vector<int> starts;
    // A start is ten times its window's index: a limit of 3 picks 0, 3 and 6.
    for (const cv::Range& r : lumo::detail::spread_windows(seven, c.most)) starts.push_back(r.start);
    EXPECT_EQ(starts, c.starts) << c.most;
  }
}

}  // namespace
