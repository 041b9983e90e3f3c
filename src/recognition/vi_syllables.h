// Vietnamese spelling as a tie-breaker for the recogniser's greedy choice.
//
// Every Vietnamese word is one syllable written as an onset ("", "b", "ch", "ngh", "qu",
// ...), a rhyme from a closed list ("a", "anh", "ương", "uyêt", ...) and at most one tone
// mark; a rhyme ending in c, ch, p or t takes only the acute or the dot below. On a
// degraded scan the decoder can lose the dot of an i or a tone mark and settle on a
// letter that no syllable spells ("gtội" for "giội", "glán" for "gián"), though the
// right letter was among its choices. SyllableGuide finds such words in a reading and,
// on a second reading of the same piece, takes at the failing letter the most probable
// letter that keeps the word spellable. A word with no mark of Vietnamese (English,
// codes such as "fHR4") is never touched, and neither is a word's first letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "recognition/vi_decoding.h"

namespace lumo::detail {

// What the guide is to do with one word of a piece on its second reading.
struct WordMend {
  // The word is to be mended: it carries a mark of Vietnamese and cannot be spelled.
  bool mend = false;
  // Position in the word of its last vowel when the word ends in a stop (c, ch, p, t)
  // without the acute or the dot below, which that vowel must then carry; -1 otherwise.
  int tone_letter = -1;
  // Position in the word of a vowel read with the dot below when a later vowel carries
  // a tone mark above it and the word spells a syllable without that dot: on a binarised
  // scan a speck under a letter passes for the dot ("thụồn" for "thuồn"); -1 otherwise.
  int untone_letter = -1;
};

class SyllableGuide {
 public:
  // Least probability of a space, relative to a "_" the decoder prefers, for which the
  // space is read instead. Specks in word gaps of the validation scans were read as "_"
  // with the space at 0.015 to 0.19 of its probability; the printed underscores of the
  // validation lines had it below 0.001.
  static constexpr float kUnderscoreSpaceRatio = 0.01f;

  // token_texts[id]: the text of token id (empty for special or unknown ids).
  explicit SyllableGuide(const std::vector<std::string>& token_texts);

  // What to do with each word of a reading (its text tokens in order; a word is a run
  // of letters) on a second reading. A word is mended when it cannot be spelled and yet
  // carries a mark of Vietnamese (a tone or one of ă â đ ê ô ơ ư); a word without such
  // a mark may be English or a code ("and", "fHR4"), and a word of two or more capitals
  // an abbreviation ("VNĐ", "HĐND"): both are left as read.
  std::vector<WordMend> words_to_mend(const std::vector<std::string>& characters) const;

  // The token to append after `tokens` given this step's scores, for word `index` of
  // `mends` (as words_to_mend counts them); the greedy choice unless that word is to be
  // mended and either
  //  - the letter chosen is its tone_letter, a vowel without the acute or the dot below
  //    while the word has no tone yet: then the same vowel with the more probable of
  //    those two marks, or
  //  - the letter chosen is its untone_letter with the dot below: then the same vowel
  //    without a tone mark, whatever its probability (a word with two tone marks is
  //    wrong as read), or
  //  - the greedy choice is a letter that makes the word unspellable while the word so
  //    far (at least one letter) is spellable: then the most probable letter of the same
  //    case that keeps it spellable,
  // if that token's probability is at least close_ratio times the greedy choice's.
  // Whatever the mends, with close_ratio above 0, a "_" after a character other than a
  // space becomes a space when the space is at least kUnderscoreSpaceRatio times as
  // probable: on a scan, specks in a word gap pass for an underscore, while a printed
  // one leaves the space far behind. The probability returned is the chosen token's own.
  TokenChoice choose(const ScoreRow& row, const std::vector<int64_t>& tokens,
                     const std::vector<WordMend>& mends, float close_ratio) const;

  // The characters of UTF-8 `text`, one string each (as the decoder's tokens are).
  static std::vector<std::string> characters_of(const std::string& text);

  // Whether `word` (UTF-8 letters, any case) can begin, or be, a Vietnamese syllable.
  bool spellable_start(const std::string& word) const;

 private:
  // A letter token: its lowercase letter without tone mark and its tone (0: none,
  // 1-5: acute, grave, hook above, tilde, dot below). Non-letters have an empty base.
  struct Letter {
    std::string base;
    int tone = 0;
    bool upper = false;
  };
  // The current word's letters as one base string and its tone marks, or false when the
  // word can no longer be spelled (an unknown letter, a second tone mark).
  struct WordState {
    std::string base;
    int tone = 0;
    bool spellable = true;
    bool marked = false;  // holds a tone or a letter outside a-z
    int letters = 0;
    bool lower = false;   // holds a lowercase letter
  };
  static bool add(WordState& word, const Letter& letter);
  bool allowed(const WordState& word) const;
  // The word that `tokens` end in (empty after a non-letter), its index and its number
  // of letters.
  WordState word_before(const std::vector<int64_t>& tokens, std::size_t& index,
                        int& letters) const;
  // The word's tone_letter (see WordMend) given its letters, or -1.
  int tone_letter(const WordState& word, const std::vector<const Letter*>& letters) const;
  // The word's untone_letter (see WordMend) given its letters, or -1.
  int untone_letter(const std::vector<const Letter*>& letters) const;
  // The most probable letter token for which fits(letter) holds, among those with a
  // probability of at least `least`; token -1 when there is none.
  template <typename Fits>
  TokenChoice most_probable_letter(const std::vector<float>& probabilities, float least,
                                   Fits fits) const;
  const Letter* letter_of(int64_t id) const;

  int64_t underscore_id_ = -1;  // -1: not in the vocabulary
  int64_t space_id_ = -1;
  std::unordered_map<std::string, Letter> letter_by_text_;
  std::vector<Letter> letters_;            // indexed by token id
  std::vector<int64_t> letter_ids_;        // ids whose token is a letter
  // Every toneless start of a syllable, with the tones some syllable it begins allows
  // (bit t for tone t).
  std::unordered_map<std::string, unsigned> start_tones_;
};

}  // namespace lumo::detail
