/*
 * Recognizes decoders that take back their own previous output, and keeps that tensor consistent
 * between runs. The layout read from the declarations gives check_present the fixed dimensions to
 * compare each run's output with. When lines drop out, keep_carried_rows compacts the tensor to
 * the remaining ones. It relies on `shape` alone for the extent of the data, so the shape must
 * already be known to match the buffer.
 */
#include "recognition/vi_carried.h"

#include <algorithm>
#include <stdexcept>

namespace lumo::detail {
namespace {

constexpr const char* kPastName = "past";
constexpr const char* kPresentName = "present";

std::string declared(const std::vector<int64_t>& output) {
  return output.empty() ? "nothing" : shape_to_string(output);
}

}  // namespace

CarriedLayout decoder_carried_layout(const ModelSession& decoder) {
  const ModelSession::InputDeclaration past = decoder.find_input(kPastName);
  // The default layout has 0 slices, which callers can tell from a real one because the checks
  // below demand a positive K.
  if (!past.found) return {};
  const ModelSession::InputDeclaration lengths = decoder.find_input("memory_lengths");
  const std::vector<int64_t> present = decoder.output_shape(kPresentName);
  const std::vector<int64_t> output = decoder.output_shape("output");
  // Ranks are settled first so that `fits`, which tests `ranks` before indexing, never reads a
  // dimension that is not there.
  const bool ranks = past.element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
                     past.shape.size() == 4 && present.size() == 4 && output.size() == 3;
  // K and D are the network's; B and P change from run to run. Scores rows declared free
  // or other than 1 would be a decoder that still returns the whole prefix.
  const bool fits = lengths.found && ranks && past.shape[0] > 0 && past.shape[3] > 0 &&
                    present[0] == past.shape[0] && present[3] == past.shape[3] &&
                    past.shape[1] < 0 && past.shape[2] < 0 && present[1] < 0 && present[2] < 0 &&
                    output[0] == 1;
  if (!fits) {
    throw std::runtime_error(
        decoder.file_name() + ": declares " + kPastName + " " + declared_shape(past) +
        (past.element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
             ? " of element type " + std::to_string(past.element_type)
             : std::string()) +
        ", " + kPresentName + " " + declared(present) + ", output " + declared(output) +
        ", memory_lengths " + declared_shape(lengths) +
        "; a decoder that carries its keys and values needs float past [K, B, P, D], present "
        "[K, B, P + 1, D] with K and D fixed and B and P free, output [1, B, V] and "
        "memory_lengths [B]");
  }
  return {past.shape[0], past.shape[3]};
}

void check_present(const FloatOutput& present, const CarriedLayout& layout, int64_t lines,
                   int64_t steps, const std::string& file_name) {
  const std::vector<int64_t> expected{layout.slices, lines, steps, layout.width};
  // The value count is compared as well as the shape, so a buffer that disagrees with its own
  // shape is caught. 4 slices, 2 lines, 3 steps and width 8 require 192 values.
  const auto count = static_cast<std::size_t>(layout.slices * lines * steps * layout.width);
  if (present.shape != expected || present.count != count) {
    throw std::runtime_error(file_name + ": output \"" + kPresentName + "\" has shape " +
                             shape_to_string(present.shape) + " (" +
                             std::to_string(present.count) + " values), expected " +
                             shape_to_string(expected) + " after " + std::to_string(steps) +
                             " tokens of " + std::to_string(lines) + " lines");
  }
}

std::vector<float> keep_carried_rows(const float* data, const std::vector<int64_t>& shape,
                                     const std::vector<std::size_t>& kept) {
  // at() makes a shape with fewer than four dimensions throw instead of being read past its end.
  const auto slices = static_cast<std::size_t>(shape.at(0));
  const auto lines = static_cast<std::size_t>(shape.at(1));
  // One line's P x D values lie together in each slice.
  const auto row = static_cast<std::size_t>(shape.at(2) * shape.at(3));
  // Sized for the kept lines only; an empty `kept`, or P = 0, gives an empty result.
  std::vector<float> rows(slices * kept.size() * row);
  float* out = rows.data();
  // Slices form the outer loop because K is the first dimension: writing the kept rows slice after
  // slice fills `rows` in order, with `out` just moving on.
  for (std::size_t k = 0; k < slices; ++k) {
    for (const std::size_t line : kept) {
      // Checked before the source pointer is formed, since a larger index would land in the next
      // slice or beyond the data.
      if (line >= lines) {
        throw std::logic_error("carried row " + std::to_string(line) + " of " +
                               std::to_string(lines));
      }
      const float* from = data + (k * lines + line) * row;
      out = std::copy(from, from + row, out);
    }
  }
  return rows;
}

}  // namespace lumo::detail
