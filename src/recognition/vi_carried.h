// Decoders that carry the self-attention keys and values of the positions decoded so far
// from one run to the next, and so compute only the newest position at each run: their
// contract, and the carried tensor's bookkeeping when lines leave the batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lumo/detail/model_session.h"

namespace lumo::detail {

// The carried tensor [K, B, P, D]: K slices (keys and values of every decoder layer) of
// P positions of D values for each of B lines. slices == 0: the decoder carries nothing.
struct CarriedLayout {
  int64_t slices = 0;
  int64_t width = 0;
};

// What `decoder` carries. A decoder that carries its keys and values declares, besides
// the inputs of a decoder that reads batches (decoder_reads_batches), a float input
// "past" [K, B, P, D] (the previous run's "present"; P = 0 at the first run) and an output
// "present" [K, B, P + 1, D], with K and D fixed numbers and B and P free; its "output" is
// [1, B, V]: the scores of the newest position only. Returns slices 0 for a decoder
// without "past". Throws std::runtime_error naming the file and the shapes found when a
// decoder declares "past" without "memory_lengths", or any of those declarations differ.
CarriedLayout decoder_carried_layout(const ModelSession& decoder);

// Checks a run's "present" against [K, B, steps, D] of `layout`, holding exactly as many
// values; throws std::runtime_error naming `file_name` and the shape otherwise.
void check_present(const FloatOutput& present, const CarriedLayout& layout, int64_t lines,
                   int64_t steps, const std::string& file_name);

// The rows `kept` (ascending indices below B) of a carried tensor of `shape` [K, B, P, D]
// whose values start at `data`, as [K, kept.size(), P, D].
std::vector<float> keep_carried_rows(const float* data, const std::vector<int64_t>& shape,
                                     const std::vector<std::size_t>& kept);

}  // namespace lumo::detail
