// Where the labels of the annotated image go: one box per line, beside its outline, in
// the line's own reading direction, sized to the line and kept clear of the other lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// Label text size in font pixels (the font's em) from a line `line_height` pixels high:
// half of it, so that a label fits the gap between printed lines more often than not,
// and never under the smallest size a reader makes out at 100 % zoom.
constexpr double kLabelToLineHeight = 0.5;
constexpr int kSmallestLabelFont = 12;

// Vertical room a label takes in its own reading direction, from the font's pixel size:
// above the baseline the stacked Vietnamese capitals (Ấ, Ở) reach 1.05 em, below it the
// descenders 0.28 em; a margin on every side keeps the letters off the box's edge.
struct LabelMetrics {
  int padding;
  int ascent;
  int descent;
  int box_height() const { return 2 * padding + ascent + descent; }
};
LabelMetrics label_metrics(int font_height);

struct LabelBox {
  cv::Rect box;           // in image pixels, inside the image; empty: nothing to draw
  int quarter_turns = 0;  // the text's direction: clockwise quarter turns from upright
  int font_height = 0;    // pixel size of the font
};

// Width in pixels of `text` drawn at `font_height`.
using TextWidth = std::function<int(const std::string& text, int font_height)>;

// One label per line (same index as `polygons`; `texts` may be shorter; an empty text
// gets no label). A line's direction is the one of its first edge (polygons run
// clockwise from the text's own top-left corner), rounded to a quarter turn; on a turned
// page the labels turn with the text. In that direction a label goes above the line,
// else below it, else after or before it in the margin: the first of these, at the
// largest size from the line's own down to kSmallestLabelFont, where it is inside the
// image and overlaps neither another line's outline nor a label already placed. Where
// none is free (lines closer than a label's height, with no margin), the smallest size
// above the line when it hides no other label there, else on the side that hides the
// least of the other labels, then of the outlines. A label that fits nowhere in the
// image is shrunk until it does and laid over its own line.
std::vector<LabelBox> place_labels(cv::Size image,
                                   const std::vector<std::vector<cv::Point2f>>& polygons,
                                   const std::vector<std::string>& texts,
                                   const TextWidth& text_width);

// Quarter turns are exact rotations of pixel grids: the rectangle `rect` of an image
// of size `image` seen in the same image turned counterclockwise by `quarter_turns`
// (where text turned by that many clockwise quarter turns stands upright).
cv::Rect rect_to_upright(const cv::Rect& rect, int quarter_turns, cv::Size image);
// The size of `image` turned by `quarter_turns`.
cv::Size turned_size(cv::Size image, int quarter_turns);

}  // namespace lumo::detail
