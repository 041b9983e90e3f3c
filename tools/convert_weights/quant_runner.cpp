// The ONNX Runtime side of the int8 quantiser (quantize.py, calibrate.py), for a machine
// whose Python has no ONNX Runtime package. Three commands:
//
//   quant_runner optimize MODEL OUT
//       Saves MODEL after ONNX Runtime's basic graph optimisations (constants folded,
//       batch normalisation folded into the convolution before it); only standard ONNX
//       operators remain, so the weights quantised afterwards are the ones that run.
//   quant_runner ranges MODEL LIST OUT CHUNK
//       LIST holds one input per line, "PATH.bin DIMS" (float32, row-major, DIMS as
//       comma-separated integers, fed to the first input). Every float output of MODEL
//       (the quantiser adds the tensors it wants measured as outputs) is measured on every
//       input: OUT gets "input_index output_name min max low high" per pair, low and high
//       the 0.01 % and 99.99 % points of the values. CHUNK outputs are fetched per run, so
//       a large model's activations need not all be held at once.
//   quant_runner run MODEL INPUT.bin DIMS OUT.bin
//       One run; the first output goes to OUT.bin (float32), its shape to stdout.
//   quant_runner time MODEL INPUT.bin DIMS RUNS [PROFILE_PREFIX]
//       Runs MODEL RUNS times after one warm-up run and prints the median milliseconds;
//       with PROFILE_PREFIX, ONNX Runtime's profile (per-node times with the kernel
//       that ran) is written and its path printed on a second line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "raw_tensor_io.h"

namespace {

using lumo_tools::parse_dims;
using lumo_tools::read_floats;

std::string first_input_name(Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  return session.GetInputNameAllocated(0, allocator).get();
}

Ort::Value tensor_over(std::vector<float>& data, const std::vector<int64_t>& dims) {
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), dims.data(),
                                         dims.size());
}

int optimize(const std::string& model, const std::string& out) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quant_runner");
  Ort::SessionOptions options = lumo_tools::session_options();
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_BASIC);
  options.SetOptimizedModelFilePath(out.c_str());
  Ort::Session session(env, model.c_str(), options);
  return 0;
}

// The value at fraction q of the sorted values (nearest rank).
float quantile(std::vector<float>& values, double q) {
  const auto k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

int ranges(const std::string& model, const std::string& list, const std::string& out_path,
           std::size_t chunk) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quant_runner");
  Ort::Session session(env, model.c_str(), lumo_tools::session_options());
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string input_name = first_input_name(session);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    Ort::TypeInfo info = session.GetOutputTypeInfo(i);
    if (info.GetONNXType() != ONNX_TYPE_TENSOR ||
        info.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      continue;
    names.push_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  std::ifstream inputs(list);
  if (!inputs) throw std::runtime_error("cannot open list " + list);
  std::ofstream out(out_path);
  std::string line;
  std::size_t index = 0;
  while (std::getline(inputs, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string path, dims_text;
    fields >> path >> dims_text;
    const std::vector<int64_t> dims = parse_dims(dims_text);
    std::vector<float> data = read_floats(path, dims);
    Ort::Value input = tensor_over(data, dims);
    const char* input_names[] = {input_name.c_str()};
    for (std::size_t begin = 0; begin < names.size(); begin += chunk) {
      const std::size_t end = std::min(names.size(), begin + chunk);
      std::vector<const char*> wanted;
      for (std::size_t i = begin; i < end; ++i) wanted.push_back(names[i].c_str());
      std::vector<Ort::Value> values = session.Run(Ort::RunOptions{nullptr}, input_names, &input,
                                                   1, wanted.data(), wanted.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t count = values[i].GetTensorTypeAndShapeInfo().GetElementCount();
        if (count == 0) continue;
        const float* v = values[i].GetTensorData<float>();
        std::vector<float> copy(v, v + count);
        const auto [lo, hi] = std::minmax_element(copy.begin(), copy.end());
        const float min = *lo, max = *hi;
        const float low = quantile(copy, 1e-4);
        const float high = quantile(copy, 1.0 - 1e-4);
        out << index << ' ' << wanted[i] << ' ' << min << ' ' << max << ' ' << low << ' ' << high
            << '\n';
      }
    }
    ++index;
  }
  if (!out) throw std::runtime_error("cannot write " + out_path);
  return 0;
}

int time_model(const std::string& model, const std::string& input_path, const std::string& dims_text,
               int runs, const std::string& profile_prefix) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quant_runner");
  Ort::SessionOptions options = lumo_tools::session_options();
  if (!profile_prefix.empty()) options.EnableProfiling(profile_prefix.c_str());
  Ort::Session session(env, model.c_str(), options);
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string input_name = first_input_name(session);
  const std::string output_name = session.GetOutputNameAllocated(0, allocator).get();
  const std::vector<int64_t> dims = parse_dims(dims_text);
  std::vector<float> data = read_floats(input_path, dims);
  Ort::Value input = tensor_over(data, dims);
  const char* input_names[] = {input_name.c_str()};
  const char* output_names[] = {output_name.c_str()};
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (i > 0) times.push_back(took.count());
  }
  std::sort(times.begin(), times.end());
  std::cout << times[times.size() / 2] << '\n';
  if (!profile_prefix.empty()) std::cout << session.EndProfilingAllocated(allocator).get() << '\n';
  return 0;
}

int run_once(const std::string& model, const std::string& input_path,
             const std::string& dims_text, const std::string& out_path) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quant_runner");
  Ort::Session session(env, model.c_str(), lumo_tools::session_options());
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string input_name = first_input_name(session);
  const std::string output_name = session.GetOutputNameAllocated(0, allocator).get();
  const std::vector<int64_t> dims = parse_dims(dims_text);
  std::vector<float> data = read_floats(input_path, dims);
  Ort::Value input = tensor_over(data, dims);
  const char* input_names[] = {input_name.c_str()};
  const char* output_names[] = {output_name.c_str()};
  std::vector<Ort::Value> outputs =
      session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
  Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error("output " + output_name + " is not float32");
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(outputs[0].GetTensorData<float>()),
            static_cast<std::streamsize>(info.GetElementCount() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + out_path);
  const std::vector<int64_t> shape = info.GetShape();
  for (std::size_t i = 0; i < shape.size(); ++i) std::cout << (i ? "," : "") << shape[i];
  std::cout << '\n';
  return 0;
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "optimize") return optimize(args[1], args[2]);
  if (args.size() == 5 && args[0] == "ranges")
    return ranges(args[1], args[2], args[3], static_cast<std::size_t>(std::stoul(args[4])));
  if (args.size() == 5 && args[0] == "run") return run_once(args[1], args[2], args[3], args[4]);
  if ((args.size() == 5 || args.size() == 6) && args[0] == "time")
    return time_model(args[1], args[2], args[3], std::stoi(args[4]),
                      args.size() == 6 ? args[5] : std::string());
  std::cerr << "usage: quant_runner optimize MODEL OUT\n"
               "       quant_runner ranges MODEL LIST OUT CHUNK\n"
               "       quant_runner run MODEL INPUT.bin DIMS OUT.bin\n"
               "       quant_runner time MODEL INPUT.bin DIMS RUNS [PROFILE_PREFIX]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "quant_runner: " << e.what() << '\n';
    return 1;
  }
}
