#include "recognition/ctc_spaces.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace lumo::detail {
namespace {

bool is_space(const std::string& text) { return text == " "; }

bool is_letter_or_digit(const std::string& text) {
  return text.size() == 1 && std::isalnum(static_cast<unsigned char>(text[0])) != 0;
}

bool is_digit(const std::string& text) {
  return text.size() == 1 && std::isdigit(static_cast<unsigned char>(text[0])) != 0;
}

// Whether a space may go between two characters: letters, or a letter and a digit. Marks
// sit apart from their neighbours in a fixed-pitch font ("data . csv", "( 12"), and two
// digits may sit farther apart than letters ("1" has wide side bearings).
bool may_part(const std::string& left, const std::string& right) {
  return is_letter_or_digit(left) && is_letter_or_digit(right) && !(is_digit(left) && is_digit(right));
}

// Column of the line image at the middle of an emission's time steps.
float middle_column(const CtcEmission& emission, const CtcLineGeometry& geometry) {
  const float middle = 0.5f * static_cast<float>(emission.first_step + emission.last_step + 1);
  return step_to_line_x(middle, geometry);
}

// Longest run of columns [begin, end) of `ink` holding at most `tolerance` ink each.
int longest_gap(const std::vector<int>& ink, int begin, int end, int tolerance) {
  int longest = 0;
  int run = 0;
  for (int x = std::max(begin, 0); x < std::min(end, static_cast<int>(ink.size())); ++x) {
    run = ink[static_cast<std::size_t>(x)] <= tolerance ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace

bool has_run_on_word(const std::vector<CtcEmission>& emitted, const std::vector<std::string>& charset) {
  std::size_t run = 0;
  for (const CtcEmission& e : emitted) {
    run = is_space(charset[e.class_id]) ? 0 : run + 1;
    if (run >= kRunOnWordLength) return true;
  }
  return false;
}

std::vector<CtcEmission> add_spaces_at_ink_gaps(const std::vector<CtcEmission>& emitted,
                                                const std::vector<std::string>& charset,
                                                std::size_t space_class, const CtcLineGeometry& geometry,
                                                const std::vector<int>& ink, int tolerance, int rows) {
  // The ink-free gap between the middles of each two consecutive characters (gap[k]
  // before emission k; -1 beside a space). The usual one is the line's own letter
  // spacing: a word gap is at least twice that, so a fixed-pitch font's wide letter gaps
  // ("i" beside "l") part no words.
  std::vector<int> gap(emitted.size(), -1);
  std::vector<int> letter_gaps;
  for (std::size_t k = 1; k < emitted.size(); ++k) {
    if (is_space(charset[emitted[k - 1].class_id]) || is_space(charset[emitted[k].class_id])) continue;
    gap[k] = longest_gap(ink, static_cast<int>(std::lround(middle_column(emitted[k - 1], geometry))),
                         static_cast<int>(std::lround(middle_column(emitted[k], geometry))), tolerance);
    letter_gaps.push_back(gap[k]);
  }
  int usual = 0;
  if (!letter_gaps.empty()) {
    const auto middle = letter_gaps.begin() + static_cast<std::ptrdiff_t>(letter_gaps.size() / 2);
    std::nth_element(letter_gaps.begin(), middle, letter_gaps.end());
    usual = *middle;
  }
  const int min_gap = std::max({1, static_cast<int>(std::ceil(kInkWordGapAspect * static_cast<float>(rows))),
                                2 * usual});
  // Which emissions belong to a run-on word: only gaps inside one are looked at, so the
  // rest of the line (a "(1)", a short word in small print) stays as read.
  std::vector<bool> run_on(emitted.size(), false);
  for (std::size_t k = 0; k < emitted.size();) {
    std::size_t end = k;
    while (end < emitted.size() && !is_space(charset[emitted[end].class_id])) ++end;
    if (end - k >= kRunOnWordLength) std::fill(run_on.begin() + k, run_on.begin() + end, true);
    k = end + 1;
  }
  std::vector<CtcEmission> spaced;
  spaced.reserve(emitted.size() + emitted.size() / 4);
  for (std::size_t k = 0; k < emitted.size(); ++k) {
    if (k > 0 && run_on[k - 1] && run_on[k]) {
      const CtcEmission& before = emitted[k - 1];
      const CtcEmission& after = emitted[k];
      if (may_part(charset[before.class_id], charset[after.class_id]) && gap[k] >= min_gap) {
        const int step = (before.last_step + after.first_step) / 2;
        spaced.push_back({space_class, std::min(before.confidence, after.confidence), step, step});
      }
    }
    spaced.push_back(emitted[k]);
  }
  return spaced;
}

}  // namespace lumo::detail
