#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "recognition/line_pieces.h"

namespace {

using lumo::detail::column_ink_profile;
using lumo::detail::LinePiece;
using lumo::detail::plan_line_pieces;

// A line of "words" drawn as letter-like vertical strokes: 3 columns of ink, 2 of paper,
// rows 5 to 14 of 20. Each word is [begin, end) in columns.
struct Word {
  int begin, end;
};
cv::Mat stroke_line(int cols, const std::vector<Word>& words, int paper, int ink) {
  cv::Mat line(20, cols, CV_8UC3, cv::Scalar(paper, paper, paper));
  for (const Word& w : words) {
    for (int c = w.begin; c < w.end; c += 5) {
      line(cv::Rect(c, 5, std::min(3, w.end - c), 10)).setTo(cv::Scalar(ink, ink, ink));
    }
  }
  return line;
}

bool inside(int column, const std::vector<Word>& words) {
  for (const Word& w : words) {
    if (column >= w.begin && column < w.end) return true;
  }
  return false;
}

const std::vector<Word> kWords{{10, 48}, {60, 103}, {115, 143}};

TEST(ColumnInkProfile, FindsInkInWordsAndNoneInTheirGaps) {
  const struct {
    const char* name;
    cv::Mat line;
  } cases[] = {
      {"dark on light", stroke_line(155, kWords, 240, 20)},
      {"light on dark", stroke_line(155, kWords, 30, 220)},
      {"faint", stroke_line(155, kWords, 200, 140)},
  };
  for (const auto& c : cases) {
    const std::vector<int> ink = column_ink_profile(c.line);
    ASSERT_EQ(ink.size(), 155u) << c.name;
    // The 3 x 3 blur spreads a stroke by one column, so only columns more than one away
    // from a word are sure to be paper; stroke columns are sure to be ink.
    for (int col = 0; col < 155; ++col) {
      if (!inside(col - 1, kWords) && !inside(col, kWords) && !inside(col + 1, kWords)) {
        EXPECT_EQ(ink[col], 0) << c.name << ", column " << col;
      }
    }
    for (const Word& w : kWords) EXPECT_GE(ink[w.begin + 1], 8) << c.name << ", word at " << w.begin;
  }
}

TEST(ColumnInkProfile, UnevenLightAndGrainAreNotInk) {
  cv::Mat line = stroke_line(155, kWords, 255, 0);
  // Light falling from full to 45 % across the line (a page under a lamp), then grain.
  for (int c = 0; c < line.cols; ++c) {
    const double gain = 1.0 - 0.55 * c / (line.cols - 1);
    line.col(c).convertTo(line.col(c), -1, gain);
  }
  cv::Mat noise(line.size(), CV_16SC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(8));
  cv::Mat wide;
  line.convertTo(wide, CV_16SC3);
  cv::Mat noisy;
  cv::Mat(wide + noise).convertTo(noisy, CV_8UC3);  // saturates back to 8 bits

  const std::vector<int> ink = column_ink_profile(noisy);
  for (const Word& gap : std::vector<Word>{{50, 58}, {105, 113}, {145, 155}}) {
    for (int col = gap.begin; col < gap.end; ++col) EXPECT_EQ(ink[col], 0) << "column " << col;
  }
  for (const Word& w : kWords) EXPECT_GE(ink[w.end - 3], 8) << "word ending at " << w.end;
}

TEST(ColumnInkProfile, BlankLineHasNoInk) {
  const std::vector<int> ink = column_ink_profile(cv::Mat(24, 80, CV_8UC3, cv::Scalar::all(250)));
  EXPECT_EQ(ink, std::vector<int>(80, 0));
}

TEST(ColumnInkProfile, RefusesImagesItCannotRead) {
  EXPECT_THROW(column_ink_profile(cv::Mat(10, 10, CV_8UC2, cv::Scalar::all(0))), std::invalid_argument);
  EXPECT_THROW(column_ink_profile(cv::Mat(10, 10, CV_16UC3, cv::Scalar::all(0))), std::invalid_argument);
}

// A profile of `width` columns with ink 10 everywhere except the given gaps, which hold
// `rule` pixels of ink (an underline's thickness).
std::vector<int> profile_with_gaps(int width, const std::vector<Word>& gaps, int rule = 0) {
  std::vector<int> ink(static_cast<std::size_t>(width), 10);
  for (const Word& g : gaps) {
    for (int c = g.begin; c < g.end; ++c) ink[c] = rule;
  }
  return ink;
}

void expect_cover(const std::vector<LinePiece>& pieces, int width, int limit) {
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().begin, 0);
  EXPECT_EQ(pieces.back().end, width);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LT(pieces[i].begin, pieces[i].end) << "piece " << i;
    EXPECT_LE(pieces[i].end - pieces[i].begin, limit) << "piece " << i;
    if (i > 0) {
      EXPECT_EQ(pieces[i].begin, pieces[i - 1].end) << "piece " << i;
    }
  }
  EXPECT_FALSE(pieces.front().space_before);
}

