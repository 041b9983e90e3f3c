#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recognition/ctc_spaces.h"

namespace {

using lumo::CtcEmission;

// A charset of the blank, the space, the digits, the capitals and four marks.
const char kMarks[] = "(),.";
std::vector<std::string> charset() {
  std::vector<std::string> chars{"", " "};
  for (char c = '0'; c <= '9'; ++c) chars.emplace_back(1, c);
  for (char c = 'A'; c <= 'Z'; ++c) chars.emplace_back(1, c);
  for (const char* m = kMarks; *m; ++m) chars.emplace_back(1, *m);
  return chars;
}

std::size_t class_of(char c) {
  if (c == ' ') return 1;
  if (c >= '0' && c <= '9') return static_cast<std::size_t>(2 + c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<std::size_t>(12 + c - 'A');
  return static_cast<std::size_t>(38 + (std::string(kMarks).find(c)));
}

constexpr int kRows = 40;  // gaps of 8 columns or more are word gaps

// A line printed as `printed` ('_' an 8-column gap, ' ' a space the model read) and the
// reading of it without the gaps' spaces: each character a cell of 10 columns, ink in
// its middle 8, emitted at the cell's middle steps (one step per column).
struct Line {
  std::vector<CtcEmission> emitted;
  std::vector<int> ink;
  lumo::detail::CtcLineGeometry geometry;
};
Line print(const std::string& printed) {
  Line line;
  int x = 0;
  for (std::size_t k = 0; k < printed.size(); ++k) {
    if (printed[k] == '_') {
      line.ink.insert(line.ink.end(), 8, 0);
      x += 8;
      continue;
    }
    const std::vector<int> cell{0, 9, 9, 9, 9, 9, 9, 9, 9, 0};
    line.ink.insert(line.ink.end(), cell.begin(), cell.end());
    line.emitted.push_back({class_of(printed[k]), 0.9f - 0.01f * static_cast<float>(k), x + 4, x + 5});
    x += 10;
  }
  const int cols = static_cast<int>(line.ink.size());
  line.geometry = {cols, cols, cols, cols};
  return line;
}

std::string text_of(const std::vector<CtcEmission>& emitted) {
  const std::vector<std::string> chars = charset();
  std::string text;
  for (const CtcEmission& e : emitted) text += chars[e.class_id];
  return text;
}

TEST(CtcSpaces, WordGapsInsideRunOnWordsBecomeSpaces) {
  const struct {
    const char* printed;
    const char* read;
  } cases[] = {
      // Words read together, their gaps plain in the ink.
      {"IF_SUCH_HOLDER", "IF SUCH HOLDER"},
      {"BE_LIABLE_TO_YOU FOR", "BE LIABLE TO YOU FOR"},
      // A long word without gaps, and the gap of a word too short to be run-on.
      {"RESPONSIBILITIES", "RESPONSIBILITIES"},
      {"OR_IN ABILITY", "ORIN ABILITY"},
      // Digits and the marks of a number part no words, however wide apart.
      {"1_2_3_4_5_6_7_8_9_0_1_2", "123456789012"},
      {"PAGE_NUMBERED_12_34", "PAGE NUMBERED 1234"},
      // Marks stand apart from their neighbours in a fixed-pitch font.
      {"PRINT(AREA(_12,7.5)_)", "PRINT(AREA(12,7.5))"},
      {"USRLOCALDATA_._CSV", "USRLOCALDATA.CSV"},
  };
  const std::vector<std::string> chars = charset();
  for (const auto& c : cases) {
    const Line line = print(c.printed);
    const std::vector<CtcEmission> spaced =
        lumo::detail::add_spaces_at_ink_gaps(line.emitted, chars, 1, line.geometry, line.ink, 0, kRows);
    EXPECT_EQ(text_of(spaced), c.read) << c.printed;
  }
}

TEST(CtcSpaces, NarrowGapsStayAndSpacesPutInSitBetweenTheirCharacters) {
  const std::vector<std::string> chars = charset();
  // Gaps of 7 columns (under 0.2 x 40) between the letters: no space.
  Line narrow = print("IFSUCHHOLDER");
  for (std::size_t x = 20; x < 27; ++x) narrow.ink[x] = 0;
  EXPECT_EQ(text_of(lumo::detail::add_spaces_at_ink_gaps(narrow.emitted, chars, 1, narrow.geometry,
                                                         narrow.ink, 0, kRows)),
            "IFSUCHHOLDER");
  const Line wide = print("IF_SUCHHOLDER");
  const std::vector<CtcEmission> spaced =
      lumo::detail::add_spaces_at_ink_gaps(wide.emitted, chars, 1, wide.geometry, wide.ink, 0, kRows);
  ASSERT_EQ(text_of(spaced), "IF SUCHHOLDER");
  // "F" at steps 14-15, "S" at 32-33: the space halfway, as sure as the less sure one.
  EXPECT_EQ(spaced[2].first_step, 23);
  EXPECT_EQ(spaced[2].last_step, 23);
  EXPECT_FLOAT_EQ(spaced[2].confidence, std::min(spaced[1].confidence, spaced[3].confidence));
}

TEST(CtcSpaces, OnlyReadingsWithARunOnWordAreChecked) {
  const std::vector<std::string> chars = charset();
  const struct {
    const char* read;
    bool run_on;
  } cases[] = {{"IF SUCH HOLDER", false}, {"IFSUCHHOLDER", true}, {"A IFSUCHHOL", false},
               {"", false}, {"RESPONSIBILITIES ARE", true}};
  for (const auto& c : cases) {
    std::vector<CtcEmission> emitted;
    for (const char* p = c.read; *p; ++p) emitted.push_back({class_of(*p), 0.9f, 0, 0});
    EXPECT_EQ(lumo::detail::has_run_on_word(emitted, chars), c.run_on) << c.read;
  }
}

}  // namespace
