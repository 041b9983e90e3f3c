// Word positions of the English recogniser's reading: each emitted character comes from
// a run of time steps, and the time steps cover the recogniser's input evenly, of which
// the resized line fills the left part (the rest is padding).
#pragma once

#include <string>
#include <vector>

#include "lumo/recognition.h"

namespace lumo::detail {

// How the time steps of one reading lie over its line image: the line (line_cols columns)
// was resized to resized_cols columns at the left of an input of input_cols columns, and
// the model gave time_steps steps for the whole input.
struct CtcLineGeometry {
  int time_steps = 0;
  int input_cols = 0;
  int resized_cols = 0;
  int line_cols = 0;
};

// Column of the line image at the left edge of (fractional) time step `step`, within
// [0, line_cols]. Throws std::invalid_argument naming the values when a count is not
// positive or resized_cols exceeds input_cols.
float step_to_line_x(float step, const CtcLineGeometry& geometry);

// The words of a reading (runs of characters between spaces), in order. A word spans the
// time steps of its characters, widened on each side by half the line's character pitch
// (a time step marks where the model recognised a character, usually near its middle,
// not where its ink begins) but never past halfway to the neighbouring emitted
// character. Its confidence is the mean of its characters'. `charset` gives each
// emission's text (CTCDecoder::charset); its space entries part the words.
std::vector<WordSpan> ctc_word_spans(const std::vector<CtcEmission>& emitted,
                                     const std::vector<std::string>& charset,
                                     const CtcLineGeometry& geometry);

}  // namespace lumo::detail
