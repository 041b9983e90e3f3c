// Spaces the English recogniser misses between words set close together.
//
// On a JPEG scan of lines in capitals the CTC model often reads the gaps between words as
// no space at all ("IF SUCH HOLDER OR OTHER PARTY" read "IFSUCHHOLDEROROTHERPARTY"). The
// line image still shows the gaps: a run of ink-free columns as wide as a word space,
// between two characters the model emitted side by side. A reading with a run of letters
// too long for a word is checked against the line's ink, and a space is put in at every
// such gap.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lumo/recognition.h"
#include "recognition/ctc_words.h"

namespace lumo::detail {

// Characters without a space from which on a reading is checked against its line's ink.
// English words that long are uncommon, while two or more words read together are
// longer ("OTHERPARTY"). Measured on the `dev` set and crops of its JPEG page: from 8 on,
// a crop read "COPYRIGHT" as "COPYRIGH T" (the thin bar of a "T" lost to the JPEG); from
// 12 on, "OTHERPARTY" and "SUCHHOLDER" kept their merge.
inline constexpr std::size_t kRunOnWordLength = 10;

// Narrowest ink-free run of columns, in rows of the line image, taken for a word space
// between two characters of a run-on word. A line image is about twice the height of its
// capitals; on the 300-dpi JPEG page that needs it, word gaps are a quarter of its rows
// and more. Measured on the `dev` set: 0.15 also put spaces between letters of 150-dpi
// print ("CONSEQU ENTIAL", "wil lcontinue"); 0.18 and 0.2 change no other page.
inline constexpr float kInkWordGapAspect = 0.2f;

// Whether a reading (emissions and the charset that spells them) holds a run of
// kRunOnWordLength or more characters without a space.
bool has_run_on_word(const std::vector<CtcEmission>& emitted, const std::vector<std::string>& charset);

// `emitted` with a space (class `space_class`) put in between two consecutive characters
// of one run-on word (kRunOnWordLength characters or more without a space), letters or a
// letter and a digit, wherever the line's ink profile `ink` (one count per column of the
// line image, see column_ink_profile) holds a run of columns with no more than
// `tolerance` ink between the middles of their time steps (placed on the line by
// `geometry`) of at least kInkWordGapAspect x `rows` columns and twice the median such
// run between the reading's consecutive characters. The space's time step is halfway between the two characters' and its
// confidence the lower of theirs.
std::vector<CtcEmission> add_spaces_at_ink_gaps(const std::vector<CtcEmission>& emitted,
                                                const std::vector<std::string>& charset,
                                                std::size_t space_class, const CtcLineGeometry& geometry,
                                                const std::vector<int>& ink, int tolerance, int rows);

}  // namespace lumo::detail
