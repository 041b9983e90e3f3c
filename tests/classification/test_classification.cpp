#include "lumo/classification.h"

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "classification/expect_line_planes.h"

namespace lumo {
namespace {

std::string model(const std::string& folder) {
  return std::string(LUMO_TEST_MODELS_DIR) + "/" + folder + "/classification.onnx";
}

// Softmax probability of the winning class of a two-score pair.
double pair_probability(double winner, double loser) {
  return 1.0 / (1.0 + std::exp(loser - winner));
}

// Tolerance for the classifier's scores: a single-precision softmax of two terms is
// within a few float ulps (about 1e-7 each) of the double-precision value.
constexpr double kScoreTolerance = 1e-6;

// Uniform grey line with a black top-left pixel, so that a half turn shows.
cv::Mat marked_line(int rows, int cols, int grey) {
  cv::Mat line(rows, cols, CV_8UC3, cv::Scalar::all(grey));
  line.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 0);
  return line;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(ClassificationPreprocess, ResizesToRowsOf192PaddedWithZeros) {
  struct Case {
    int rows, cols;
    int expected_cols;
  };
  const Case cases[] = {
      {48, 100, 100},  // padded: 92 zeros after each row
      {30, 300, 192},  // ratio 10: squeezed to the full width
      {1, 1, 48},      // a single pixel becomes a 48 x 48 square
      {200, 1, 1},     // ceil(0.24) = 1 column
      {7, 25, 172},    // 25 / 7 * 48 = 171.43, rounded up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    const cv::Mat line = test::random_line(c.rows, c.cols);
    test::expect_line_planes(Classification::preprocess_single(line), line, c.expected_cols, 192);
  }
}

TEST(Classification, ConstantScoresDecideLabelScoreAndTurn) {
  struct Case {
    const char* folder;
    const char* label;
    double score;
    bool turned;
  };
  const Case cases[] = {
      {"classifier_2_1", "0", pair_probability(2, 1), false},
      {"classifier_1_1", "0", 0.5, false},  // a tie keeps the line upright
      {"classifier_0_3", "180", pair_probability(3, 0), false},  // about 0.953 < 0.98
      {"classifier_0_5", "180", pair_probability(5, 0), true},   // about 0.993 > 0.98
  };
  // Seven lines of different shapes: two runs, of six lines and of one.
  const cv::Size sizes[] = {{300, 30}, {100, 48}, {48, 48}, {20, 40}, {500, 20}, {150, 50}, {9, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::vector<cv::Mat> lines;
    std::vector<cv::Mat> originals;
    for (const cv::Size& size : sizes) {
      lines.push_back(marked_line(size.height, size.width, 200));
      originals.push_back(lines.back().clone());
    }
    Classification classify(model(c.folder));
    const auto results = classify(lines);
    ASSERT_EQ(results.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(i));
      EXPECT_EQ(results[i].first, c.label);
      EXPECT_NEAR(results[i].second, c.score, kScoreTolerance);
      cv::Mat expected = originals[i].clone();
      if (c.turned) cv::rotate(originals[i], expected, cv::ROTATE_180);
      EXPECT_TRUE(same_pixels(lines[i], expected));
    }
  }
}

TEST(Classification, ResultsAndTurnsFollowTheCallersOrder) {
  // classifier_by_grey scores a line of grey g as (0, 10 g / 255 - 5).
  struct Line {
    cv::Size size;
    int grey;
    const char* label;
    double score;
    bool turned;
  };
  const double white_score = pair_probability(5, 0);
  const double black_score = pair_probability(5, 0);  // (0, -5): upright by the same margin
  const double unsure_score = pair_probability(1, 0);  // grey 153 gives (0, 1)
  const Line cases[] = {
      {{480, 48}, 255, "180", white_score, true},   // alone in the second run
      {{60, 48}, 0, "0", black_score, false},
      {{200, 40}, 153, "180", unsure_score, false},
      {{100, 48}, 255, "180", white_score, true},
      {{300, 60}, 0, "0", black_score, false},
      {{48, 48}, 255, "180", white_score, true},
      {{150, 48}, 153, "180", unsure_score, false},
  };
  std::vector<cv::Mat> lines;
  for (const Line& c : cases) lines.push_back(marked_line(c.size.height, c.size.width, c.grey));

  Classification classify(model("classifier_by_grey"));
  const auto results = classify(lines);
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(results[i].first, cases[i].label);
    EXPECT_NEAR(results[i].second, cases[i].score, kScoreTolerance);
    const cv::Mat original = marked_line(cases[i].size.height, cases[i].size.width, cases[i].grey);
    cv::Mat expected = original.clone();
    if (cases[i].turned) cv::rotate(original, expected, cv::ROTATE_180);
    EXPECT_TRUE(same_pixels(lines[i], expected));
  }
}

TEST(Classification, LongLineIsTurnedOnlyWhenItsWindowsAgree) {
  // 960 x 40, 24 times as wide as high: six windows of 160 columns, of which the first,
  // the fourth and the last are shown. classifier_by_grey scores a window by its
  // brightest grey: black (0, -5), white (0, 5). Whole, the line with a white last window
  // would score as white and be turned.
  cv::Mat one_white(40, 960, CV_8UC3, cv::Scalar::all(0));
  one_white.colRange(800, 960).setTo(cv::Scalar::all(255));
  std::vector<cv::Mat> lines{one_white.clone(), marked_line(40, 960, 255)};

  Classification classify(model("classifier_by_grey"));
  const auto results = classify(lines);
  ASSERT_EQ(results.size(), 2u);
  const double sure = pair_probability(5, 0);
  // The mean of two windows at 1 - sure and one at sure, for "turned".
  EXPECT_EQ(results[0].first, "0");
  EXPECT_NEAR(results[0].second, 1.0 - (2.0 * (1.0 - sure) + sure) / 3.0, kScoreTolerance);
  EXPECT_TRUE(same_pixels(lines[0], one_white));
  EXPECT_EQ(results[1].first, "180");
  EXPECT_NEAR(results[1].second, sure, kScoreTolerance);
  cv::Mat turned;
  cv::rotate(marked_line(40, 960, 255), turned, cv::ROTATE_180);
  EXPECT_TRUE(same_pixels(lines[1], turned));
}

TEST(Classification, TurnUpsideDownLinesDecidesAsTheLabelsDo) {
  // 960 x 40 lines: the first, fourth and last of their six 160-column windows are shown,
  // the fourth being the middle one that is run first. classifier_by_grey scores a
  // window by its brightest grey: black (0, -5), grey 153 (0, 1), white (0, 5).
  struct Case {
    const char* what;
    int first, middle, last;  // grey of each shown window; 0 for black
    cv::Size size;
  };
  const cv::Size long_line(960, 40);
  const Case cases[] = {
      {"every window white", 255, 255, 255, long_line},
      {"only the middle white", 0, 255, 0, long_line},
      {"white but for the middle", 255, 0, 255, long_line},
      {"the middle unsure", 255, 153, 255, long_line},
      {"every window black", 0, 0, 0, long_line},
      {"a short white line, one window", 255, 255, 255, {200, 40}},
      {"a short grey line", 153, 153, 153, {200, 40}},
  };
  const auto make = [](const Case& c) {
    cv::Mat line(c.size.height, c.size.width, CV_8UC3, cv::Scalar::all(0));
    if (c.size.width <= 12 * c.size.height) {
      line.setTo(cv::Scalar::all(c.middle));
    } else {
      line.colRange(0, 160).setTo(cv::Scalar::all(c.first));
      line.colRange(480, 640).setTo(cv::Scalar::all(c.middle));
      line.colRange(800, 960).setTo(cv::Scalar::all(c.last));
    }
    line.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 0);
    return line;
  };
  // The classifier's own threshold, and one low enough that an unsure middle window
  // still leaves the line to its other windows.
  for (const float threshold : {0.98f, 0.6f}) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    std::vector<cv::Mat> labelled;
    std::vector<cv::Mat> decided;
    for (const Case& c : cases) {
      labelled.push_back(make(c));
      decided.push_back(make(c));
    }
    Classification classify(model("classifier_by_grey"));
    classify.threshold = threshold;
    const auto labels = classify(labelled);
    const std::vector<bool> turned = classify.turn_upside_down_lines(decided);
    ASSERT_EQ(turned.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].what);
      EXPECT_EQ(turned[i], labels[i].first == "180" && threshold < labels[i].second);
      EXPECT_TRUE(same_pixels(decided[i], labelled[i]));
    }
    if (threshold == 0.98f) {
      const std::vector<bool> expected{true, false, false, false, false, true, false};
      EXPECT_EQ(turned, expected);
    } else {
      EXPECT_TRUE(turned[3]);  // (0.73 + 2 x 0.993) / 3 = 0.91: turned at 0.6
    }
  }
}

TEST(Classification, NoLinesGiveNoResults) {
  Classification classify(model("classifier_0_5"));
  std::vector<cv::Mat> lines;
  EXPECT_TRUE(classify(lines).empty());
}

TEST(Classification, RefusesAnOutputWithoutTwoScoresPerLine) {
  Classification classify(model("classifier_three_scores"));
  std::vector<cv::Mat> lines{marked_line(48, 100, 255), marked_line(48, 200, 255)};
  try {
    classify(lines);
    FAIL() << "a model giving three scores per line was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("classification.onnx: output has shape [2, 3]"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace lumo
