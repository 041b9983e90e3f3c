// Image-to-tensor conversion shared by every model: each model only states its scaling
// and normalisation, the planar layout loop lives here once.
#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace lumo::detail {

// Per-channel affine normalisation applied to 8-bit pixels:
//   out[c] = (pixel[c] * scale - subtract[c]) * multiply[c]   (single precision)
struct Normalization {
  float scale = 1.0f;
  std::array<float, 3> subtract{0.0f, 0.0f, 0.0f};
  std::array<float, 3> multiply{1.0f, 1.0f, 1.0f};
};

// Writes an 8-bit 3-channel image into a planar float buffer of three planes of
// plane_rows x plane_cols values (channel c, row y, column x at
// c*plane_rows*plane_cols + y*plane_cols + x). An 8-bit grey image is written as its
// three-channel copy would be: each plane from the grey level, with that channel's
// normalisation. The image may be narrower or shorter than the planes; values outside
// it are left as they are (callers zero the buffer to pad on the right/bottom). Throws
// std::runtime_error for another image type or an image larger than the planes.
void write_planar(const cv::Mat& image, const Normalization& norm, float* dst,
                  int plane_rows, int plane_cols);

}  // namespace lumo::detail
