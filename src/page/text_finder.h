// The text boxes of a page, found at a scale chosen from the text itself.
//
// The detector first runs as it always does: the page scaled so that its longest side
// is at most the detector's limit. On a large page with small print (a 300-dpi scan of
// 10-point text) that leaves lines a few map pixels high, which the detector cuts into
// fragments; when the boxes found say so, it runs once more at the scale that gives
// the text a height it reads well, within a pixel budget. Pages that need neither a
// border nor another scale get exactly the detector's own boxes.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "page/page_border.h"

namespace lumo {
class Detection;
}

namespace lumo::detail {

struct FoundText {
  // The page as detected: with its border when one was added (shares the page's pixels
  // otherwise). Lines are cut from it, so that a line at the image's edge keeps the
  // margin of background the recognisers expect above and below the text.
  cv::Mat page;
  std::vector<std::vector<cv::Point>> boxes;  // pixels of `page`, clipped to it; none lies
                                              // in the border alone
  Border border;                              // added around the original page
  float map_scale = 1.0f;                     // model input pixels per page pixel
  bool rescaled = false;                      // a second run at map_scale was needed
};

// Boxes (the detector's expanded line boxes, about twice the height of the letters)
// shorter than this in the model's input mean lines read in fragments: at 27 pixels a
// clean 150-dpi page lost a third of its characters, while the test pages at 30 to 42
// read without error. Measured on rendered 150- and 300-dpi pages.
constexpr float kMinMapTextPx = 29.0f;
// Height given to the page's typical box when it is detected again: on 300-dpi pages
// 40 pixels still left 1 to 6 % CER on some, 48 left none beyond the recogniser's own.
constexpr float kTargetMapTextPx = 48.0f;
// Largest model input of a second run, in pixels: about one second of detection on
// two cores, and a few hundred megabytes of tensors.
constexpr double kMaxMapPixels = 6.0e6;
// Rows of the English recogniser's input: lines of a rescaled or bordered page are cut
// at least this high.
constexpr int kMinCropRows = 48;
// Small print on an image no larger than the detector's limit is enlarged at most this
// much; larger pages are at most detected at their own size.
constexpr float kMaxUpscale = 2.0f;

// A box of the padded page in the pixels of the page without its border (page_size),
// clipped to it.
std::vector<cv::Point> to_original_page(std::vector<cv::Point> box, const Border& border,
                                        cv::Size page_size);
// False for a box that lies in the border alone.
bool inside_page(const std::vector<cv::Point>& box, const Border& border, cv::Size page_size);

// Median short side of the boxes, in page pixels; 0 for no box.
float median_text_height(const std::vector<std::vector<cv::Point>>& boxes);

// The map scale for a second run, or 0 when the first is good: boxes_height is
// median_text_height of the first run's boxes, first_scale that run's map scale.
float second_run_scale(float boxes_height, float first_scale, cv::Size page_size);

// Boxes of an R,G,B page (8-bit, 3 channels) or a grey one (8-bit, 1 channel), which
// gets the boxes of its three-channel copy. A detector whose model takes one fixed
// input size gets neither a border nor a second scale.
FoundText find_text(Detection& detect, const cv::Mat& rgb);

}  // namespace lumo::detail
