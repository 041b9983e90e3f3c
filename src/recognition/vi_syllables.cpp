#include "recognition/vi_syllables.h"

#include <array>
#include <cstddef>

namespace lumo::detail {
namespace {

// Tones in the order of the forms below: none, acute, grave, hook above, tilde, dot
// below.
constexpr int kTones = 6;
constexpr unsigned kAllTones = (1u << kTones) - 1;
constexpr int kAcute = 1;
constexpr int kDotBelow = 5;
// A rhyme ending in a stop (c, ch, p, t) takes only the acute or the dot below.
constexpr unsigned kStopTones = (1u << kAcute) | (1u << kDotBelow);

struct VowelForms {
  const char* base;
  std::array<const char*, kTones> lower;
  std::array<const char*, kTones> upper;
};

const std::array<VowelForms, 12> kVowels = {{
    {"a", {"a", "á", "à", "ả", "ã", "ạ"}, {"A", "Á", "À", "Ả", "Ã", "Ạ"}},
    {"ă", {"ă", "ắ", "ằ", "ẳ", "ẵ", "ặ"}, {"Ă", "Ắ", "Ằ", "Ẳ", "Ẵ", "Ặ"}},
    {"â", {"â", "ấ", "ầ", "ẩ", "ẫ", "ậ"}, {"Â", "Ấ", "Ầ", "Ẩ", "Ẫ", "Ậ"}},
    {"e", {"e", "é", "è", "ẻ", "ẽ", "ẹ"}, {"E", "É", "È", "Ẻ", "Ẽ", "Ẹ"}},
    {"ê", {"ê", "ế", "ề", "ể", "ễ", "ệ"}, {"Ê", "Ế", "Ề", "Ể", "Ễ", "Ệ"}},
    {"i", {"i", "í", "ì", "ỉ", "ĩ", "ị"}, {"I", "Í", "Ì", "Ỉ", "Ĩ", "Ị"}},
    {"o", {"o", "ó", "ò", "ỏ", "õ", "ọ"}, {"O", "Ó", "Ò", "Ỏ", "Õ", "Ọ"}},
    {"ô", {"ô", "ố", "ồ", "ổ", "ỗ", "ộ"}, {"Ô", "Ố", "Ồ", "Ổ", "Ỗ", "Ộ"}},
    {"ơ", {"ơ", "ớ", "ờ", "ở", "ỡ", "ợ"}, {"Ơ", "Ớ", "Ờ", "Ở", "Ỡ", "Ợ"}},
    {"u", {"u", "ú", "ù", "ủ", "ũ", "ụ"}, {"U", "Ú", "Ù", "Ủ", "Ũ", "Ụ"}},
    {"ư", {"ư", "ứ", "ừ", "ử", "ữ", "ự"}, {"Ư", "Ứ", "Ừ", "Ử", "Ữ", "Ự"}},
    {"y", {"y", "ý", "ỳ", "ỷ", "ỹ", "ỵ"}, {"Y", "Ý", "Ỳ", "Ỷ", "Ỹ", "Ỵ"}},
}};

const char* const kOnsets[] = {
    "",  "b",  "c",   "ch", "d",  "đ",  "g",  "gh", "gi", "h",  "k",  "kh", "l",  "m",
    "n", "ng", "ngh", "nh", "p",  "ph", "qu", "r",  "s",  "t",  "th", "tr", "v",  "x"};

// The rhymes of the written language, toneless; a few occur after one onset only
// ("ynh", "yt" after "qu"), which the guide does not need to know.
const char* const kRhymes[] = {
    "a",    "ac",   "ach",  "ai",   "am",    "an",   "ang",  "anh",  "ao",   "ap",   "at",
    "au",   "ay",   "ăc",   "ăm",   "ăn",    "ăng",  "ăp",   "ăt",   "âc",   "âm",   "ân",
    "âng",  "âp",   "ât",   "âu",   "ây",    "e",    "ec",   "em",   "en",   "eng",  "eo",
    "ep",   "et",   "ê",    "êch",  "êm",    "ên",   "ênh",  "êp",   "êt",   "êu",   "i",
    "ia",   "ich",  "im",   "in",   "inh",   "ip",   "it",   "iu",   "iêc",  "iêm",  "iên",
    "iêng", "iêp",  "iêt",  "iêu",  "o",     "oc",   "oi",   "om",   "on",   "ong",  "ooc",
    "oong", "op",   "ot",   "ô",    "ôc",    "ôi",   "ôm",   "ôn",   "ông",  "ôp",   "ôt",
    "ơ",    "ơi",   "ơm",   "ơn",   "ơp",    "ơt",   "u",    "uc",   "ui",   "um",   "un",
    "ung",  "up",   "ut",   "ua",   "uôc",   "uôi",  "uôm",  "uôn",  "uông", "uôp",  "uôt",
    "uy",   "uya",  "uych", "uyên", "uyêt",  "uynh", "uyt",  "uyu",  "uân",  "uât",  "uâng",
    "uây",  "uê",   "uêch", "uênh", "uơ",    "ư",    "ưc",   "ưi",   "ưm",   "ưn",   "ưng",
    "ưt",   "ưu",   "ưa",   "ươc",  "ươi",   "ươm",  "ươn",  "ương", "ươp",  "ươt",  "ươu",
    "y",    "ych",  "ynh",  "yt",   "yêm",   "yên",  "yêng", "yêt",  "yêu",  "oa",   "oac",
    "oach", "oai",  "oam",  "oan",  "oang",  "oanh", "oao",  "oap",  "oat",  "oay",  "oăc",
    "oăm",  "oăn",  "oăng", "oăt",  "oe",    "oem",  "oen",  "oeo",  "oet"};

bool is_vowel(const std::string& base) {
  for (const VowelForms& vowel : kVowels) {
    if (base == vowel.base) return true;
  }
  return false;
}

bool ends_in_stop(const std::string& syllable) {
  const auto ends_with = [&syllable](const std::string& end) {
    return syllable.size() >= end.size() &&
           syllable.compare(syllable.size() - end.size(), end.size(), end) == 0;
  };
  return ends_with("c") || ends_with("ch") || ends_with("p") || ends_with("t");
}

// Byte length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

SyllableGuide::SyllableGuide(const std::vector<std::string>& token_texts)
    : letters_(token_texts.size()) {
  std::unordered_map<std::string, Letter>& known = letter_by_text_;
  for (const VowelForms& vowel : kVowels) {
    for (int tone = 0; tone < kTones; ++tone) {
      known[vowel.lower[tone]] = {vowel.base, tone, false};
      known[vowel.upper[tone]] = {vowel.base, tone, true};
    }
  }
  // Every other Latin letter, Vietnamese or not: a word holding f, j, w or z can be no
  // syllable, and the guide leaves it alone.
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string lower(1, c);
    if (known.count(lower) > 0) continue;
    known[lower] = {lower, 0, false};
    known[std::string(1, static_cast<char>(c - 'a' + 'A'))] = {lower, 0, true};
  }
  known["đ"] = {"đ", 0, false};
  known["Đ"] = {"đ", 0, true};

