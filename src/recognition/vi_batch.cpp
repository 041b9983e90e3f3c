/*
 * Prepares the inputs of a decoder run over several lines and picks the score rows out of its
 * output. The decoder's declarations are read first: they settle which memory layout it takes and
 * whether it takes batches. Encoder outputs are then copied into pieces, and for each batch a list
 * of member indices selects pieces and token lists. The position of an index in that list is the
 * line's batch index b, so the same list must go to the memory and the token builder, and b is the
 * line number used to find its scores.
 */
#include "recognition/vi_batch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lumo::detail {
namespace {

constexpr const char* kLengthsName = "memory_lengths";
constexpr const char* kMemoryName = "memory";
constexpr const char* kMemoryByLineName = "memory_by_line";

}  // namespace

MemoryLayout decoder_memory_layout(const ModelSession& decoder) {
  const ModelSession::InputDeclaration by_line = decoder.find_input(kMemoryByLineName);
  // The empty braces give the struct's defaults, "memory" with the positions first. A decoder that
  // declares neither memory input also gets them, and is refused in decoder_reads_batches only if
  // it declares the lengths.
  if (!by_line.found) return {};
  const ModelSession::InputDeclaration memory = decoder.find_input(kMemoryName);
  const ModelSession::InputDeclaration lengths = decoder.find_input(kLengthsName);
  if (!lengths.found || memory.found) {
    throw std::runtime_error(decoder.file_name() + ": declares " + kMemoryByLineName + " " +
                             declared_shape(by_line) + ", " + kMemoryName + " " +
                             declared_shape(memory) + " and " + kLengthsName + " " +
                             declared_shape(lengths) + "; " + kMemoryByLineName +
                             " [B, C, S] takes the place of " + kMemoryName +
                             " in a decoder that reads batches (with " + kLengthsName + ")");
  }
  return {kMemoryByLineName, true};
}

bool decoder_reads_batches(const ModelSession& decoder, const MemoryLayout& layout) {
  const ModelSession::InputDeclaration lengths = decoder.find_input(kLengthsName);
  // Without lengths this is an ordinary one-line decoder, so none of the checks below apply and
  // nothing is thrown.
  if (!lengths.found) return false;
  const ModelSession::InputDeclaration tokens = decoder.find_input("tgt_inp");
  // Looked up under the layout's name, so one check covers both forms; only the axis holding B
  // differs.
  const ModelSession::InputDeclaration memory = decoder.find_input(layout.input_name);
  const std::vector<int64_t> output = decoder.output_shape("output");
  const bool ranks = lengths.element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 &&
                     lengths.shape.size() == 1 && tokens.found && tokens.shape.size() == 2 &&
                     memory.found && memory.shape.size() == 3 && output.size() == 3;
  // A batch dimension declared as a number takes only batches of that size.
  const std::size_t memory_batch_axis = layout.positions_last ? 0 : 1;
  // A negative dimension is a free one. Testing `ranks` first matters: the indexing after it
  // relies on the ranks it has established.
  const bool free_batch = ranks && lengths.shape[0] < 0 && tokens.shape[1] < 0 &&
                          memory.shape[memory_batch_axis] < 0 && output[1] < 0;
  if (!free_batch) {
    throw std::runtime_error(
        decoder.file_name() + ": declares " + kLengthsName + " " + declared_shape(lengths) +
        (lengths.found && lengths.element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64
             ? " of element type " + std::to_string(lengths.element_type)
             : std::string()) +
        ", tgt_inp " + declared_shape(tokens) + ", " + layout.input_name + " " +
        declared_shape(memory) + ", output " + shape_to_string(output) +
        "; a decoder that reads batches needs int64 memory_lengths [B], tgt_inp [T, B], " +
        (layout.positions_last ? "memory_by_line [B, C, S]" : "memory [S, B, C]") +
        " and output [T, B, V] with B free");
  }
  return true;
}

PieceMemory copy_piece_memory(const FloatOutput& memory, const std::string& what) {
  const std::vector<int64_t>& shape = memory.shape;
  // Dividing the count by C, not multiplying S by C, keeps huge dimensions from overflowing, and
  // shape[2] > 0 has to come before the divisions. The remainder catches what integer division
  // hides: for [5, 1, 4], 22 values also give 22 / 4 = 5, but leave 2. S = 0 with no values
  // passes.
  const bool fits = shape.size() == 3 && shape[0] >= 0 && shape[1] == 1 && shape[2] > 0 &&
                    memory.count / static_cast<std::size_t>(shape[2]) ==
                        static_cast<std::size_t>(shape[0]) &&
                    memory.count % static_cast<std::size_t>(shape[2]) == 0;
  if (!fits) {
    throw std::runtime_error(what + " has shape " + shape_to_string(shape) + " (" +
                             std::to_string(memory.count) +
                             " values), expected [S, 1, C] for a decoder that reads batches");
  }
  return {std::vector<float>(memory.data, memory.data + memory.count), shape[0], shape[2]};
}

MemoryBatch batch_memories(const std::vector<PieceMemory>& memories,
                           const std::vector<std::size_t>& members, bool positions_last) {
  // The temporary batcher turns every piece when positions go last, not just the members, so
  // repeated batches over the same pieces are cheaper through one MemoryBatcher.
  return MemoryBatcher(memories, positions_last)(members);
}

