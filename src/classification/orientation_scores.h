// The classifier's two raw scores of a line turned into its label and probability.
#pragma once

#include <algorithm>
#include <cmath>

namespace lumo::detail {

struct Orientation {
  bool turned = false;      // label "180"
  float probability = 0.f;  // softmax probability of the label, in [0.5, 1]
};

// Softmax of (upright, turned) in single precision; a tie is upright.
inline Orientation orientation_from_scores(float upright, float turned) {
  const float x = std::max(upright, turned);
  const float e0 = std::exp(upright - x);
  const float e1 = std::exp(turned - x);
  const float p0 = e0 / (e0 + e1);
  const float p1 = e1 / (e0 + e1);
  return p0 < p1 ? Orientation{true, p1} : Orientation{false, p0};
}

}  // namespace lumo::detail