  for (std::size_t id = 0; id < token_texts.size(); ++id) {
    if (token_texts[id] == "_") underscore_id_ = static_cast<int64_t>(id);
    if (token_texts[id] == " ") space_id_ = static_cast<int64_t>(id);
    const auto found = known.find(token_texts[id]);
    if (found == known.end()) continue;
    letters_[id] = found->second;
    letter_ids_.push_back(static_cast<int64_t>(id));
  }

  for (const char* onset : kOnsets) {
    for (const char* rhyme : kRhymes) {
      const std::string syllable = std::string(onset) + rhyme;
      const unsigned tones = ends_in_stop(syllable) ? kStopTones : kAllTones;
      for (std::size_t end = 0; end < syllable.size();) {
        end += sequence_length(static_cast<unsigned char>(syllable[end]));
        start_tones_[syllable.substr(0, end)] |= tones;
      }
    }
  }
}

const SyllableGuide::Letter* SyllableGuide::letter_of(int64_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= letters_.size()) return nullptr;
  const Letter& letter = letters_[static_cast<std::size_t>(id)];
  return letter.base.empty() ? nullptr : &letter;
}

bool SyllableGuide::add(WordState& word, const Letter& letter) {
  if (letter.tone != 0 || static_cast<unsigned char>(letter.base[0]) >= 0x80) word.marked = true;
  ++word.letters;
  if (!letter.upper) word.lower = true;
  if (letter.tone != 0) {
    if (word.tone != 0) word.spellable = false;
    word.tone = letter.tone;
  }
  word.base += letter.base;
  return word.spellable;
}