TEST(PlanLinePieces, LineThatFitsIsOnePiece) {
  // 20 rows at 12 columns per row: 240 columns fit, whatever the profile.
  for (const int width : {1, 100, 240}) {
    const std::vector<LinePiece> pieces = plan_line_pieces(profile_with_gaps(width, {}), 20, 12.0f, 0.15f);
    ASSERT_EQ(pieces.size(), 1u) << width;
    EXPECT_EQ(pieces[0].begin, 0);
    EXPECT_EQ(pieces[0].end, width);
    EXPECT_FALSE(pieces[0].space_before);
  }
}

TEST(PlanLinePieces, CutsAtTheWordGapNearestAnEvenSplit) {
  // 500 columns, limit 240: three pieces. Word gaps (at least 0.15 x 20 = 3 columns) at
  // 150-156, 170-176, 330-336 and 450-456; a narrow 2-column gap at 166-168 is not a word
  // space. The first cut's even split is 500 / 3 = 167: the word gap at 170-176 (centre
  // 173) beats both the nearer narrow gap and the one at 150-156; the rest, 327 columns,
  // splits at 173 + 163.5 = 336.5, nearest the gap at 330-336 (centre 333).
  const std::vector<int> ink =
      profile_with_gaps(500, {{150, 156}, {166, 168}, {170, 176}, {330, 336}, {450, 456}});
  const std::vector<LinePiece> pieces = plan_line_pieces(ink, 20, 12.0f, 0.15f);
  expect_cover(pieces, 500, 240);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1].begin, 173);
  EXPECT_EQ(pieces[2].begin, 333);
  EXPECT_TRUE(pieces[1].space_before);
  EXPECT_TRUE(pieces[2].space_before);
}

TEST(PlanLinePieces, AnUnderlineDoesNotHideTheGaps) {
  // The word gaps of CutsAtTheWordGapNearestAnEvenSplit, and letter gaps every 10
  // columns, all crossed by a rule 3 pixels thick: more than a tenth of the columns hold
  // only the rule, so it is taken for empty paper.
  std::vector<Word> gaps{{150, 156}, {170, 176}, {330, 336}, {450, 456}};
  for (int c = 5; c < 500; c += 10) gaps.push_back({c, c + 1});
  const std::vector<LinePiece> pieces = plan_line_pieces(profile_with_gaps(500, gaps, 3), 20, 12.0f, 0.15f);
  expect_cover(pieces, 500, 240);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1].begin, 173);
  EXPECT_EQ(pieces[2].begin, 333);
  EXPECT_TRUE(pieces[1].space_before);
  EXPECT_TRUE(pieces[2].space_before);
}

TEST(PlanLinePieces, PrefersAWideWordGapToANarrowOneNearerTheEvenSplit) {
  // A 4-column gap at 198-202 (a narrow space, or the side bearings of a "1") lies at
  // the even split, 200; the 8-column gap at 170-178 is a real space between words. Only
  // gaps of at least 3 / 4 of the widest in reach compete on their distance.
  const std::vector<int> ink = profile_with_gaps(400, {{170, 178}, {198, 202}, {215, 217}});
  const std::vector<LinePiece> pieces = plan_line_pieces(ink, 20, 12.0f, 0.15f);
  expect_cover(pieces, 400, 240);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].begin, 174);
  EXPECT_TRUE(pieces[1].space_before);
}

