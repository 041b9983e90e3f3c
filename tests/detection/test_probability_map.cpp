// Reading the detection model's output as a probability map, and binarising it.
#include "detection/probability_map.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/detail/model_session.h"

namespace {

TEST(ProbabilityMap, ViewsTheMapOfARank4OutputInPlace) {
  struct Case {
    std::vector<int64_t> shape;
  } cases[] = {
      {{1, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    // The 6 is the 2 x 3 pixels of one map, so a shape added to the cases must keep those last two
    // sides; the row and column asserts expect them too.
    std::vector<float> data(static_cast<std::size_t>(c.shape[0] * c.shape[1] * 6));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
    const Ort::MemoryInfo memory = lumo::detail::cpu_memory_info();
    // The tensor is laid over data instead of owning a copy, which the pointer check below relies
    // on, so data has to outlive both output and map.
    const Ort::Value output = lumo::detail::float_tensor(memory, data.data(), data.size(), c.shape);

    const cv::Mat map = lumo::detail::probability_map(output, "detection.onnx");
    const std::string shape = lumo::detail::shape_to_string(c.shape);
    ASSERT_EQ(map.type(), CV_32FC1) << shape;
    ASSERT_EQ(map.rows, 2) << shape;
    ASSERT_EQ(map.cols, 3) << shape;
    EXPECT_EQ(map.ptr<float>(0), data.data()) << shape << ": the map must not be a copy";
    // With three columns, row 1, column 2 is element 1 * 3 + 2 = 5, and each element holds its own
    // index.
    EXPECT_EQ(map.at<float>(1, 2), 5.0f) << shape << ": values are read row by row";
  }
}

TEST(ProbabilityMap, RefusesOutputsOutsideTheContractNamingTheShape) {
  struct Case {
    std::vector<int64_t> shape;
    std::string message;
  } cases[] = {
      {{1, 32, 32}, "detection.onnx: output has shape [1, 32, 32], expected [1, 1, H, W]"},
      {{1, 1, 1, 4, 4}, "detection.onnx: output has shape [1, 1, 1, 4, 4], expected [1, 1, H, W]"},
      {{1, 1, 0, 4}, "detection.onnx: output has shape [1, 1, 0, 4], expected [1, 1, H, W]"},
      {{1, 1, 4, 0}, "detection.onnx: output has shape [1, 1, 4, 0], expected [1, 1, H, W]"},
      {{1, 0, 4, 4}, "detection.onnx: output has shape [1, 0, 4, 4], expected [1, 1, H, W]"},
      // A second page or a second class is another kind of model: no first map is taken.
      {{2, 1, 2, 3}, "detection.onnx: output has shape [2, 1, 2, 3], expected [1, 1, H, W]"},
      {{1, 2, 2, 3}, "detection.onnx: output has shape [1, 2, 2, 3], expected [1, 1, H, W]"},
  };
  for (const Case& c : cases) {
    // Large enough for any of the shapes; the tensor's own element count is what counts.
    std::vector<float> data(16, 0.5f);
    std::size_t count = 1;
    for (int64_t dim : c.shape) count *= static_cast<std::size_t>(dim);
    const Ort::MemoryInfo memory = lumo::detail::cpu_memory_info();
    const Ort::Value output = lumo::detail::float_tensor(memory, data.data(), count, c.shape);
    try {
      lumo::detail::probability_map(output, "detection.onnx");
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining shapes are still tried.
      ADD_FAILURE() << c.message << ": not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Binarize, MarksValuesStrictlyAboveTheThreshold) {
  // The next float above 0.8f is the closest value that must be marked, while 0.8f itself must
  // stay 0; a >= comparison would fail here.
  const float just_above = std::nextafter(0.8f, 1.0f);
  // Ordered comparisons with NaN are false, so such a pixel must come out as background.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  cv::Mat pred = (cv::Mat_<float>(1, 6) << 0.0f, 0.5f, 0.8f, just_above, 1.0f, nan);
  const cv::Mat bitmap = lumo::detail::binarize(pred, 0.8f);
  // Asserted before the pixels are read, because iterating as uchar is valid only for
  // single-channel, one-byte elements.
  ASSERT_EQ(bitmap.type(), CV_8UC1);
  const std::vector<uchar> expected = {0, 0, 0, 255, 255, 0};
  EXPECT_EQ(std::vector<uchar>(bitmap.begin<uchar>(), bitmap.end<uchar>()), expected);
}

}  // namespace