MemoryBatcher::MemoryBatcher(const std::vector<PieceMemory>& memories, bool positions_last)
    : memories_(memories), positions_last_(positions_last) {
  // With positions first the pieces are already in the order the batch needs, and by_line_ stays
  // empty.
  if (!positions_last_) return;
  by_line_.reserve(memories_.size());
  for (const PieceMemory& memory : memories_) {
    const auto positions = static_cast<std::size_t>(memory.positions);
    const auto channels = static_cast<std::size_t>(memory.channels);
    std::vector<float> turned(positions * channels);
    for (std::size_t s = 0; s < positions; ++s) {
      for (std::size_t c = 0; c < channels; ++c) {
        // With 3 positions and 2 channels, the value at s = 2, c = 0 moves from index 4 to index 0
        // x 3 + 2 = 2.
        turned[c * positions + s] = memory.values[s * channels + c];
      }
    }
    // Pieces without positions are pushed too, as empty vectors, so that by_line_ and memories_
    // share one index.
    by_line_.push_back(std::move(turned));
  }
}

MemoryBatch MemoryBatcher::operator()(const std::vector<std::size_t>& members) const {
  MemoryBatch batch;
  const int64_t lines = static_cast<int64_t>(members.size());
  // The first member sets the channel count that the others must match. No members gives a batch
  // of shape [0, 0, 0] without values.
  const int64_t channels = members.empty() ? 0 : memories_[members.front()].channels;
  int64_t positions = 0;
  for (const std::size_t member : members) {
    const PieceMemory& memory = memories_[member];
    if (memory.channels != channels) {
      throw std::runtime_error("encoder memories of " + std::to_string(channels) + " and " +
                               std::to_string(memory.channels) +
                               " channels cannot be decoded together");
    }
    positions = std::max(positions, memory.positions);
    batch.lengths.push_back(memory.positions);
  }
  const auto row = static_cast<std::size_t>(channels);
  // Filling with zeros here makes the padding; the copies below write only each line's own
  // positions.
  batch.values.assign(static_cast<std::size_t>(positions * lines) * row, 0.0f);
  if (positions_last_) {
    batch.shape = {lines, channels, positions};
    // Element (b, c, s) of [B, C, S] sits at (b C + c) S + s; row c of a piece's [C, S_b]
    // goes to its first S_b positions.
    const auto stride = static_cast<std::size_t>(positions);
    for (std::size_t b = 0; b < members.size(); ++b) {
      const std::vector<float>& turned = by_line_[members[b]];
      const auto own = static_cast<std::size_t>(memories_[members[b]].positions);
      if (own == 0) continue;  // a piece without positions: nothing to copy, only zeros
      float* line = batch.values.data() + b * row * stride;
      for (std::size_t c = 0; c < row; ++c) {
        // With C = 2, S = 5 and a piece of 3 positions at b = 1, row c = 1 starts at 10 + 5 = 15
        // and is read from index 3. It fills 15 to 17, and 18 and 19 stay zero.
        std::memcpy(line + c * stride, turned.data() + c * own, own * sizeof(float));
      }
    }
    return batch;
  }
  batch.shape = {positions, lines, channels};
  // Element (s, b, c) of [S, B, C] sits at (s B + b) C + c.
  for (int64_t b = 0; b < lines; ++b) {
    const PieceMemory& memory = memories_[members[static_cast<std::size_t>(b)]];
    for (int64_t s = 0; s < memory.positions; ++s) {
      std::memcpy(batch.values.data() + static_cast<std::size_t>(s * lines + b) * row,
                  memory.values.data() + static_cast<std::size_t>(s) * row, row * sizeof(float));
    }
  }
  return batch;
}

std::vector<int64_t> batch_tokens(const std::vector<std::vector<int64_t>>& tokens,
                                  const std::vector<std::size_t>& members) {
  const std::size_t steps = members.empty() ? 0 : tokens[members.front()].size();
  std::vector<int64_t> batch(steps * members.size());
  for (std::size_t b = 0; b < members.size(); ++b) {
    const std::vector<int64_t>& line = tokens[members[b]];
    // Tokens get no padding, so unequal lists are a caller's mistake, hence logic_error where a
    // model's bad shape gives runtime_error.
    if (line.size() != steps) {
      throw std::logic_error("token lists of " + std::to_string(steps) + " and " +
                             std::to_string(line.size()) + " tokens in one decoder batch");
    }
    // Element (t, b) of [T, B] sits at t B + b.
    for (std::size_t t = 0; t < steps; ++t) batch[t * members.size() + b] = line[t];
  }
  return batch;
}

// The row returned points into `output` and copies nothing, so it can be read only as long as
// those values exist.
ScoreRow batch_last_scores(const FloatOutput& output, int64_t steps, int64_t lines, int64_t line,
                           const std::string& file_name) {
  const std::vector<int64_t>& shape = output.shape;
  const int64_t classes = shape.size() == 3 ? shape[2] : 0;
  // `classes` is 0 for any other rank, and classes > 0 is tested before it divides.
  const bool fits = shape.size() == 3 && shape[0] == steps && shape[1] == lines && classes > 0 &&
                    output.count % static_cast<std::size_t>(classes) == 0 &&
                    output.count / static_cast<std::size_t>(classes) ==
                        static_cast<std::size_t>(steps * lines);
  if (!fits) {
    throw std::runtime_error(file_name + ": output has shape " + shape_to_string(shape) +
                             ", expected [" + std::to_string(steps) + ", " +
                             std::to_string(lines) + ", V] with V > 0 for " +
                             std::to_string(lines) + " lines of " + std::to_string(steps) +
                             " tokens");
  }
  return {output.data + ((steps - 1) * lines + line) * classes, classes};
}

}  // namespace lumo::detail
