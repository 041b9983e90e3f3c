#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "engine/annotation.h"
#include "engine/image_reading.h"
#include "lumo/classification.h"
#include "lumo/detail/threads.h"
#include "lumo/detection.h"
#include "lumo/engine.h"
#include "lumo/geometry.h"
#include "lumo/layout.h"
#include "lumo/recognition.h"
#include "page/bilevel_page.h"
#include "page/neighbour_ink.h"
#include "page/page_frame.h"
#include "page/page_orientation.h"
#include "page/text_finder.h"
#include "recognition/line_pieces.h"

namespace lumo {
namespace {

// How far both ends of a line's box are moved outwards for the Vietnamese recogniser, in
// box heights.
constexpr float kViLineEndMargin = 0.25f;

float mean_confidence(const std::vector<float>& char_confidences) {
  if (char_confidences.empty()) return 0.0f;
  float sum = 0.0f;
  for (float c : char_confidences) sum += c;
  return sum / static_cast<float>(char_confidences.size());
}

// Pages of at most this many lines have their way up settled by the recogniser, which
// reads each line both ways up: the classifier's evidence from one or two short lines is
// weak (Vietnamese marks above and below the letters look much alike turned), and a line
// read upside down is lost whole.
constexpr std::size_t kFewLines = 3;
// What the classifier's mean log-odds over the page's windows add to each line's
// evidence on such a page: enough to settle a tie between the two readings, too little to
// overrule a clear difference (the classifier says "turned" with full confidence about
// some upright Vietnamese lines).
constexpr float kClassifierWeight = 0.25f;

// What a recogniser made of a batch of lines, one entry per line.
struct LineReadings {
  std::vector<std::string> texts;
  std::vector<float> confidences;
  std::vector<std::vector<WordSpan>> words;
};

// The Vietnamese recogniser for the lines of a page, black-and-white or not (see
// OcrEngine::get_rec_vi_binarised).
RecognitionVi& vi_recogniser(OcrEngine& engine, bool binarised) {
  return binarised ? *engine.get_rec_vi_binarised() : *engine.get_rec_vi();
}

// mend_spelling: whether Vietnamese readings get the spelling guide's second reading
// (see RecognitionVi); English ones are the same either way. binarised: the lines come
// from a black-and-white page (Vietnamese only).
LineReadings read_lines(OcrEngine& engine, const std::vector<cv::Mat>& lines,
                        const std::string& lang, bool binarised,
                        const std::function<void()>& interrupt_check, bool mend_spelling = true) {
  LineReadings readings;
  if (lang == "vi") {
    RecognitionVi& recognise = vi_recogniser(engine, binarised);
    std::tie(readings.texts, readings.confidences) =
        recognise(lines, interrupt_check, &readings.words, mend_spelling);
  } else if (lang == "en") {
    auto [texts, char_confidences] = (*engine.get_rec_en())(lines, interrupt_check, &readings.words);
    readings.texts = std::move(texts);
    readings.confidences.reserve(char_confidences.size());
    for (const auto& line : char_confidences) readings.confidences.push_back(mean_confidence(line));
  } else {
    throw std::runtime_error("Unsupported language: " + lang);
  }
  return readings;
}

std::vector<cv::Mat> turned_half(const std::vector<cv::Mat>& lines) {
  std::vector<cv::Mat> turned(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) cv::rotate(lines[i], turned[i], cv::ROTATE_180);
  return turned;
}

// How much more likely a line is turned than as cut, from the recogniser's confidence
// in the two readings: the log of the ratio of their doubts (one minus the confidence).
// A line read the right way up scores close to 1, one read upside down rarely above 0.98,
// so the ratio of doubts tells them apart where the confidences themselves differ by
// little. Ties (text that reads the same both ways up, such as "NOON") give about 0.
float turned_evidence(float as_cut_confidence, float turned_confidence) {
  constexpr float kLeastDoubt = 1e-4f;
  return std::log(std::max(1.0f - as_cut_confidence, kLeastDoubt) /
                  std::max(1.0f - turned_confidence, kLeastDoubt));
}

// Appends line `i` of `from` to `to` (words only when `from` has them).
void append_reading(LineReadings& to, LineReadings&& from, std::size_t i) {
  to.texts.push_back(std::move(from.texts.at(i)));
  to.confidences.push_back(from.confidences.at(i));
  if (i < from.words.size()) to.words.push_back(std::move(from.words[i]));
}

// Lines [begin, end) of `from`, moved out of it.
LineReadings readings_range(LineReadings& from, std::size_t begin, std::size_t end) {
  LineReadings range;
  for (std::size_t i = begin; i < end; ++i) append_reading(range, std::move(from), i);
  return range;
}

// Line i from `turned` where use_turned[i], else from `as_cut`.
LineReadings pick_readings(LineReadings&& as_cut, LineReadings&& turned,
                           const std::vector<bool>& use_turned) {
  LineReadings picked;
  for (std::size_t i = 0; i < use_turned.size(); ++i) {
    append_reading(picked, use_turned[i] ? std::move(turned) : std::move(as_cut), i);
  }
  return picked;
}

// The readings of lines held by their index, put in the layout's order.
LineReadings in_layout_order(LineReadings&& by_index, const std::vector<LayoutLine>& layout) {
  LineReadings ordered;
  for (const LayoutLine& line : layout) append_reading(ordered, std::move(by_index), line.index);
  return ordered;
}

// Replaces the readings at `positions` by `fresh`, one fresh reading per position.
void replace_readings(LineReadings& readings, const std::vector<std::size_t>& positions,
                      LineReadings&& fresh) {
  for (std::size_t j = 0; j < positions.size(); ++j) {
    const std::size_t k = positions[j];
    readings.texts.at(k) = std::move(fresh.texts.at(j));
    readings.confidences.at(k) = fresh.confidences.at(j);
    if (k < readings.words.size() && j < fresh.words.size()) {
      readings.words[k] = std::move(fresh.words[j]);
    }
  }
}

std::vector<cv::Mat> select(const std::vector<cv::Mat>& lines,
                            const std::vector<std::size_t>& positions) {
  std::vector<cv::Mat> chosen;
  chosen.reserve(positions.size());
  for (std::size_t k : positions) chosen.push_back(lines[k]);
  return chosen;
}

// A line cut from the page as the recognisers and the classifier take it: R, G, B. A
// grey page is cut in its one channel, a third of the warp's work, and the crop then
// repeats it: the same pixels as a cut from the page's three-channel copy.
cv::Mat cut_line(const cv::Mat& page, const std::vector<cv::Point2f>& polygon, int min_rows) {
  cv::Mat line = crop_image(page, polygon, min_rows);
  if (line.channels() == 1) cv::cvtColor(line, line, cv::COLOR_GRAY2RGB);
  return line;
}

std::vector<std::vector<cv::Point2f>> to_float(const std::vector<std::vector<cv::Point>>& boxes) {
  std::vector<std::vector<cv::Point2f>> polygons;
  polygons.reserve(boxes.size());
  for (const auto& box : boxes) polygons.emplace_back(box.begin(), box.end());
  return polygons;
}

// Which ends of a line image have ink in their outermost columns (a tenth of the image's
// height, at least two): text that reaches the edge of the crop.
LineEnds ink_at_ends(const cv::Mat& line) {
  const std::vector<int> ink = detail::column_ink_profile(line);
  const int tolerance = detail::ink_gap_tolerance(ink, line.rows);
  const int span = std::min(static_cast<int>(ink.size()), std::max(2, line.rows / 10));
  const auto inked = [tolerance](int count) { return count > tolerance; };
  LineEnds ends;
  ends.start = std::any_of(ink.begin(), ink.begin() + span, inked);
  ends.end = std::any_of(ink.end() - span, ink.end(), inked);
  return ends;
}

std::vector<cv::Point> truncated(const std::vector<cv::Point2f>& polygon) {
  std::vector<cv::Point> box;
  box.reserve(polygon.size());
  for (const cv::Point2f& p : polygon) box.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  return box;
}

// A word's columns [x_begin, x_end) of its line image as four corners on the page it
// was cut from, clockwise from the word's top-left; `half_turned` when the classifier
// turned the line image after cutting it. A word lies inside its line, so its corners are
// held to the line polygon's bounding rectangle; a line polygon so thin that its warp has
// no usable inverse (a corner at infinity) gives its words the line's own corners.
std::vector<cv::Point2f> word_on_page(const WordSpan& word, const LineCropMap& crop,
                                      bool half_turned, const std::vector<cv::Point2f>& line) {
  const cv::Size size = crop.line_size();
  const auto w = static_cast<float>(size.width);
  const auto h = static_cast<float>(size.height);
  const std::vector<cv::Point2f> corners = {
      {word.x_begin, 0.0f}, {word.x_end, 0.0f}, {word.x_end, h}, {word.x_begin, h}};
  cv::Point2f low = line.front();
  cv::Point2f high = line.front();
  for (const cv::Point2f& p : line) {
    low = {std::min(low.x, p.x), std::min(low.y, p.y)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y)};
  }
  std::vector<cv::Point2f> page;
  page.reserve(corners.size());
  for (const cv::Point2f& c : corners) {
    const cv::Point2f p = crop.to_page(half_turned ? cv::Point2f(w - c.x, h - c.y) : c);
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return line;
    page.emplace_back(std::clamp(p.x, low.x, high.x), std::clamp(p.y, low.y, high.y));
  }
  return page;
}

// Pieces of lines the page's way up is judged on: enough to outvote a few odd lines,
// few enough to cost a small share of one classifier run per line.
constexpr std::size_t kOrientationWindows = 16;

}  // namespace

