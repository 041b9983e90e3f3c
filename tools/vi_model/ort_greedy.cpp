// Greedy decoding of line tensors with ONNX Runtime, the way the engine decodes "vi" lines:
// one encoder run, then up to 129 decoder runs (over the whole prefix, or with a decoder
// that carries its keys and values, "past" in and "present" out, over the newest position),
// softmax in single precision, the lowest id winning ties. Used to check exported models against PyTorch
// and to time them without the engine.
//
//   ort_greedy model_encoder.onnx model_decoder.onnx lines.bin > tokens.txt
//
// lines.bin holds records of (int32 width, float32 [3][32][width]); every output line is
// "<milliseconds> <token ids...>" for one record, ids starting after <sos>.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int64_t kHeight = 32;
constexpr int kMaxRuns = 129;
constexpr int64_t kSos = 1;
constexpr int64_t kEos = 2;

int64_t argmax_softmax(const float* row, int64_t classes) {
    const float m = *std::max_element(row, row + classes);
    std::vector<float> e(static_cast<size_t>(classes));
    float sum = 0.0f;
    for (int64_t k = 0; k < classes; ++k) {
        e[static_cast<size_t>(k)] = std::exp(row[k] - m);
        sum += e[static_cast<size_t>(k)];
    }
    int64_t best = 0;
    for (int64_t k = 1; k < classes; ++k) {
        if (e[static_cast<size_t>(k)] / sum > e[static_cast<size_t>(best)] / sum) best = k;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: ort_greedy ENCODER DECODER LINES.bin\n";
        return 2;
    }
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "ort_greedy");
    Ort::SessionOptions options;
    Ort::Session encoder(env, argv[1], options);
    Ort::Session decoder(env, argv[2], options);
    Ort::AllocatorWithDefaultOptions allocator;
    const std::string encoder_input = encoder.GetInputNameAllocated(0, allocator).get();
    const char* enc_in[] = {encoder_input.c_str()};
    const char* enc_out[] = {"memory"};
    // A decoder that reads batches also takes each line's memory length; here a batch of one.
    // One that carries its keys and values takes the previous run's "present" as "past"
    // ([K, 1, T - 1, D]) and returns the newest position's scores only.
    const char* dec_in[] = {"tgt_inp", "memory", "memory_lengths", "past"};
    const size_t dec_inputs = std::min<size_t>(decoder.GetInputCount(), 4);
    const bool carries = dec_inputs == 4;
    const char* dec_out[] = {"output", "present"};
    const size_t dec_outputs = carries ? 2 : 1;
    std::vector<int64_t> past_shape;
    if (carries) {
        past_shape = decoder.GetInputTypeInfo(3).GetTensorTypeAndShapeInfo().GetShape();
        if (past_shape.size() != 4) throw std::runtime_error("past of rank " + std::to_string(past_shape.size()));
        past_shape[1] = 1;
        past_shape[2] = 0;
    }
    const auto cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    std::ifstream in(argv[3], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + argv[3]);
    int32_t width = 0;
    while (in.read(reinterpret_cast<char*>(&width), sizeof width)) {
        if (width < 1 || width > 4096) throw std::runtime_error("bad width " + std::to_string(width));
        std::vector<float> image(static_cast<size_t>(3 * kHeight * width));
        in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size() * sizeof(float)));
        const auto start = std::chrono::steady_clock::now();
        const int64_t image_shape[] = {1, 3, kHeight, width};
        Ort::Value image_tensor = Ort::Value::CreateTensor<float>(cpu, image.data(), image.size(), image_shape, 4);
        auto memory = encoder.Run(Ort::RunOptions{nullptr}, enc_in, &image_tensor, 1, enc_out, 1);
        auto mem_info = memory[0].GetTensorTypeAndShapeInfo();
        const std::vector<int64_t> mem_shape = mem_info.GetShape();
        float* mem_data = memory[0].GetTensorMutableData<float>();
        const size_t mem_count = mem_info.GetElementCount();

        int64_t memory_length = mem_shape.empty() ? 0 : mem_shape[0];
        const int64_t lengths_shape[] = {1};
        std::vector<int64_t> tokens{kSos};
        float no_past = 0.0f;
        std::vector<Ort::Value> previous;
        for (int run = 0; run < kMaxRuns && tokens.back() != kEos; ++run) {
            const int64_t tgt_shape[] = {static_cast<int64_t>(tokens.size()), 1};
            std::vector<Ort::Value> inputs;
            inputs.push_back(Ort::Value::CreateTensor<int64_t>(cpu, tokens.data(), tokens.size(), tgt_shape, 2));
            inputs.push_back(Ort::Value::CreateTensor<float>(cpu, mem_data, mem_count, mem_shape.data(), mem_shape.size()));
            inputs.push_back(Ort::Value::CreateTensor<int64_t>(cpu, &memory_length, 1, lengths_shape, 1));
            if (carries) {
                // The previous run's "present" goes in as it is; none before the first run.
                inputs.push_back(previous.empty()
                                     ? Ort::Value::CreateTensor<float>(cpu, &no_past, 0, past_shape.data(), 4)
                                     : std::move(previous[1]));
            }
            auto out = decoder.Run(Ort::RunOptions{nullptr}, dec_in, inputs.data(), dec_inputs, dec_out, dec_outputs);
            const std::vector<int64_t> out_shape = out[0].GetTensorTypeAndShapeInfo().GetShape();
            if (out_shape.size() != 3) throw std::runtime_error("decoder output rank " + std::to_string(out_shape.size()));
            const int64_t classes = out_shape[2];
            const int64_t row = carries ? 0 : static_cast<int64_t>(tokens.size()) - 1;
            tokens.push_back(argmax_softmax(out[0].GetTensorData<float>() + row * classes, classes));
            if (carries) previous = std::move(out);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::cout << ms;
        for (size_t i = 1; i < tokens.size(); ++i) std::cout << ' ' << tokens[i];
        std::cout << '\n';
    }
    return 0;
}
