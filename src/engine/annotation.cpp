#include "engine/annotation.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/image_reading.h"
#include "engine/label_font.h"
#include "engine/label_layout.h"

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

// Labels: white letters on a dark teal box that lets 15 % of the page show through, so
// that they read on white paper, on dark photographs and over a neighbour's ink alike.
const cv::Scalar kLabelBox(120, 100, 0);
constexpr double kLabelBoxOpacity = 0.85;
const cv::Scalar kLabelText(255, 255, 255);

cv::Ptr<cv::freetype::FreeType2> load_label_font() {
  const std::string path = label_font_path();
  cv::Ptr<cv::freetype::FreeType2> font = cv::freetype::createFreeType2();
  try {
    font->loadFontData(path, 0);
  } catch (const cv::Exception& error) {
    throw std::runtime_error("cannot load the label font " + path + ": " + error.err);
  }
  return font;
}

// The label's part of the canvas is turned upright, drawn on and turned back, so that
// the text runs the way the line's text runs.
void draw_label(cv::Mat& canvas, const LabelBox& label, const std::string& text,
                cv::freetype::FreeType2& font) {
  static const cv::RotateFlags kToUpright[] = {cv::ROTATE_90_COUNTERCLOCKWISE, cv::ROTATE_180,
                                               cv::ROTATE_90_CLOCKWISE};
  static const cv::RotateFlags kBack[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180,
                                          cv::ROTATE_90_COUNTERCLOCKWISE};
  cv::Mat region = canvas(label.box);
  cv::Mat upright;
  if (label.quarter_turns == 0) {
    upright = region.clone();
  } else {
    cv::rotate(region, upright, kToUpright[label.quarter_turns - 1]);
  }
  const cv::Mat fill(upright.size(), upright.type(), kLabelBox);
  cv::addWeighted(fill, kLabelBoxOpacity, upright, 1.0 - kLabelBoxOpacity, 0.0, upright);
  const LabelMetrics metrics = label_metrics(label.font_height);
  font.putText(upright, text, cv::Point(metrics.padding, metrics.padding + metrics.ascent),
               label.font_height, kLabelText, -1, cv::LINE_AA, true);
  if (label.quarter_turns == 0) {
    upright.copyTo(region);
  } else {
    cv::Mat back;
    cv::rotate(upright, back, kBack[label.quarter_turns - 1]);
    back.copyTo(region);
  }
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
  // Without a font the labels cannot be drawn: said now, before the page is read.
  try {
    load_label_font();
  } catch (const std::runtime_error& error) {
    throw cannot_write(target, error.what());
  }
}

std::string default_annotated_path(const std::string& filepath) {
  const std::filesystem::path input(filepath);
  return (input.parent_path() / (input.stem().string() + "_annotated.png")).string();
}

cv::Mat draw_annotations(const cv::Mat& image,
                         const std::vector<std::vector<cv::Point2f>>& polygons,
                         const std::vector<OcrResult>& results) {
  // Outlines and labels are drawn in colour, on a grey page too.
  cv::Mat canvas;
  if (image.channels() == 1) {
    cv::cvtColor(image, canvas, cv::COLOR_GRAY2BGR);
  } else {
    canvas = image.clone();
  }
  // Every outline goes under every text, so overlapping lines keep their labels legible.
  for (const auto& polygon : polygons) {
    cv::polylines(canvas, truncated(polygon), true, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
  }
  // Every label, ASCII or not, is drawn in the TrueType font, sized and placed by
  // place_labels. OpenCV's Hershey fonts cannot draw Vietnamese letters, and their
  // fixed 0.4 scale gave 9-pixel labels on any page, lying over the outline of the line
  // above: unreadable on a 300-dpi scan whatever the script, so English pages get the
  // same labels as Vietnamese ones rather than a second drawing kept for them alone.
  std::vector<std::string> texts;
  texts.reserve(results.size());
  for (const OcrResult& result : results) texts.push_back(result.text);
  if (std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return !t.empty(); })) {
    return canvas;
  }
  const cv::Ptr<cv::freetype::FreeType2> font = load_label_font();
  const std::vector<LabelBox> labels =
      place_labels(canvas.size(), polygons, texts, [&font](const std::string& text, int height) {
        int baseline = 0;
        return font->getTextSize(text, height, -1, &baseline).width;
      });
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!labels[i].box.empty()) draw_label(canvas, labels[i], texts[i], *font);
  }
  return canvas;
}

void save_annotated_image(const cv::Mat& image,
                          const std::vector<std::vector<cv::Point2f>>& polygons,
                          const std::vector<OcrResult>& results, const std::string& filepath,
                          const std::string& annotated_path) {
  const std::string path = annotated_target(filepath, annotated_path);
  cv::Mat canvas;
  try {
    canvas = draw_annotations(image, polygons, results);
  } catch (const std::runtime_error& error) {  // the label font, gone since the check
    throw cannot_write(path, error.what());
  }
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
