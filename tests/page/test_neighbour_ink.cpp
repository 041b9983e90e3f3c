#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>

#include "page/neighbour_ink.h"

namespace {

using lumo::detail::NeighbourEdges;

std::vector<cv::Point2f> box(float left, float top, float right, float bottom) {
  return {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
}

TEST(NeighbourEdges, LinesAboveAndBelowThatReachInAreNeighbours) {
  // Three lines of one column whose boxes overlap by a few rows, a line of a second
  // column beside the middle one, and a line further down with a gap above it.
  const std::vector<std::vector<cv::Point2f>> boxes{
      box(10, 0, 400, 44), box(10, 40, 380, 84), box(10, 80, 300, 124),
      box(420, 40, 800, 84), box(10, 140, 300, 184)};
  const struct {
    bool top, bottom;
  } expected[] = {{false, true}, {true, true}, {true, false}, {false, false}, {false, false}};
  const std::vector<NeighbourEdges> edges = lumo::detail::neighbour_edges(boxes);
  ASSERT_EQ(edges.size(), boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(edges[i].top, expected[i].top) << "line " << i;
    EXPECT_EQ(edges[i].bottom, expected[i].bottom) << "line " << i;
  }
}

// A 40 x 200 line, light paper: a letter body, a tail that reaches the bottom edge from
// the body, a dot below the line of its own, and specks against both edges.
cv::Mat line_image(unsigned char paper, unsigned char print) {
  cv::Mat line(40, 200, CV_8UC3, cv::Scalar::all(paper));
  const cv::Scalar ink = cv::Scalar::all(print);
  line(cv::Rect(20, 10, 30, 20)).setTo(ink);    // letter body, rows 10-29
  line(cv::Rect(60, 12, 4, 28)).setTo(ink);     // a "g" tail down to the bottom edge
  line(cv::Rect(100, 32, 4, 4)).setTo(ink);     // a dot below, clear of the edge
  line(cv::Rect(140, 36, 6, 4)).setTo(ink);     // the next line's mark at the bottom edge
  line(cv::Rect(170, 0, 5, 3)).setTo(ink);      // the line above's tail at the top edge
  return line;
}

TEST(ClearNeighbourInk, ClearsSpecksAgainstTheEdgesNeighboursReachIntoOnly) {
  for (const bool dark_print : {true, false}) {
    SCOPED_TRACE(dark_print ? "dark print" : "light print");
    const unsigned char paper = dark_print ? 230 : 20;
    const unsigned char print = dark_print ? 20 : 230;
    const struct {
      NeighbourEdges edges;
      bool bottom_speck_cleared, top_speck_cleared;
    } cases[] = {{{false, false}, false, false},
                 {{false, true}, true, false},
                 {{true, false}, false, true},
                 {{true, true}, true, true}};
    for (const auto& c : cases) {
      cv::Mat line = line_image(paper, print);
      const bool changed = lumo::detail::clear_neighbour_ink(line, c.edges);
      EXPECT_EQ(changed, c.bottom_speck_cleared || c.top_speck_cleared);
      const auto value = [&line](int x, int y) { return static_cast<int>(line.at<cv::Vec3b>(y, x)[0]); };
      EXPECT_EQ(value(142, 38), c.bottom_speck_cleared ? paper : print);
      EXPECT_EQ(value(172, 1), c.top_speck_cleared ? paper : print);
      // The line's own print stays, the tail reaching the edge included.
      EXPECT_EQ(value(30, 20), print);
      EXPECT_EQ(value(61, 39), print);
      EXPECT_EQ(value(101, 33), print);
    }
  }
}

TEST(ClearNeighbourInk, GreyLinesAreClearedAsTheirColourCopies) {
  cv::Mat colour = line_image(230, 20);
  cv::Mat grey;
  cv::extractChannel(colour, grey, 0);
  ASSERT_TRUE(lumo::detail::clear_neighbour_ink(grey, {true, true}));
  ASSERT_TRUE(lumo::detail::clear_neighbour_ink(colour, {true, true}));
  cv::Mat colour_channel;
  cv::extractChannel(colour, colour_channel, 0);
  EXPECT_EQ(cv::countNonZero(grey != colour_channel), 0);
}

}  // namespace
