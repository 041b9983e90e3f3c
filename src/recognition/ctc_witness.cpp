#include "recognition/ctc_witness.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <stdexcept>

namespace lumo::detail {
namespace {

constexpr int kEosId = 2;

using Word = std::vector<std::string>;

// Words with the probabilities of their tokens and of the space before each (none for
// the CTC reading's words; a negative one for a word without a space before it).
struct Words {
  std::vector<Word> words;
  std::vector<std::vector<float>> probabilities;
  std::vector<float> space_before;
};

Words split_words(const std::vector<std::string>& characters, const std::vector<float>* probabilities) {
  Words split;
  bool in_word = false;
  float space = -1.0f;
  for (std::size_t k = 0; k < characters.size(); ++k) {
    if (characters[k] == " ") {
      in_word = false;
      if (probabilities) space = (*probabilities)[k];
      continue;
    }
    if (!in_word) {
      split.words.emplace_back();
      split.probabilities.emplace_back();
      split.space_before.push_back(space);
      space = -1.0f;
    }
    in_word = true;
    split.words.back().push_back(characters[k]);
    if (probabilities) split.probabilities.back().push_back((*probabilities)[k]);
  }
  return split;
}

// Token edit distance between two words.
std::size_t word_distance(const Word& a, const Word& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Two words read alike: at most a third of the longer one's tokens differ.
bool read_alike(const Word& a, const Word& b, std::size_t edits) {
  return 3 * edits <= std::max(a.size(), b.size());
}

// One step of the alignment: a word of both readings, of the decoder's only, or of the
// CTC reading's only.
enum class Step { kBoth, kDecoderOnly, kCtcOnly };

// The alignment of the two readings' words with the fewest edits, a pair costing its
// share of differing tokens (0 to 1) and a word of one reading alone 1; `alike[i][j]`
// is read_alike of decoder word i and CTC word j.
std::vector<Step> align(const std::vector<Word>& decoder, const std::vector<Word>& ctc,
                        std::vector<std::vector<char>>& alike) {
  const std::size_t n = decoder.size();
  const std::size_t m = ctc.size();
  std::vector<std::vector<double>> pair_cost(n, std::vector<double>(m, 0.0));
  alike.assign(n, std::vector<char>(m, 0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t edits = word_distance(decoder[i], ctc[j]);
      const std::size_t longest = std::max(decoder[i].size(), ctc[j].size());
      pair_cost[i][j] = static_cast<double>(edits) / static_cast<double>(std::max<std::size_t>(longest, 1));
      alike[i][j] = read_alike(decoder[i], ctc[j], edits) ? 1 : 0;
    }
  }
  // cost[i][j]: the cheapest alignment of the first i decoder words with the first j.
  std::vector<std::vector<double>> cost(n + 1, std::vector<double>(m + 1, 0.0));
  for (std::size_t i = 0; i <= n; ++i) cost[i][0] = static_cast<double>(i);
  for (std::size_t j = 0; j <= m; ++j) cost[0][j] = static_cast<double>(j);
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      cost[i][j] = std::min({cost[i - 1][j] + 1.0, cost[i][j - 1] + 1.0,
                             cost[i - 1][j - 1] + pair_cost[i - 1][j - 1]});
    }
  }
  std::vector<Step> steps;
  std::size_t i = n;
  std::size_t j = m;
  while (i > 0 || j > 0) {
    // Pairs first, so that of equal alignments the one with the most pairs is taken.
    if (i > 0 && j > 0 && cost[i][j] == cost[i - 1][j - 1] + pair_cost[i - 1][j - 1]) {
      steps.push_back(Step::kBoth);
      --i;
      --j;
    } else if (j > 0 && cost[i][j] == cost[i][j - 1] + 1.0) {
      steps.push_back(Step::kCtcOnly);
      --j;
    } else {
      steps.push_back(Step::kDecoderOnly);
      --i;
    }
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

// A letter or a digit: an ASCII letter or digit, or any token beyond ASCII (every
// Vietnamese letter with a mark).
bool letter_or_digit(const std::string& token) {
  if (token.empty()) return false;
  const auto first = static_cast<unsigned char>(token[0]);
  return first >= 0x80 || std::isalnum(first) != 0;
}

// The longest run of one letter or digit in `word`, in tokens.
std::size_t longest_run(const Word& word) {
  std::size_t longest = 0;
  for (std::size_t k = 0; k < word.size();) {
    std::size_t end = k + 1;
    while (end < word.size() && word[end] == word[k]) ++end;
    if (letter_or_digit(word[k])) longest = std::max(longest, end - k);
    k = end;
  }
  return longest;
}

// `word` with every run of one token written once.
Word without_runs(const Word& word) {
  Word once;
  for (const std::string& token : word) {
    if (once.empty() || once.back() != token) once.push_back(token);
  }
  return once;
}

// Whether the decoder repeated a glyph in `decoder` that the CTC reading's `ctc` holds
// at most half as often, the two words reading alike once every run is written once (a
// decoder that lost its place may slip another glyph into the run: "emailllilllll").
bool repeated_glyph(const Word& decoder, const Word& ctc) {
  const std::size_t run = longest_run(decoder);
  if (run < static_cast<std::size_t>(kRepeatRun) || 2 * longest_run(ctc) > run) return false;
  const Word decoder_once = without_runs(decoder);
  const Word ctc_once = without_runs(ctc);
  return read_alike(decoder_once, ctc_once, word_distance(decoder_once, ctc_once));
}

}  // namespace

std::vector<int> ctc_reading_ids(const float* memory, int64_t positions, int64_t channels,
                                 int64_t channel, int64_t classes, const std::string& what) {
  std::vector<int> ids;
  for (int64_t s = 0; s < positions; ++s) {
    const float value = memory[s * channels + channel];
    if (!(value >= -1.0f && value < static_cast<float>(classes)) || value != std::floor(value)) {
      std::ostringstream shown;
      shown << value;
      throw std::runtime_error(what + ": channel " + std::to_string(channel) + " holds " +
                               shown.str() + " at position " + std::to_string(s) +
                               ", not a class id from -1 to " + std::to_string(classes - 1));
    }
    const int id = static_cast<int>(value);
    if (id == kEosId || id < 0) break;
    ids.push_back(id);
  }
  return ids;
}

bool mend_with_ctc_reading(std::vector<std::string>& characters, std::vector<float>& probabilities,
                           const std::vector<std::string>& ctc_characters) {
  const Words decoder = split_words(characters, &probabilities);
  const Words ctc = split_words(ctc_characters, nullptr);
  if (decoder.words.empty() || ctc.words.empty()) return false;
  std::vector<std::vector<char>> alike;
  const std::vector<Step> steps = align(decoder.words, ctc.words, alike);

  // Each step's word as the mended reading has it, and whether both readings read it alike.
  struct Placed {
    Step step;
    std::size_t decoder_word;
    std::size_t ctc_word;
    bool alike;
  };
  std::vector<Placed> placed;
  placed.reserve(steps.size());
  for (std::size_t i = 0, j = 0, k = 0; k < steps.size(); ++k) {
    const Step step = steps[k];
    placed.push_back({step, i, j, step == Step::kBoth && alike[i][j] != 0});
    if (step != Step::kCtcOnly) ++i;
    if (step != Step::kDecoderOnly) ++j;
  }

  const float lowest = *std::min_element(probabilities.begin(), probabilities.end());
  const float doubtful = 0.5f * lowest;
  bool changed = false;
  std::vector<std::string> mended_characters;
  std::vector<float> mended_probabilities;
  // A word of the decoder's reading keeps its tokens' probabilities and that of the
  // space before it; a word put in is doubtful throughout.
  const auto put = [&](const Word& word, const std::vector<float>* word_probabilities,
                       float space_before) {
    if (!mended_characters.empty()) {
      mended_characters.push_back(" ");
      mended_probabilities.push_back(word_probabilities && space_before >= 0.0f ? space_before
                                                                                 : doubtful);
    }
    for (std::size_t t = 0; t < word.size(); ++t) {
      mended_characters.push_back(word[t]);
      mended_probabilities.push_back(word_probabilities ? (*word_probabilities)[t] : doubtful);
    }
  };
  for (std::size_t k = 0; k < placed.size(); ++k) {
    const Placed& at = placed[k];
    if (at.step == Step::kCtcOnly) {
      const bool between_alike = k > 0 && k + 1 < placed.size() && placed[k - 1].alike &&
                                 placed[k + 1].alike;
      if (between_alike) {
        put(ctc.words[at.ctc_word], nullptr, -1.0f);
        changed = true;
      }
      continue;
    }
    const Word& word = decoder.words[at.decoder_word];
    if (at.step == Step::kBoth && repeated_glyph(word, ctc.words[at.ctc_word])) {
      put(ctc.words[at.ctc_word], nullptr, -1.0f);
      changed = true;
      continue;
    }
    put(word, &decoder.probabilities[at.decoder_word], decoder.space_before[at.decoder_word]);
  }
  if (!changed) return false;
  characters = std::move(mended_characters);
  probabilities = std::move(mended_probabilities);
  return true;
}

}  // namespace lumo::detail
