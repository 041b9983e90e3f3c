// Input width rules of the English (CTC) recogniser, shared with its benchmark.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo::detail {

inline constexpr int ctc_input_rows = 48;
// Width of every batch for a model with a fixed input width.
inline constexpr int ctc_fixed_width = 320;
// 320 / 48 in single precision: a dynamic-width batch is never narrower than 320 columns.
inline constexpr float ctc_least_ratio = 6.6666665f;

// True when the model leaves the width (dimension 3 of a 4-dimensional input) free.
inline bool ctc_dynamic_width(const std::vector<int64_t>& input_shape) {
  return input_shape.size() == 4 && input_shape[3] < 0;
}

// Columns of a batch whose widest line has aspect ratio `widest_ratio`: the fixed 320,
// or for a dynamic-width model the widest line at 48 rows (at least 320), truncated.
// Throws std::runtime_error when that width does not fit an int.
inline int ctc_batch_width(float widest_ratio, bool dynamic_width) {
  if (!dynamic_width) return ctc_fixed_width;
  const float cols = std::max(widest_ratio, ctc_least_ratio) * static_cast<float>(ctc_input_rows);
  if (!(cols < static_cast<float>(INT_MAX))) {
    throw std::runtime_error("recognition input width " + std::to_string(cols) +
                             " for a line of aspect ratio " + std::to_string(widest_ratio) +
                             " is too large");
  }
  return static_cast<int>(cols);  // truncated toward zero
}

}  // namespace lumo::detail
