/*
 * Converts an interleaved 8-bit image into three consecutive float planes, normalising each
 * channel on the way. The image goes to the top-left corner of each plane, and cells to its right
 * and below are not written, so the caller must fill any padding beforehand.
 */
#include "lumo/detail/planar_input.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace lumo::detail {

void write_planar(const cv::Mat& image_u8c3, const Normalization& norm, float* dst,
                  int plane_rows, int plane_cols) {
  if (image_u8c3.type() != CV_8UC3) {
    throw std::runtime_error("write_planar: expected an 8-bit 3-channel image, got type " +
                             std::to_string(image_u8c3.type()));
  }
  if (image_u8c3.rows > plane_rows || image_u8c3.cols > plane_cols) {
    throw std::runtime_error("write_planar: image of " + std::to_string(image_u8c3.cols) + "x" +
                             std::to_string(image_u8c3.rows) + " does not fit planes of " +
                             std::to_string(plane_cols) + "x" + std::to_string(plane_rows));
  }
  // Widened before multiplying so that large planes do not overflow int. With planes of 48 x 192,
  // a plane holds 9216 values, and channel 1 at row 1, column 2 lands at 9216 + 192 + 2 = 9410.
  const std::size_t plane = static_cast<std::size_t>(plane_rows) * plane_cols;
  float* planes[3] = {dst, dst + plane, dst + 2 * plane};
  for (int y = 0; y < image_u8c3.rows; ++y) {
    // Fetched anew for each row, since the rows of a cv::Mat need not be contiguous in memory.
    const uchar* pixel = image_u8c3.ptr<uchar>(y);
    const std::size_t row = static_cast<std::size_t>(y) * plane_cols;
    for (int x = 0; x < image_u8c3.cols; ++x, pixel += 3) {
      for (int c = 0; c < 3; ++c) {
        // Two separate single-precision steps, as the models were trained with:
        // scale to the model's range, then subtract and multiply per channel.
        const float scaled = static_cast<float>(pixel[c]) * norm.scale;
        planes[c][row + x] = (scaled - norm.subtract[c]) * norm.multiply[c];
      }
    }
  }
}

}  // namespace lumo::detail
