/*
 * Checks how a vocabulary file is loaded and how token ids are turned back into text. The fixture
 * gives a running test its own folder, writes JSON text there and hands the path to the
 * `lumo::Vocab` constructor, so the tests go through real file reading. Ids 0 to 3 belong to the
 * special tokens and the entries of "chars" follow from 4, which is the numbering behind the id
 * lists below. Failure tests go through a helper that turns the thrown exception into its message,
 * so that the exact wording can be compared.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "lumo/vocabulary.h"

namespace {

namespace fs = std::filesystem;

// Each test writes its vocabulary files into a folder of its own.
class VocabFile : public ::testing::Test {
 protected:
  // The process id and the test's name together keep the folders of tests running at the same time
  // apart. A '/' in a name, as in parameterized tests, would otherwise be taken as a path
  // separator.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / ("lumo_vocab_" + std::to_string(getpid()) + "_" + name);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& content) const {
    const fs::path path = dir_ / "vocab.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned. Each call overwrites the previous content, so a vocabulary
    // must be loaded before the next write.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

// The message the caller (and Python, as RuntimeError) sees, or "" when loading worked.
std::string load_error(const std::string& path) {
  try {
    lumo::Vocab vocab(path);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

struct DecodeCase {
  std::vector<int> ids;
  std::string text;
  const char* why;
};

TEST_F(VocabFile, DecodesBetweenStartAndEndDroppingSpecialAndUnknownIds) {
  const lumo::Vocab vocab(write(R"({"chars": ["a", "b", "c"], "total_vocab_size": 7})"));
  // With three chars, "a" is 4, "b" is 5 and "c" is 6. In {1, 4, 0, 3, 1, 5} the text starts after
  // the first 1; then 0, 3 and the second 1 are dropped, leaving 4 and 5, "ab".
  const std::vector<DecodeCase> cases = {
      {{1, 4, 5, 2}, "ab", "start and end"},
      {{1, 4, 5}, "ab", "no end: up to the last id"},
      {{4, 5, 2, 6}, "ab", "no start: from the first id"},
      {{1, 2}, "", "end right after start"},
      {{4, 1}, "", "start is the last id"},
      {{}, "", "no ids"},
      {{2, 1, 6}, "c", "an end before the first start is ignored"},
      {{1, 4, 0, 3, 1, 5}, "ab", "special ids inside the range are dropped"},
      {{1, 4, 99, -7, 5, 2}, "ab", "ids outside the table are dropped"},
      {{1, 4, 2, 5, 2}, "a", "stops at the first end after the start"},
      {{6, 1, 4, 2}, "a", "ids before the start are not text"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(vocab.decode(c.ids), c.text) << c.why;

  // An empty id list still yields an entry, so results stay aligned with the inputs.
  EXPECT_EQ(vocab.batch_decode({{1, 4, 2}, {}, {1, 6}}),
            (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(vocab.batch_decode({}).empty());
}

TEST_F(VocabFile, TokensAreOpaqueByteStringsNumberedByPosition) {
  // A multi-byte character, a two-character token, a duplicate, and a "chars" entry
  // spelled like a special token (dropped from text by its string, not its id).
  const lumo::Vocab vocab(
      write(R"({"total_vocab_size": 0, "chars": ["ố", "ng", "ố", "<mask>", "\u0300"], "x": 1})"));
  // Four special tokens plus five chars: the duplicate keeps an id of its own, and the declared
  // size of 0 has no effect.
  EXPECT_EQ(vocab.id_to_token.size(), 9u);
  EXPECT_EQ(vocab.id_to_token.at(4), "\xE1\xBB\x91");
  EXPECT_EQ(vocab.id_to_token.at(6), "\xE1\xBB\x91");
  EXPECT_EQ(vocab.id_to_token.at(7), "<mask>");
  // Id 7 is dropped because its string is that of a special token, although its id lies among the
  // chars. Id 8 comes out as its own two bytes, CC 80, not merged with the character before it.
  EXPECT_EQ(vocab.decode({1, 5, 4, 7, 6, 8, 2}), "ng\xE1\xBB\x91\xE1\xBB\x91\xCC\x80");
  EXPECT_EQ(vocab.id_to_token.at(0), "<pad>");
  EXPECT_EQ(vocab.id_to_token.at(1), "<sos>");
  EXPECT_EQ(vocab.id_to_token.at(2), "<eos>");
  EXPECT_EQ(vocab.id_to_token.at(3), "<mask>");
}

TEST_F(VocabFile, EmptyCharsHoldsOnlyTheSpecialTokens) {
  const lumo::Vocab vocab(write(R"({"chars": [], "total_vocab_size": 4})"));
  EXPECT_EQ(vocab.id_to_token.size(), 4u);
  // The table ends at id 3 here, so 4 and 5 are unknown ids.
  EXPECT_EQ(vocab.decode({1, 0, 1, 3, 4, 5}), "");
}

TEST_F(VocabFile, TotalVocabSizeIsTakenAsInt) {
  const struct {
    const char* value;
    // Fractions are cut toward zero: -3.9 gives -3, not -4.
    int32_t stored;
  } cases[] = {
      {"233", 233}, {"7.9", 7}, {"-3.9", -3}, {"true", 1}, {"false", 0}, {"0", 0},
  };
  for (const auto& c : cases) {
    const lumo::Vocab vocab(
        write(std::string(R"({"chars": ["a"], "total_vocab_size": )") + c.value + "}"));
    EXPECT_EQ(vocab.total_vocab_size, c.stored) << c.value;
    // Never compared with the table: one char whatever the stored size.
    EXPECT_EQ(vocab.id_to_token.size(), 5u) << c.value;
  }
}

TEST_F(VocabFile, MalformedFilesFailWithTheJsonLibrarysMessage) {
  // "chars" is checked before the size: with "chars" absent and the size a string, the error is
  // still about the array.
  const struct {
    const char* content;
    const char* message;  // exact, or a prefix when it ends with ']'
  } cases[] = {
      {"null", "[json.exception.type_error.302] type must be array, but is null"},
      {"[1, 2]", "[json.exception.type_error.305] cannot use operator[] with a string argument "
                 "with array"},
      {"\"text\"", "[json.exception.type_error.305] cannot use operator[] with a string "
                   "argument with string"},
      {"{}", "[json.exception.type_error.302] type must be array, but is null"},
      {R"({"total_vocab_size": "7"})",
       "[json.exception.type_error.302] type must be array, but is null"},
      {R"({"chars": "abc", "total_vocab_size": 7})",
       "[json.exception.type_error.302] type must be array, but is string"},
      {R"({"chars": ["a", 5], "total_vocab_size": 7})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"chars": ["a"], "total_vocab_size": "7"})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"chars": ["a"]})", "[json.exception.type_error.302] type must be number, but is null"},
      {R"({"chars": ["a"], "total_vocab_size": [7]})",
       "[json.exception.type_error.302] type must be number, but is array"},
      {R"({"chars": ["a"], "total_vocab_size": 7} x)", "[json.exception.parse_error.101]"},
      {R"({"chars": ["a"], "total_vocab_size": 7} {})", "[json.exception.parse_error.101]"},
      {R"({"chars": ["a"], /* no comments */ "total_vocab_size": 7})",
       "[json.exception.parse_error.101]"},
      {"", "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    const std::string message = load_error(write(c.content));
    const std::string expected = c.message;
    // Parse errors continue with position details after the ']', so only the prefix is compared. A
    // file that loads gives "", which fails either comparison.
    if (expected.back() == ']') {
      EXPECT_EQ(message.substr(0, expected.size()), expected) << c.content;
    } else {
      EXPECT_EQ(message, expected) << c.content;
    }
  }
}

TEST_F(VocabFile, FloatingTotalVocabSizeOutsideIntRangeIsRefused) {
  // 2147483648.0 is one above the largest 32-bit integer, the closest case to the limit.
  for (const std::string value : {"1e10", "-3e9", "2147483648.0"}) {
    const std::string path =
        write(std::string(R"({"chars": ["a"], "total_vocab_size": )") + value + "}");
    const std::string message = load_error(path);
    EXPECT_NE(message.find(path + ": total_vocab_size "), std::string::npos) << message;
    EXPECT_NE(message.find("does not fit a 32-bit integer"), std::string::npos) << message;
  }
}

TEST_F(VocabFile, UnreadableFileNamesThePathAsPassed) {
  const std::string path = (dir_ / "absent.json").string();
  EXPECT_EQ(load_error(path), "Cannot open vocab file: " + path);
  // The braces matter: with parentheses the statement would declare a new variable called path.
  EXPECT_THROW(lumo::Vocab{path}, std::runtime_error);
}

}  // namespace
