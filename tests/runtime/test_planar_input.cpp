// Model inputs from 8-bit pixels: a grey image is written as its three-channel copy.
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lumo/detail/planar_input.h"

namespace {

using lumo::detail::Normalization;
using lumo::detail::write_planar;

// Each channel with a normalisation of its own, so that a grey pixel written through
// the wrong channel's constants shows.
const Normalization kPerChannel{1.0f / 255.0f, {0.485f, 0.456f, 0.406f}, {4.37f, 4.46f, 4.44f}};

TEST(WritePlanar, GreyImageGivesThePlanesOfItsThreeChannelCopy) {
  cv::Mat grey(7, 11, CV_8UC1);
  cv::randu(grey, 0, 256);
  cv::Mat rgb;
  cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
  // Planes wider and taller than the image: the padding must stay as the caller left it.
  const int rows = 9;
  const int cols = 16;
  std::vector<float> from_grey(3 * rows * cols, -7.0f);
  std::vector<float> from_rgb(from_grey);
  write_planar(grey, kPerChannel, from_grey.data(), rows, cols);
  write_planar(rgb, kPerChannel, from_rgb.data(), rows, cols);
  EXPECT_EQ(from_grey, from_rgb);
  EXPECT_EQ(from_grey[3 * rows * cols - 1], -7.0f);
  // A view into a larger grey image (rows with a stride of their own) reads the same.
  cv::Mat wide(7, 20, CV_8UC1, cv::Scalar(3));
  grey.copyTo(wide.colRange(4, 15));
  std::vector<float> from_view(3 * rows * cols, -7.0f);
  write_planar(wide.colRange(4, 15), kPerChannel, from_view.data(), rows, cols);
  EXPECT_EQ(from_view, from_rgb);
}

TEST(WritePlanar, RefusesOtherPixelTypes) {
  std::vector<float> planes(3 * 4 * 4);
  for (int type : {CV_8UC4, CV_8UC2, CV_16UC1, CV_32FC3}) {
    const cv::Mat image(4, 4, type, cv::Scalar::all(1));
    EXPECT_THROW(write_planar(image, kPerChannel, planes.data(), 4, 4), std::runtime_error) << type;
  }
}

}  // namespace
