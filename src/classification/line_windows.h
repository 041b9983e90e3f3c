// Windows in which a long line is shown to the orientation classifier.
//
// The classifier sees every line at 48 x 192 pixels. A full-width page line, 20 to 30
// times as wide as it is high, is squeezed five to seven times across, and the model
// then calls many upright lines upside down. Shown in windows no wider than its own
// input shape, it judges each part of such a line at its natural proportions.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// Lines at most this many times as wide as high are classified whole.
constexpr int kMaxWholeLineAspect = 12;

// Column ranges of a line of `cols` x `rows` pixels to classify: the whole line when
// cols <= kMaxWholeLineAspect x rows, otherwise the fewest equal consecutive windows no
// wider than window_aspect x rows each (rounded down to whole columns, at least one).
std::vector<cv::Range> classification_windows(int cols, int rows, int window_aspect);

}  // namespace lumo::detail
