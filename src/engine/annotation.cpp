#include "engine/annotation.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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

}  // namespace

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
  const std::string path =
      annotated_path.empty() ? default_annotated_path(filepath) : annotated_path;
  // A write that fails must not pass for success: the caller asked for this file.
  if (!cv::imwrite(path, canvas, std::vector<int>())) {
    throw std::runtime_error("Cannot write annotated image: " + path);
  }
}

}  // namespace lumo::detail
