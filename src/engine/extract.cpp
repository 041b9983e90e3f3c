#include <stdexcept>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "engine/annotation.h"
#include "engine/image_reading.h"
#include "lumo/classification.h"
#include "lumo/detection.h"
#include "lumo/engine.h"
#include "lumo/geometry.h"
#include "lumo/recognition.h"

namespace lumo {
namespace {

float mean_confidence(const std::vector<float>& char_confidences) {
  if (char_confidences.empty()) return 0.0f;
  float sum = 0.0f;
  for (float c : char_confidences) sum += c;
  return sum / static_cast<float>(char_confidences.size());
}

}  // namespace

std::vector<OcrResult> OcrEngine::extract(const std::string& filepath, const std::string& lang,
                                          bool save_annotated,
                                          const std::string& annotated_path) {
  // Argument errors come before any work, whatever the page holds.
  if (lang != "vi" && lang != "en") {
    throw std::runtime_error("Unsupported language: " + detail::nul_escaped(lang));
  }
  if (save_annotated) detail::check_annotated_target(filepath, annotated_path);
  const cv::Mat image = detail::read_image(filepath, max_image_pixels_);
  check_interrupt();
  cv::Mat rgb;
  cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);

  const std::vector<std::vector<cv::Point>> boxes = (*get_detection())(rgb);
  check_interrupt();

  std::vector<std::vector<cv::Point2f>> polygons;
  polygons.reserve(boxes.size());
  for (const auto& box : boxes) {
    std::vector<cv::Point2f> polygon;
    polygon.reserve(box.size());
    for (const cv::Point& p : box) {
      polygon.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    polygons.push_back(std::move(polygon));
  }
  polygons = sort_polygon(std::move(polygons));
  // Nothing found: no other model is opened; the asked-for copy is still written.
  if (polygons.empty()) {
    if (save_annotated) detail::save_annotated_image(image, {}, {}, filepath, annotated_path);
    return {};
  }

  std::vector<cv::Mat> lines;
  lines.reserve(polygons.size());
  for (const auto& polygon : polygons) lines.push_back(crop_image(rgb, polygon));

  check_interrupt();
  (*get_classification())(lines);
  check_interrupt();

  std::vector<std::string> texts;
  std::vector<float> confidences;
  const auto interrupt_check = [this] { check_interrupt(); };
  if (lang == "vi") {
    std::tie(texts, confidences) = (*get_rec_vi())(lines, interrupt_check);
  } else if (lang == "en") {
    auto [en_texts, char_confidences] = (*get_rec_en())(lines, interrupt_check);
    texts = std::move(en_texts);
    confidences.reserve(char_confidences.size());
    for (const auto& line : char_confidences) confidences.push_back(mean_confidence(line));
  } else {
    throw std::runtime_error("Unsupported language: " + lang);
  }

  std::vector<OcrResult> results;
  results.reserve(polygons.size());
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    OcrResult result;
    if (i < texts.size()) result.text = texts[i];
    if (i < confidences.size()) result.confidence = confidences[i];
    result.box.reserve(polygons[i].size());
    for (const cv::Point2f& p : polygons[i]) {
      result.box.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    results.push_back(std::move(result));
  }

  check_interrupt();
  if (save_annotated) {
    detail::save_annotated_image(image, polygons, results, filepath, annotated_path);
  }
  return results;
}

}  // namespace lumo