std::vector<OcrResult> OcrEngine::extract(const std::string& filepath, const std::string& lang,
                                          bool save_annotated,
                                          const std::string& annotated_path) {
  return extract_page(filepath, lang, save_annotated, annotated_path).lines;
}

void OcrEngine::check_arguments(const std::string& name, const std::string& lang,
                                bool save_annotated, const std::string& annotated_path) const {
  if (lang != "vi" && lang != "en") {
    throw std::runtime_error("Unsupported language: " + detail::nul_escaped(lang));
  }
  if (save_annotated) detail::check_annotated_target(name, annotated_path);
}

void OcrEngine::check_image_size(uint64_t width, uint64_t height, const std::string& name) const {
  detail::check_pixel_cap(width, height, name, max_image_pixels_);
}

PageReading OcrEngine::extract_page(const std::string& filepath, const std::string& lang,
                                    bool save_annotated, const std::string& annotated_path) {
  const std::lock_guard<std::mutex> turn(call_mutex_);
  check_arguments(filepath, lang, save_annotated, annotated_path);
  const cv::Mat image = detail::read_image(filepath, max_image_pixels_);
  return read_page(image, filepath, lang, save_annotated, annotated_path);
}

std::size_t OcrEngine::page_count(const std::string& filepath) const {
  return detail::count_pages(filepath);
}

