/*
 * Checks which file find_label_font returns for a FontSearch, and the exact wording of its errors.
 * Each test gets its own directory holding one small file, so paths that exist, are missing or are
 * directories can be mixed freely. The last test instead depends on the fonts installed on the
 * machine.
 */
#include "engine/label_font.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using lumo::detail::find_label_font;
using lumo::detail::FontSearch;

class LabelFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so tests run in parallel processes don't delete each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("lumo_font_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    font_ = (dir_ / "Some.ttf").string();
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // test body runs. Its bytes are no font: the search accepts it without parsing it.
    std::ofstream(font_) << "stand-in";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A search that succeeds yields "no exception", which matches no expected message, so the
  // comparison fails.
  std::string message(const FontSearch& search) {
    try {
      find_label_font(search);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no exception";
  }

  std::filesystem::path dir_;
  std::string font_;
};

TEST_F(LabelFontTest, FirstFoundWins) {
  const std::string missing = (dir_ / "Missing.ttf").string();
  EXPECT_EQ(find_label_font({font_, true, {missing}}), font_);
  EXPECT_EQ(find_label_font({"", false, {missing, dir_.string(), font_}}), font_);  // a directory is no font
}

TEST_F(LabelFontTest, AWrongOverrideIsAnErrorNotAGuess) {
  const std::string missing = (dir_ / "Missing.ttf").string();
  // The list holds a usable font, yet a bad override must not fall back to it.
  EXPECT_EQ(message({missing, true, {font_}}), "LUMO_FONT names no font file: " + missing);
  EXPECT_EQ(message({dir_.string(), true, {font_}}), "LUMO_FONT names no font file: " + dir_.string());
}

TEST_F(LabelFontTest, NoFontNamesWhatWasTriedAndHowToGetOne) {
  const std::string missing = (dir_ / "Missing.ttf").string();
  EXPECT_EQ(message({"", false, {missing}}),
            "no font with Vietnamese letters to draw the labels with (tried " + missing +
                "): install fonts-dejavu-core, or set LUMO_FONT to a TrueType file");
}

// This machine's fonts (scripts/install_deps.sh installs fonts-dejavu-core): fontconfig
// finds one that covers Vietnamese without any known path.
TEST_F(LabelFontTest, FontconfigFindsAVietnameseFont) {
  const std::string found = find_label_font({"", true, {}});
  EXPECT_TRUE(std::filesystem::is_regular_file(found)) << found;
}

}  // namespace
