/*
 * Repeats the engine's path from image file to line texts one step at a time, timing model runs
 * apart from the work around them. A page is read, its text boxes are found and put in reading
 * order, and the lines are cropped, turned upright and decoded. The library's own detector,
 * classifier and recogniser objects do the work around the models, while separate sessions over
 * the same files do the runs. Each stage adds to one StageTimes and hands its result to the next,
 * so profile must call them in order.
 */
#include "stage_profile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "classification/orientation_scores.h"
#include "common/timing.h"
#include "detection/probability_map.h"
#include "engine/image_reading.h"
#include "lumo/engine.h"
#include "lumo/detail/planar_input.h"
#include "lumo/geometry.h"
#include "lumo/layout.h"
#include "recognition/ctc_input_width.h"
#include "runtime/line_batches.h"

namespace lumo::bench {
namespace {

// The file the engine opens for the model `name` (its int8 version when there is one).
std::string in_dir(const std::string& dir, const char* name) {
  // A temporary engine resolves the name, so the profiler times the same file that the engine
  // would choose from this directory.
  return OcrEngine(dir).model_path(name);
}

// The detector's normalisation constants (private members of Detection), needed to
// rebuild its exact model input.
const detail::Normalization kDetectorNormalization{
    1.0f, {123.675f, 116.28f, 103.53f}, {0.0171247534f, 0.0175070036f, 0.0174291935f}};
// Every line fills 3 x 48 x 192 = 27648 floats, whatever its own shape. The buffer and the tensor
// shape in classify both rely on this.
constexpr int kClassifierRows = 48;
constexpr int kClassifierCols = 192;

// Runs `session` on `buffer` (which must outlive the returned outputs) and adds the time
// of the run alone to `ort_ms`.
std::vector<Ort::Value> timed_run(detail::ModelSession& session, std::vector<float>& buffer,
                                  const std::vector<int64_t>& shape, double& ort_ms) {
  // Kept in a variable because run is given its c_str(), which must stay valid during the call.
  const std::string input_name = session.input_name(0);
  const Ort::MemoryInfo memory = detail::cpu_memory_info();
  std::vector<Ort::Value> inputs;
  inputs.push_back(detail::float_tensor(memory, buffer.data(), buffer.size(), shape));
  // The clock starts once the tensor is ready, so the cost of building it is not counted as model
  // time.
  const Clock::time_point start = Clock::now();
  std::vector<Ort::Value> outputs = session.run({input_name.c_str()}, inputs, {"output"});
  // Adds instead of assigning, so the batches of one page sum to a single figure.
  ort_ms += ms_since(start);
  return outputs;
}

}  // namespace

// The sessions use `env_`, and the last member reads the recogniser session's input shape. Members
// are initialised in the order the class declares them, not the order written here, so the
// declarations must keep `env_` before the sessions and the session before the width flag.
StageProfiler::StageProfiler(const std::string& weights_dir, std::size_t threads)
    : detector_(in_dir(weights_dir, "detection.onnx")),
      classifier_(in_dir(weights_dir, "classification.onnx")),
      recogniser_(in_dir(weights_dir, "recognition.onnx")),
      env_(detail::make_environment("StageProfiler")),
      detector_session_(env_, in_dir(weights_dir, "detection.onnx"),
                        detail::large_run_threads(threads)),
      classifier_session_(env_, in_dir(weights_dir, "classification.onnx"),
                          detail::small_run_threads(threads)),
      recogniser_session_(env_, in_dir(weights_dir, "recognition.onnx"),
                          detail::small_run_threads(threads)),
      recogniser_dynamic_width_(detail::ctc_dynamic_width(recogniser_session_.input_shape(0))) {}

void StageProfiler::detect(const cv::Mat& rgb, StageTimes& t,
                           std::vector<std::vector<cv::Point>>& boxes) {
  Clock::time_point start = Clock::now();
  // Only very small pages are padded: 20 x 40 sums to 60 and is padded, 32 x 32 sums to 64 and is
  // not.
  const cv::Mat page = rgb.rows + rgb.cols < 64 ? Detection::zero_pad(rgb) : rgb;
  const cv::Mat scaled = detector_.resize(page);
  // std::size_t{3} comes first so that the whole product is computed in std::size_t and not in
  // int. The buffer must live until the outputs have been read.
  std::vector<float> input(std::size_t{3} * scaled.rows * scaled.cols, 0.0f);
  detail::write_planar(scaled, kDetectorNormalization, input.data(), scaled.rows, scaled.cols);
  t.detect_prep_ms = ms_since(start);

  const std::vector<Ort::Value> outputs =
      timed_run(detector_session_, input, {1, 3, scaled.rows, scaled.cols}, t.detect_ort_ms);

  start = Clock::now();
  const cv::Mat pred = detail::probability_map(outputs.front(), "detection.onnx");
  const cv::Mat bitmap = detail::binarize(pred, detector_.thresh);
  const auto candidates = detector_.boxes_from_bitmap(pred, bitmap, page.cols, page.rows).first;
  // Candidates are found in the coordinates of `page`, which may be padded, but are filtered
  // against the size of `rgb`, the image the crops are taken from.
  boxes = detector_.filter_polygon(candidates, rgb.rows, rgb.cols);
  t.detect_post_ms = ms_since(start);
}

// Turns upside-down lines upright in place, so it has to run before recognise. Batches hold
// indices into `lines`, and the order of the lines does not change.
void StageProfiler::classify(std::vector<cv::Mat>& lines, StageTimes& t) {
  for (const std::vector<std::size_t>& batch : detail::batches_by_aspect_ratio(lines)) {
    Clock::time_point start = Clock::now();
    std::vector<float> buffer;
    buffer.reserve(batch.size() * 3 * kClassifierRows * kClassifierCols);
    for (std::size_t index : batch) {
      const std::vector<float> planes = Classification::preprocess_single(lines[index]);
      buffer.insert(buffer.end(), planes.begin(), planes.end());
    }
    t.classify_prep_ms += ms_since(start);

    const std::vector<Ort::Value> outputs = timed_run(
        classifier_session_, buffer,
        {static_cast<int64_t>(batch.size()), 3, kClassifierRows, kClassifierCols},
        t.classify_ort_ms);

    start = Clock::now();
    const detail::FloatOutput scores = detail::read_float_output(outputs.front(), "classifier");
    // Each line has two scores, so a batch of 6 needs 12. The check keeps the loop below from
    // reading past the output.
    if (scores.count != 2 * batch.size()) throw std::runtime_error("classifier: unexpected output size");
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const detail::Orientation o =
          detail::orientation_from_scores(scores.data[2 * j], scores.data[2 * j + 1]);
      // The comparison is strict: a line whose probability equals the threshold is left as it is.
      if (o.turned && classifier_.threshold < o.probability) {
        cv::rotate(lines[batch[j]], lines[batch[j]], cv::ROTATE_180);
      }
    }
    t.classify_post_ms += ms_since(start);
  }
}

