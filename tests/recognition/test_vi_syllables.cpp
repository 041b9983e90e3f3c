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
                                          "á",     "e",     "v",     "ê",      "ế", "ệ", "ề",
                                          "Ế",     "V",     "N",     "Đ",      "h", "u", "ụ",
                                          "ồ",     "ú",     "ị",     "_"};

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

// Words to mend (true) or to leave (false), without a tone to put right.
std::vector<WordMend> mends(const std::vector<bool>& which) {
  std::vector<WordMend> words;
  for (bool mend : which) words.push_back({mend, -1});
  return words;
}

std::vector<bool> mended_words(const std::vector<WordMend>& words) {
  std::vector<bool> which;
  for (const WordMend& word : words) which.push_back(word.mend);
  return which;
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
  // Vietnamese (it may be English); "VNĐ" is an abbreviation; "giá" is fine.
  const std::vector<std::string> characters = {"g", "t", "ộ", "i", " ", "a", "n", "d", " ",
                                               "V", "N", "Đ", " ", "g", "i", "á"};
  EXPECT_EQ(mended_words(guide.words_to_mend(characters)),
            (std::vector<bool>{true, false, false, false}));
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
    std::vector<WordMend> mend;
    float ratio;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"word to mend: the spellable letter of the same case", mends({true}), ratio, "i"},
      {"word not to mend", mends({false}), ratio, "t"},
      {"no words to mend", {}, ratio, "t"},
      {"guide off", mends({true}), 0.0f, "t"},
      {"alternative below the ratio", mends({true}), 0.05f, "t"},
  };
  for (const Case& c : cases) {
    const TokenChoice choice = guide.choose(row, tokens, c.mend, c.ratio);
    EXPECT_EQ(kTokens[static_cast<std::size_t>(choice.token)], c.expected) << c.what;
  }
  const TokenChoice mended = guide.choose(row, tokens, mends({true}), ratio);
  EXPECT_NEAR(mended.probability, 0.01f, 1e-4f) << "the chosen token's own probability";
}

TEST(SyllableGuide, LeavesFirstLettersAndUnspellableWordsAlone) {
  const SyllableGuide guide(kTokens);
  const std::vector<float> scores = scores_for({{"l", 0.9f}, {"t", 0.05f}, {"i", 0.04f}});
  const ScoreRow row{scores.data(), static_cast<int64_t>(scores.size())};
  // At the start of the second word ("gi " then "l"): a word's first letter is the
  // decoder's call.
  EXPECT_EQ(guide.choose(row, ids_of({"g", "i", " "}), mends({false, true}), 0.003f).token, id_of("l"));
  // A word already unspellable ("gt") is not pushed further.
  EXPECT_EQ(guide.choose(row, ids_of({"g", "t"}), mends({true}), 0.003f).token, id_of("l"));
  // The second word, "ga" so far, is to be mended: "gal" cannot be spelled, nor can
  // "gat" (a rhyme ending in a stop needs its tone mark, which goes on the vowel before
  // it), so the less probable "i" is taken ("gai").
  EXPECT_EQ(guide.choose(row, ids_of({"a", " ", "g", "a"}), mends({false, true}), 0.003f).token,
            id_of("i"));
}

