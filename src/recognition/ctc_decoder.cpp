#include <cmath>
#include <cstddef>

#include "lumo/recognition.h"

namespace lumo {

// Class order of the English recogniser's output: the blank, then 0x30-0x7E, then
// 0x21-0x2F, then the space twice (the model was trained with two space classes).
CTCDecoder::CTCDecoder() {
  charset.reserve(97);
  charset.emplace_back("blank");
  for (char c = 0x30; c <= 0x7E; ++c) charset.emplace_back(1, c);
  for (char c = 0x21; c <= 0x2F; ++c) charset.emplace_back(1, c);
  charset.emplace_back(" ");
  charset.emplace_back(" ");
}

std::vector<CtcEmission> CTCDecoder::decode_steps(const float* scores, int time_steps) const {
  std::vector<CtcEmission> emitted;
  const std::size_t classes = charset.size();
  std::size_t previous = classes;  // matches no class, so the first step can emit
  for (int t = 0; t < time_steps; ++t) {
    const float* row = scores + static_cast<std::size_t>(t) * classes;
    // Strictly greater: the first of equal maxima wins (a tie with the blank emits
    // nothing), and a NaN score never wins.
    std::size_t best = 0;
    for (std::size_t j = 1; j < classes; ++j) {
      if (row[j] > row[best]) best = j;
    }
    if (best != 0 && best != previous) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < classes; ++j) sum += std::exp(row[j] - row[best]);
      emitted.push_back({best, std::exp(row[best] - row[best]) / sum, t, t});
    } else if (best != 0 && !emitted.empty()) {
      emitted.back().last_step = t;  // the run of the last emitted class goes on
    }
    previous = best;
  }
  return emitted;
}

std::pair<std::string, std::vector<float>> CTCDecoder::decode_single(const float* scores,
                                                                     int time_steps) const {
  std::pair<std::string, std::vector<float>> decoded;
  const std::vector<CtcEmission> emitted = decode_steps(scores, time_steps);
  decoded.second.reserve(emitted.size());
  for (const CtcEmission& e : emitted) {
    decoded.first += charset[e.class_id];
    decoded.second.push_back(e.confidence);
  }
  return decoded;
}

}  // namespace lumo