void StageProfiler::recognise(const std::vector<cv::Mat>& lines, StageTimes& t,
                              std::vector<std::string>& texts) {
  // Sized up front because batches come in order of shape, not of reading: each text is written at
  // its line's own index.
  texts.assign(lines.size(), std::string());
  for (const std::vector<std::size_t>& group : detail::batches_by_aspect_ratio(lines)) {
    // Taken over the whole group, not over one run, since every piece of the group is prepared at
    // the same width.
    float widest = 0.0f;
    for (std::size_t index : group) widest = std::max(widest, detail::aspect_ratio(lines[index]));
    const int width = detail::ctc_batch_width(widest, recogniser_dynamic_width_);
    // The recogniser runs a batch of wide lines in pieces, all at the batch's width.
    const std::size_t per_run = detail::ctc_lines_per_run(width);
    // A group of 7 lines with 3 per run gives runs of 3, 3 and 1; std::min cuts the last one
    // short.
    for (std::size_t first = 0; first < group.size(); first += per_run) {
      const std::vector<std::size_t> batch(
          group.begin() + static_cast<std::ptrdiff_t>(first),
          group.begin() + static_cast<std::ptrdiff_t>(std::min(first + per_run, group.size())));
      Clock::time_point start = Clock::now();
      std::vector<float> buffer;
      buffer.reserve(batch.size() * 3 * detail::ctc_input_rows * static_cast<std::size_t>(width));
      for (std::size_t index : batch) {
        const std::vector<float> planes = recogniser_.preprocess_single(lines[index], width);
        buffer.insert(buffer.end(), planes.begin(), planes.end());
      }
      t.recognise_prep_ms += ms_since(start);

      const std::vector<Ort::Value> outputs = timed_run(
          recogniser_session_, buffer,
          {static_cast<int64_t>(batch.size()), 3, detail::ctc_input_rows, width},
          t.recognise_ort_ms);

      start = Clock::now();
      const detail::FloatOutput scores = detail::read_float_output(outputs.front(), "recogniser");
      const std::size_t classes = decoder_.charset.size();
      // The last dimension must equal the size of the charset, because the offsets below step
      // through the scores by `classes`.
      if (scores.shape.size() != 3 || scores.shape[2] != static_cast<int64_t>(classes)) {
        throw std::runtime_error("recogniser: output shape " +
                                 detail::shape_to_string(scores.shape));
      }
      const int time_steps = static_cast<int>(scores.shape[1]);
      for (std::size_t j = 0; j < batch.size(); ++j) {
        texts[batch[j]] =
            decoder_.decode_single(scores.data + j * time_steps * classes, time_steps).first;
      }
      t.recognise_decode_ms += ms_since(start);
    }
  }
}

