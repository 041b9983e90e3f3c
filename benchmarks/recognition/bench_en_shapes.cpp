// Cost of the English (CTC) recogniser by input shape and by ONNX Runtime session
// setting, on long lines such as the full-width lines of a page.
//
//   bench_en_shapes [weights_dir] [repeats]
//
// Part 1, widths: model runs of one line of W columns (W = 320 ... 2600), ms per run
// and per 100 columns, to see whether the cost grows linearly with the width.
// Part 2, lines per run: 12 lines of W columns run 1, 2, 3 or 6 at a time, ms per line.
// Part 3, padding: a batch of 6 lines whose widths spread from 1300 down to 1300/k,
// run at the width of its widest line (as batches are today) and line by line at
// their own widths.
// Part 4, session settings: the same page of lines (rendered text, 12 lines of mixed
// widths in batches of 6) with each setting, in alternating rounds, and whether each
// gives the texts of the default setting.
// Inputs of parts 1 to 3 are rendered text lines scaled to the width; the recogniser's
// answer on them is not read.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/timing.h"
#include "lumo/detail/model_session.h"
#include "lumo/recognition.h"
#include "recognition/ctc_input_width.h"

namespace {

using lumo::bench::Clock;
using lumo::bench::median;
using lumo::bench::ms_since;

const char* const kText =
    "The quick brown fox jumps over the lazy dog; 0123456789 (prices: $4.50, 12%) PACK MY "
    "BOX WITH FIVE DOZEN LIQUOR JUGS! Email: someone@example.org / #42 ~ end of the line.";

// Black text on white at 48 rows, `chars` characters of kText from `offset`.
cv::Mat text_line(int chars, int offset) {
  const std::string source(kText);
  std::string text;
  while (static_cast<int>(text.size()) < chars) text += source.substr(offset % source.size());
  text.resize(static_cast<std::size_t>(chars));
  int baseline = 0;
  const double scale = 0.9;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 2, &baseline);
  cv::Mat line(48, size.width + 12, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::putText(line, text, cv::Point(6, 34), cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0),
              2, cv::LINE_AA);
  return line;
}

// A session with options built by `configure`, run on batches of planar lines.
class Runner {
 public:
  Runner(const Ort::Env& env, const std::string& path,
         const std::function<void(Ort::SessionOptions&)>& configure) {
    Ort::SessionOptions options;
    if (configure) configure(options);
    session_ = std::make_unique<Ort::Session>(env, path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    input_ = session_->GetInputNameAllocated(0, allocator).get();
  }

  // Runs lines (already 48 rows) padded to `width`; returns the decoded texts.
  std::vector<std::string> run(const std::vector<cv::Mat>& lines, int width,
                               const lumo::RecognitionEn& prep, const lumo::CTCDecoder& decoder) {
    std::vector<float> buffer;
    for (const cv::Mat& line : lines) {
      const std::vector<float> planes = prep.preprocess_single(line, width);
      buffer.insert(buffer.end(), planes.begin(), planes.end());
    }
    const std::vector<int64_t> shape{static_cast<int64_t>(lines.size()), 3, 48, width};
    const Ort::MemoryInfo memory = lumo::detail::cpu_memory_info();
    std::vector<Ort::Value> inputs;
    inputs.push_back(lumo::detail::float_tensor(memory, buffer.data(), buffer.size(), shape));
    const char* in = input_.c_str();
    const char* out = "output";
    std::vector<Ort::Value> outputs =
        session_->Run(Ort::RunOptions{nullptr}, &in, inputs.data(), 1, &out, 1);
    const lumo::detail::FloatOutput scores = lumo::detail::read_float_output(outputs[0], "output");
    const int steps = static_cast<int>(scores.shape[1]);
    const std::size_t per_line = static_cast<std::size_t>(steps) * scores.shape[2];
    std::vector<std::string> texts;
    for (std::size_t j = 0; j < lines.size(); ++j) {
      texts.push_back(decoder.decode_single(scores.data + j * per_line, steps).first);
    }
    return texts;
  }

 private:
  std::unique_ptr<Ort::Session> session_;
  std::string input_;
};

cv::Mat at_width(const cv::Mat& line, int cols) {
  cv::Mat out;
  cv::resize(line, out, cv::Size(cols, 48), 0, 0, cv::INTER_LINEAR);
  return out;
}

// Median ms of `repeats` calls of `work`, after one warm-up call.
double time_ms(int repeats, const std::function<void()>& work) {
  work();
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const Clock::time_point start = Clock::now();
    work();
    times.push_back(ms_since(start));
  }
  return median(times);
}

struct Setting {
  const char* name;
  std::function<void(Ort::SessionOptions&)> configure;
};

}  // namespace