PageReading OcrEngine::extract_document_page(const std::string& filepath, std::size_t page,
                                             const std::string& lang, bool save_annotated,
                                             const std::string& annotated_path) {
  const std::lock_guard<std::mutex> turn(call_mutex_);
  check_arguments(filepath, lang, save_annotated, annotated_path);
  const cv::Mat image = detail::read_image_page(filepath, page, max_image_pixels_);
  return read_page(image, filepath, lang, save_annotated, annotated_path);
}

PageReading OcrEngine::extract_page_encoded(const std::vector<unsigned char>& encoded,
                                            const std::string& name, const std::string& lang,
                                            bool save_annotated,
                                            const std::string& annotated_path) {
  const std::lock_guard<std::mutex> turn(call_mutex_);
  check_arguments(name, lang, save_annotated, annotated_path);
  const cv::Mat image = detail::decode_image(encoded, name, max_image_pixels_);
  return read_page(image, name, lang, save_annotated, annotated_path);
}

PageReading OcrEngine::extract_page_image(const cv::Mat& image, const std::string& name,
                                          const std::string& lang, bool save_annotated,
                                          const std::string& annotated_path) {
  const std::lock_guard<std::mutex> turn(call_mutex_);
  check_arguments(name, lang, save_annotated, annotated_path);
  if (image.empty() || (image.type() != CV_8UC3 && image.type() != CV_8UC1) || image.dims != 2) {
    throw std::invalid_argument("Cannot read image: " + detail::nul_escaped(name) +
                                ": expected a non-empty 8-bit B, G, R or grey image, got " +
                                std::to_string(image.cols) + " x " + std::to_string(image.rows) +
                                " pixels of OpenCV type " + std::to_string(image.type()));
  }
  check_image_size(static_cast<uint64_t>(image.cols), static_cast<uint64_t>(image.rows), name);
  return read_page(image, name, lang, save_annotated, annotated_path);
}

