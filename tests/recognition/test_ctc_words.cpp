// Word positions from the English recogniser's time steps: the step-to-column mapping
// (padding, squeezing, rounding of the input width) and the words' spans.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/recognition.h"
#include "recognition/ctc_words.h"

namespace lumo {
namespace {

using detail::CtcLineGeometry;

constexpr std::size_t kSpace = 95;
constexpr std::size_t kA = 50;  // "a"; kA + n is the n-th letter after it

TEST(CtcWords, StepToLineColumn) {
  struct Case {
    const char* what;
    CtcLineGeometry geometry;  // time steps, input columns, resized columns, line columns
    float step;
    float expected;
  };
  const Case cases[] = {
      {"line fills the input, same size", {40, 320, 320, 320}, 10.0f, 80.0f},
      {"line scaled down 2x", {40, 320, 320, 640}, 10.0f, 160.0f},
      {"line scaled up", {40, 320, 320, 160}, 20.0f, 80.0f},
      // 120 of 320 input columns hold the line, the rest is padding: step 15 of 40 is
      // input column 120, the line's right edge.
      {"padded on the right", {40, 320, 120, 240}, 15.0f, 240.0f},
      {"half-way into the line, padded", {40, 320, 120, 240}, 7.5f, 120.0f},
      {"steps in the padding clamp to the line's edge", {40, 320, 120, 240}, 30.0f, 240.0f},
      {"negative steps clamp to 0", {40, 320, 320, 320}, -2.0f, 0.0f},
      {"fractional step", {40, 320, 320, 320}, 0.5f, 4.0f},
      // A width that is not a multiple of the model's stride: 339 columns, 84 steps.
      {"input width not a multiple of the stride", {84, 339, 339, 678}, 42.0f, 339.0f},
      // A line rounded up to its resized width: 97 x 20 pixels at 48 rows is 232.8,
      // 233 columns.
      {"rounded resized width", {80, 640, 233, 97}, 29.125f, 97.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(detail::step_to_line_x(c.step, c.geometry), c.expected, 1e-3f) << c.what;
  }
}

TEST(CtcWords, RejectsImpossibleGeometry) {
  const CtcLineGeometry bad[] = {
      {0, 320, 320, 320}, {40, 0, 320, 320}, {40, 320, 0, 320}, {40, 320, 320, 0},
      {40, 320, 321, 320},  // the line wider than the input
  };
  for (const CtcLineGeometry& g : bad) {
    EXPECT_THROW(detail::step_to_line_x(1.0f, g), std::invalid_argument);
    EXPECT_THROW(detail::ctc_word_spans({}, CTCDecoder().charset, g), std::invalid_argument);
  }
}

CtcEmission at(std::size_t class_id, int first, int last, float confidence = 1.0f) {
  return {class_id, confidence, first, last};
}

TEST(CtcWords, WordsSpanTheirCharactersWidenedByHalfAPitch) {
  const CTCDecoder decoder;
  // One step per line column: "ab cd" with characters every 2 steps.
  const CtcLineGeometry identity{100, 100, 100, 100};
  const std::vector<CtcEmission> emitted = {
      at(kA, 10, 10, 0.9f), at(kA + 1, 12, 12, 0.7f), at(kSpace, 15, 15),
      at(kA + 2, 20, 20, 0.5f), at(kA + 3, 22, 23, 1.0f)};
  const std::vector<WordSpan> words = detail::ctc_word_spans(emitted, decoder.charset, identity);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "ab");
  EXPECT_EQ(words[1].text, "cd");
  EXPECT_NEAR(words[0].confidence, 0.8f, 1e-6f);
  EXPECT_NEAR(words[1].confidence, 0.75f, 1e-6f);
  // Pitch: centres 10.5 -> 12.5 and 20.5 -> 23, mean 2.25; half of it on each side,
  // but not past the middle of the gap to the space (13 .. 15: 14), while the gap of
  // 16 .. 20 leaves room for it.
  EXPECT_NEAR(words[0].x_begin, 10.0f - 1.125f, 1e-4f);
  EXPECT_NEAR(words[0].x_end, 14.0f, 1e-4f);
  EXPECT_NEAR(words[1].x_begin, 20.0f - 1.125f, 1e-4f);
  EXPECT_NEAR(words[1].x_end, 24.0f + 1.125f, 1e-4f);
}

TEST(CtcWords, SplitsOnEitherSpaceClassAndIgnoresRepeatedSpaces) {
  const CTCDecoder decoder;
  const CtcLineGeometry identity{100, 100, 100, 100};
  const std::vector<CtcEmission> emitted = {
      at(kSpace, 0, 0), at(kA, 4, 4), at(96, 8, 8), at(kSpace, 10, 10), at(kA + 1, 14, 14),
      at(kA + 2, 16, 16), at(96, 20, 20)};
  const std::vector<WordSpan> words = detail::ctc_word_spans(emitted, decoder.charset, identity);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "a");
  EXPECT_EQ(words[1].text, "bc");
  EXPECT_LT(words[0].x_end, words[1].x_begin);
}

TEST(CtcWords, EdgesOfTheLineAndEmptyReadings) {
  const CTCDecoder decoder;
  const CtcLineGeometry padded{40, 320, 160, 80};  // half the input is padding
  EXPECT_TRUE(detail::ctc_word_spans({}, decoder.charset, padded).empty());
  EXPECT_TRUE(detail::ctc_word_spans({at(kSpace, 3, 3)}, decoder.charset, padded).empty());
  // A word at the very start and one running into the padding stay within the line.
  const std::vector<WordSpan> words = detail::ctc_word_spans(
      {at(kA, 0, 0), at(kSpace, 5, 5), at(kA + 1, 18, 19), at(kA + 2, 21, 21)}, decoder.charset,
      padded);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].x_begin, 0.0f);
  EXPECT_GT(words[0].x_end, 0.0f);
  EXPECT_EQ(words[1].x_end, 80.0f);
  // Step 18 is input column 144, 72 of the line's 80 columns, less half a pitch.
  EXPECT_NEAR(words[1].x_begin, (18.0f - 1.25f) * 8.0f * 0.5f, 1e-3f);
}

TEST(CtcWords, StepsFollowTheRunsOfTheGreedyReading) {
  const CTCDecoder decoder;
  constexpr std::size_t kClasses = 97;
  // Per step the winning class: a a blank b b b blank blank c, then a repeat after a blank.
  const std::vector<std::size_t> best = {kA, kA, 0, kA + 1, kA + 1, kA + 1, 0, 0, kA + 2, 0, kA + 2};
  std::vector<float> scores(best.size() * kClasses, 0.0f);
  for (std::size_t t = 0; t < best.size(); ++t) scores[t * kClasses + best[t]] = 5.0f;
  const std::vector<CtcEmission> emitted =
      decoder.decode_steps(scores.data(), static_cast<int>(best.size()));
  ASSERT_EQ(emitted.size(), 4u);
  const int runs[][2] = {{0, 1}, {3, 5}, {8, 8}, {10, 10}};
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    EXPECT_EQ(emitted[i].first_step, runs[i][0]) << i;
    EXPECT_EQ(emitted[i].last_step, runs[i][1]) << i;
  }
  // decode_single is the same reading.
  const auto [text, confidences] = decoder.decode_single(scores.data(), static_cast<int>(best.size()));
  EXPECT_EQ(text, "abcc");
  ASSERT_EQ(confidences.size(), emitted.size());
  for (std::size_t i = 0; i < emitted.size(); ++i) EXPECT_EQ(confidences[i], emitted[i].confidence);
}

}  // namespace
}  // namespace lumo
