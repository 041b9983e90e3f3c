// Time of the orientation classifier and the English (CTC) recogniser on a page of lines.
//
//   bench_en [weights_dir] [repeats]
//
// weights_dir holds classification.onnx and recognition.onnx (default: the synthetic
// classifier and dynamic-width recogniser of the test models in this build tree). The
// page is 40 rendered text lines of 32 to 56 rows and about 40 to 1000 columns. For each
// model it prints medians over `repeats` whole calls, and a breakdown of the same work
// into preparation (batching, resize, planar floats), model runs, and (recogniser)
// CTC decoding, the runs measured on a separate session over the same file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/timing.h"
#include "lumo/classification.h"
#include "lumo/detail/model_session.h"
#include "lumo/recognition.h"
#include "recognition/ctc_input_width.h"
#include "runtime/line_batches.h"

namespace {

using lumo::bench::Clock;
using lumo::bench::median;
using lumo::bench::ms_since;

// Black text on white, R, G, B: 40 lines of growing length and varied height.
std::vector<cv::Mat> rendered_page() {
  const std::string source =
      "The quick brown fox jumps over the lazy dog; 0123456789 (prices: $4.50, 12%) "
      "PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! Email: someone@example.org / #42 ~ end.";
  std::vector<cv::Mat> lines;
  for (int i = 0; i < 40; ++i) {
    const std::string text = source.substr(i * 7 % 60, 3 + i);
    const int rows = 32 + i % 4 * 8;
    const double scale = rows / 48.0;
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 2, &baseline);
    cv::Mat line(rows, size.width + 12, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::putText(line, text, cv::Point(6, rows - rows / 4), cv::FONT_HERSHEY_SIMPLEX, scale,
                cv::Scalar(0, 0, 0), 2, cv::LINE_AA);
    lines.push_back(line);
  }
  return lines;
}

// Milliseconds of one pass over the page, summed over its batches.
struct Breakdown {
  double preparation = 0.0;
  double model_runs = 0.0;
  double decoding = 0.0;
};

// Each batch is prepared, run and decoded in turn and its buffer dropped, as the model
// classes do, so that allocation and page-fault costs match a real call.
// `prepare(batch, buffer)` fills the buffer and returns the input shape;
// `decode(batch, output)` reads the output.
template <typename Prepare, typename Decode>
Breakdown time_batches(lumo::detail::ModelSession& session, const std::vector<cv::Mat>& lines,
                       Prepare prepare, Decode decode) {
  const std::string input = session.input_name(0);
  const std::vector<const char*> input_names{input.c_str()};
  const std::vector<const char*> output_names{"output"};
  Breakdown times;
  Clock::time_point start = Clock::now();
  for (const auto& batch : lumo::detail::batches_by_aspect_ratio(lines)) {
    std::vector<float> buffer;
    const std::vector<int64_t> shape = prepare(batch, buffer);
    times.preparation += ms_since(start);

    start = Clock::now();
    const Ort::MemoryInfo memory = lumo::detail::cpu_memory_info();
    std::vector<Ort::Value> inputs;
    inputs.push_back(lumo::detail::float_tensor(memory, buffer.data(), buffer.size(), shape));
    const std::vector<Ort::Value> outputs = session.run(input_names, inputs, output_names);
    times.model_runs += ms_since(start);

    start = Clock::now();
    decode(batch, outputs.at(0));
    times.decoding += ms_since(start);
    start = Clock::now();
  }
  return times;
}

void print_row(const char* what, const std::vector<double>& times) {
  std::printf("  %-34s %9.2f ms\n", what, median(times));
}

}  // namespace

