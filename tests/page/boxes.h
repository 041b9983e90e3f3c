// Axis-aligned text boxes for the page-step tests: four corners clockwise from the
// top-left, as the detector gives them.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace lumo::test {

inline std::vector<cv::Point> box(int x, int y, int w, int h) {
  return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

}  // namespace lumo::test
