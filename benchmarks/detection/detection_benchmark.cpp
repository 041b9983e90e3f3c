// Times the detector on a 960-pixel page with 40 text lines, whole and step by step, so
// that the share of the post-processing (binarisation to boxes) can be seen.
//
//   detection_benchmark [WEIGHTS_DIR [REPEATS [PAGE_IMAGE [MAX_SIDE ...]]]]
//
// WEIGHTS_DIR holds "detection.onnx" (default: the synthetic detector of the build's
// test models, which marks dark pixels, so every glyph stroke becomes a candidate).
// With PAGE_IMAGE, that page is timed instead, once per MAX_SIDE (the cap on the longest
// side fed to the model; default 960), to see how each step grows with the map's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detection/probability_map.h"
#include "lumo/detail/model_session.h"
#include "lumo/detail/planar_input.h"
#include "lumo/detection.h"

namespace {

using Boxes = std::vector<std::vector<cv::Point>>;

// Median wall time of `repeats` calls, in milliseconds.
double median_ms(int repeats, const std::function<void()>& step) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::nth_element(times.begin(), times.begin() + repeats / 2, times.end());
  return times[repeats / 2];
}

// 960 rows by 720 columns, R, G, B: 40 lines of dark text on white, of varied lengths.
cv::Mat text_page() {
  cv::Mat page(960, 720, CV_8UC3, cv::Scalar(255, 255, 255));
  const std::string words = "The quick brown fox jumps over the lazy dog 0123456789";
  for (int line = 0; line < 40; ++line) {
    const std::string text = words.substr(0, 20 + (line * 7) % 34);
    cv::putText(page, text, cv::Point(20, 30 + line * 23), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                cv::Scalar(20, 20, 20), 1, cv::LINE_AA);
  }
  return page;
}

// The same 40 lines as solid dark bars: one candidate per line whatever the model.
cv::Mat bar_page() {
  cv::Mat page(960, 720, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int line = 0; line < 40; ++line) {
    const int length = 200 + (line * 97) % 480;
    page(cv::Rect(20, 16 + line * 23, length, 14)).setTo(cv::Scalar(20, 20, 20));
  }
  return page;
}

void run(const std::string& name, const cv::Mat& page, const std::string& model_path, int repeats,
         int max_side = 960) {
  lumo::Detection detector(model_path);
  detector.limit_side_len = max_side;
  // A session of its own over the same file, to time the model run alone.
  Ort::Env env = lumo::detail::make_environment("DetectionBenchmark");
  lumo::detail::ModelSession session(env, model_path);
  const std::string input_name = session.input_name(0);
  // The detector's normalisation (its members are private); the box counts printed
  // below show whether this pipeline matches the detector's own.
  const lumo::detail::Normalization norm{
      1.0f, {123.675f, 116.28f, 103.53f}, {0.0171247534f, 0.0175070036f, 0.0174291935f}};

  cv::Mat scaled;
  std::vector<float> input;
  const double prepare = median_ms(repeats, [&] {
    scaled = detector.resize(page);
    input.assign(std::size_t{3} * scaled.rows * scaled.cols, 0.0f);
    lumo::detail::write_planar(scaled, norm, input.data(), scaled.rows, scaled.cols);
  });

  const Ort::MemoryInfo memory = lumo::detail::cpu_memory_info();
  std::vector<Ort::Value> inputs;
  inputs.push_back(lumo::detail::float_tensor(memory, input.data(), input.size(),
                                              {1, 3, scaled.rows, scaled.cols}));
  std::vector<Ort::Value> outputs;
  // A fresh session's first runs at a new input size cost several times a later run
  // (memory is planned and faulted in): the engine meets them at every new page size.
  const double first_model =
      median_ms(1, [&] { outputs = session.run({input_name.c_str()}, inputs, {"output"}); });
  const double second_model =
      median_ms(1, [&] { outputs = session.run({input_name.c_str()}, inputs, {"output"}); });
  const double model =
      median_ms(repeats, [&] { outputs = session.run({input_name.c_str()}, inputs, {"output"}); });
  const cv::Mat pred = lumo::detail::probability_map(outputs.front(), session.file_name());

  cv::Mat bitmap;
  const double binarise =
      median_ms(repeats, [&] { bitmap = lumo::detail::binarize(pred, detector.thresh); });
  Boxes candidates;
  const double contours = median_ms(repeats, [&] {
    candidates = detector.boxes_from_bitmap(pred, bitmap, page.cols, page.rows).first;
  });
  Boxes boxes;
  const double filter = median_ms(
      repeats, [&] { boxes = detector.filter_polygon(candidates, page.rows, page.cols); });

  Boxes whole_boxes;
  const double whole = median_ms(repeats, [&] { whole_boxes = detector(page); });

  const double post = binarise + contours + filter;
  std::printf("%s page %dx%d -> model input %dx%d (%.2f Mpx), %d repeats (medians, ms)\n",
              name.c_str(), page.cols, page.rows, scaled.cols, scaled.rows,
              scaled.cols * static_cast<double>(scaled.rows) / 1e6, repeats);
  std::printf("  prepare (resize + planar)   %8.3f\n", prepare);
  std::printf("  model run, 1st and 2nd ever  %8.3f %8.3f\n", first_model, second_model);
  std::printf("  model run                   %8.3f\n", model);
  std::printf("  binarise                    %8.3f\n", binarise);
  std::printf("  boxes_from_bitmap           %8.3f  (%zu candidates)\n", contours,
              candidates.size());
  std::printf("  filter_polygon              %8.3f  (%zu boxes)\n", filter, boxes.size());
  std::printf("  post-processing total       %8.3f  (%.1f%% of the whole call)\n", post,
              100.0 * post / whole);
  std::printf("  whole call operator()       %8.3f  (%zu boxes)\n\n", whole, whole_boxes.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : LUMO_DEFAULT_DETECTOR_DIR;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::string model_path = (dir / "detection.onnx").string();
  std::printf("model %s; ONNX Runtime %s with its default threads; %u hardware threads\n\n",
              model_path.c_str(), Ort::GetVersionString().c_str(),
              std::thread::hardware_concurrency());
  try {
    if (argc > 3) {
      cv::Mat page = cv::imread(argv[3], cv::IMREAD_COLOR);
      if (page.empty()) throw std::runtime_error(std::string("cannot read ") + argv[3]);
      cv::cvtColor(page, page, cv::COLOR_BGR2RGB);
      std::vector<int> sides;
      for (int i = 4; i < argc; ++i) sides.push_back(std::atoi(argv[i]));
      if (sides.empty()) sides.push_back(960);
      for (int side : sides) run(argv[3], page, model_path, repeats, side);
      return 0;
    }
    run("text", text_page(), model_path, repeats);
    run("bars", bar_page(), model_path, repeats);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
