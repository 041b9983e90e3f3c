#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "classification/expect_line_planes.h"
#include "lumo/recognition.h"

namespace lumo {
namespace {

// The recognizer_en* models read a line of uniform grey 10 * i as "A" + i with
// confidence 1, then the number of lines in its run as a digit with confidence 0.5;
// the dynamic-width model adds the batch width as W / 16 ("C" 320, "G" 384, "M" 480)
// with confidence 1.
std::string model(const std::string& folder) {
  return std::string(LUMO_TEST_MODELS_DIR) + "/" + folder + "/recognition.onnx";
}

cv::Mat grey_line(cv::Size size, int grey) {
  return cv::Mat(size, CV_8UC3, cv::Scalar::all(grey));
}

TEST(RecognitionEnPreprocess, ResizesToBatchWidthPaddedWithZeros) {
  struct Case {
    int rows, cols, width;
    int expected_cols;
  };
  const Case cases[] = {
      {48, 100, 320, 100},  // padded with 220 zeros per row
      {48, 480, 320, 320},  // ratio 10 in a fixed-width batch: squeezed
      {30, 300, 480, 480},  // ratio 10 in a 480-wide batch: fills it
      {200, 1, 320, 1},     // ceil(0.24) = 1 column
      {7, 25, 320, 172},    // 25 / 7 * 48 = 171.43, rounded up
  };
  const RecognitionEn read(model("recognizer_en"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " in " +
                 std::to_string(c.width));
    const cv::Mat line = test::random_line(c.rows, c.cols);
    test::expect_line_planes(read.preprocess_single(line, c.width), line, c.expected_cols,
                             c.width);
  }
}

TEST(RecognitionEn, BatchesOfSixByAspectRatioAnswerInTheCallersOrder) {
  // Sorted by ratio, the first six lines form a batch whose widest line (384 x 48, ratio
  // 8) sets a dynamic width of 384; the 300 x 30 line (ratio 10) is a batch of its own at
  // 480. A batch is run in pieces of at most 1024 columns: three lines at the fixed
  // width 320, two at 384, one at 480; every piece keeps its batch's width.
  const std::pair<cv::Size, int> lines_in[] = {
      {{300, 30}, 30}, {{60, 48}, 0}, {{200, 48}, 60}, {{100, 48}, 10},
      {{384, 48}, 50}, {{48, 48}, 20}, {{150, 48}, 40},
  };
  std::vector<cv::Mat> lines;
  for (const auto& [size, grey] : lines_in) lines.push_back(grey_line(size, grey));

  struct Case {
    const char* folder;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"recognizer_en", {"D1", "A3", "G3", "B3", "F3", "C3", "E3"}},
      {"recognizer_en_dynamic", {"D1M", "A2G", "G2G", "B2G", "F2G", "C2G", "E2G"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    RecognitionEn read(model(c.folder));
    const auto [texts, confidences] = read(lines);
    EXPECT_EQ(texts, c.texts);
    ASSERT_EQ(confidences.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Exact: the winning score leads the rest by 1000 (exp gives 0 in single
      // precision), and the digit ties with exactly one other class.
      std::vector<float> expected{1.0f, 0.5f};
      if (c.texts[i].size() == 3) expected.push_back(1.0f);
      EXPECT_EQ(confidences[i], expected) << "line " << i;
    }
  }
}

TEST(RecognitionEn, DynamicWidthIsNeverBelow320) {
  RecognitionEn read(model("recognizer_en_dynamic"));
  const auto [texts, confidences] = read({grey_line({144, 48}, 70)});  // ratio 3
  EXPECT_EQ(texts, std::vector<std::string>{"H1C"});
}

TEST(RecognitionEn, NoLinesGiveEmptyLists) {
  RecognitionEn read(model("recognizer_en"));
  const auto [texts, confidences] = read({});
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(confidences.empty());
}

TEST(RecognitionEn, RefusesOutputsTheDecoderCannotRead) {
  struct Case {
    const char* folder;
    const char* message;
  };
  const Case cases[] = {
      {"recognizer_en_96_classes", "recognition.onnx: output has 96 classes, expected 97"},
      {"recognizer_en_rank2", "recognition.onnx: output has shape [2, 194]"},
      {"recognizer_en_one_line", "recognition.onnx: output has shape [1, 2, 97]"},
  };
  const std::vector<cv::Mat> lines{grey_line({100, 48}, 0), grey_line({120, 48}, 10)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    RecognitionEn read(model(c.folder));
    try {
      read(lines);
      ADD_FAILURE() << "the model was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace lumo
