/*
 * Splits a list of CTC emissions into words and places each one on the line image. One pass groups
 * neighbouring non-space emissions into index ranges, a second averages the character spacing over
 * all ranges, and a third pads each range and converts its ends from time steps to line columns.
 * Work stays in fractional steps until that last conversion, which also clamps to the line.
 */
#include "recognition/ctc_words.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace lumo::detail {
namespace {

void check_geometry(const CtcLineGeometry& g) {
  if (g.time_steps < 1 || g.input_cols < 1 || g.resized_cols < 1 || g.line_cols < 1 ||
      g.resized_cols > g.input_cols) {
    throw std::invalid_argument(
        "CTC word positions: " + std::to_string(g.time_steps) + " time steps over " +
        std::to_string(g.input_cols) + " input columns, line resized to " +
        std::to_string(g.resized_cols) + " columns from " + std::to_string(g.line_cols) +
        ": expected positive counts and a line no wider than the input");
  }
}

// Middle of the run in step units; the + 1 counts the last step's full width, so a run over steps
// 4 to 5 has its centre at 5.0.
float centre(const CtcEmission& e) {
  return 0.5f * static_cast<float>(e.first_step + e.last_step + 1);
}

}  // namespace

float step_to_line_x(float step, const CtcLineGeometry& g) {
  check_geometry(g);
  const float input_x = step * static_cast<float>(g.input_cols) / static_cast<float>(g.time_steps);
  const float line_x = input_x * static_cast<float>(g.line_cols) / static_cast<float>(g.resized_cols);
  // Steps over the padding map past the line's end: with 40 steps, 320 input, 160 resized and 320
  // line columns, step 10 gives 160, but step 30 gives 480 and is clamped to 320.
  return std::clamp(line_x, 0.0f, static_cast<float>(g.line_cols));
}

std::vector<WordSpan> ctc_word_spans(const std::vector<CtcEmission>& emitted,
                                     const std::vector<std::string>& charset,
                                     const CtcLineGeometry& geometry) {
  // Checked here too, so that bad geometry throws even when there are no words to convert.
  check_geometry(geometry);
  const auto is_space = [&](const CtcEmission& e) {
    if (e.class_id >= charset.size()) {
      throw std::invalid_argument("CTC word positions: class " + std::to_string(e.class_id) +
                                  " outside a character set of " +
                                  std::to_string(charset.size()));
    }
    // Compared by text, not index, because the character set may hold several space classes.
    return charset[e.class_id] == " ";
  };

  // Words as ranges [first, last] of emissions.
  struct Range {
    std::size_t first;
    std::size_t last;
  };
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    if (is_space(emitted[i])) continue;
    if (i > 0 && !is_space(emitted[i - 1]) && !ranges.empty()) {
      ranges.back().last = i;
    } else {
      ranges.push_back({i, i});
    }
  }

  // The line's character pitch: mean distance between neighbouring characters of a word.
  float pitch_sum = 0.0f;
  int pitch_count = 0;
  for (const Range& r : ranges) {
    for (std::size_t i = r.first; i < r.last; ++i) {
      pitch_sum += centre(emitted[i + 1]) - centre(emitted[i]);
      ++pitch_count;
    }
  }
  // With no word of two or more characters there is no distance to average, so one step stands in.
  const float pitch = pitch_count > 0 ? pitch_sum / static_cast<float>(pitch_count) : 1.0f;
  const float pad = 0.5f * pitch;

  std::vector<WordSpan> words;
  words.reserve(ranges.size());
  for (const Range& r : ranges) {
    const CtcEmission& head = emitted[r.first];
    const CtcEmission& tail = emitted[r.last];
    float begin = static_cast<float>(head.first_step) - pad;
    float end = static_cast<float>(tail.last_step + 1) + pad;
    if (r.first > 0) {
      const CtcEmission& before = emitted[r.first - 1];
      // The neighbour here is a space emission. If it ends at step 5 and the word starts at step
      // 10, begin is at least 8.
      begin = std::max(begin, 0.5f * (static_cast<float>(before.last_step + 1) +
                                      static_cast<float>(head.first_step)));
    }
    if (r.last + 1 < emitted.size()) {
      const CtcEmission& after = emitted[r.last + 1];
      end = std::min(end, 0.5f * (static_cast<float>(tail.last_step + 1) +
                                  static_cast<float>(after.first_step)));
    }
    WordSpan word;
    float confidence_sum = 0.0f;
    for (std::size_t i = r.first; i <= r.last; ++i) {
      word.text += charset[emitted[i].class_id];
      confidence_sum += emitted[i].confidence;
    }
    word.confidence = confidence_sum / static_cast<float>(r.last - r.first + 1);
    word.x_begin = step_to_line_x(begin, geometry);
    word.x_end = step_to_line_x(end, geometry);
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace lumo::detail
