// The TrueType font the annotated image's labels are drawn with.
#pragma once

#include <string>
#include <vector>

namespace lumo::detail {

// Where the label font is looked for, first match wins:
//   1. `override_path` (the LUMO_FONT environment variable) when not empty: it must be a
//      regular file, or the lookup fails naming it (a wrong setting is never replaced
//      by a guess);
//   2. fontconfig's best match for "DejaVu Sans" that covers the Vietnamese letters;
//   3. the first regular file among `known_paths`.
struct FontSearch {
  std::string override_path;
  bool use_fontconfig = true;
  std::vector<std::string> known_paths;
};

// The search this process makes: LUMO_FONT, fontconfig, then the usual places of
// DejaVu Sans, Liberation Sans and FreeSans on Debian, Fedora and Arch.
FontSearch default_font_search();

// The font file found by `search`. Throws std::runtime_error naming what was tried when
// there is none: the labels are never drawn in a font that turns Vietnamese letters
// into question marks.
std::string find_label_font(const FontSearch& search);

// find_label_font(default_font_search()); fontconfig is asked once per process.
std::string label_font_path();

}  // namespace lumo::detail
