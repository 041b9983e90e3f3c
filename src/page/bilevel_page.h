// Whether a page is black and white: a scan binarised by the scanner or saved as a
// one-bit file (a fax, a TIFF in CCITT Group 4, a PNG of mode "1"). Such pages lose the
// grey edges of their strokes, and small print loses its marks to the threshold; the
// Vietnamese recogniser has an encoder trained for them (see OcrEngine).
#pragma once

#include <opencv2/core.hpp>

namespace lumo::detail {

// Share of a page's pixels that may hold another value (a grey logo, a stamp in colour)
// while the page still counts as black and white.
constexpr double kBilevelOtherShare = 0.005;

// True when the page (8 bits, grey or three channels) holds black pixels, and every
// pixel but at most kBilevelOtherShare of them is pure black or pure white (0 or 255 in
// every channel). False for an empty page and for any other depth.
bool is_bilevel(const cv::Mat& page);

}  // namespace lumo::detail
