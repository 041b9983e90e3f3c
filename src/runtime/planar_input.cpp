#include "lumo/detail/planar_input.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace lumo::detail {

void write_planar(const cv::Mat& image, const Normalization& norm, float* dst,
                  int plane_rows, int plane_cols) {
  if (image.type() != CV_8UC3 && image.type() != CV_8UC1) {
    throw std::runtime_error("write_planar: expected an 8-bit 3-channel or grey image, got type " +
                             std::to_string(image.type()));
  }
  if (image.rows > plane_rows || image.cols > plane_cols) {
    throw std::runtime_error("write_planar: image of " + std::to_string(image.cols) + "x" +
                             std::to_string(image.rows) + " does not fit planes of " +
                             std::to_string(plane_cols) + "x" + std::to_string(plane_rows));
  }
  const std::size_t plane = static_cast<std::size_t>(plane_rows) * plane_cols;
  float* planes[3] = {dst, dst + plane, dst + 2 * plane};
  // A grey pixel is its own value in every channel.
  const int step = image.channels();
  const int channel_step = step == 1 ? 0 : 1;
  for (int y = 0; y < image.rows; ++y) {
    const uchar* pixel = image.ptr<uchar>(y);
    const std::size_t row = static_cast<std::size_t>(y) * plane_cols;
    for (int x = 0; x < image.cols; ++x, pixel += step) {
      for (int c = 0; c < 3; ++c) {
        // Two separate single-precision steps, as the models were trained with:
        // scale to the model's range, then subtract and multiply per channel.
        const float scaled = static_cast<float>(pixel[c * channel_step]) * norm.scale;
        planes[c][row + x] = (scaled - norm.subtract[c]) * norm.multiply[c];
      }
    }
  }
}

}  // namespace lumo::detail
