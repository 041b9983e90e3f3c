#include "recognition/vi_decoding.h"

#include <cmath>
#include <stdexcept>

namespace lumo::detail {
namespace {

// Ids 0-3 are the special tokens; text tokens start at 4.
constexpr int64_t kFirstTextId = 4;

}  // namespace

std::size_t element_count_at_least_one(const std::vector<int64_t>& shape) {
  std::size_t count = 1;
  for (const int64_t dim : shape) count *= dim < 1 ? 1 : static_cast<std::size_t>(dim);
  return count;
}

ScoreRow last_position_scores(const FloatOutput& output, int64_t tokens,
                              const std::string& file_name) {
  const int64_t classes = output.shape.size() >= 3 ? output.shape[2] : 0;
  // Division instead of tokens x classes keeps a huge dimension from overflowing.
  const bool fits = classes > 0 &&
                    output.count / static_cast<std::size_t>(classes) >= static_cast<std::size_t>(tokens);
  if (!fits) {
    const std::string expected =
        classes > 0 ? std::to_string(tokens) + " x " + std::to_string(classes)
                    : std::to_string(tokens) + " x V (V > 0)";
    throw std::runtime_error(file_name + ": output has shape " + shape_to_string(output.shape) +
                             ", expected at least 3 dimensions with T x V = " + expected +
                             " values");
  }
  return {output.data + (tokens - 1) * classes, classes};
}

std::vector<float> softmax(const ScoreRow& row) {
  float largest = row.scores[0];
  for (int64_t k = 1; k < row.classes; ++k) {
    if (row.scores[k] > largest) largest = row.scores[k];
  }
  // Shifting by the largest score keeps exp() finite; the sum is taken in index order
  // so that the probabilities are reproducible to the last bit.
  std::vector<float> probabilities(static_cast<std::size_t>(row.classes));
  float sum = 0.0f;
  for (int64_t k = 0; k < row.classes; ++k) {
    probabilities[k] = std::exp(row.scores[k] - largest);
    sum += probabilities[k];
  }
  for (float& p : probabilities) p /= sum;
  return probabilities;
}

TokenChoice most_probable(const std::vector<float>& probabilities) {
  // Compared after the division: two scores whose probabilities round to the same
  // float tie, and the lower id wins a tie.
  TokenChoice best{0, probabilities.at(0)};
  for (std::size_t k = 1; k < probabilities.size(); ++k) {
    if (probabilities[k] > best.probability) best = {static_cast<int64_t>(k), probabilities[k]};
  }
  return best;
}

TokenChoice choose_token(const ScoreRow& row) { return most_probable(softmax(row)); }

float text_confidence(const std::vector<int64_t>& tokens, const std::vector<float>& probabilities) {
  float sum = 0.0f;
  int count = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] < kFirstTextId) continue;
    sum += probabilities[i];
    ++count;
  }
  return count == 0 ? 0.0f : sum / static_cast<float>(count);
}

}  // namespace lumo::detail
