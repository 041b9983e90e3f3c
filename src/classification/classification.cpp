#include "lumo/classification.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "classification/line_windows.h"
#include "classification/orientation_scores.h"
#include "lumo/detail/planar_input.h"
#include "lumo/detail/threads.h"
#include "runtime/line_batches.h"

namespace lumo {
namespace {

constexpr int kInputRows = 48;
constexpr int kInputCols = 192;  // every line, whatever its shape
constexpr std::size_t kValuesPerLine = std::size_t{3} * kInputRows * kInputCols;

// The classifier was trained on pixels scaled to [0, 1] with 0.5 taken from the first
// channel only, then doubled: channel 0 spans [-1, 1], channels 1 and 2 span [0, 2].
const detail::Normalization kNormalization{1.0f / 255.0f, {0.5f, 0.0f, 0.0f}, {2.0f, 2.0f, 2.0f}};

}  // namespace

Classification::Classification(const std::string& model_path,
                               const detail::SessionThreads& threads)
    : env_(detail::make_environment("Classification")),
      session_(env_, model_path, threads),
      input_name(session_.input_name(0)),
      parallel_runs_(threads.parallel_runs) {}

std::vector<float> Classification::preprocess_single(const cv::Mat& line) {
  const int cols = detail::scaled_width(line, kInputRows, kInputCols);
  cv::Mat resized;
  cv::resize(line, resized, cv::Size(cols, kInputRows), 0, 0, cv::INTER_LINEAR);
  // Zeros right of the resized line are the padding the model expects.
  std::vector<float> planes(kValuesPerLine, 0.0f);
  detail::write_planar(resized, kNormalization, planes.data(), kInputRows, kInputCols);
  return planes;
}

std::vector<std::pair<std::string, float>> Classification::operator()(
    std::vector<cv::Mat>& lines) {
  std::vector<std::pair<std::string, float>> results(lines.size(), {"0", 0.0f});
  const std::vector<const char*> input_names{input_name.c_str()};
  const std::vector<const char*> output_names{"output"};

  // What the model sees: each line whole, or a long line as several windows (views of
  // its pixels, not copies), each remembered with its line.
  std::vector<cv::Mat> views;
  std::vector<std::size_t> owners;
  std::vector<std::size_t> view_counts(lines.size(), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<cv::Range> windows = detail::spread_windows(
        detail::classification_windows(lines[i].cols, lines[i].rows, kInputCols / kInputRows),
        detail::kMaxWindowsPerLine);
    for (const cv::Range& window : windows) {
      views.push_back(windows.size() == 1 ? lines[i] : lines[i].colRange(window));
      owners.push_back(i);
    }
    view_counts[i] = windows.size();
  }
  // One orientation per view; the batches may run at once, each writing its own views.
  std::vector<detail::Orientation> view_orientations(views.size());
  const std::vector<std::vector<std::size_t>> batches = detail::batches_by_aspect_ratio(views);
  detail::run_parallel(batches.size(), parallel_runs_, [&](std::size_t b) {
    const std::vector<std::size_t>& batch = batches[b];
    const std::size_t m = batch.size();
    std::vector<float> buffer;
    buffer.reserve(m * kValuesPerLine);
    for (std::size_t index : batch) {
      const std::vector<float> planes = preprocess_single(views[index]);
      buffer.insert(buffer.end(), planes.begin(), planes.end());
    }
    const Ort::MemoryInfo memory = detail::cpu_memory_info();
    std::vector<Ort::Value> inputs;
    inputs.push_back(detail::float_tensor(
        memory, buffer.data(), buffer.size(),
        {static_cast<int64_t>(m), 3, kInputRows, kInputCols}));
    const std::vector<Ort::Value> outputs = session_.run(input_names, inputs, output_names);

    const std::string what = session_.file_name() + ": output";
    const detail::FloatOutput scores = detail::read_float_output(outputs.at(0), what);
    // Only the element count matters: the data is read as one (upright, turned) pair
    // per line, whatever shape the model gives it.
    if (scores.count != 2 * m) {
      throw std::runtime_error(what + " has shape " + detail::shape_to_string(scores.shape) +
                               ", expected two scores for each of " + std::to_string(m) +
                               " lines");
    }
    for (std::size_t j = 0; j < m; ++j) {
      view_orientations[batch[j]] =
          detail::orientation_from_scores(scores.data[2 * j], scores.data[2 * j + 1]);
    }
  });

  // Per line: the orientation of its only view, or the mean probability of "turned"
  // over its windows, so that a line is turned only when its windows agree.
  std::vector<detail::Orientation> whole(lines.size());
  std::vector<float> turned_sum(lines.size(), 0.0f);
  for (std::size_t v = 0; v < views.size(); ++v) {
    const detail::Orientation& o = view_orientations[v];
    whole[owners[v]] = o;
    turned_sum[owners[v]] += o.turned ? o.probability : 1.0f - o.probability;
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    detail::Orientation o = whole[i];
    if (view_counts[i] > 1) {
      const float turned = turned_sum[i] / static_cast<float>(view_counts[i]);
      o = turned > 0.5f ? detail::Orientation{true, turned} : detail::Orientation{false, 1.0f - turned};
    }
    results[i] = {o.turned ? "180" : "0", o.probability};
    if (o.turned && threshold < o.probability) cv::rotate(lines[i], lines[i], cv::ROTATE_180);
  }
  return results;
}

}  // namespace lumo
