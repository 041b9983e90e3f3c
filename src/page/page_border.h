// A margin of background around a page whose text comes close to its edges.
//
// The detector reads text poorly within a few pixels of the image border (a tightly
// cropped line, a caption screenshot, a label): lines are cut into fragments and their
// end characters lost. Such a page is detected with a band of its own background
// colour added on the sides where ink lies near the edge; pages with roomy margins are
// left exactly as they are.
#pragma once

#include <opencv2/core.hpp>

namespace lumo::detail {

struct Border {
  int top = 0;
  int bottom = 0;
  int left = 0;
  int right = 0;
  bool any() const { return top || bottom || left || right; }
  // The same border around the page turned by half a turn.
  Border turned_half() const { return Border{bottom, top, right, left}; }
};

// Width of the band added on a side with ink near it, in page pixels.
constexpr int kBorderPx = 32;

// kBorderPx on every side whose outer kBorderPx rows or columns hold ink: pixels that
// differ from the page's background (the median of its outermost rows and columns)
// by more than grain does. The page is R, G, B or grey (8 bits).
Border border_for_edge_text(const cv::Mat& rgb);

// The page with the border added in its background colour; the page itself (shared,
// not copied) when the border is empty.
cv::Mat add_border(const cv::Mat& rgb, const Border& border);

}  // namespace lumo::detail
