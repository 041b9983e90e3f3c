#include "engine/label_font.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fontconfig/fontconfig.h>

namespace lumo::detail {
namespace {

// Letters a font must have for Vietnamese labels: the base letters with their own
// shapes (ă â đ ê ô ơ ư) and the stacked tone marks on top of them.
constexpr FcChar32 kVietnameseLetters[] = {0x0103, 0x00E2, 0x0111, 0x00EA, 0x00F4, 0x01A1,
                                           0x01B0, 0x1EA5, 0x1EDF, 0x1EF1, 0x1EC7, 0x0110};

bool is_regular_file(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

struct PatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct CharSetDeleter {
  void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
struct ConfigDeleter {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};

// fontconfig's answer for a sans-serif font with the Vietnamese letters, or "" when
// its best match lacks them (fontconfig always answers with something).
std::string fontconfig_match() {
  std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
  if (!config) return "";
  std::unique_ptr<FcCharSet, CharSetDeleter> wanted(FcCharSetCreate());
  for (FcChar32 letter : kVietnameseLetters) FcCharSetAddChar(wanted.get(), letter);
  std::unique_ptr<FcPattern, PatternDeleter> pattern(
      FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans:style=Book")));
  if (!pattern) return "";
  FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
  FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, PatternDeleter> match(
      FcFontMatch(config.get(), pattern.get(), &result));
  if (!match) return "";
  FcChar8* file = nullptr;
  FcCharSet* has = nullptr;
  if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch ||
      FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &has) != FcResultMatch ||
      !FcCharSetIsSubset(wanted.get(), has)) {
    return "";
  }
  const std::string path(reinterpret_cast<const char*>(file));
  return is_regular_file(path) ? path : "";
}

}  // namespace

FontSearch default_font_search() {
  FontSearch search;
  if (const char* value = std::getenv("LUMO_FONT")) search.override_path = value;
  search.known_paths = {
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
      "/usr/share/fonts/TTF/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
      "/usr/share/fonts/truetype/freefont/FreeSans.ttf",
  };
  return search;
}

std::string find_label_font(const FontSearch& search) {
  if (!search.override_path.empty()) {
    if (is_regular_file(search.override_path)) return search.override_path;
    throw std::runtime_error("LUMO_FONT names no font file: " + search.override_path);
  }
  if (search.use_fontconfig) {
    const std::string found = fontconfig_match();
    if (!found.empty()) return found;
  }
  for (const std::string& path : search.known_paths) {
    if (is_regular_file(path)) return path;
  }
  std::string tried = search.use_fontconfig ? "fontconfig" : "";
  for (const std::string& path : search.known_paths) {
    tried += (tried.empty() ? "" : ", ") + path;
  }
  throw std::runtime_error(
      "no font with Vietnamese letters to draw the labels with (tried " + tried +
      "): install fonts-dejavu-core, or set LUMO_FONT to a TrueType file");
}

std::string label_font_path() {
  // Asking fontconfig loads its whole configuration and cache: done once. LUMO_FONT is
  // read on every call so that a process can change it.
  static std::once_flag asked;
  static std::string from_system;
  static std::string system_error;
  FontSearch search = default_font_search();
  if (!search.override_path.empty()) return find_label_font(search);
  std::call_once(asked, [&search] {
    try {
      from_system = find_label_font(search);
    } catch (const std::runtime_error& error) {
      system_error = error.what();
    }
  });
  if (from_system.empty()) throw std::runtime_error(system_error);
  return from_system;
}

}  // namespace lumo::detail
