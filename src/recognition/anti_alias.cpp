#include "recognition/anti_alias.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace lumo::detail {
namespace {

// The Gaussian for one axis shrunk from `from` to `to` pixels: the single tap 1 where it
// does not shrink, else the kernel cv::GaussianBlur would choose for that sigma (3 sigma
// either side, odd).
cv::Mat axis_kernel(int from, int to) {
  const double shrink = static_cast<double>(from) / static_cast<double>(to);
  if (shrink <= 1.0) return cv::Mat::ones(1, 1, CV_32F);
  const double sigma = kAntiAliasSigmaPerShrink * (shrink - 1.0);
  const int size = 2 * static_cast<int>(std::ceil(3.0 * sigma)) + 1;
  return cv::getGaussianKernel(size, sigma, CV_32F);
}

}  // namespace

cv::Mat anti_alias(const cv::Mat& image, cv::Size target) {
  if (image.cols <= target.width && image.rows <= target.height) return image;
  cv::Mat smoothed;
  cv::sepFilter2D(image, smoothed, -1, axis_kernel(image.cols, target.width),
                  axis_kernel(image.rows, target.height), cv::Point(-1, -1), 0.0,
                  cv::BORDER_REFLECT_101);
  return smoothed;
}

}  // namespace lumo::detail
