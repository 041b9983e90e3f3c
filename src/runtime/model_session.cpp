#include "lumo/detail/model_session.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <onnxruntime_session_options_config_keys.h>

#include "runtime/external_data.h"
#include "runtime/shared_arena.h"

namespace lumo::detail {
namespace {

// The runtime's C API table is fetched when the library is loaded; a runtime older
// than the headers hands back no table, and every later call would dereference it.
void require_api() {
  if (Ort::Global<void>::api_ == nullptr) {
    // The version string comes from the base structure, which can be queried without the missing
    // table.
    throw std::runtime_error(std::string("ONNX Runtime ") + OrtGetApiBase()->GetVersionString() +
                             " does not offer API version " + std::to_string(ORT_API_VERSION));
  }
}

// Everything the runtime would otherwise meet with a message of its own that does not
// say what is wrong ("system error number 20") or that it would follow outside the
// weights directory is checked first.
Ort::Session open_checked(const Ort::Env& env, const std::string& model_path,
                          const SessionThreads& threads, RunMemory memory) {
  namespace fs = std::filesystem;
  const fs::path path(model_path);
  const auto refuse = [&](const std::string& reason) {
    return std::runtime_error("Cannot open model file: " + model_path + ": " + reason);
  };
  std::error_code error;
  const fs::path dir = path.parent_path();
  if (!dir.empty() && fs::exists(dir, error) && !fs::is_directory(dir, error)) {
    throw refuse("the weights directory " + dir.string() + " is not a directory");
  }
  const fs::file_status status = fs::status(path, error);
  // A missing file is left to the runtime, whose message names it.
  if (fs::exists(status) && !fs::is_regular_file(status)) throw refuse("not a regular file");
  if (fs::exists(status)) check_external_data(model_path);
  Ort::SessionOptions options;
  if (threads.intra_op_threads > 0) options.SetIntraOpNumThreads(threads.intra_op_threads);
  // The runtime's worker threads wait for work by spinning, which keeps a processor busy
  // for a while after each parallel step and after the run: the detector's workers then
  // take processors from the runs of the classifier and recognisers that follow, and from
  // the models being opened beside the first page. Measured on 2 processors, paired
  // rounds, the same readings: a line image 50 -> 32 ms, sample_page.png 204 -> 186 ms,
  // 300-dpi pages 1.5 to 3.6 % faster.
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  if (memory == RunMemory::on_demand) options.DisableMemPattern();
  // One arena for all of the process's sessions (see shared_arena.h).
  options.AddConfigEntry(kOrtSessionOptionsConfigUseEnvAllocators, "1");
  return Ort::Session(env, model_path.c_str(), options);
}

}  // namespace

Ort::Env make_environment(const char* log_id) {
  require_api();
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, log_id);
  share_cpu_arena(env);
  return env;
}

ModelSession::ModelSession(const Ort::Env& env, const std::string& model_path,
                           const SessionThreads& threads, RunMemory memory)
    : file_name_(std::filesystem::path(model_path).filename().string()),
      session_(open_checked(env, model_path, threads, memory)) {}

std::string ModelSession::input_name(std::size_t index) const {
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::AllocatedStringPtr name = session_.GetInputNameAllocated(index, allocator);
  // Copied into a string because the allocated name is freed when this function returns.
  return std::string(name.get());
}

std::vector<int64_t> ModelSession::input_shape(std::size_t index) const {
  Ort::TypeInfo info = session_.GetInputTypeInfo(index);
  return info.GetTensorTypeAndShapeInfo().GetShape();
}

ModelSession::InputDeclaration ModelSession::find_input(const std::string& name) const {
  Ort::AllocatorWithDefaultOptions allocator;
  InputDeclaration declaration;
  for (std::size_t i = 0; i < session_.GetInputCount(); ++i) {
    if (name != session_.GetInputNameAllocated(i, allocator).get()) continue;
    Ort::TypeInfo info = session_.GetInputTypeInfo(i);
    // Shape and element type are read only from a tensor. An input of another kind ends the search
    // and leaves the declaration as default-constructed, the same answer as for a name that is not
    // found.
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) break;
    const auto tensor = info.GetTensorTypeAndShapeInfo();
    declaration = {true, tensor.GetElementType(), tensor.GetShape()};
    break;
  }
  return declaration;
}

std::vector<int64_t> ModelSession::output_shape(const std::string& name) const {
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session_.GetOutputCount(); ++i) {
    if (name != session_.GetOutputNameAllocated(i, allocator).get()) continue;
    Ort::TypeInfo info = session_.GetOutputTypeInfo(i);
    // An empty shape has three meanings here: no output of that name, an output that is not a
    // tensor, or a scalar tensor. Callers cannot tell them apart from the result.
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) return {};
    return info.GetTensorTypeAndShapeInfo().GetShape();
  }
  return {};
}

std::string ModelSession::metadata(const std::string& key) const {
  Ort::AllocatorWithDefaultOptions allocator;
  const Ort::ModelMetadata metadata = session_.GetModelMetadata();
  const Ort::AllocatedStringPtr value = metadata.LookupCustomMetadataMapAllocated(key.c_str(), allocator);
  return value ? std::string(value.get()) : std::string();
}

std::vector<Ort::Value> ModelSession::run(const std::vector<const char*>& input_names,
                                          const std::vector<Ort::Value>& inputs,
                                          const std::vector<const char*>& output_names) {
  // Names and tensors are paired by position and inputs.size() is the count for both, so
  // input_names needs at least as many entries as inputs. Results come back in the order of
  // output_names.
  return session_.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                      output_names.data(), output_names.size());
}

Ort::MemoryInfo cpu_memory_info() {
  return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

Ort::Value float_tensor(const Ort::MemoryInfo& memory, float* data, std::size_t count,
                        const std::vector<int64_t>& shape) {
  // The tensor wraps `data` without copying, so the buffer must outlive it. `count` is in
  // elements, not bytes, and must cover the product of the shape: [2, 3] needs at least 6.
  return Ort::Value::CreateTensor<float>(memory, data, count, shape.data(), shape.size());
}

Ort::Value int64_tensor(const Ort::MemoryInfo& memory, int64_t* data, std::size_t count,
                        const std::vector<int64_t>& shape) {
  return Ort::Value::CreateTensor<int64_t>(memory, data, count, shape.data(), shape.size());
}

FloatOutput read_float_output(const Ort::Value& value, const std::string& what) {
  if (!value.IsTensor()) throw std::runtime_error(what + " is not a tensor");
  Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
  const ONNXTensorElementDataType type = info.GetElementType();
  // The type is verified before the data is read, because GetTensorData only casts the pointer and
  // would present other element types as floats.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error(what + " has element type " + std::to_string(static_cast<int>(type)) +
                             ", expected 32-bit float (" +
                             std::to_string(static_cast<int>(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)) +
                             ")");
  }
  FloatOutput out;
  out.shape = info.GetShape();
  out.count = info.GetElementCount();
  // Points into the tensor's own storage, so `value` must stay alive for as long as out.data is
  // read.
  out.data = value.GetTensorData<float>();
  return out;
}

std::string shape_to_string(const std::vector<int64_t>& shape) {
  std::ostringstream text;
  text << '[';
  for (std::size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
  text << ']';
  return text.str();
}

std::string declared_shape(const ModelSession::InputDeclaration& input) {
  return input.found ? shape_to_string(input.shape) : "nothing";
}

}  // namespace lumo::detail
