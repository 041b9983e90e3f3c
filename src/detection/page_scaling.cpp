// Page sizes the detection model accepts: sides that are multiples of 32, at least 32,
// the longest at most limit_side_len.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "lumo/detection.h"

namespace lumo {
namespace {

constexpr int kSideStep = 32;

// The multiple of 32 nearest to side * ratio (halves up), at least 32; single precision
// throughout, the division by 32 being an exact multiplication by 1/32.
int model_side(int side, float ratio) {
  const float steps = std::round(static_cast<float>(side) * ratio * (1.0f / kSideStep));
  return std::max(kSideStep, kSideStep * static_cast<int>(steps));
}

}  // namespace

cv::Mat Detection::resize(const cv::Mat& image) const { return resize(image, limit_side_len); }

cv::Mat Detection::resize(const cv::Mat& image, int max_side_px) const {
  const int longest = std::max(image.rows, image.cols);
  // Only ever scaled down by the ratio; rounding to multiples of 32 may still enlarge.
  float ratio = 1.0f;
  if (max_side_px < longest) {
    ratio = static_cast<float>(max_side_px) / static_cast<float>(longest);
  }
  cv::Mat scaled;
  cv::resize(image, scaled, cv::Size(model_side(image.cols, ratio), model_side(image.rows, ratio)),
             0.0, 0.0, cv::INTER_LINEAR);
  return scaled;
}

cv::Mat Detection::zero_pad(const cv::Mat& image) {
  cv::Mat padded = cv::Mat::zeros(std::max(image.rows, kSideStep), std::max(image.cols, kSideStep),
                                  image.type());
  image.copyTo(padded(cv::Rect(0, 0, image.cols, image.rows)));
  return padded;
}

}  // namespace lumo
