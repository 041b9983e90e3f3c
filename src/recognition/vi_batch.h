// Decoding several Vietnamese lines (or pieces of lines) with one decoder run per token
// step for all of them: the decoder's batch contract, and the padded inputs and the score
// rows of such a run. The greedy choices themselves are vi_decoding.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lumo/detail/model_session.h"
#include "recognition/vi_decoding.h"

namespace lumo::detail {

// How a batch decoder takes the memory of its lines: "memory" [S, B, C], or
// "memory_by_line" [B, C, S]. In the second, each line's channels are rows of S
// positions, so a decoder can take each layer's keys and values by head with a reshape,
// not a transpose of the whole memory at every run.
struct MemoryLayout {
  std::string input_name = "memory";
  bool positions_last = false;
};
MemoryLayout decoder_memory_layout(const ModelSession& decoder);

// Whether `decoder` reads a batch of lines per run. Such a decoder declares, besides
// "tgt_inp" [T, B] (int64) and "memory" [S, B, C], an int64 input "memory_lengths" [B]:
// each line's own number of memory positions, the rest of the S being padding that the
// decoder must ignore. Instead of "memory" it may declare "memory_by_line" [B, C, S], the
// same values with each line's positions last (see MemoryLayout). A decoder without
// "memory_lengths" is read one line at a time. Throws std::runtime_error naming the file
// and the shapes found when a decoder declares "memory_lengths" but not those ranks, an
// output "output" of rank 3, or a batch dimension free to take any size, and when it
// declares "memory_by_line" without "memory_lengths" or beside "memory".
// `layout` is decoder_memory_layout(decoder).
bool decoder_reads_batches(const ModelSession& decoder, const MemoryLayout& layout);

// An encoder output of shape [positions, 1, channels], copied out of the runtime.
struct PieceMemory {
  std::vector<float> values;
  int64_t positions = 0;
  int64_t channels = 0;
  // No encoder output held: copy_piece_memory gives at least one channel.
  bool empty() const { return channels == 0; }
};

// Copies an encoder output, which must have shape [S, 1, C] with S x C values; throws
// std::runtime_error naming `what` and the shape otherwise.
PieceMemory copy_piece_memory(const FloatOutput& memory, const std::string& what);

// Decoder inputs for the lines `members` (indices into `memories`, all of one channel
// count): "memory" [S, B, C] with S the longest member's positions, each line's own
// positions first and zeros after them, or with `positions_last` "memory_by_line"
// [B, C, S] of the same values; and "memory_lengths" [B].
struct MemoryBatch {
  std::vector<float> values;
  std::vector<int64_t> shape;
  std::vector<int64_t> lengths;
};
MemoryBatch batch_memories(const std::vector<PieceMemory>& memories,
                           const std::vector<std::size_t>& members, bool positions_last = false);

// batch_memories for one batch of pieces whose members change (a piece leaves the batch
// at its end token, and the memory is made again for those left). With positions last,
// each piece's [S, C] is turned into [C, S] once, here, so that every batch made after
// only copies rows of positions: turned value by value at every rebuild, the copy was
// about 2 % of a Vietnamese page. Holds a reference to `memories`, which must outlive it.
class MemoryBatcher {
 public:
  MemoryBatcher(const std::vector<PieceMemory>& memories, bool positions_last);
  MemoryBatch operator()(const std::vector<std::size_t>& members) const;

 private:
  const std::vector<PieceMemory>& memories_;
  bool positions_last_;
  // With positions last: piece k's values as [C, S_k].
  std::vector<std::vector<float>> by_line_;
};

// "tgt_inp" [T, B] of the members' token lists, which must all hold T tokens.
std::vector<int64_t> batch_tokens(const std::vector<std::vector<int64_t>>& tokens,
                                  const std::vector<std::size_t>& members);

// The V scores of line `line` at the last of `steps` positions in an output of exactly
// [steps, lines, V] values. Throws std::runtime_error naming `file_name` and the shape
// when the output has another rank or other dimensions, V is not positive, or it holds
// another number of values.
ScoreRow batch_last_scores(const FloatOutput& output, int64_t steps, int64_t lines, int64_t line,
                           const std::string& file_name);

}  // namespace lumo::detail