TEST(SyllableGuide, PutsTheToneThatAStopNeedsOnTheLastVowel) {
  const SyllableGuide guide(kTokens);
  // "vêt" ends in a stop without the acute or the dot below ("vết" with its mark lost);
  // the mark goes on the last vowel, letter 1. "vềt" has the wrong mark. "vên" spells a
  // syllable and "gtộ" fails on its letters, not on its tone.
  const std::vector<std::string> characters = {"v", "ê", "t", " ", "v", "ề", "t", " ",
                                               "v", "ê", "n", " ", "g", "t", "ộ"};
  const std::vector<WordMend> words = guide.words_to_mend(characters);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_TRUE(words[0].mend);
  EXPECT_EQ(words[0].tone_letter, 1);
  EXPECT_EQ(words[1].tone_letter, 1);
  EXPECT_FALSE(words[2].mend);
  EXPECT_TRUE(words[3].mend);
  EXPECT_EQ(words[3].tone_letter, -1);

  // Second reading, at letter 1 of the first word: the decoder prefers "ê"; "ế" and "ệ"
  // are close, "ế" the closer. A word without a tone to put right keeps its vowel.
  const std::vector<float> scores =
      scores_for({{"ê", 0.9f}, {"ế", 0.06f}, {"ệ", 0.02f}, {"Ế", 0.019f}});
  const ScoreRow row{scores.data(), static_cast<int64_t>(scores.size())};
  EXPECT_EQ(guide.choose(row, ids_of({"v"}), words, 0.003f).token, id_of("ế"));
  EXPECT_EQ(guide.choose(row, ids_of({"v"}), mends({true}), 0.003f).token, id_of("ê"));
  EXPECT_EQ(guide.choose(row, ids_of({"v"}), words, 0.1f).token, id_of("ê"));
}

TEST(SyllableGuide, DropsADotBelowThatALaterToneContradicts) {
  const SyllableGuide guide(kTokens);
  // "thụồn": a speck read as the dot below "u" before the grave of "ồ"; without the dot
  // it spells "thuồn", so letter 2 loses it. "húồn" has an acute, not the dot, first;
  // "tụồg" spells nothing even without the dot; "thụngt" has one tone only.
  struct Case {
    std::vector<std::string> word;
    int untone_letter;
  };
  const std::vector<Case> cases = {
      {{"t", "h", "ụ", "ồ", "n"}, 2},
      {{"h", "ú", "ồ", "n"}, -1},
      {{"t", "ụ", "ồ", "g"}, -1},
      {{"t", "h", "ụ", "n", "g", "t"}, -1},
      {{"g", "i", "ộ", "ị"}, -1},  // two dots below: either may be the speck
  };
  for (const Case& c : cases) {
    const std::vector<WordMend> words = guide.words_to_mend(c.word);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].untone_letter, c.untone_letter) << c.word[2];
  }

  // Second reading of "thụồn" at letter 2: the decoder prefers "ụ", then "ú"; the plain
  // "u" is taken however far behind, as two tone marks are wrong whatever the scores.
  const std::vector<WordMend> words = guide.words_to_mend({"t", "h", "ụ", "ồ", "n"});
  const std::vector<float> scores = scores_for({{"ụ", 0.9f}, {"u", 0.0001f}, {"ú", 0.05f}});
  const ScoreRow row{scores.data(), static_cast<int64_t>(scores.size())};
  EXPECT_EQ(guide.choose(row, ids_of({"t", "h"}), words, 0.003f).token, id_of("u"));
  EXPECT_EQ(guide.choose(row, ids_of({"t", "h"}), words, 0.0f).token, id_of("ụ")) << "guide off";
  EXPECT_EQ(guide.choose(row, ids_of({"t", "h"}), mends({true}), 0.003f).token, id_of("ụ"))
      << "no dot to drop in this word";
}

TEST(SyllableGuide, ReadsAnUnderscoreInAWordGapAsTheSpace) {
  const SyllableGuide guide(kTokens);
  struct Case {
    const char* what;
    std::vector<std::string> before;
    float space;  // probability of " " beside "_" at 0.8
    float ratio;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"specks in a word gap", {"g", "i"}, 0.1f, 0.003f, " "},
      {"a printed underscore", {"g", "i"}, 0.0005f, 0.003f, "_"},
      {"after a space", {"g", " "}, 0.1f, 0.003f, "_"},
      {"at the start", {}, 0.1f, 0.003f, "_"},
      {"guide off", {"g", "i"}, 0.1f, 0.0f, "_"},
  };
  for (const Case& c : cases) {
    const std::vector<float> scores = scores_for({{"_", 0.8f}, {" ", c.space}});
    const ScoreRow row{scores.data(), static_cast<int64_t>(scores.size())};
    const TokenChoice choice = guide.choose(row, ids_of(c.before), {}, c.ratio);
    EXPECT_EQ(kTokens[static_cast<std::size_t>(choice.token)], c.expected) << c.what;
  }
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
