// Word positions for the Vietnamese recogniser, whose attention decoder reads a line
// without saying where each token lies in the image.
//
// The approximation: the line's ink (column_ink_profile of line_pieces.h) is split at the n - 1 widest
// gaps between inked columns, n being the number of words the decoder read, and the
// words are given the ink runs between those gaps in order. Printed words are parted by
// wider gaps than letters are, so this finds the words whenever the decoder read as many
// words as the image holds. When the ink has fewer gaps than that, the ink's extent is
// shared out by character counts instead (a space counting as one character).
#pragma once

#include <utility>
#include <vector>

namespace lumo::detail {

// Columns [begin, end) of each word of a line image (or piece) whose column ink profile
// is `ink`, for words of word_lengths[k] characters (each at least 1). Columns with at
// most `tolerance` ink pixels count as blank (ink_gap_tolerance of line_pieces.h). A
// line without ink is shared out over its whole width. Throws std::invalid_argument for
// an empty profile, a negative tolerance or a word length below 1.
std::vector<std::pair<float, float>> place_words_by_ink(const std::vector<int>& ink,
                                                        const std::vector<int>& word_lengths,
                                                        int tolerance = 0);

}  // namespace lumo::detail
