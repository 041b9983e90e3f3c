// Expansion of a candidate text rectangle: the detector's map marks a shrunk core of
// each line, and growing the core's rectangle by area * 1.5 / perimeter restores the
// line's full extent.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// Offsets the closed polygon through `corners` outwards (whatever its orientation) by
// area * 1.5 / perimeter with round joins, computed on coordinates with two decimal
// places. Returns the expanded outline in whole pixels of the same space, or an empty
// outline when the polygon has no perimeter or the offset yields nothing.
std::vector<cv::Point> unclip(const std::vector<cv::Point2f>& corners);

}  // namespace lumo::detail
