#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/digit_cuts.h"

namespace lumo::detail {
namespace {

// A line of 20 rows and 400 columns, ink everywhere but the gaps listed.
std::vector<int> ink_with_gaps(const std::vector<std::pair<int, int>>& gaps) {
  std::vector<int> ink(400, 8);
  for (const auto& [begin, end] : gaps) {
    for (int c = begin; c < end; ++c) ink[static_cast<std::size_t>(c)] = 0;
  }
  return ink;
}

TEST(DigitCuts, FindsCutsWhereDigitsMeetAcrossASpace) {
  const std::vector<int> ink = ink_with_gaps({{95, 105}, {195, 205}, {295, 305}});
  const std::vector<LinePiece> pieces = {{0, 100, false}, {100, 200, true}, {200, 300, true}, {300, 400, false}};
  struct Case {
    const char* what;
    std::vector<std::string> readings;
    std::vector<std::size_t> cut_pieces;
  };
  const std::vector<Case> cases = {
      {"digits on both sides", {"giá 441.1", "37 đồng", "x", "y"}, {1}},
      {"a digit and a mark before the cut", {"số 328.", "157", "x", "y"}, {1}},
      {"a mark alone before the cut", {"số -", "157", "x", "y"}, {}},
      {"a letter on one side", {"giá 441", "đồng 5", "x", "y"}, {}},
      {"two cuts in numbers", {"a 12", "34 b 5", "67", "z"}, {1, 2}},
      {"joined without a space already", {"a", "b", "12", "34"}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<DigitCut> cuts = find_digit_cuts(pieces, c.readings, ink, 20, 0, 5.0f);
    std::vector<std::size_t> found;
    for (const DigitCut& cut : cuts) found.push_back(cut.piece);
    EXPECT_EQ(found, c.cut_pieces) << c.what;
  }
}

TEST(DigitCuts, WindowSpansTheCutAndEndsInGaps) {
  // The window reaches 5 heights (100 columns) from the cut at 100; its end moves back
  // into the gap at 192-194, within half a height (10 columns), rather than halve a
  // letter at 199. The gap at 150-154 is farther in and not taken.
  const std::vector<int> ink = ink_with_gaps({{95, 105}, {150, 155}, {192, 195}});
  const std::vector<LinePiece> pieces = {{0, 100, false}, {100, 400, true}};
  const std::vector<DigitCut> cuts = find_digit_cuts(pieces, {"số 441.1", "37 và"}, ink, 20, 0, 5.0f);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].begin, 0);  // the reach runs past the line's start
  EXPECT_EQ(cuts[0].end, 195);
  EXPECT_EQ(cuts[0].tail, "1.1");
  EXPECT_EQ(cuts[0].head, "37");
}

TEST(DigitCuts, TheWindowsReadingDecidesTheJoint) {
  const auto cut = [](const std::string& tail, const std::string& head) {
    DigitCut made;
    made.tail = tail;
    made.head = head;
    return made;
  };
  struct Case {
    const char* what;
    DigitCut cut;
    std::string window;
    std::optional<std::string> joint;
  };
  const std::vector<Case> cases = {
      {"one number", cut("1.1", "37"), "ền 441.137 và", ""},
      {"a space the window sees too", cut("1.1", "37"), "ền 441.1 37 và", std::nullopt},
      {"read otherwise", cut("1.1", "37"), "ền 441.187 và", std::nullopt},
      {"a mark before the cut", cut("28.", "157"), "số 328.157", ""},
      {"a hyphen the cut lost", cut("1-5", "201"), "ngày 11-5-2013", "-"},
      {"two numbers", cut("023", "862"), "27/02/2023 862,74", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_joint(c.window, c.cut), c.joint) << c.what;
  }
}

}  // namespace
}  // namespace lumo::detail
