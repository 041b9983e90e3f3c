#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/vi_syllables.h"

namespace lumo::detail {
namespace {

// A small token table in the vocabulary's layout: four special tokens, then text.
const std::vector<std::string> kTokens = {"<pad>", "<sos>", "<eos>", "<mask>", "g", "t", "i",
                                          "I",     "ộ",     "a",     "n",      "d", " ", "l",
                                          "á",     "e"};

int64_t id_of(const std::string& text) {
  for (std::size_t id = 0; id < kTokens.size(); ++id) {
    if (kTokens[id] == text) return static_cast<int64_t>(id);
  }
  ADD_FAILURE() << "no token " << text;
  return 0;
}

std::vector<int64_t> ids_of(const std::vector<std::string>& texts) {
  std::vector<int64_t> ids{1};  // "<sos>"
  for (const std::string& text : texts) ids.push_back(id_of(text));
  return ids;
}

// Scores whose softmax gives each listed token the listed probability (the rest share
// what is left).
std::vector<float> scores_for(const std::vector<std::pair<std::string, float>>& probabilities) {
  std::vector<float> scores(kTokens.size(), std::log(1e-6f));
  for (const auto& [text, p] : probabilities) scores[static_cast<std::size_t>(id_of(text))] = std::log(p);
  return scores;
}

TEST(SyllableGuide, KnowsWhichWordsCanBeSpelled) {
  const SyllableGuide guide(kTokens);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"giội", true},    {"gt", false},      {"Triều", true},   {"TRIỀU", true},
      {"trl", false},    {"nghiêng", true},  {"khuếch", true},  {"quýnh", true},
      {"phát", true},    {"phạt", true},     // a rhyme ending in a stop takes ´ or ̣ only
      {"phat", false},   {"phàt", false},    {"thụồn", false},  // two tone marks
      {"đường", true},   {"oà", true},       {"hoà", true},     {"hòa", true},
      {"email", false},  {"fHR", false},     {"", true},
  };
  for (const auto& [word, spellable] : cases) {
    EXPECT_EQ(guide.spellable_start(word), spellable) << word;
  }
}

TEST(SyllableGuide, MendsOnlyMarkedWordsThatCannotBeSpelled) {
  const SyllableGuide guide(kTokens);
  // "gtội" carries a tone and cannot be spelled; "and" cannot either, but has no mark of
  // Vietnamese (it may be English); "giá" is fine.
  const std::vector<std::string> characters = {"g", "t", "ộ", "i", " ", "a", "n", "d",
                                               " ", "g", "i", "á"};
  EXPECT_EQ(guide.words_to_mend(characters), (std::vector<bool>{true, false, false}));
}

TEST(SyllableGuide, TakesTheCloseLetterThatKeepsTheWordSpellable) {
  const SyllableGuide guide(kTokens);
  const std::vector<int64_t> tokens = ids_of({"g"});
  // The decoder is sure of "t" after "g"; "i" is far behind, "I" a little ahead of "i".
  const std::vector<float> scores = scores_for({{"t", 0.94f}, {"I", 0.05f}, {"i", 0.01f}});
  const ScoreRow row{scores.data(), static_cast<int64_t>(scores.size())};
  const float ratio = 0.003f;

  struct Case {
    const char* what;
    std::vector<bool> mend;
    float ratio;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"word to mend: the spellable letter of the same case", {true}, ratio, "i"},
      {"word not to mend", {false}, ratio, "t"},
      {"no words to mend", {}, ratio, "t"},
      {"guide off", {true}, 0.0f, "t"},
      {"alternative below the ratio", {true}, 0.05f, "t"},
  };
  for (const Case& c : cases) {
    const TokenChoice choice = guide.choose(row, tokens, c.mend, c.ratio);
    EXPECT_EQ(kTokens[static_cast<std::size_t>(choice.token)], c.expected) << c.what;
  }
  const TokenChoice mended = guide.choose(row, tokens, {true}, ratio);
  EXPECT_NEAR(mended.probability, 0.01f, 1e-4f) << "the chosen token's own probability";
}

TEST(SyllableGuide, LeavesFirstLettersAndUnspellableWordsAlone) {
  const SyllableGuide guide(kTokens);
  const std::vector<float> scores = scores_for({{"l", 0.9f}, {"t", 0.05f}, {"i", 0.04f}});
  const ScoreRow row{scores.data(), static_cast<int64_t>(scores.size())};
  // At the start of the second word ("gi " then "l"): a word's first letter is the
  // decoder's call.
  EXPECT_EQ(guide.choose(row, ids_of({"g", "i", " "}), {false, true}, 0.003f).token, id_of("l"));
  // A word already unspellable ("gt") is not pushed further.
  EXPECT_EQ(guide.choose(row, ids_of({"g", "t"}), {true}, 0.003f).token, id_of("l"));
  // The second word, "ga" so far, is to be mended: "gal" cannot be spelled, nor can
  // "gat" (a rhyme ending in a stop needs its tone mark, which goes on the vowel before
  // it), so the less probable "i" is taken ("gai").
  EXPECT_EQ(guide.choose(row, ids_of({"a", " ", "g", "a"}), {false, true}, 0.003f).token,
            id_of("i"));
}

// The word list of Debian's hunspell-vi (where installed) holds the syllables of the
// language with a few abbreviations and loan words; the guide must find nearly all of
// them spellable, or it would push the decoder away from real words.
TEST(SyllableGuide, SpellsTheSyllablesOfTheHunspellWordList) {
  std::ifstream list("/usr/share/hunspell/vi_VN.dic");
  if (!list) GTEST_SKIP() << "hunspell-vi is not installed";
  const SyllableGuide guide(kTokens);
  std::string line;
  std::getline(list, line);  // the entry count
  std::size_t words = 0;
  std::vector<std::string> refused;
  while (std::getline(list, line)) {
    const std::string word = line.substr(0, line.find('/'));
    if (word.empty()) continue;
    ++words;
    if (!guide.spellable_start(word)) refused.push_back(word);
  }
  ASSERT_GT(words, 6000u);
  // Refused (35 of 6631): abbreviations ("UBND", "HTML"), loan words ("email", "tivi",
  // "palăng") and a few spellings outside the rules ("têt", "xit").
  EXPECT_LT(refused.size(), words / 100) << refused.size() << " refused, first: " << refused.front();
}

}  // namespace
}  // namespace lumo::detail
