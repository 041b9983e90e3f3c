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

namespace {

// The windows a line is judged on: the whole line, or at most kMaxWindowsPerLine windows
// spread along a long one.
std::vector<cv::Range> line_windows(const cv::Mat& line) {
  return detail::spread_windows(
      detail::classification_windows(line.cols, line.rows, kInputCols / kInputRows),
      detail::kMaxWindowsPerLine);
}

cv::Mat window_view(const cv::Mat& line, const std::vector<cv::Range>& windows, std::size_t k) {
  return windows.size() <= 1 ? line : line.colRange(windows[k]);
}

// The probability that `o` gives "turned", whichever label it chose.
float turned_probability(const detail::Orientation& o) {
  return o.turned ? o.probability : 1.0f - o.probability;
}

// Whether a line of orientation `o` is turned: labelled "180" above `threshold`.
bool sure_turned(const detail::Orientation& o, float threshold) {
  return o.turned && threshold < o.probability;
}

// A line's orientation from those of its windows, in window order: the only window's,
// or the mean probability of "turned" over them, so that a line is turned only when its
// windows agree.
detail::Orientation line_orientation(const std::vector<detail::Orientation>& windows) {
  if (windows.empty()) return {};
  if (windows.size() == 1) return windows.front();
  float turned_sum = 0.0f;
  for (const detail::Orientation& o : windows) turned_sum += turned_probability(o);
  const float turned = turned_sum / static_cast<float>(windows.size());
  return turned > 0.5f ? detail::Orientation{true, turned} : detail::Orientation{false, 1.0f - turned};
}

}  // namespace

std::vector<detail::Orientation> Classification::classify_views(const std::vector<cv::Mat>& views) {
  const std::vector<const char*> input_names{input_name.c_str()};
  const std::vector<const char*> output_names{"output"};
  // The batches may run at once, each writing its own views.
  std::vector<detail::Orientation> orientations(views.size());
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
      orientations[batch[j]] =
          detail::orientation_from_scores(scores.data[2 * j], scores.data[2 * j + 1]);
    }
  });
  return orientations;
}

std::vector<std::pair<std::string, float>> Classification::operator()(
    std::vector<cv::Mat>& lines) {
  // What the model sees: each line whole, or a long line as several windows (views of
  // its pixels, not copies), each remembered with its line.
  std::vector<std::vector<cv::Range>> windows(lines.size());
  std::vector<cv::Mat> views;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    windows[i] = line_windows(lines[i]);
    for (std::size_t k = 0; k < windows[i].size(); ++k) views.push_back(window_view(lines[i], windows[i], k));
  }
  const std::vector<detail::Orientation> view_orientations = classify_views(views);

  std::vector<std::pair<std::string, float>> results(lines.size(), {"0", 0.0f});
  auto next_view = view_orientations.begin();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto end = next_view + static_cast<std::ptrdiff_t>(windows[i].size());
    const detail::Orientation o = line_orientation({next_view, end});
    next_view = end;
    results[i] = {o.turned ? "180" : "0", o.probability};
    if (sure_turned(o, threshold)) cv::rotate(lines[i], lines[i], cv::ROTATE_180);
  }
  return results;
}

std::vector<bool> Classification::turn_upside_down_lines(std::vector<cv::Mat>& lines) {
  // A line is turned when its windows' mean probability of "turned" is above both 0.5
  // and the threshold. With n windows, each at most 1, that mean can get there only if
  // the middle window's probability p has p + (n - 1) > n x limit; the margin keeps
  // single-precision rounding of the mean on the side of running the other windows.
  constexpr float kRoundingMargin = 1e-3f;
  const float limit = std::max(0.5f, threshold);
  std::vector<std::vector<cv::Range>> windows(lines.size());
  std::vector<cv::Mat> middle_views;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    windows[i] = line_windows(lines[i]);
    middle_views.push_back(window_view(lines[i], windows[i], windows[i].size() / 2));
  }
  const std::vector<detail::Orientation> middle = classify_views(middle_views);

  // Every window of the lines that may still be turned, the middle one's result kept.
  std::vector<std::size_t> doubtful;
  std::vector<cv::Mat> other_views;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = windows[i].size();
    if (n <= 1) continue;
    const float p = turned_probability(middle[i]);
    if (p + static_cast<float>(n - 1) + kRoundingMargin <= static_cast<float>(n) * limit) continue;
    doubtful.push_back(i);
    for (std::size_t k = 0; k < n; ++k) {
      if (k != n / 2) other_views.push_back(window_view(lines[i], windows[i], k));
    }
  }
  const std::vector<detail::Orientation> others = classify_views(other_views);

  std::vector<bool> turned(lines.size(), false);
  const auto turn_if_sure = [&](std::size_t i, const detail::Orientation& o) {
    turned[i] = sure_turned(o, threshold);
    if (turned[i]) cv::rotate(lines[i], lines[i], cv::ROTATE_180);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (windows[i].size() <= 1) turn_if_sure(i, middle[i]);
  }
  auto next_other = others.begin();
  for (std::size_t i : doubtful) {
    const std::size_t n = windows[i].size();
    std::vector<detail::Orientation> in_order;
    in_order.reserve(n);
    for (std::size_t k = 0; k < n; ++k) in_order.push_back(k == n / 2 ? middle[i] : *next_other++);
    turn_if_sure(i, line_orientation(in_order));
  }
  return turned;
}

}  // namespace lumo
