#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "page/page_border.h"

namespace {

using lumo::detail::add_border;
using lumo::detail::Border;
using lumo::detail::border_for_edge_text;
using lumo::detail::kBorderPx;

cv::Mat page(int rows, int cols, cv::Scalar paper = {240, 235, 230}) {
  return cv::Mat(rows, cols, CV_8UC3, paper);
}

// A cv::Rect is x, y, width, height, while page() takes rows first, so page(200, 300) is 300 wide.
void ink(cv::Mat& page, cv::Rect where) { cv::rectangle(page, where, cv::Scalar(20, 20, 20), cv::FILLED); }

TEST(PageBorder, RoomyMarginsGetNone) {
  cv::Mat p = page(200, 300);
  // Covers columns 60 to 239 and rows 60 to 79, which leaves at least 60 px free on every side.
  ink(p, {60, 60, 180, 20});
  EXPECT_FALSE(border_for_edge_text(p).any());
  // The page itself comes back, not a copy.
  EXPECT_EQ(add_border(p, Border{}).data, p.data);
}

TEST(PageBorder, EachSideWithInkNearItGetsOne) {
  struct Case {
    cv::Rect ink;
    Border expected;
  };
  // Expected widths are in the order top, bottom, left, right.
  const Case cases[] = {
      {{0, 80, 40, 10}, {0, 0, kBorderPx, 0}},                   // touches the left edge
      {{250, 80, 49, 10}, {0, 0, 0, kBorderPx}},                 // 1 px from the right edge
      {{100, 0, 50, 8}, {kBorderPx, 0, 0, 0}},                   // cut at the top
      {{250, 190, 50, 10}, {0, kBorderPx, 0, kBorderPx}},        // in the bottom-right corner
  };
  for (const Case& c : cases) {
    cv::Mat p = page(200, 300);
    ink(p, c.ink);
    const Border b = border_for_edge_text(p);
    EXPECT_EQ(b.top, c.expected.top) << c.ink;
    EXPECT_EQ(b.bottom, c.expected.bottom) << c.ink;
    EXPECT_EQ(b.left, c.expected.left) << c.ink;
    EXPECT_EQ(b.right, c.expected.right) << c.ink;
  }
}

TEST(PageBorder, GrainAndASingleSpeckAreNotInk) {
  cv::Mat p = page(200, 300);
  cv::Mat noise(p.size(), CV_8UC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(12));  // scanner grain
  // The noise is unsigned, so its negative samples became 0 and the grain can only darken the
  // paper.
  cv::subtract(p, noise, p);
  p.at<cv::Vec3b>(5, 5) = cv::Vec3b(0, 0, 0);  // one dust speck
  EXPECT_FALSE(border_for_edge_text(p).any());
}

TEST(PageBorder, BorderHasThePagesBackgroundColour) {
  cv::Mat p = page(100, 100, {200, 220, 240});
  ink(p, {0, 40, 30, 10});
  const Border b = border_for_edge_text(p);
  const cv::Mat padded = add_border(p, b);
  ASSERT_EQ(padded.cols, 100 + kBorderPx);
  // Column 0 lies in the new border, beside ink that touched the left edge, so the fill must be
  // paper and not the nearest pixel.
  EXPECT_EQ(padded.at<cv::Vec3b>(50, 0), cv::Vec3b(200, 220, 240));
  EXPECT_EQ(b.turned_half().right, kBorderPx);
}

// A grey page gets the border its three-channel copy gets, in its own grey: the ring's
// median is read from its one channel, not from neighbouring pixels taken for channels.
TEST(PageBorder, GreyPageIsBorderedAsItsThreeChannelCopy) {
  cv::Mat grey(100, 100, CV_8UC1, cv::Scalar(210));
  cv::rectangle(grey, {70, 0, 30, 100}, cv::Scalar(170), cv::FILLED);  // a darker right part
  cv::rectangle(grey, {0, 40, 30, 10}, cv::Scalar(20), cv::FILLED);
  cv::Mat rgb;
  cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
  const Border b = border_for_edge_text(grey);
  const Border b_rgb = border_for_edge_text(rgb);
  EXPECT_EQ(b.left, kBorderPx);
  EXPECT_EQ(b.right, b_rgb.right);
  EXPECT_EQ(b.top, b_rgb.top);
  EXPECT_EQ(b.bottom, b_rgb.bottom);
  const cv::Mat padded = add_border(grey, b);
  cv::Mat padded_rgb = add_border(rgb, b_rgb);
  ASSERT_EQ(padded.type(), CV_8UC1);
  cv::Mat padded_as_rgb;
  cv::cvtColor(padded, padded_as_rgb, cv::COLOR_GRAY2RGB);
  EXPECT_EQ(cv::norm(padded_as_rgb, padded_rgb, cv::NORM_INF), 0.0);
}

}  // namespace