StageTimes StageProfiler::profile(const std::string& image_path, std::vector<std::string>& texts) {
  StageTimes t;
  Clock::time_point start = Clock::now();
  // The engine's own reader: one read of a regular file, the header's size checked
  // against the default pixel cap, one decode from memory; a grey page stays grey up
  // to the line crops, as in the engine.
  const cv::Mat image = detail::read_image(image_path, kDefaultMaxImagePixels);
  cv::Mat rgb;
  if (image.channels() == 3) {
    cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
  } else {
    rgb = image;
  }
  t.read_ms = ms_since(start);

  std::vector<std::vector<cv::Point>> boxes;
  detect(rgb, t, boxes);

  start = Clock::now();
  std::vector<std::vector<cv::Point2f>> polygons;
  polygons.reserve(boxes.size());
  // Integer corners become floating-point ones, the type that page_layout and crop_image are given
  // here.
  for (const std::vector<cv::Point>& box : boxes) polygons.emplace_back(box.begin(), box.end());
  std::vector<std::vector<cv::Point2f>> ordered;
  ordered.reserve(polygons.size());
  // `index` points back into `polygons`, which is why the ordered copy is built beside it and
  // moved over afterwards. This order decides which text is compared with which line of extract.
  for (const LayoutLine& line : page_layout(polygons)) ordered.push_back(polygons[line.index]);
  polygons = std::move(ordered);
  std::vector<cv::Mat> lines;
  lines.reserve(polygons.size());
  for (const std::vector<cv::Point2f>& polygon : polygons) {
    lines.push_back(crop_image(rgb, polygon));
    // Grey crops get three channels here, before the classifier and the recogniser see them.
    if (lines.back().channels() == 1) cv::cvtColor(lines.back(), lines.back(), cv::COLOR_GRAY2RGB);
  }
  t.crop_ms = ms_since(start);
  t.lines = static_cast<int>(lines.size());

  // Cleared before the early return, so a page without lines does not keep the texts of the call
  // before.
  texts.clear();
  if (lines.empty()) return t;
  classify(lines, t);
  recognise(lines, t, texts);
  return t;
}

}  // namespace lumo::bench
