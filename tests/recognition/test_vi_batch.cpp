// The memory of a decoder batch in both layouts: each piece's own positions, then zeros.
#include <gtest/gtest.h>

#include <vector>

#include "recognition/vi_batch.h"

namespace {

// Two pieces of two channels, three and one positions: value 100 p + 10 s + c.
std::vector<lumo::detail::PieceMemory> two_pieces() {
  return {{{0, 1, 10, 11, 20, 21}, 3, 2}, {{100, 101}, 1, 2}};
}

TEST(ViBatchMemory, PositionsFirstAndPositionsLastHoldTheSameValues) {
  const auto pieces = two_pieces();
  // Batch order: the second piece first.
  const std::vector<std::size_t> members{1, 0};
  const lumo::detail::MemoryBatch first = lumo::detail::batch_memories(pieces, members);
  const lumo::detail::MemoryBatch last = lumo::detail::batch_memories(pieces, members, true);
  EXPECT_EQ(first.shape, (std::vector<int64_t>{3, 2, 2}));
  EXPECT_EQ(last.shape, (std::vector<int64_t>{2, 2, 3}));
  EXPECT_EQ(first.lengths, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(last.lengths, first.lengths);
  // [S, B, C]: position by position, the batch's lines side by side.
  EXPECT_EQ(first.values,
            (std::vector<float>{100, 101, 0, 1, 0, 0, 10, 11, 0, 0, 20, 21}));
  // [B, C, S]: line by line, each channel a row of positions.
  EXPECT_EQ(last.values,
            (std::vector<float>{100, 0, 0, 101, 0, 0, 0, 10, 20, 1, 11, 21}));
}

TEST(ViBatchMemory, OneBatcherServesTheBatchAsPiecesLeave) {
  // Made once for the batch, it gives for each set of pieces still going what a fresh
  // batch of them holds, in both layouts.
  const auto pieces = two_pieces();
  for (const bool positions_last : {false, true}) {
    const lumo::detail::MemoryBatcher batcher(pieces, positions_last);
    for (const std::vector<std::size_t>& going :
         {std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{1, 0},
          std::vector<std::size_t>{0}, std::vector<std::size_t>{1}}) {
      const lumo::detail::MemoryBatch got = batcher(going);
      const lumo::detail::MemoryBatch fresh =
          lumo::detail::batch_memories(pieces, going, positions_last);
      EXPECT_EQ(got.values, fresh.values) << positions_last << " " << going.size();
      EXPECT_EQ(got.shape, fresh.shape);
      EXPECT_EQ(got.lengths, fresh.lengths);
    }
  }
  // The second piece alone, positions last: its two channels of one position.
  EXPECT_EQ(lumo::detail::MemoryBatcher(pieces, true)({1}).values,
            (std::vector<float>{100, 101}));
  // The first alone: channel 0 then channel 1, three positions each.
  EXPECT_EQ(lumo::detail::MemoryBatcher(pieces, true)({0}).values,
            (std::vector<float>{0, 10, 20, 1, 11, 21}));
}

}  // namespace
