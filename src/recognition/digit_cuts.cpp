#include "recognition/digit_cuts.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace lumo::detail {
namespace {

// Characters taken from either side of the cut: enough that the pair is unlikely to
// occur elsewhere in the window, few enough to stay inside a short number.
constexpr std::size_t kSideCharacters = 3;

// Marks that join the digits of a number or a date.
constexpr const char* kJoints[] = {"-", ".", ",", "/", ":"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_joint(char c) {
  return std::any_of(std::begin(kJoints), std::end(kJoints),
                     [c](const char* joint) { return joint[0] == c; });
}

// Whether `text` ends in a digit, or in a digit and one joining mark.
bool ends_in_number(const std::string& text) {
  if (!text.empty() && is_digit(text.back())) return true;
  return text.size() >= 2 && is_joint(text.back()) && is_digit(text[text.size() - 2]);
}

// The last `count` characters of `text` after its last space (ASCII only: a number's
// digits and marks are).
std::string tail_of(const std::string& text, std::size_t count) {
  const std::size_t space = text.rfind(' ');
  const std::string word = space == std::string::npos ? text : text.substr(space + 1);
  return word.size() <= count ? word : word.substr(word.size() - count);
}

std::string head_of(const std::string& text, std::size_t count) {
  const std::string word = text.substr(0, text.find(' '));
  return word.substr(0, std::min(count, word.size()));
}

bool ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `edge` moved towards `inward` (by at most `reach` columns) to the first column that
// holds no more ink than `tolerance`; `edge` itself when there is none.
int into_gap(const std::vector<int>& ink, int tolerance, int edge, int step, int reach) {
  for (int k = 0, c = edge; k <= reach && c >= 0 && c < static_cast<int>(ink.size()); ++k, c += step) {
    if (ink[static_cast<std::size_t>(c)] <= tolerance) return c;
  }
  return edge;
}

}  // namespace

std::vector<DigitCut> find_digit_cuts(const std::vector<LinePiece>& pieces,
                                      const std::vector<std::string>& readings,
                                      const std::vector<int>& ink, int rows, int tolerance,
                                      float reach_aspect) {
  std::vector<DigitCut> cuts;
  const int width = static_cast<int>(ink.size());
  const int reach = static_cast<int>(std::lround(reach_aspect * static_cast<float>(rows)));
  const int snap = std::max(1, rows / 2);
  for (std::size_t k = 1; k < pieces.size() && k < readings.size(); ++k) {
    const std::string& before = readings[k - 1];
    const std::string& after = readings[k];
    if (!pieces[k].space_before || after.empty() || !ends_in_number(before) ||
        !is_digit(after.front())) {
      continue;
    }
    const std::string tail = tail_of(before, kSideCharacters);
    const std::string head = head_of(after, kSideCharacters);
    if (!ascii(tail) || !ascii(head)) continue;
    const int cut = pieces[k].begin;
    const int begin = into_gap(ink, tolerance, std::max(0, cut - reach), 1, snap);
    const int end = into_gap(ink, tolerance, std::min(width, cut + reach) - 1, -1, snap) + 1;
    if (begin >= cut || end <= cut) continue;
    cuts.push_back({k, begin, end, tail, head});
  }
  return cuts;
}

std::optional<std::string> window_joint(const std::string& window_reading, const DigitCut& cut) {
  const auto holds = [&window_reading](const std::string& text) {
    return window_reading.find(text) != std::string::npos;
  };
  if (holds(cut.tail + " " + cut.head)) return std::nullopt;
  if (holds(cut.tail + cut.head)) return std::string();
  if (!is_digit(cut.tail.back())) return std::nullopt;
  for (const char* joint : kJoints) {
    if (holds(cut.tail + joint + cut.head)) return std::string(joint);
  }
  return std::nullopt;
}

}  // namespace lumo::detail
