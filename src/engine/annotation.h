// The annotated copy of a page: every found line outlined, its text in a label beside it.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "lumo/engine.h"

namespace lumo::detail {

// Where the annotated image goes when no path is given: beside the input, named after
// its stem ("scan.page1.jpg" -> "scan.page1_annotated.png").
std::string default_annotated_path(const std::string& filepath);

// Draws on a copy of `image` (B, G, R): all outlines first, then every non-empty text in
// a label placed by place_labels (label_layout.h), in the font of label_font_path().
// Throws std::runtime_error when that font cannot be found or loaded.
cv::Mat draw_annotations(const cv::Mat& image,
                         const std::vector<std::vector<cv::Point2f>>& polygons,
                         const std::vector<OcrResult>& results);

// The path the annotated image goes to: annotated_path, or the default path when it is
// empty.
std::string annotated_target(const std::string& filepath, const std::string& annotated_path);

// Refuses, before any work is done, an annotated image that could not be written or
// that would replace the input: throws std::invalid_argument when the target path holds
// a NUL byte, std::runtime_error "Cannot write annotated image: <path>: <reason>" when
// OpenCV has no encoder for its extension or when it names the input file itself (after
// following links: a symbolic or hard link to the input is the input).
void check_annotated_target(const std::string& filepath, const std::string& annotated_path);

// Draws and writes the annotated image to annotated_target(filepath, annotated_path),
// checking again that it is not the input. Throws std::runtime_error
// "Cannot write annotated image: <path>" when the file could not be written, followed
// by ": <reason>" when the reason is known.
void save_annotated_image(const cv::Mat& image,
                          const std::vector<std::vector<cv::Point2f>>& polygons,
                          const std::vector<OcrResult>& results, const std::string& filepath,
                          const std::string& annotated_path);

}  // namespace lumo::detail
