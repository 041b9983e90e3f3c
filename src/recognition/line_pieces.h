// Cutting of a line image that is too wide for the Vietnamese encoder into pieces at the
// gaps between words, found from the line image itself.
//
// The encoder sees every line at a height of 32 pixels and at most 512 columns, and the
// model was trained on lines of at most 40 characters: a full-width page line of 60 to
// 100 characters would be squeezed to about 5 columns per character, where the decoder
// loses its place and repeats. Reading such a line in pieces keeps every piece at a
// width the model has seen.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// Number of ink pixels in each column of an R, G, B (or R, G, B, A, or grey) 8-bit line
// image. Ink is what stands out from the local background by at least half the line's
// strongest contrast relative to that background: the background is estimated by a
// morphological closing larger than any stroke (light text on a dark field is inverted
// first), so uneven lighting and grain do not count as ink. Throws std::invalid_argument
// for another depth or channel count, or an empty image.
std::vector<int> column_ink_profile(const cv::Mat& line);

// Most ink a column of a line of `rows` rows with profile `ink` may hold and still count
// as a gap: a few specks, or the ink of a rule running along the whole line (an
// underline, a table's border), at most a quarter of the rows.
int ink_gap_tolerance(const std::vector<int>& ink, int rows);

// One piece of a line: columns [begin, end) of the line image. `space_before` is true
// when the cut that starts the piece lies in a gap as wide as a word space, so that the
// readings are joined with a space; false for the first piece and for a cut inside a
// word (a long number or URL), where the readings are joined as they are.
struct LinePiece {
  int begin = 0;
  int end = 0;
  bool space_before = false;
};

// Column ranges of a line of `ink.size()` columns and `rows` rows, each at most
// max_piece_aspect x rows columns wide, cut at the centres of gaps in the ink profile,
// in order. A line that fits is one piece. Each cut prefers a gap at least
// min_word_gap_aspect x rows wide (a word space) nearest the point that splits the rest
// evenly, first where it keeps the fewest pieces, then anywhere that leaves no sliver;
// without one, the widest narrower gap; without any gap, the least-inked column. Pieces
// without ink are left out (a blank line stays one piece). Throws std::invalid_argument
// for rows < 1 or a max_piece_aspect below 1.
std::vector<LinePiece> plan_line_pieces(const std::vector<int>& ink, int rows,
                                        float max_piece_aspect, float min_word_gap_aspect);

}  // namespace lumo::detail
