// Windows in which a long line is shown to the orientation classifier.
//
// The classifier sees every line at 48 x 192 pixels. A full-width page line, 20 to 30
// times as wide as it is high, is squeezed five to seven times across, and the model
// then calls many upright lines upside down. Shown in windows no wider than its own
// input shape, it judges each part of such a line at its natural proportions.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// Lines at most this many times as wide as high are classified whole.
constexpr int kMaxWholeLineAspect = 12;

// Column ranges of a line of `cols` x `rows` pixels to classify: the whole line when
// cols <= kMaxWholeLineAspect x rows, otherwise the fewest equal consecutive windows no
// wider than window_aspect x rows each (rounded down to whole columns, at least one).
std::vector<cv::Range> classification_windows(int cols, int rows, int window_aspect);

// Most windows a long line is judged on. A full-width page line holds six to eight;
// three spread along it (its start, middle and end) still outvote one odd window, and
// each window left out is a classifier run saved on every line of a page.
constexpr std::size_t kMaxWindowsPerLine = 3;

// At most `most` of `windows`, spread evenly from the first to the last (all of them
// when there are no more than `most`; the first alone when most is 1).
std::vector<cv::Range> spread_windows(const std::vector<cv::Range>& windows, std::size_t most);

}  // namespace lumo::detail