bool SyllableGuide::allowed(const WordState& word) const {
  if (!word.spellable) return false;
  if (word.base.empty()) return true;
  const auto found = start_tones_.find(word.base);
  return found != start_tones_.end() && (found->second & (1u << word.tone)) != 0;
}

SyllableGuide::WordState SyllableGuide::word_before(const std::vector<int64_t>& tokens,
                                                    std::size_t& index, int& letters) const {
  std::size_t start = tokens.size();
  while (start > 0 && letter_of(tokens[start - 1]) != nullptr) --start;
  // Words before this one: the runs of letters that end before `start`.
  index = 0;
  for (std::size_t i = 0; i < start; ++i) {
    if (letter_of(tokens[i]) != nullptr && (i + 1 == start || letter_of(tokens[i + 1]) == nullptr)) {
      ++index;
    }
  }
  WordState word;
  for (std::size_t i = start; i < tokens.size(); ++i) add(word, *letter_of(tokens[i]));
  letters = static_cast<int>(tokens.size() - start);
  return word;
}

int SyllableGuide::tone_letter(const WordState& word,
                               const std::vector<const Letter*>& letters) const {
  if (!word.spellable) return -1;
  const auto found = start_tones_.find(word.base);
  // Only a word that can end in nothing but a stop, read without a tone it allows.
  if (found == start_tones_.end() || (found->second & ~kStopTones) != 0 ||
      (found->second & (1u << word.tone)) != 0) {
    return -1;
  }
  // Before a final consonant the tone goes on the last vowel ("ruốc", "nước", "biết").
  for (int i = static_cast<int>(letters.size()) - 1; i >= 0; --i) {
    if (is_vowel(letters[static_cast<std::size_t>(i)]->base)) return i;
  }
  return -1;
}

std::vector<WordMend> SyllableGuide::words_to_mend(
    const std::vector<std::string>& characters) const {
  std::vector<WordMend> mends;
  WordState word;
  std::vector<const Letter*> letters;
  const auto end_word = [&] {
    if (!letters.empty()) {
      WordMend mend;
      const bool abbreviation = word.letters >= 2 && !word.lower;
      mend.mend = word.marked && !abbreviation && !allowed(word);
      if (mend.mend) {
        mend.tone_letter = tone_letter(word, letters);
        mend.untone_letter = untone_letter(letters);
      }
      mends.push_back(mend);
    }
    word = WordState{};
    letters.clear();
  };
  for (const std::string& character : characters) {
    const auto found = letter_by_text_.find(character);
    if (found == letter_by_text_.end()) {
      end_word();
      continue;
    }
    add(word, found->second);
    letters.push_back(&found->second);
  }
  end_word();
  return mends;
}

std::vector<std::string> SyllableGuide::characters_of(const std::string& text) {
  std::vector<std::string> characters;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[i]));
    characters.push_back(text.substr(i, length));
    i += length;
  }
  return characters;
}

bool SyllableGuide::spellable_start(const std::string& word) const {
  WordState state;
  for (const std::string& character : characters_of(word)) {
    const auto found = letter_by_text_.find(character);
    if (found == letter_by_text_.end()) return false;
    add(state, found->second);
  }
  return allowed(state);
}