TEST(PlanLinePieces, WithoutAWordGapTakesTheWidestGapAndJoinsWithoutSpace) {
  // Only letter gaps of 1 and 2 columns: the 2-column one at 200-202 is chosen.
  const std::vector<int> ink = profile_with_gaps(400, {{100, 101}, {200, 202}, {230, 231}});
  const std::vector<LinePiece> pieces = plan_line_pieces(ink, 20, 12.0f, 0.15f);
  expect_cover(pieces, 400, 240);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].begin, 201);
  EXPECT_FALSE(pieces[1].space_before);
}

TEST(PlanLinePieces, EvenLetterGapsAndBlankMarginsLeaveNoSliverToRead) {
  // Strokes of 3 columns every 5 from column 5 to 475 of 480, blank margins of 5: the
  // first cut takes the letter gap nearest the 240-column limit (238-239, cut at 239);
  // the rest, 241 columns, is cut in the last gap (473-479, cut at its centre 476),
  // and the blank piece after it is not read.
  std::vector<int> ink(480, 0);
  for (int c = 5; c < 475; ++c) ink[c] = (c - 5) % 5 < 3 ? 10 : 0;
  const std::vector<LinePiece> pieces = plan_line_pieces(ink, 20, 12.0f, 0.15f);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].begin, 0);
  EXPECT_EQ(pieces[0].end, 239);
  EXPECT_EQ(pieces[1].begin, 239);
  EXPECT_EQ(pieces[1].end, 476);
  EXPECT_FALSE(pieces[1].space_before);
}

TEST(PlanLinePieces, BlankStretchBetweenPiecesIsLeftOutAndReadAsASpace) {
  // Ink in columns 0-199 and 330-499 only; the blank middle becomes a piece of its own
  // (cuts at the gap's parts nearest the even splits), which is dropped.
  std::vector<int> ink(500, 0);
  for (int c = 0; c < 500; ++c) ink[c] = (c < 200 || c >= 330) && c % 4 != 3 ? 9 : 0;
  const std::vector<LinePiece> pieces = plan_line_pieces(ink, 20, 12.0f, 0.15f);
  for (const LinePiece& piece : pieces) {
    EXPECT_LE(piece.end - piece.begin, 240);
    EXPECT_FALSE(piece.begin >= 200 && piece.end <= 330) << piece.begin << "-" << piece.end;
  }
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_FALSE(pieces.front().space_before);
  EXPECT_TRUE(pieces.back().space_before);
  EXPECT_EQ(pieces.back().end, 500);
}

TEST(PlanLinePieces, BlankWideLineStaysOnePiece) {
  const std::vector<LinePiece> pieces = plan_line_pieces(std::vector<int>(600, 0), 20, 12.0f, 0.15f);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].begin, 0);
  EXPECT_EQ(pieces[0].end, 600);
}

TEST(PlanLinePieces, WithoutAnyGapCutsAtTheLeastInkedColumn) {
  // Touching glyphs all along (a long number or URL): ink 10 with a thin spot of 3 at
  // column 180, the least-inked column within reach of the first piece.
  std::vector<int> ink(400, 10);
  ink[180] = 3;
  ink[300] = 2;  // thinner, but beyond the first piece's 240 columns
  const std::vector<LinePiece> pieces = plan_line_pieces(ink, 20, 12.0f, 0.15f);
  expect_cover(pieces, 400, 240);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].begin, 180);
  EXPECT_FALSE(pieces[1].space_before);
}

TEST(PlanLinePieces, AVeryLongLineWithoutGapsStillEndsInPiecesWithinTheLimit) {
  const std::vector<LinePiece> pieces = plan_line_pieces(std::vector<int>(5000, 7), 20, 12.0f, 0.15f);
  expect_cover(pieces, 5000, 240);
  EXPECT_GE(pieces.size(), 21u);  // 5000 / 240 = 20.8
}

TEST(PlanLinePieces, RefusesMeaninglessLimits) {
  const std::vector<int> ink(100, 0);
  EXPECT_THROW(plan_line_pieces(ink, 0, 12.0f, 0.15f), std::invalid_argument);
  EXPECT_THROW(plan_line_pieces(ink, 20, 0.5f, 0.12f), std::invalid_argument);
  EXPECT_THROW(plan_line_pieces(ink, 20, std::nanf(""), 0.12f), std::invalid_argument);
}

}  // namespace
