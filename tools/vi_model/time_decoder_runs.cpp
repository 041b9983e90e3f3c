// Times one run of two Vietnamese decoder files that carry their keys and values and read
// "memory_by_line" (export.py's default), on the same inputs, in alternating rounds: the
// drift of a shared machine touches both alike. One intra-op thread, the runtime's full
// graph optimisations, as the engine opens the decoder.
//
//   time_decoder_runs DECODER_A DECODER_B LINES POSITIONS TOKENS [RUNS [ROUNDS]]
//
// A batch of LINES lines with POSITIONS memory positions (some lines shorter, padded),
// TOKENS tokens so far (TOKENS - 1 carried positions in "past"), random values, the
// guide's channel holding token ids. Prints the largest difference between the two files'
// "output" and "present", then the median time of RUNS runs (default 300) of each file in
// every one of ROUNDS rounds (default 4) and the median of the rounds' medians.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t kChannels = 1153;  // 3 layers' keys and values of 192, and the guide
constexpr int64_t kCarried = 6;      // 3 layers' self-attention keys and values
constexpr int64_t kWidth = 192;
constexpr int64_t kClasses = 233;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: time_decoder_runs DECODER_A DECODER_B LINES POSITIONS TOKENS "
                         "[RUNS [ROUNDS]]\n");
    return 2;
  }
  try {
    const int64_t lines = std::stoll(argv[3]), positions = std::stoll(argv[4]);
    const int64_t tokens = std::stoll(argv[5]);
    const int runs = argc > 6 ? std::stoi(argv[6]) : 300;
    const int rounds = argc > 7 ? std::stoi(argv[7]) : 4;
    if (lines < 1 || positions < 2 || tokens < 1 || runs < 1 || rounds < 1)
      throw std::runtime_error("need LINES, TOKENS, RUNS, ROUNDS >= 1 and POSITIONS >= 2");

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "time_decoder_runs");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    std::array<Ort::Session, 2> sessions{Ort::Session(env, argv[1], options),
                                         Ort::Session(env, argv[2], options)};

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<int64_t> tgt(tokens * lines);
    for (int64_t& t : tgt) t = 4 + static_cast<int64_t>(rng() % (kClasses - 4));
    std::fill(tgt.begin(), tgt.begin() + lines, 1);  // <sos>
    std::vector<float> memory(lines * kChannels * positions);
    for (float& m : memory) m = uniform(rng);
    std::vector<int64_t> lengths(lines);
    for (int64_t b = 0; b < lines; ++b) {
      lengths[b] = positions - (b * 7) % (positions / 2);
      float* guide = &memory[(b * kChannels + kChannels - 1) * positions];
      for (int64_t s = 0; s < positions; ++s)
        guide[s] = s < lengths[b] - 1 ? static_cast<float>(4 + rng() % (kClasses - 4))
                                      : (s == lengths[b] - 1 ? 2.0f : -1.0f);
    }
    std::vector<float> past(kCarried * lines * (tokens - 1) * kWidth);
    for (float& p : past) p = uniform(rng);

    const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 2> tgt_dims{tokens, lines};
    const std::array<int64_t, 3> memory_dims{lines, kChannels, positions};
    const std::array<int64_t, 1> length_dims{lines};
    const std::array<int64_t, 4> past_dims{kCarried, lines, tokens - 1, kWidth};
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(info, tgt.data(), tgt.size(),
                                                       tgt_dims.data(), tgt_dims.size()));
    inputs.push_back(Ort::Value::CreateTensor<float>(info, memory.data(), memory.size(),
                                                     memory_dims.data(), memory_dims.size()));
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(info, lengths.data(), lengths.size(),
                                                       length_dims.data(), length_dims.size()));
    inputs.push_back(Ort::Value::CreateTensor<float>(info, past.data(), past.size(),
                                                     past_dims.data(), past_dims.size()));
    const char* input_names[] = {"tgt_inp", "memory_by_line", "memory_lengths", "past"};
    const char* output_names[] = {"output", "present"};
    auto run = [&](Ort::Session& session) {
      return session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(),
                         output_names, 2);
    };

    std::vector<Ort::Value> a = run(sessions[0]), b = run(sessions[1]);
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t count = a[k].GetTensorTypeAndShapeInfo().GetElementCount();
      if (b[k].GetTensorTypeAndShapeInfo().GetElementCount() != count)
        throw std::runtime_error(std::string(output_names[k]) + ": the files' shapes differ");
      const float* x = a[k].GetTensorData<float>();
      const float* y = b[k].GetTensorData<float>();
      double largest = 0;
      for (std::size_t i = 0; i < count; ++i)
        largest = std::max(largest, static_cast<double>(std::fabs(x[i] - y[i])));
      std::printf("%s: %zu values, largest difference %.3g\n", output_names[k], count, largest);
    }

    std::printf("%lld lines, %lld positions, %lld tokens; median ms of %d runs:\n",
                static_cast<long long>(lines), static_cast<long long>(positions),
                static_cast<long long>(tokens), runs);
    std::array<std::vector<double>, 2> medians;
    for (int r = 0; r < rounds; ++r) {
      std::printf("round %d:", r + 1);
      for (std::size_t w = 0; w < 2; ++w) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
          const auto start = std::chrono::steady_clock::now();
          run(sessions[w]);
          times.push_back(std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start).count());
        }
        medians[w].push_back(median(times));
        std::printf("  %s %.3f", w ? "B" : "A", medians[w].back());
      }
      std::printf("\n");
    }
    std::printf("median of the rounds: A %.3f, B %.3f ms (B / A %.2f)\n", median(medians[0]),
                median(medians[1]), median(medians[1]) / median(medians[0]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "time_decoder_runs: %s\n", error.what());
    return 1;
  }
  return 0;
}