int run(int argc, char** argv) {
  const std::string default_models = LUMO_BENCH_EN_DEFAULT_MODELS;
  const bool synthetic = argc < 2;
  const std::string cls_path = synthetic ? default_models + "/classifier_2_1/classification.onnx"
                                         : std::string(argv[1]) + "/classification.onnx";
  const std::string rec_path = synthetic
                                   ? default_models + "/recognizer_en_dynamic/recognition.onnx"
                                   : std::string(argv[1]) + "/recognition.onnx";
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

  const std::vector<cv::Mat> page = rendered_page();
  int min_cols = page[0].cols, max_cols = page[0].cols;
  for (const cv::Mat& line : page) {
    min_cols = std::min(min_cols, line.cols);
    max_cols = std::max(max_cols, line.cols);
  }
  std::printf("classifier: %s\nrecogniser: %s\n", cls_path.c_str(), rec_path.c_str());
  std::printf("%zu lines, 32-56 rows, %d-%d columns; %d repeats; ONNX Runtime default threads "
              "(%u hardware threads)\n",
              page.size(), min_cols, max_cols, repeats, std::thread::hardware_concurrency());

  lumo::Classification classify(cls_path);
  lumo::RecognitionEn read(rec_path);
  const Ort::Env env = lumo::detail::make_environment("bench_en");
  lumo::detail::ModelSession cls_session(env, cls_path);
  lumo::detail::ModelSession rec_session(env, rec_path);
  const bool dynamic_width = lumo::detail::ctc_dynamic_width(rec_session.input_shape(0));

  auto prepare_cls = [&page](const std::vector<std::size_t>& batch, std::vector<float>& buffer) {
    buffer.reserve(batch.size() * 3 * 48 * 192);
    for (std::size_t i : batch) {
      const std::vector<float> planes = lumo::Classification::preprocess_single(page[i]);
      buffer.insert(buffer.end(), planes.begin(), planes.end());
    }
    return std::vector<int64_t>{static_cast<int64_t>(batch.size()), 3, 48, 192};
  };
  auto prepare_rec = [&](const std::vector<std::size_t>& batch, std::vector<float>& buffer) {
    float widest = 0.0f;
    for (std::size_t i : batch) widest = std::max(widest, lumo::detail::aspect_ratio(page[i]));
    const int width = lumo::detail::ctc_batch_width(widest, dynamic_width);
    buffer.reserve(batch.size() * 3 * 48 * static_cast<std::size_t>(width));
    for (std::size_t i : batch) {
      const std::vector<float> planes = read.preprocess_single(page[i], width);
      buffer.insert(buffer.end(), planes.begin(), planes.end());
    }
    return std::vector<int64_t>{static_cast<int64_t>(batch.size()), 3, 48, width};
  };
  const lumo::CTCDecoder decoder;
  auto decode_rec = [&decoder](const std::vector<std::size_t>& batch, const Ort::Value& output) {
    const lumo::detail::FloatOutput scores =
        lumo::detail::read_float_output(output, "recognition output");
    const int64_t steps = scores.shape.at(1);
    const std::size_t per_line = static_cast<std::size_t>(steps) * decoder.charset.size();
    for (std::size_t j = 0; j < batch.size(); ++j) {
      decoder.decode_single(scores.data + j * per_line, static_cast<int>(steps));
    }
  };

  std::vector<double> cls_call, cls_prep, cls_run, rec_call, rec_prep, rec_run, rec_decode;
  std::size_t characters = 0;
  for (int r = 0; r < repeats; ++r) {
    // The classifier turns lines in place: every pass starts from the page as rendered.
    std::vector<cv::Mat> lines;
    for (const cv::Mat& line : page) lines.push_back(line.clone());
    Clock::time_point start = Clock::now();
    classify(lines);
    cls_call.push_back(ms_since(start));

    const Breakdown cls = time_batches(cls_session, page, prepare_cls,
                                       [](const auto&, const Ort::Value&) {});
    cls_prep.push_back(cls.preparation);
    cls_run.push_back(cls.model_runs);

    start = Clock::now();
    const auto [texts, confidences] = read(page);
    rec_call.push_back(ms_since(start));
    characters = 0;
    for (const std::string& text : texts) characters += text.size();

    const Breakdown rec = time_batches(rec_session, page, prepare_rec, decode_rec);
    rec_prep.push_back(rec.preparation);
    rec_run.push_back(rec.model_runs);
    rec_decode.push_back(rec.decoding);
  }

  std::printf("classifier, medians per page\n");
  print_row("call", cls_call);
  print_row("preparation", cls_prep);
  print_row("model runs", cls_run);
  std::printf("English recogniser, medians per page (%zu characters read)\n", characters);
  print_row("call", rec_call);
  print_row("preparation", rec_prep);
  print_row("model runs", rec_run);
  print_row("CTC decoding", rec_decode);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_en: %s\n", e.what());
    return 1;
  }
}
