/*
 * Checks how a page's orientation is judged in two steps: box shapes tell whether it lies on its
 * side, and per-line "0" or "180" scores tell whether it is upside down. The last test covers the
 * windows cut from line images.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "page/boxes.h"
#include "page/page_orientation.h"

namespace {

using lumo::test::box;

using lumo::detail::lies_on_side;
using lumo::detail::OrientationScores;
using lumo::detail::orientation_windows;
using lumo::detail::page_upside_down;

TEST(PageOrientation, SideOfThePageFromElongatedBoxes) {
  EXPECT_FALSE(lies_on_side({box(0, 0, 400, 30), box(0, 40, 380, 30)}));
  // Two tall boxes outweigh a single wide one, so one odd box does not decide.
  EXPECT_TRUE(lies_on_side({box(0, 0, 30, 400), box(40, 0, 30, 380), box(0, 0, 300, 30)}));
  // Squarish boxes (page numbers, single letters) say nothing either way.
  EXPECT_FALSE(lies_on_side({box(0, 0, 30, 40), box(50, 0, 32, 36)}));
  EXPECT_FALSE(lies_on_side({}));
}

TEST(PageOrientation, PageTurnedWhenTheLinesAgree) {
  struct Case {
    const char* what;
    OrientationScores scores;
    bool upside_down;
  };
  // A lone line at 0.97 is not enough, yet twelve at 0.8 are, so agreement between lines adds up.
  // Lines reading "0" count against the turn: four of them outweigh two confident "180" lines.
  const Case cases[] = {
      {"one line over the per-line bar", {{"180", 0.99f}}, true},
      {"one line under it", {{"180", 0.97f}}, false},
      {"many lines agreeing weakly", OrientationScores(12, {"180", 0.8f}), true},
      {"upright page with two turned lines",
       {{"0", 0.99f}, {"0", 0.99f}, {"0", 0.95f}, {"0", 0.9f}, {"180", 0.99f}, {"180", 0.99f}},
       false},
      {"scores that cancel out", {{"180", 0.9f}, {"0", 0.9f}, {"180", 0.9f}, {"0", 0.9f}}, false},
      {"no lines", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(page_upside_down(c.scores), c.upside_down) << c.what;
}

TEST(PageOrientation, WindowsHaveTheClassifiersProportionsAndAreCopies) {
  std::vector<cv::Mat> lines{cv::Mat(20, 400, CV_8UC3, cv::Scalar::all(7)),
                             cv::Mat(30, 60, CV_8UC3, cv::Scalar::all(9))};
  // Windows are four times as wide as high: 80 x 20 for the 20-row line. The 60 x 30 line is
  // narrower than the 120 columns this needs, so it comes back whole.
  std::vector<cv::Mat> windows = orientation_windows(lines, 8);
  // The long line gives up to four 80 x 20 windows (8 shared by 2 lines), the short one
  // itself.
  ASSERT_EQ(windows.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(windows[i].size(), cv::Size(80, 20));
  EXPECT_EQ(windows[4].size(), cv::Size(60, 30));
  // cv::Mat views share pixels, so painting a window would change its line unless the window were
  // a copy.
  windows[0].setTo(cv::Scalar::all(0));
  EXPECT_EQ(lines[0].at<cv::Vec3b>(0, 0), cv::Vec3b(7, 7, 7));
  EXPECT_TRUE(orientation_windows({}, 8).empty());
  // Many lines: at most max_windows, one per sampled line.
  EXPECT_EQ(orientation_windows(std::vector<cv::Mat>(40, lines[0]), 16).size(), 16u);
}

}  // namespace
