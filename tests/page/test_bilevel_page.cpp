#include <gtest/gtest.h>

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "page/bilevel_page.h"

namespace {

// A 200 x 100 page of paper `paper` with a bar of `ink`, and `others` pixels of grey 128
// along the top rows (a logo, a stamp).
cv::Mat page(int type, const cv::Scalar& paper, const cv::Scalar& ink, int others = 0) {
  cv::Mat image(100, 200, type, paper);
  image(cv::Rect(20, 40, 150, 20)).setTo(ink);
  for (int i = 0; i < others; ++i) image.at<uchar>(i / 200, i % 200 * image.channels()) = 128;
  return image;
}

TEST(IsBilevel, BlackAndWhitePagesOnly) {
  const cv::Scalar white = cv::Scalar::all(255);
  const cv::Scalar black = cv::Scalar::all(0);
  // 20,000 pixels: up to 100 (0.5 %) may be of another value.
  const struct {
    std::string what;
    cv::Mat image;
    bool bilevel;
  } cases[] = {
      {"grey, black on white", page(CV_8UC1, white, black), true},
      {"three channels, black on white", page(CV_8UC3, white, black), true},
      {"white on black", page(CV_8UC1, black, white), true},
      {"a few grey pixels", page(CV_8UC1, white, black, 100), true},
      {"more grey pixels", page(CV_8UC1, white, black, 101), false},
      {"dark grey print", page(CV_8UC1, white, cv::Scalar::all(20)), false},
      {"grey paper", page(CV_8UC1, cv::Scalar::all(240), black), false},
      {"pure red print", page(CV_8UC3, white, cv::Scalar(0, 0, 255)), false},
      {"blank white page", cv::Mat(100, 200, CV_8UC1, white), false},
      {"empty", cv::Mat(), false},
      {"16 bits", cv::Mat(100, 200, CV_16UC1, cv::Scalar::all(0)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lumo::detail::is_bilevel(c.image), c.bilevel) << c.what;
  }
}

}  // namespace
