// Checks the planar input that the classifier and the English recogniser make of a line.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace lumo::test {

// `planes` must hold three planes of 48 rows by plane_cols values: the line resized to
// `cols` x 48 (bilinear), channel 0 as (p / 255 - 0.5) * 2 and channels 1 and 2 as
// p / 255 * 2, then zeros up to plane_cols in every row.
inline void expect_line_planes(const std::vector<float>& planes, const cv::Mat& line, int cols,
                               int plane_cols) {
  constexpr int rows = 48;
  ASSERT_EQ(planes.size(), std::size_t{3} * rows * plane_cols);
  cv::Mat resized;
  cv::resize(line, resized, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
  const float subtract[3] = {0.5f, 0.0f, 0.0f};
  std::size_t mismatches = 0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < plane_cols; ++x) {
        const float expected =
            x < cols ? (resized.at<cv::Vec3b>(y, x)[c] / 255.0f - subtract[c]) * 2.0f : 0.0f;
        const float actual = planes[(static_cast<std::size_t>(c) * rows + y) * plane_cols + x];
        // 1e-6: the two single-precision steps (scale, then subtract and double) on values
        // within [-1, 2] may each round by about 1e-7.
        if (std::abs(actual - expected) > 1e-6f && mismatches++ < 5) {
          ADD_FAILURE() << "plane " << c << " row " << y << " column " << x << ": " << actual
                        << ", expected " << expected;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// A line of random colours, so that a swapped channel, row or column shows.
inline cv::Mat random_line(int rows, int cols) {
  cv::Mat line(rows, cols, CV_8UC3);
  cv::RNG rng(static_cast<uint64_t>(rows) * 7919 + static_cast<uint64_t>(cols));
  rng.fill(line, cv::RNG::UNIFORM, 0, 256);
  return line;
}

}  // namespace lumo::test
