#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "recognition/ctc_witness.h"

namespace {

// The tokens of `text`, one per UTF-8 character, as the vocabulary's tokens are.
std::vector<std::string> tokens_of(const std::string& text) {
  std::vector<std::string> tokens;
  for (std::size_t k = 0; k < text.size();) {
    const auto lead = static_cast<unsigned char>(text[k]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    tokens.push_back(text.substr(k, length));
    k += length;
  }
  return tokens;
}

std::string text_of(const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& token : tokens) text += token;
  return text;
}

TEST(CtcWitness, MendsDroppedWordsAndRepeatedGlyphsAndNothingElse) {
  const struct {
    const char* decoder;
    const char* ctc;
    const char* mended;  // the decoder's reading when nothing is to change
  } cases[] = {
      // A short word skipped between two words both read alike.
      {"12:59 ăn à 24", "12:59 ăn à ngày 24", "12:59 ăn à ngày 24"},
      {"gột, pơ dung", "gột, pe pơ dung", "gột, pe pơ dung"},
      // Neighbours read alike with a differing mark or letter still hold it in place.
      {"chớt pom gọt, pơ", "chớt pom gột, pe pơ", "chớt pom gọt, pe pơ"},
      // A word the CTC reading alone has at either end is not put in: it may be a speck.
      {"à ngày 24", "ăn à ngày 24", "à ngày 24"},
      {"ăn à ngày", "ăn à ngày 24", "ăn à ngày"},
      // Nor between words the readings read differently.
      {"sa nuối thé", "sa nuối 17 xe", "sa nuối thé"},
      // A glyph repeated far beyond the CTC reading.
      {"nuối 17/111111111", "nuối 17/1", "nuối 17/1"},
      {"số 3888888 đồng", "số 38 đồng", "số 38 đồng"},
      // A decoder that lost its place may slip another glyph into the run; the CTC
      // reading's word is taken even where it reads a look-alike of its own.
      {"nho emailllllillllllllll chợt.", "nho email chợt.", "nho email chợt."},
      {"nuối 17/111111111", "nuối 18/1", "nuối 18/1"},
      // Runs that may be genuine: a CTC reading short by less than half, a run of four,
      // a run of dots (CTC undercounts narrow glyphs), or words that differ otherwise.
      {"mã 11111", "mã 111", "mã 11111"},
      {"mã 1111", "mã 1", "mã 1111"},
      {"xem ......", "xem .", "xem ......"},
      {"nuối 17/111111111 thé", "nuối 1/2 thé", "nuối 17/111111111 thé"},
      // Readings that differ in look-alikes only, and a CTC reading with fewer words.
      {"thổn kế buông.", "thốn kê buông,", "thổn kế buông."},
      {"chĩn nộm: 42149", "chĩnnộm: 42149", "chĩn nộm: 42149"},
      // Nothing to hold the CTC reading's words to.
      {"", "ăn à ngày 24", ""},
      {"ăn à 24", "", "ăn à 24"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> characters = tokens_of(c.decoder);
    std::vector<float> probabilities(characters.size(), 0.9f);
    const bool changed = lumo::detail::mend_with_ctc_reading(characters, probabilities, tokens_of(c.ctc));
    EXPECT_EQ(text_of(characters), c.mended) << c.decoder << " / " << c.ctc;
    EXPECT_EQ(changed, std::string(c.mended) != c.decoder) << c.decoder << " / " << c.ctc;
    EXPECT_EQ(probabilities.size(), characters.size()) << c.decoder;
  }
}

TEST(CtcWitness, TokensPutInAreHalfAsSureAsTheLeastSureTokenRead) {
  std::vector<std::string> characters = tokens_of("ăn à 24");
  std::vector<float> probabilities{0.9f, 0.8f, 0.95f, 0.7f, 0.99f, 0.6f, 0.9f};
  ASSERT_TRUE(lumo::detail::mend_with_ctc_reading(characters, probabilities, tokens_of("ăn à ngày 24")));
  ASSERT_EQ(text_of(characters), "ăn à ngày 24");
  // "ăn", " ", "à" and "24" with the space before it keep their probabilities; the
  // space after "à" and "ngày" are put in, at half the lowest probability read (0.6).
  const std::vector<float> expected{0.9f, 0.8f, 0.95f, 0.7f, 0.3f, 0.3f, 0.3f,
                                    0.3f, 0.3f, 0.99f, 0.6f, 0.9f};
  ASSERT_EQ(probabilities.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_FLOAT_EQ(probabilities[k], expected[k]) << "token " << k;
  }
}

TEST(CtcReadingIds, ReadsTheIdsBeforeTheEndToken) {
  // [S = 6, 1, C = 2]: the reading sits in channel 1, channel 0 is anything.
  const std::vector<float> memory{0.3f, 5, -7.0f, 6, 1e9f, 7, 0.0f, 2, 0.5f, -1, 0.5f, -1};
  EXPECT_EQ(lumo::detail::ctc_reading_ids(memory.data(), 6, 2, 1, 10, "enc"),
            (std::vector<int>{5, 6, 7}));
  // A reading as long as the memory has no room for its end token.
  const std::vector<float> full{5, 6, 7};
  EXPECT_EQ(lumo::detail::ctc_reading_ids(full.data(), 3, 1, 0, 10, "enc"), (std::vector<int>{5, 6, 7}));
}

TEST(CtcReadingIds, RefusesAChannelThatHoldsNoClassIds) {
  const struct {
    float value;
    const char* shown;
  } cases[] = {{3.5f, "3.5"}, {10.0f, "10"}, {-2.0f, "-2"}, {1e30f, "1e+30"}};
  for (const auto& c : cases) {
    const std::vector<float> memory{5, 6, c.value, 2};
    try {
      lumo::detail::ctc_reading_ids(memory.data(), 4, 1, 0, 10, "model_encoder.onnx: output \"memory\"");
      ADD_FAILURE() << c.value << " was taken for a class id";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(std::string("model_encoder.onnx: output \"memory\": channel 0 holds ") +
                             c.shown + " at position 2"),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("not a class id from -1 to 9"), std::string::npos) << message;
    }
  }
}

}  // namespace
