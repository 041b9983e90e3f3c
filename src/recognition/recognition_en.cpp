#include <algorithm>
#include <climits>
#include <cstddef>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "lumo/detail/planar_input.h"
#include "lumo/detail/threads.h"
#include "lumo/recognition.h"
#include "recognition/ctc_input_width.h"
#include "recognition/ctc_spaces.h"
#include "recognition/ctc_words.h"
#include "recognition/line_pieces.h"
#include "runtime/line_batches.h"

namespace lumo {
namespace {

// Same scaling as the orientation classifier: 0.5 is taken from channel 0 only, so
// channel 0 spans [-1, 1] and channels 1 and 2 span [0, 2], as the model was trained.
const detail::Normalization kNormalization{1.0f / 255.0f, {0.5f, 0.0f, 0.0f}, {2.0f, 2.0f, 2.0f}};

}  // namespace

RecognitionEn::RecognitionEn(const std::string& model_path, const detail::SessionThreads& threads)
    : env_(detail::make_environment("RecognitionEn")),
      session_(env_, model_path, threads),
      input_name(session_.input_name(0)),
      dynamic_width(detail::ctc_dynamic_width(session_.input_shape(0))),
      parallel_runs_(threads.parallel_runs),
      space_class_(static_cast<std::size_t>(
          std::find(decoder.charset.begin(), decoder.charset.end(), " ") - decoder.charset.begin())) {}

std::vector<float> RecognitionEn::preprocess_single(const cv::Mat& line, int width) const {
  const int cols = detail::scaled_width(line, detail::ctc_input_rows, width);
  cv::Mat resized;
  cv::resize(line, resized, cv::Size(cols, detail::ctc_input_rows), 0, 0, cv::INTER_LINEAR);
  // Zeros right of the resized line are the padding the model expects.
  std::vector<float> planes(std::size_t{3} * detail::ctc_input_rows * width, 0.0f);
  detail::write_planar(resized, kNormalization, planes.data(), detail::ctc_input_rows, width);
  return planes;
}

std::pair<std::vector<std::string>, std::vector<std::vector<float>>> RecognitionEn::operator()(
    const std::vector<cv::Mat>& lines, const std::function<void()>& before_each_batch,
    std::vector<std::vector<WordSpan>>* words) {
  if (words) words->assign(lines.size(), {});
  std::vector<std::string> texts(lines.size());
  std::vector<std::vector<float>> confidences(lines.size());
  // One model run over lines[run[0]], lines[run[1]], ... at `width` columns; stores each
  // line's text and confidences at its index.
  auto run_lines = [&](const std::vector<std::size_t>& batch, int width) {
    const std::vector<const char*> input_names{input_name.c_str()};
    const std::vector<const char*> output_names{"output"};
    const std::size_t classes = decoder.charset.size();
    const std::size_t m = batch.size();
    std::vector<float> buffer;
    buffer.reserve(m * 3 * detail::ctc_input_rows * static_cast<std::size_t>(width));
    for (std::size_t index : batch) {
      const std::vector<float> planes = preprocess_single(lines[index], width);
      buffer.insert(buffer.end(), planes.begin(), planes.end());
    }
    const Ort::MemoryInfo memory = detail::cpu_memory_info();
    std::vector<Ort::Value> inputs;
    inputs.push_back(detail::float_tensor(
        memory, buffer.data(), buffer.size(),
        {static_cast<int64_t>(m), 3, detail::ctc_input_rows, width}));
    const std::vector<Ort::Value> outputs = session_.run(input_names, inputs, output_names);

    // The decoder reads rows of exactly `classes` scores, one block of T rows per line:
    // check the shape, and that the runtime holds that many values, before reading.
    const std::string what = session_.file_name() + ": output";
    const detail::FloatOutput scores = detail::read_float_output(outputs.at(0), what);
    const std::string expected = "[" + std::to_string(m) + ", T, " + std::to_string(classes) + "]";
    if (scores.shape.size() != 3) {
      throw std::runtime_error(what + " has shape " + detail::shape_to_string(scores.shape) +
                               ", expected " + expected);
    }
    if (scores.shape[2] != static_cast<int64_t>(classes)) {
      throw std::runtime_error(what + " has " + std::to_string(scores.shape[2]) +
                               " classes, expected " + std::to_string(classes));
    }
    const int64_t time_steps = scores.shape[1];
    if (scores.shape[0] != static_cast<int64_t>(m) || time_steps < 0 || time_steps > INT_MAX ||
        scores.count != m * static_cast<std::size_t>(time_steps) * classes) {
      throw std::runtime_error(what + " has shape " + detail::shape_to_string(scores.shape) +
                               " holding " + std::to_string(scores.count) + " values, expected " +
                               expected);
    }

    const std::size_t values_per_line = static_cast<std::size_t>(time_steps) * classes;
    for (std::size_t j = 0; j < m; ++j) {
      const float* line_scores = scores.data + j * values_per_line;
      const cv::Mat& line = lines[batch[j]];
      std::vector<CtcEmission> emitted = decoder.decode_steps(line_scores, static_cast<int>(time_steps));
      const detail::CtcLineGeometry geometry{
          static_cast<int>(time_steps), width,
          detail::scaled_width(line, detail::ctc_input_rows, width), line.cols};
      // Words read together: the line's own gaps give their spaces back (ctc_spaces.h).
      if (time_steps > 0 && line.cols > 0 && space_class_ < classes &&
          detail::has_run_on_word(emitted, decoder.charset)) {
        const std::vector<int> ink = detail::column_ink_profile(line);
        emitted = detail::add_spaces_at_ink_gaps(emitted, decoder.charset, space_class_, geometry, ink,
                                                 detail::ink_gap_tolerance(ink, line.rows), line.rows);
      }
      std::string text;
      std::vector<float> char_confidences;
      char_confidences.reserve(emitted.size());
      for (const CtcEmission& e : emitted) {
        text += decoder.charset[e.class_id];
        char_confidences.push_back(e.confidence);
      }
      texts[batch[j]] = std::move(text);
      confidences[batch[j]] = std::move(char_confidences);
      if (words && time_steps > 0 && line.cols > 0) {
        (*words)[batch[j]] = detail::ctc_word_spans(emitted, decoder.charset, geometry);
      }
    }
  };

  // Every line of a batch is fed at the batch's width; wide batches are split into
  // several runs, which read each line exactly as one run of the whole batch would.
  // Runs write only their own lines, so they may go at once.
  struct Run {
    std::vector<std::size_t> lines;
    int width = 0;
  };
  std::vector<Run> runs;
  for (const std::vector<std::size_t>& batch : detail::batches_by_aspect_ratio(lines)) {
    float widest_ratio = 0.0f;
    for (std::size_t index : batch) {
      widest_ratio = std::max(widest_ratio, detail::aspect_ratio(lines[index]));
    }
    const int width = detail::ctc_batch_width(widest_ratio, dynamic_width);
    const std::size_t per_run = detail::ctc_lines_per_run(width);
    for (std::size_t first = 0; first < batch.size(); first += per_run) {
      runs.push_back({std::vector<std::size_t>(
                          batch.begin() + static_cast<std::ptrdiff_t>(first),
                          batch.begin() + static_cast<std::ptrdiff_t>(
                                              std::min(first + per_run, batch.size()))),
                      width});
    }
  }
  // Widest runs first: the last runs taken are the shortest, so no thread is left with a
  // long one while the others have nothing to do.
  detail::run_parallel(
      runs.size(), parallel_runs_,
      [&](std::size_t r) {
        const Run& run = runs[runs.size() - 1 - r];
        run_lines(run.lines, run.width);
      },
      before_each_batch);
  return {std::move(texts), std::move(confidences)};
}

}  // namespace lumo