template <typename Fits>
TokenChoice SyllableGuide::most_probable_letter(const std::vector<float>& probabilities,
                                                float least, Fits fits) const {
  TokenChoice best{-1, 0.0f};
  for (const int64_t id : letter_ids_) {
    if (static_cast<std::size_t>(id) >= probabilities.size()) continue;
    const float probability = probabilities[static_cast<std::size_t>(id)];
    if (probability < least || probability <= best.probability) continue;
    if (fits(letters_[static_cast<std::size_t>(id)])) best = {id, probability};
  }
  return best;
}

TokenChoice SyllableGuide::choose(const ScoreRow& row, const std::vector<int64_t>& tokens,
                                  const std::vector<WordMend>& mends, float close_ratio) const {
  const std::vector<float> probabilities = softmax(row);
  const TokenChoice greedy = most_probable(probabilities);
  if (close_ratio > 0.0f && greedy.token == underscore_id_ && space_id_ >= 0 &&
      static_cast<std::size_t>(space_id_) < probabilities.size() && tokens.size() > 1 &&
      tokens.back() != space_id_) {
    const float space = probabilities[static_cast<std::size_t>(space_id_)];
    if (space >= kUnderscoreSpaceRatio * greedy.probability) return {space_id_, space};
  }
  const Letter* letter = letter_of(greedy.token);
  if (close_ratio <= 0.0f || letter == nullptr || mends.empty()) return greedy;
  std::size_t index = 0;
  int position = 0;
  const WordState word = word_before(tokens, index, position);
  if (index >= mends.size() || !mends[index].mend) return greedy;
  const float least = close_ratio * greedy.probability;
  if (position == mends[index].untone_letter && word.tone == 0 && letter->tone == kDotBelow) {
    // The same vowel, in the same case, without the dot, however sure the decoder was of
    // it: two tone marks make the word wrong whatever the scores, and on the scans where
    // this was seen the dot was always the false one.
    const TokenChoice plain = most_probable_letter(probabilities, 0.0f, [&](const Letter& other) {
      return other.base == letter->base && other.upper == letter->upper && other.tone == 0;
    });
    return plain.token >= 0 ? plain : greedy;
  }
  if (position == mends[index].tone_letter && word.tone == 0 && is_vowel(letter->base) &&
      (kStopTones & (1u << letter->tone)) == 0) {
    // The same vowel, in the same case, with the acute or the dot below.
    const TokenChoice toned = most_probable_letter(probabilities, least, [&](const Letter& other) {
      return other.base == letter->base && other.upper == letter->upper &&
             (kStopTones & (1u << other.tone)) != 0;
    });
    return toned.token >= 0 ? toned : greedy;
  }
  // A word's first letter is left to the decoder: spelling says little about it, and a
  // code such as "fHR4" begins with a letter no syllable begins with.
  if (word.base.empty() || !allowed(word)) return greedy;
  WordState with_greedy = word;
  if (add(with_greedy, *letter) && allowed(with_greedy)) return greedy;

  // The guide mends a letter, not its case: an "l" that should be an "i" is not to
  // become an "I".
  const TokenChoice kept = most_probable_letter(probabilities, least, [&](const Letter& other) {
    WordState with = word;
    return other.upper == letter->upper && add(with, other) && allowed(with);
  });
  return kept.token >= 0 ? kept : greedy;
}

int SyllableGuide::untone_letter(const std::vector<const Letter*>& letters) const {
  // The later mark must sit above its letter: of two dots below ("giộị"), either may be
  // the speck, and the failing letter's own mend settles that.
  int first_toned = -1;
  bool later_tone = false;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (letters[i]->tone == 0) continue;
    if (first_toned < 0) {
      first_toned = static_cast<int>(i);
    } else if (letters[i]->tone != kDotBelow) {
      later_tone = true;
    }
  }
  if (!later_tone || letters[static_cast<std::size_t>(first_toned)]->tone != kDotBelow) return -1;
  // Without that dot the word must be a syllable, or the dot was not what went wrong.
  WordState without;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    Letter letter = *letters[i];
    if (static_cast<int>(i) == first_toned) letter.tone = 0;
    add(without, letter);
  }
  return allowed(without) ? first_toned : -1;
}

}  // namespace lumo::detail
