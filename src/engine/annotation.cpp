#include "engine/annotation.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/image_reading.h"

namespace lumo::detail {
namespace {

std::vector<cv::Point> truncated(const std::vector<cv::Point2f>& polygon) {
  std::vector<cv::Point> points;
  points.reserve(polygon.size());
  for (const cv::Point2f& p : polygon) {
    points.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  }
  return points;
}

std::runtime_error cannot_write(const std::string& path, const std::string& reason) {
  return std::runtime_error("Cannot write annotated image: " + path + ": " + reason);
}

// Same file after resolving links on both sides (device and inode); a target that does
// not exist yet is no file at all.
void refuse_input_as_target(const std::string& filepath, const std::string& target) {
  std::error_code error;
  if (std::filesystem::equivalent(target, filepath, error)) {
    throw cannot_write(target, "it is the input image " + filepath);
  }
}

}  // namespace

std::string annotated_target(const std::string& filepath, const std::string& annotated_path) {
  return annotated_path.empty() ? default_annotated_path(filepath) : annotated_path;
}

void check_annotated_target(const std::string& filepath, const std::string& annotated_path) {
  const std::string target = annotated_target(filepath, annotated_path);
  if (target.find('\0') != std::string::npos) {
    throw std::invalid_argument("Cannot write annotated image: " + nul_escaped(target) +
                                ": the path contains a NUL byte");
  }
  if (!cv::haveImageWriter(target)) {
    const std::string extension = std::filesystem::path(target).extension().string();
    throw cannot_write(target, extension.empty()
                                   ? "the file name has no extension to choose an image format"
                                   : "no image format is known for the extension \"" +
                                         extension + "\"");
  }
  refuse_input_as_target(filepath, target);
}

std::string default_annotated_path(const std::string& filepath) {
  const std::filesystem::path input(filepath);
  return (input.parent_path() / (input.stem().string() + "_annotated.png")).string();
}

cv::Mat draw_annotations(const cv::Mat& image,
                         const std::vector<std::vector<cv::Point2f>>& polygons,
                         const std::vector<OcrResult>& results) {
  cv::Mat canvas = image.clone();
  // Every outline goes under every text, so overlapping lines keep their labels legible.
  for (const auto& polygon : polygons) {
    cv::polylines(canvas, truncated(polygon), true, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
  }
  for (std::size_t i = 0; i < results.size() && i < polygons.size(); ++i) {
    const cv::Rect bounds = cv::boundingRect(truncated(polygons[i]));
    const cv::Point origin(bounds.x, std::max(bounds.y - 2, 0));
    cv::putText(canvas, results[i].text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.4,
                cv::Scalar(200, 200, 0), 1, cv::LINE_AA, false);
  }
  return canvas;
}

void save_annotated_image(const cv::Mat& image,
                          const std::vector<std::vector<cv::Point2f>>& polygons,
                          const std::vector<OcrResult>& results, const std::string& filepath,
                          const std::string& annotated_path) {
  const cv::Mat canvas = draw_annotations(image, polygons, results);
  const std::string path = annotated_target(filepath, annotated_path);
  // Checked again at the last moment: the input is never overwritten, whatever was
  // linked where while the page was read.
  refuse_input_as_target(filepath, path);
  bool written = false;
  try {
    written = cv::imwrite(path, canvas, std::vector<int>());
  } catch (const cv::Exception& error) {
    throw cannot_write(path, error.err);
  }
  // A write that fails must not pass for success: the caller asked for this file.
  if (!written) throw std::runtime_error("Cannot write annotated image: " + path);
}

}  // namespace lumo::detail
