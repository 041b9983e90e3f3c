// Runs one ONNX model once on a raw float32 input and writes one float32 output, so that
// the weight converter can compare a converted model with its original under the same
// ONNX Runtime that the engine uses (Debian 12 has no Python package of the runtime).
//
//   run_model MODEL INPUT.bin DIMS OUTPUT_NAME OUTPUT.bin
//
// DIMS is the input shape as comma-separated integers (e.g. 2,3,48,320). The input is
// fed to the model's first input. The output's shape is printed on stdout as
// comma-separated integers; its data goes to OUTPUT.bin, float32 in row-major order.
//
//   run_model --optimize MODEL OUT
//
// saves MODEL as ONNX Runtime's extended graph optimisations leave it (operators fused,
// constants folded), which the runtime then opens in about half the time. The
// optimisations of the next level (the blocked memory layouts) depend on the processor
// and are left to the runtime when it opens the file.
//
//   run_model --as-run MODEL OUT
//
// saves MODEL as the runtime runs it on this processor (every optimisation level, the
// blocked layouts included), to see where it converts tensors between layouts. Such a
// file is for reading only: it holds layouts of this processor.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "raw_tensor_io.h"

namespace {

using lumo_tools::parse_dims;
using lumo_tools::read_floats;

int optimize(const char* model, const char* out, GraphOptimizationLevel level) {
  // The runtime warns when it saves a graph with blocked layouts; --as-run asks for one.
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "run_model");
  Ort::SessionOptions options = lumo_tools::session_options();
  options.SetGraphOptimizationLevel(level);
  options.SetOptimizedModelFilePath(out);
  Ort::Session session(env, model, options);
  return 0;
}

int run(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--optimize")
    return optimize(argv[2], argv[3], GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
  if (argc == 4 && std::string(argv[1]) == "--as-run")
    return optimize(argv[2], argv[3], GraphOptimizationLevel::ORT_ENABLE_ALL);
  if (argc != 6) {
    std::cerr << "usage: run_model MODEL INPUT.bin DIMS OUTPUT_NAME OUTPUT.bin\n"
                 "       run_model --optimize MODEL OUT\n"
                 "       run_model --as-run MODEL OUT\n";
    return 2;
  }
  const std::vector<int64_t> dims = parse_dims(argv[3]);
  std::vector<float> input = read_floats(argv[2], dims);

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "run_model");
  Ort::Session session(env, argv[1], lumo_tools::session_options());
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string input_name = session.GetInputNameAllocated(0, allocator).get();
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                      dims.data(), dims.size());
  const char* input_names[] = {input_name.c_str()};
  const char* output_names[] = {argv[4]};
  std::vector<Ort::Value> outputs =
      session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);

  Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error(std::string("output ") + argv[4] + " is not float32");
  const std::vector<int64_t> shape = info.GetShape();
  const std::size_t out_count = info.GetElementCount();
  std::ofstream out(argv[5], std::ios::binary);
  out.write(reinterpret_cast<const char*>(outputs[0].GetTensorData<float>()),
            static_cast<std::streamsize>(out_count * sizeof(float)));
  if (!out) throw std::runtime_error(std::string("cannot write ") + argv[5]);
  for (std::size_t i = 0; i < shape.size(); ++i) std::cout << (i ? "," : "") << shape[i];
  std::cout << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "run_model: " << e.what() << '\n';
    return 1;
  }
}
