// Vietnamese word placement from a line's column ink profile.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/vi_words.h"

namespace lumo {
namespace {

// An ink profile from a picture: '#' a column with ink, ':' a speck (one pixel),
// anything else none.
std::vector<int> profile(const std::string& columns) {
  std::vector<int> ink;
  for (char c : columns) ink.push_back(c == '#' ? 3 : c == ':' ? 1 : 0);
  return ink;
}

TEST(ViWords, PlacesWordsAtTheWidestGaps) {
  using Spans = std::vector<std::pair<float, float>>;
  struct Case {
    const char* what;
    std::string ink;
    std::vector<int> lengths;
    Spans expected;
  };
  const Case cases[] = {
      {"one word: the ink's extent", "..##.#..", {3}, {{2, 6}}},
      {"as many word gaps as spaces", "##...###...#", {2, 3, 1}, {{0, 2}, {5, 8}, {11, 12}}},
      // Letter gaps of one column inside words, word gaps of three.
      {"letter gaps are passed over", ".#.#...#.#.#...##.", {2, 3, 2},
       {{1, 4}, {7, 12}, {15, 17}}},
      {"equal gaps: the leftmost", "#.#.#", {2, 1}, {{0, 1}, {2, 5}}},
      // Two words read where the ink has no gap: shared by characters (3 + 1 + 1 = 5
      // characters over 10 columns).
      {"no gap: by characters", "##########", {3, 1}, {{0, 6}, {8, 10}}},
      {"no ink: the whole width by characters", "....", {1, 1}, {{0, 4.0f / 3}, {8.0f / 3, 4}}},
      {"no words", "#.#", {}, {}},
  };
  for (const Case& c : cases) {
    const Spans spans = detail::place_words_by_ink(profile(c.ink), c.lengths);
    ASSERT_EQ(spans.size(), c.expected.size()) << c.what;
    for (std::size_t k = 0; k < spans.size(); ++k) {
      EXPECT_NEAR(spans[k].first, c.expected[k].first, 1e-5f) << c.what << ", word " << k;
      EXPECT_NEAR(spans[k].second, c.expected[k].second, 1e-5f) << c.what << ", word " << k;
    }
  }
}

TEST(ViWords, SpecksWithinTheToleranceAreBlank) {
  using Spans = std::vector<std::pair<float, float>>;
  // A speck in the word space and one beyond the last word.
  const std::vector<int> ink = profile("##.:.##..:");
  EXPECT_EQ(detail::place_words_by_ink(ink, {2, 2}, 1), (Spans{{0, 2}, {5, 7}}));
  // Faint columns touching a word are its own (the thin ends of its strokes).
  EXPECT_EQ(detail::place_words_by_ink(profile(".:##:..##:"), {2, 2}, 1), (Spans{{1, 5}, {7, 10}}));
  // Counted as ink, the specks split the space into two narrow gaps, and the one at the
  // end takes the second word.
  EXPECT_EQ(detail::place_words_by_ink(ink, {2, 2}, 0), (Spans{{0, 7}, {9, 10}}));
}

TEST(ViWords, RejectsEmptyProfilesAndEmptyWords) {
  EXPECT_THROW(detail::place_words_by_ink(profile("#"), {1}, -1), std::invalid_argument);
  EXPECT_THROW(detail::place_words_by_ink({}, {1}), std::invalid_argument);
  EXPECT_THROW(detail::place_words_by_ink(profile("##"), {2, 0}), std::invalid_argument);
}

}  // namespace
}  // namespace lumo
