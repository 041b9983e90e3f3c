#include <stdexcept>
#include <tuple>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/annotation.h"
#include "lumo/classification.h"
#include "lumo/detection.h"
#include "lumo/engine.h"
#include "lumo/geometry.h"
#include "lumo/layout.h"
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
  const cv::Mat image = cv::imread(filepath, cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error("Cannot read image: " + filepath);
  cv::Mat rgb;
  cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);

  const std::vector<std::vector<cv::Point>> boxes = (*get_detection())(rgb);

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
  // Columns are read one after the other; a page without columns keeps the order of
  // sort_polygon.
  const std::vector<LayoutLine> layout = page_layout(polygons);
  {
    std::vector<std::vector<cv::Point2f>> ordered;
    ordered.reserve(polygons.size());
    for (const LayoutLine& line : layout) ordered.push_back(std::move(polygons[line.index]));
    polygons = std::move(ordered);
  }
  // Nothing found: no other model is opened, and lang is not looked at.
  if (polygons.empty()) return {};

  std::vector<cv::Mat> lines;
  lines.reserve(polygons.size());
  for (const auto& polygon : polygons) lines.push_back(crop_image(rgb, polygon));

  (*get_classification())(lines);

  std::vector<std::string> texts;
  std::vector<float> confidences;
  if (lang == "vi") {
    std::tie(texts, confidences) = (*get_rec_vi())(lines);
  } else if (lang == "en") {
    auto [en_texts, char_confidences] = (*get_rec_en())(lines);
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
    result.block = layout[i].block;
    result.paragraph = layout[i].paragraph;
    result.box.reserve(polygons[i].size());
    for (const cv::Point2f& p : polygons[i]) {
      result.box.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    results.push_back(std::move(result));
  }

  if (save_annotated) {
    detail::save_annotated_image(image, polygons, results, filepath, annotated_path);
  }
  return results;
}

}  // namespace lumo
