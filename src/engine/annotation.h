// The annotated copy of a page: every found line outlined, its text written above it.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "lumo/engine.h"

namespace lumo::detail {

// Where the annotated image goes when no path is given: beside the input, named after
// its stem ("scan.page1.jpg" -> "scan.page1_annotated.png").
std::string default_annotated_path(const std::string& filepath);

// Draws on a copy of `image` (B, G, R): all outlines first, then all texts.
cv::Mat draw_annotations(const cv::Mat& image,
                         const std::vector<std::vector<cv::Point2f>>& polygons,
                         const std::vector<OcrResult>& results);

// Draws and writes the annotated image to annotated_path, or to the default path when
// it is empty. Throws std::runtime_error "Cannot write annotated image: <path>" when
// the file could not be written.
void save_annotated_image(const cv::Mat& image,
                          const std::vector<std::vector<cv::Point2f>>& polygons,
                          const std::vector<OcrResult>& results, const std::string& filepath,
                          const std::string& annotated_path);

}  // namespace lumo::detail
