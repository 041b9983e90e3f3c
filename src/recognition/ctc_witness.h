// The encoder's CTC reading of a piece as a witness against the decoder's reading.
//
// The attention decoder reads a piece token by token and now and then loses its place: it
// skips a short word ("ăn à ngày 24" read "ăn à 24") or repeats one glyph until the piece
// ends ("17/10" cut after "17/1" read "17/111111111"). The CTC head that guides it reads
// position by position: it cannot skip a stretch of ink or repeat a glyph beyond the
// positions it covers, though it misreads look-alikes that the decoder's language model
// settles. So the decoder's reading is kept, and only these two kinds of error are
// mended from the CTC reading, word by word, where the two readings agree around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::detail {

// The class ids of the CTC reading that a piece's memory [S, 1, C] holds in channel
// `channel`: at position s the reading's s-th id, then "<eos>" (2), then -1 for the
// positions left. Returns the ids before "<eos>" (all of them when it is missing).
// Throws std::runtime_error naming `what`, the position and the value when a value is
// not a whole number in [-1, classes).
std::vector<int> ctc_reading_ids(const float* memory, int64_t positions, int64_t channels,
                                 int64_t channel, int64_t classes, const std::string& what);

// Shortest run, in tokens of one letter or digit, that counts as the decoder repeating
// itself; a word is taken from the CTC reading only when its run there is at most half
// as long. Genuine runs as long ("11111") are rare, and the CTC reading undercounts runs
// of narrow glyphs by one or two, not by half.
inline constexpr int kRepeatRun = 5;

// Mends a decoder reading (text tokens, " " between words, with their probabilities)
// from the CTC reading of the same piece (its text tokens), and returns whether it
// changed anything. The words are aligned by edit distance, and
// - a word of the CTC reading that the decoder's lacks, between two words that both
//   readings read alike (at most a third of the longer word's tokens differ), is put in
//   (a dropped word);
// - a word in which the decoder repeats a letter or digit kRepeatRun times or more is
//   replaced by the CTC reading's word when that word has the run at most half as long
//   and the two read alike with every run written once (a repeated glyph).
// Tokens put in get half the lowest probability of the decoder's reading: the two
// readings disagreed there. Nothing changes when the decoder read no word.
bool mend_with_ctc_reading(std::vector<std::string>& characters, std::vector<float>& probabilities,
                           const std::vector<std::string>& ctc_characters);

}  // namespace lumo::detail
