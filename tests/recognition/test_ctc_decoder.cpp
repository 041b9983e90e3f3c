#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/recognition.h"

namespace lumo {
namespace {

constexpr int kClasses = 97;

// One time step: every class scores 0 but the listed (class, score) pairs.
using Step = std::vector<std::pair<int, float>>;

std::vector<float> score_rows(const std::vector<Step>& steps) {
  std::vector<float> rows(steps.size() * kClasses, 0.0f);
  for (std::size_t t = 0; t < steps.size(); ++t) {
    for (const auto& [index, score] : steps[t]) rows[t * kClasses + index] = score;
  }
  return rows;
}

// Softmax probability of one of `tied` classes scoring `high` while the other classes
// score 0, in double precision.
double probability(double high, int tied = 1) {
  return std::exp(high) / (tied * std::exp(high) + (kClasses - tied));
}

TEST(CTCDecoder, CharsetAnchors) {
  const CTCDecoder decoder;
  ASSERT_EQ(decoder.charset.size(), 97u);
  const std::pair<int, const char*> anchors[] = {
      {0, "blank"}, {1, "0"},  {10, "9"}, {18, "A"}, {43, "Z"}, {50, "a"},
      {75, "z"},    {79, "~"}, {80, "!"}, {94, "/"}, {95, " "}, {96, " "},
  };
  for (const auto& [index, entry] : anchors) EXPECT_EQ(decoder.charset[index], entry) << index;
  // Entries 1 to 94 are the 94 printable non-space ASCII characters, each once.
  std::set<char> seen;
  for (int i = 1; i <= 94; ++i) {
    ASSERT_EQ(decoder.charset[i].size(), 1u) << i;
    seen.insert(decoder.charset[i][0]);
  }
  EXPECT_EQ(seen.size(), 94u);
  EXPECT_EQ(*seen.begin(), '!');
  EXPECT_EQ(*seen.rbegin(), '~');
}

TEST(CTCDecoder, GreedyDecodingTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string text;
    std::vector<double> confidences;
  };
  const Case cases[] = {
      // Distinct margins per step show which step each confidence comes from.
      {"a blank separates two A's; a repeat is collapsed",
       {{{18, 1}}, {{18, 2}}, {{0, 3}}, {{18, 4}}}, "AA", {probability(1), probability(4)}},
      {"a run is emitted once, with its first step", {{{5, 3}}, {{5, 1}}, {{5, 2}}}, "4",
       {probability(3)}},
      {"the two space classes give two spaces", {{{95, 2}}, {{96, 3}}}, "  ",
       {probability(2), probability(3)}},
      {"one space class twice gives one space", {{{95, 2}}, {{95, 3}}}, " ", {probability(2)}},
      {"a tie with the blank is a blank, which separates",
       {{{30, 2}}, {{0, 2}, {30, 2}}, {{30, 3}}}, "MM", {probability(2), probability(3)}},
      {"a tie between classes goes to the first, just under 0.5", {{{20, 10}, {40, 10}}}, "C",
       {probability(10, 2)}},
      {"all scores equal: blank", {{}, {}}, "", {}},
      {"a NaN never wins", {{{7, std::numeric_limits<float>::quiet_NaN()}}}, "", {}},
  };
  const CTCDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> rows = score_rows(c.steps);
    const auto [text, confidences] =
        decoder.decode_single(rows.data(), static_cast<int>(c.steps.size()));
    EXPECT_EQ(text, c.text);
    ASSERT_EQ(confidences.size(), c.confidences.size());
    for (std::size_t i = 0; i < confidences.size(); ++i) {
      // 1e-5: the decoder adds 97 terms in single precision, each addition rounding by up
      // to half an ulp of the running sum (2^-24 relative), so the sum and the
      // probability (at most 1) are within 97 * 6e-8 = 5.8e-6 relative.
      EXPECT_NEAR(confidences[i], c.confidences[i], 1e-5) << "character " << i;
    }
  }
}

TEST(CTCDecoder, NoTimeStepsReadNothing) {
  const CTCDecoder decoder;
  for (int time_steps : {0, -1}) {
    const auto [text, confidences] = decoder.decode_single(nullptr, time_steps);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(confidences.empty());
  }
}

}  // namespace
}  // namespace lumo
