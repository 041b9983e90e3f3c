// Page layout: reading order of the text lines of one page, grouped into blocks
// (columns, full-width headings, letterheads) and paragraphs.
//
//   std::vector<std::vector<cv::Point2f>> boxes = ...;   // four corners per line
//   for (const lumo::LayoutLine& line : lumo::page_layout(boxes))
//     read(boxes[line.index], line.block, line.paragraph);
//
// A pure function of the boxes, safe on any thread. Boxes are in pixels of an upright
// page (text runs left to right); the detector's order is irrelevant.
//
// The rules, in units of the page's median box height h (boxes straightened by the
// page's median text slant first):
// - A set of lines splits into columns where its boxes leave a vertical strip at least
//   0.3 h wide free over their whole height, provided a column holds two
//   lines one above the other (a single row split by a wide gap stays one row), and
//   no column is one of short entries (median width under 4 h) each beside a line of
//   its neighbour: prices on a receipt, labels of a form are read across their rows.
// - Otherwise it is cut into rows at its horizontal gaps; consecutive rows stay
//   together while they share such a strip and no gap of more than 1.5 h parts them,
//   so a line that crosses the strip (a heading, a caption across columns) ends the
//   columns above it and starts a new section. Sections are read top to bottom,
//   columns left to right, recursively. Rows at the top of a set with columns whose
//   boxes are 30 % taller than the page's text (a title centred over the middle one
//   of three columns) or that a gap of 1.5 h parts from the rest (a running header)
//   are read first, as a block of their own; rows at its bottom under such a gap (a
//   page number in a corner) are read last.
// - A block is a run of lines read together: one column of a section, or the lines
//   between two sections with columns. Within a block the lines keep the order of
//   sort_polygon. A page without columns is one block, in exactly that order.
// - Within a block, a new paragraph starts at a row whose gap to the row above exceeds
//   the page's median line gap by 0.25 h, at a row indented by 0.4 h or more below a
//   row that is not, and where the row height changes by more than 30 % (a heading
//   above its text).
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace lumo {

// One line of the page in reading order.
struct LayoutLine {
  std::size_t index = 0;  // position of the line's box in the input
  int block = 0;          // 0, 1, ... in reading order; a block's lines are consecutive
  int paragraph = 0;      // 0, 1, ... over the whole page in reading order; a paragraph
                          // lies within one block
};

// Reading order of the page's line boxes (each of at least one point; four corners
// top-left, top-right, bottom-right, bottom-left as the detector gives them). Returns
// one entry per box. Throws std::invalid_argument naming the box for an empty box or a
// non-finite coordinate.
std::vector<LayoutLine> page_layout(const std::vector<std::vector<cv::Point2f>>& boxes);

}  // namespace lumo
