// Steps of the Vietnamese recogniser's greedy token-by-token decoding, kept apart from
// the session calls so that the recogniser and its benchmark run the very same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lumo/detail/model_session.h"

namespace lumo::detail {

// Element count of a tensor of `shape`, a dimension below 1 counting as 1: the byte
// size (4 x this) with which the encoder output is handed to every decoder run.
std::size_t element_count_at_least_one(const std::vector<int64_t>& shape);

// The V scores that follow the last of `tokens` token positions: the row starting at
// element (tokens - 1) x V of an output of shape [.., .., V, ..]. Throws
// std::runtime_error naming `file_name` and the shape when the output has fewer than
// three dimensions, V is not positive, or it holds fewer than tokens x V values.
struct ScoreRow {
  const float* scores = nullptr;
  int64_t classes = 0;
};
ScoreRow last_position_scores(const FloatOutput& output, int64_t tokens,
                              const std::string& file_name);

// Single-precision softmax over one row (row.classes > 0, as last_position_scores
// guarantees), summed in index order so that it is reproducible to the last bit.
std::vector<float> softmax(const ScoreRow& row);

// The lowest id with the largest probability of softmax(row).
struct TokenChoice {
  int64_t token = 0;
  float probability = 0.0f;
};
TokenChoice choose_token(const ScoreRow& row);
TokenChoice most_probable(const std::vector<float>& probabilities);

// Mean probability of the text tokens (ids 4 and above, known to the vocabulary or
// not); 0 when the line has none.
float text_confidence(const std::vector<int64_t>& tokens, const std::vector<float>& probabilities);

}  // namespace lumo::detail
