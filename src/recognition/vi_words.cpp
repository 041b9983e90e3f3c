#include "recognition/vi_words.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace lumo::detail {
namespace {

struct Gap {
  int begin;  // first column without ink
  int end;    // one past the last
};

}  // namespace

std::vector<std::pair<float, float>> place_words_by_ink(const std::vector<int>& ink,
                                                        const std::vector<int>& word_lengths,
                                                        int tolerance) {
  if (ink.empty()) throw std::invalid_argument("word placement: empty ink profile");
  if (tolerance < 0) {
    throw std::invalid_argument("word placement: ink tolerance " + std::to_string(tolerance));
  }
  for (int length : word_lengths) {
    if (length < 1) {
      throw std::invalid_argument("word placement: word of " + std::to_string(length) +
                                  " characters");
    }
  }
  std::vector<std::pair<float, float>> spans;
  if (word_lengths.empty()) return spans;
  const int cols = static_cast<int>(ink.size());
  int first = 0;
  while (first < cols && ink[first] <= tolerance) ++first;
  int last = cols - 1;
  while (last >= 0 && ink[last] <= tolerance) --last;
  const bool inked = first <= last;
  if (!inked) {  // the whole width
    first = 0;
    last = cols - 1;
  }

  // Gaps strictly inside the ink's extent.
  std::vector<Gap> gaps;
  for (int c = first; inked && c <= last;) {
    if (ink[c] > tolerance) {
      ++c;
      continue;
    }
    const int begin = c;
    while (c <= last && ink[c] <= tolerance) ++c;
    gaps.push_back({begin, c});
  }

  const std::size_t cuts = word_lengths.size() - 1;
  if (inked && gaps.size() >= cuts) {
    // The widest gaps, the leftmost first among equals, back in reading order.
    std::stable_sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) {
      return a.end - a.begin > b.end - b.begin;
    });
    gaps.resize(cuts);
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.begin < b.begin; });
    std::vector<std::pair<int, int>> runs;
    int begin = first;
    for (const Gap& gap : gaps) {
      runs.emplace_back(begin, gap.begin);
      begin = gap.end;
    }
    runs.emplace_back(begin, last + 1);
    // The faint columns at a word's edges (the thin end of a stroke, below the
    // tolerance) belong to it as far as they touch it.
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const int lower = k == 0 ? 0 : runs[k - 1].second;
      const int upper = k + 1 == runs.size() ? cols : runs[k + 1].first;
      while (runs[k].first > lower && ink[runs[k].first - 1] > 0) --runs[k].first;
      while (runs[k].second < upper && ink[runs[k].second] > 0) ++runs[k].second;
      spans.emplace_back(static_cast<float>(runs[k].first), static_cast<float>(runs[k].second));
    }
    return spans;
  }

  // Too few gaps: the extent shared by characters, one more per space between words.
  const int characters =
      std::accumulate(word_lengths.begin(), word_lengths.end(), 0) + static_cast<int>(cuts);
  const float per_character = static_cast<float>(last + 1 - first) / static_cast<float>(characters);
  int before = 0;
  for (int length : word_lengths) {
    spans.emplace_back(static_cast<float>(first) + per_character * static_cast<float>(before),
                       static_cast<float>(first) + per_character * static_cast<float>(before + length));
    before += length + 1;
  }
  return spans;
}

}  // namespace lumo::detail
