// Ink of the neighbouring lines that reaches into a line's crop.
//
// The detector's box of a line is about twice the height of its letters, so on a page of
// tightly set Vietnamese it takes in the tone marks stacked above the next line's letters
// ("ấ", "ề") along its bottom edge, and the tails and dots below of the line above along
// its top edge. The Vietnamese recogniser reads such specks as marks or letters of the line
// it is given. Only blobs that touch an edge where another line's box reaches in are
// cleared: a line alone (a one-line image, a cropped line) may carry its own marks against
// its edges, and so may a line's capitals at its top (the engine clears the bottom edge
// only).
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// Which edges of a line's box another line's box reaches into.
struct NeighbourEdges {
  bool top = false;
  bool bottom = false;
};

// For each line box (four corners, clockwise from the top left, on the page), whether the
// box of a line below it begins above its bottom edge (bottom), and whether that of a line
// above it ends below its top edge (top). Lines side by side (no common columns) are no
// neighbours.
std::vector<NeighbourEdges> neighbour_edges(const std::vector<std::vector<cv::Point2f>>& boxes);

// Share of a line image's rows, from the edge, within which a blob touching that edge
// counts as a neighbour's: the marks reaching in take the outer tenth or so, while the
// line's own letters (the tail of a "g" included) reach further in from it.
inline constexpr double kNeighbourInkBand = 0.25;

// Paints the ink blobs of `line` (8-bit, one or three channels; dark print on light paper
// or light on dark) that touch an edge marked in `edges` and lie within
// kNeighbourInkBand of the rows from it with the mean of the line's background.
// Returns whether it painted any.
bool clear_neighbour_ink(cv::Mat& line, NeighbourEdges edges);

}  // namespace lumo::detail