PageReading OcrEngine::read_page(const cv::Mat& image, const std::string& name,
                                 const std::string& lang, bool save_annotated,
                                 const std::string& annotated_path) {
  check_interrupt();
  // A grey page stays grey up to the line crops (see decode_image). The conversion
  // writes a new buffer: `image` is drawn on as it came, in B, G, R.
  cv::Mat rgb;
  if (image.channels() == 3) {
    cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
  } else {
    rgb = image;
  }

  PageReading reading;
  reading.image_size = image.size();
  // A black-and-white page is read by the Vietnamese encoder trained on such scans,
  // when the weights hold one.
  const bool binarised = lang == "vi" && has_binarised_encoder() && detail::is_bilevel(rgb);
  std::future<LaterModels> later = open_later_models(lang, binarised);
  Detection& detect = *get_detection();
  detail::FoundText found = detail::find_text(detect, rgb);
  adopt(later);
  check_interrupt();
  // A page on its side is detected again upright: the detector and the crops work best
  // on horizontal lines. Whether it is turned by 90 or by 270 degrees is the
  // classifier's call below, as for a page upside down.
  cv::Size upright_size = rgb.size();
  if (detail::lies_on_side(found.boxes)) {
    reading.rotation_deg = 90;
    const cv::Mat upright = detail::upright_page(rgb, reading.rotation_deg);
    upright_size = upright.size();
    found = detail::find_text(detect, upright);
    check_interrupt();
  }
  reading.detection_scale = found.map_scale;
  reading.border_added = found.border.any();
  // Lines are cut from the page as detected, border included; boxes are reported
  // without it.
  cv::Mat page = found.page;
  detail::Border border = found.border;

  std::vector<std::vector<cv::Point2f>> polygons = to_float(found.boxes);
  // Nothing found: no other model is opened; the asked-for copy is still written.
  if (polygons.empty()) {
    if (save_annotated) detail::save_annotated_image(image, {}, {}, name, annotated_path);
    return reading;
  }

  // Boxes from a finer detection scale, or around text at the image's edge, hug the
  // letters more tightly than the recognisers were trained on; short ones are cut at
  // the recognisers' input height (measured: lines that lost their spaces read whole).
  // Pages that needed neither keep the specified crops. Each line is cut on its own, so
  // the cuts share the processors (a 300-dpi page's 50 warps took 190 ms on one).
  const int min_rows = found.rescaled || found.border.any() ? detail::kMinCropRows : 0;
  // A Vietnamese line loses the marks of the line below that reach into the bottom of its
  // crop (page/neighbour_ink.h); the classifier sees the crops so cleared too. The top
  // edge is left alone: the marks stacked on a line's own capitals reach past its box's
  // top ("LỐP" read "LÔP" with them cleared).
  const std::vector<detail::NeighbourEdges> neighbours =
      lang == "vi" ? detail::neighbour_edges(polygons) : std::vector<detail::NeighbourEdges>{};
  std::vector<cv::Mat> lines(polygons.size());
  detail::run_parallel(lines.size(), threads_, [&](std::size_t i) {
    lines[i] = cut_line(page, polygons[i], min_rows);
    if (!neighbours.empty()) detail::clear_neighbour_ink(lines[i], {false, neighbours[i].bottom});
  });

  // The page's way up. On a page of many lines it is decided from pieces of its lines
  // first; the specified per-line rule then runs on the upright page, where it turns only
  // the odd line printed the other way up. The lines of a page of a few lines give the
  // classifier too little to go on, so the recogniser reads each of them both ways up
  // and the more confident reading wins.
  const auto interrupt_check = [this] { check_interrupt(); };
  // Per line (index in `lines`): read turned by half a turn from the page as finally laid.
  std::vector<bool> line_turned(lines.size(), false);
  // On a page of a few lines: the readings already made, one per line in `lines`.
  std::optional<LineReadings> settled;
  bool turn_page = false;
  std::vector<cv::Mat> windows = detail::orientation_windows(lines, kOrientationWindows);
  const detail::OrientationScores window_scores = (*get_classification())(windows);
  if (lines.size() <= kFewLines) {
    // Both ways up are read plainly: the way up is judged on the recogniser's own
    // confidence, and the spelling guide's second reading would double the cost of the
    // reading upside down, which is full of words no syllable spells. The reading kept
    // gets the guide below.
    // Both ways up in one call, so that their runs can go side by side.
    std::vector<cv::Mat> both_ways = lines;
    for (cv::Mat& line : turned_half(lines)) both_ways.push_back(std::move(line));
    LineReadings read_both = read_lines(*this, both_ways, lang, binarised, interrupt_check, false);
    LineReadings as_cut = readings_range(read_both, 0, lines.size());
    LineReadings turned = readings_range(read_both, lines.size(), both_ways.size());
    const float page_hint = kClassifierWeight * detail::mean_turned_log_odds(window_scores);
    std::vector<bool> reads_turned(lines.size());
    float page_evidence = 0.0f;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const float evidence =
          turned_evidence(as_cut.confidences.at(i), turned.confidences.at(i)) + page_hint;
      reads_turned[i] = evidence > 0.0f;
      page_evidence += evidence;
    }
    turn_page = page_evidence > 0.0f;
    for (std::size_t i = 0; i < lines.size(); ++i) line_turned[i] = reads_turned[i] != turn_page;
    settled = pick_readings(std::move(as_cut), std::move(turned), reads_turned);
  } else {
    turn_page = detail::page_upside_down(window_scores);
  }
  check_interrupt();
  if (turn_page) {
    reading.rotation_deg = (reading.rotation_deg + 180) % 360;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      cv::rotate(lines[i], lines[i], cv::ROTATE_180);
      polygons[i] = detail::turn_box_half(polygons[i], page.size());
    }
    page = detail::upright_page(page, 180);
    border = border.turned_half();
  }
  check_interrupt();
  // The Vietnamese recogniser misses a full stop that touches the end of its line
  // image, where the detector's box often ends: such a line is cut again with a margin
  // at that end. The classifier keeps the detector's crops, and the reported boxes stay
  // the detector's.
  // Each line's ink profile, side by side: on one processor about 20 ms of a 300-dpi
  // page's 44 lines.
  std::vector<LineEnds> inked_ends;
  if (lang == "vi") {
    inked_ends.resize(lines.size());
    detail::run_parallel(lines.size(), threads_,
                         [&](std::size_t i) { inked_ends[i] = ink_at_ends(lines[i]); });
  }
  if (settled) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (line_turned[i]) cv::rotate(lines[i], lines[i], cv::ROTATE_180);
    }
  } else {
    // Only the decisions are needed here, which an upright line's middle window settles.
    line_turned = get_classification()->turn_upside_down_lines(lines);
  }
  check_interrupt();
  std::vector<std::vector<cv::Point2f>> read_polygons = polygons;
  std::vector<bool> cut_again(lines.size(), false);
  if (lang == "vi") {
    read_polygons = extend_line_ends(polygons, inked_ends, kViLineEndMargin, page.size());
    // On the page as finally laid: a turned page has swapped the lines above and below.
    const std::vector<detail::NeighbourEdges> upright_neighbours = detail::neighbour_edges(polygons);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A line whose ends stayed put keeps the crop it has, turned as it is read.
      if (read_polygons[i] == polygons[i]) continue;
      lines[i] = cut_line(page, read_polygons[i], min_rows);
      detail::clear_neighbour_ink(lines[i], {false, upright_neighbours[i].bottom});
      if (line_turned[i]) cv::rotate(lines[i], lines[i], cv::ROTATE_180);
      cut_again[i] = true;
    }
  }

  // Reading order on the upright page: columns one after the other; a page without
  // columns keeps the order of sort_polygon.
  const std::vector<LayoutLine> layout = page_layout(polygons);
  std::vector<cv::Mat> ordered_lines;
  ordered_lines.reserve(layout.size());
  for (const LayoutLine& line : layout) ordered_lines.push_back(lines[line.index]);

  LineReadings readings;
  if (settled) {
    readings = in_layout_order(std::move(*settled), layout);
    // Lines cut again with wider ends are read again, the way up already chosen, and so
    // are those the spelling guide could mend.
    std::vector<std::size_t> again;
    for (std::size_t k = 0; k < layout.size(); ++k) {
      const bool mendable =
          lang == "vi" && vi_recogniser(*this, binarised).could_mend(readings.texts.at(k));
      if (cut_again[layout[k].index] || mendable) again.push_back(k);
    }
    replace_readings(
        readings, again,
        read_lines(*this, select(ordered_lines, again), lang, binarised, interrupt_check));
  } else {
    readings = read_lines(*this, ordered_lines, lang, binarised, interrupt_check);
    // A line the classifier turned on its own, against the rest of the page, is read the
    // other way up too, and keeps the turn only if that reading is not more confident.
    std::vector<std::size_t> doubtful;
    for (std::size_t k = 0; k < layout.size(); ++k) {
      if (line_turned[layout[k].index]) doubtful.push_back(k);
    }
    if (!doubtful.empty()) {
      LineReadings other_way = read_lines(*this, turned_half(select(ordered_lines, doubtful)),
                                          lang, binarised, interrupt_check);
      std::vector<std::size_t> better;
      LineReadings better_readings;
      for (std::size_t j = 0; j < doubtful.size(); ++j) {
        if (other_way.confidences.at(j) <= readings.confidences.at(doubtful[j])) continue;
        better.push_back(doubtful[j]);
        line_turned[layout[doubtful[j]].index] = false;
        append_reading(better_readings, std::move(other_way), j);
      }
      replace_readings(readings, better, std::move(better_readings));
    }
  }
  const std::vector<std::string>& texts = readings.texts;
  const std::vector<float>& confidences = readings.confidences;
  std::vector<std::vector<WordSpan>>& words = readings.words;

  // Boxes go back to the image's pixels; on an upright page without a border that is
  // the identity.
  std::vector<std::vector<cv::Point2f>> image_polygons;
  image_polygons.reserve(layout.size());
  reading.lines.reserve(layout.size());
  for (std::size_t k = 0; k < layout.size(); ++k) {
    OcrResult result;
    if (k < texts.size()) result.text = texts[k];
    if (k < confidences.size()) result.confidence = confidences[k];
    result.block = layout[k].block;
    result.paragraph = layout[k].paragraph;
    const std::size_t index = layout[k].index;
    result.box = detail::box_to_image(
        detail::to_original_page(truncated(polygons[index]), border, upright_size),
        upright_size, reading.rotation_deg);
    if (k < words.size() && !words[k].empty()) {
      // Words go back the lines' way: out of the line image onto the (upright, bordered)
      // page through the crop's inverse warp, then to the image's pixels.
      const LineCropMap crop(read_polygons[index], min_rows);
      const bool turned = line_turned[index];
      result.words.reserve(words[k].size());
      for (WordSpan& span : words[k]) {
        WordBox word;
        word.text = std::move(span.text);
        word.confidence = span.confidence;
        word.box = detail::box_to_image(
            // Truncated as the line's corners are, so that a word reaching the line
            // image's edge ends on the line box's corner.
            detail::to_original_page(
                truncated(word_on_page(span, crop, turned, polygons[index])), border,
                upright_size),
            upright_size, reading.rotation_deg);
        result.words.push_back(std::move(word));
      }
    }
    image_polygons.push_back(to_float({result.box}).front());
    reading.lines.push_back(std::move(result));
  }

  check_interrupt();
  if (save_annotated) {
    detail::save_annotated_image(image, image_polygons, reading.lines, name, annotated_path);
  }
  return reading;
}

}  // namespace lumo