int run(int argc, char** argv) {
  const std::string weights = argc > 1 ? argv[1] : LUMO_SOURCE_DIR "/weights";
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string path = weights + "/recognition.onnx";
  std::printf("recogniser: %s, %d repeats, medians\n", path.c_str(), repeats);

  const Ort::Env env = lumo::detail::make_environment("bench_en_shapes");
  const lumo::RecognitionEn prep(path);
  const lumo::CTCDecoder decoder;
  Runner plain(env, path, nullptr);
  const cv::Mat base = text_line(110, 0);

  std::printf("\n1. one line by width (default session)\n%8s %10s %14s\n", "W", "ms", "ms/100 cols");
  for (int width : {320, 650, 1300, 1950, 2600}) {
    const std::vector<cv::Mat> lines{at_width(base, width)};
    const double ms = time_ms(repeats, [&] { plain.run(lines, width, prep, decoder); });
    std::printf("%8d %10.1f %14.2f\n", width, ms, ms * 100.0 / width);
  }

  std::printf("\n2. 12 lines of W columns by lines per run (default session): ms per line, and\n"
              "   whether the texts match those of runs of one line\n%8s", "W");
  const std::vector<std::size_t> batch_sizes{1, 2, 3, 6};
  for (std::size_t batch : batch_sizes) std::printf(" %8zu", batch);
  std::printf("\n");
  for (int width : {320, 650, 1300, 1950}) {
    std::vector<cv::Mat> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(at_width(text_line(20 + width / 14, i * 13), width));
    std::printf("%8d", width);
    std::vector<std::string> single_texts;
    for (std::size_t batch : batch_sizes) {
      std::vector<std::string> texts;
      const double ms = time_ms(repeats, [&] {
        texts.clear();
        for (std::size_t b = 0; b < twelve.size(); b += batch) {
          const std::vector<cv::Mat> part(twelve.begin() + b,
                                          twelve.begin() + std::min(b + batch, twelve.size()));
          const std::vector<std::string> t = plain.run(part, width, prep, decoder);
          texts.insert(texts.end(), t.begin(), t.end());
        }
      });
      if (batch == 1) single_texts = texts;
      std::printf(" %7.1f%s", ms / 12.0, texts == single_texts ? " " : "*");
    }
    std::printf("\n");
  }
  std::printf("   (* texts differ from runs of one line)\n");

  std::printf("\n3. 6 lines, widths 1300 down to 1300/k: one padded batch vs line by line\n"
              "%4s %16s %18s %10s\n", "k", "padded batch ms", "line by line ms", "ratio");
  for (int k : {1, 2, 4}) {
    std::vector<cv::Mat> lines;
    for (int i = 0; i < 6; ++i) {
      const int cols = 1300 - (1300 - 1300 / k) * i / 5;
      lines.push_back(at_width(text_line(110, i * 17), cols));
    }
    const double batched = time_ms(repeats, [&] { plain.run(lines, 1300, prep, decoder); });
    const double single = time_ms(repeats, [&] {
      for (const cv::Mat& line : lines) plain.run({line}, std::max(320, line.cols), prep, decoder);
    });
    std::printf("%4d %16.1f %18.1f %10.2f\n", k, batched, single, single / batched);
  }

  // A page-like set: 12 real-length text lines at 48 rows, 2 batches of 6.
  std::vector<cv::Mat> page;
  for (int i = 0; i < 12; ++i) page.push_back(text_line(40 + i * 7, i * 11));
  std::sort(page.begin(), page.end(),
            [](const cv::Mat& a, const cv::Mat& b) { return a.cols < b.cols; });
  const std::vector<Setting> settings{
      {"default", nullptr},
      {"opt basic", [](Ort::SessionOptions& o) { o.SetGraphOptimizationLevel(ORT_ENABLE_BASIC); }},
      {"opt extended",
       [](Ort::SessionOptions& o) { o.SetGraphOptimizationLevel(ORT_ENABLE_EXTENDED); }},
      {"opt all", [](Ort::SessionOptions& o) { o.SetGraphOptimizationLevel(ORT_ENABLE_ALL); }},
      {"intra 1", [](Ort::SessionOptions& o) { o.SetIntraOpNumThreads(1); }},
      {"intra 2", [](Ort::SessionOptions& o) { o.SetIntraOpNumThreads(2); }},
      {"intra 2 no spin",
       [](Ort::SessionOptions& o) {
         o.SetIntraOpNumThreads(2);
         o.AddConfigEntry("session.intra_op.allow_spinning", "0");
       }},
      {"no mem pattern", [](Ort::SessionOptions& o) { o.DisableMemPattern(); }},
      {"no cpu arena", [](Ort::SessionOptions& o) { o.DisableCpuMemArena(); }},
      {"parallel mode", [](Ort::SessionOptions& o) { o.SetExecutionMode(ORT_PARALLEL); }},
  };
  std::vector<std::unique_ptr<Runner>> runners;
  for (const Setting& s : settings) runners.push_back(std::make_unique<Runner>(env, path, s.configure));
  auto run_page = [&](Runner& r) {
    std::vector<std::string> texts;
    for (std::size_t b = 0; b < page.size(); b += 6) {
      const std::vector<cv::Mat> part(page.begin() + b, page.begin() + std::min(b + 6, page.size()));
      const int width = std::max(320, part.back().cols);
      const std::vector<std::string> t = r.run(part, width, prep, decoder);
      texts.insert(texts.end(), t.begin(), t.end());
    }
    return texts;
  };
  const std::vector<std::string> reference = run_page(*runners[0]);
  std::vector<std::vector<double>> times(settings.size());
  std::vector<bool> same(settings.size(), true);
  for (auto& r : runners) run_page(*r);  // warm-up
  for (int round = 0; round < repeats; ++round) {
    for (std::size_t s = 0; s < settings.size(); ++s) {
      const Clock::time_point start = Clock::now();
      const std::vector<std::string> texts = run_page(*runners[s]);
      times[s].push_back(ms_since(start));
      same[s] = same[s] && texts == reference;
    }
  }
  std::printf("\n4. session settings, 12 lines of %d-%d columns in 2 batches, alternating rounds\n"
              "%-18s %10s %8s %s\n", page.front().cols, page.back().cols, "setting", "ms", "ratio",
              "texts");
  for (std::size_t s = 0; s < settings.size(); ++s) {
    std::printf("%-18s %10.1f %8.2f %s\n", settings[s].name, median(times[s]),
                median(times[s]) / median(times[0]), same[s] ? "same" : "DIFFERENT");
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_en_shapes: %s\n", e.what());
    return 1;
  }
}
