// Second look at the cuts of a wide line that fell inside a number.
//
// A wide line is read in pieces cut at its widest gaps, and the readings are joined with
// a space where the cut lay in a gap as wide as a word space. Tabular figures leave gaps
// almost that wide around a "1" ("441.137" has 9 empty columns between its "1" and "3"
// where the line's word spaces have 11 to 14), so a cut can split a number, and the
// join then reads "441.1 37". A cut whose two readings meet digit to digit is read
// again in a window that spans it, and the window's own reading says whether a space
// lies there: the recogniser judges a space within a piece well.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "recognition/line_pieces.h"

namespace lumo::detail {

// A cut between pieces `piece` - 1 and `piece` of a line, joined with a space, whose
// readings meet digit to digit (the first may end in a mark after its digit: "328." and
// "157"); [begin, end) are the line columns of the window to read again. `tail` and
// `head` are the few characters on either side of the cut as the pieces read them.
struct DigitCut {
  std::size_t piece = 0;
  int begin = 0;
  int end = 0;
  std::string tail;
  std::string head;
};

// The cuts of a line of `rows` rows and profile `ink` (gap tolerance `tolerance`) that
// are joined with a space and where the reading of the piece before ends in a digit (or
// a digit and one of . , - / :) and that of the piece after begins with a digit
// (`readings[k]` of `pieces[k]`, UTF-8). Each window reaches about `reach_aspect` x rows
// to either side of the cut, its ends moved into the nearest gap within half a height so
// that it does not halve a letter, and stays inside the line.
std::vector<DigitCut> find_digit_cuts(const std::vector<LinePiece>& pieces,
                                      const std::vector<std::string>& readings,
                                      const std::vector<int>& ink, int rows, int tolerance,
                                      float reach_aspect);

// What the window's reading puts between the two sides of `cut`: "" when it joins them
// ("441.137"), one of - . , / : when it reads that mark between them and the pieces lost
// it (a thin hyphen is as empty as a gap, and the cut through it leaves it to neither
// piece: "11-5-2013"), and nothing (the space stays) when it reads a space there or
// reads the two sides otherwise.
std::optional<std::string> window_joint(const std::string& window_reading, const DigitCut& cut);

}  // namespace lumo::detail
