// The ONNX Runtime layer shared by every model class: one session per model file,
// tensors that view caller-owned buffers, and checked reads of outputs.
//
// A model class holds an Ort::Env (created with make_environment) and one ModelSession
// per file, by value, and runs them from its call operator on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "lumo/detail/threads.h"

namespace lumo::detail {

// Environment logging at warning level under the model class's name, holding the one
// CPU arena that every session of the process takes its memory from (see
// src/runtime/shared_arena.h: each session used to keep an arena of its own).
Ort::Env make_environment(const char* log_id);

// How the runtime finds memory for a run's intermediate tensors. By default it records
// the allocations of the first run of each input shape and serves later runs of that
// shape from one block of the recorded size (`planned_per_shape`). A model whose input
// shape changes with every call (the detector's, with the page's size and scale) gains
// nothing from that and pays for it: the second run of a shape takes a new block besides
// the memory of the first, which the kernel must map and zero page by page
// (`on_demand` lets every run take its tensors as they come).
enum class RunMemory { planned_per_shape, on_demand };

class ModelSession {
 public:
  // Opens model_path with default session options but for the intra-op thread count of
  // `threads` (0: the runtime's default), the spinning wait of its worker threads (off),
  // `memory`, and memory from the environment's shared arena where it has one. Throws
  // std::runtime_error "Cannot open model file: <path>: <reason>" when the path is not a
  // regular file or its directory is not a directory, or when the model refers to
  // external data outside its own directory; Ort::Exception when the file is missing or
  // invalid.
  ModelSession(const Ort::Env& env, const std::string& model_path,
               const SessionThreads& threads = {},
               RunMemory memory = RunMemory::planned_per_shape);

  // Name of input `index`, copied out of the runtime's allocation.
  std::string input_name(std::size_t index) const;
  // Dimensions of input `index`; free dimensions read as negative numbers.
  std::vector<int64_t> input_shape(std::size_t index) const;
  // The declared element type and dimensions (free ones negative) of the input called
  // `name`; `found` is false when the model has no such input or it is not a tensor.
  struct InputDeclaration {
    bool found = false;
    ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<int64_t> shape;
  };
  InputDeclaration find_input(const std::string& name) const;

  // Declared dimensions of the output called `name` (free ones negative); empty when
  // the model has no such output or it is not a tensor.
  std::vector<int64_t> output_shape(const std::string& name) const;

  // One run with empty run options; several threads may run one session at once. The
  // returned values hold one tensor per output name, in the order of output_names.
  std::vector<Ort::Value> run(const std::vector<const char*>& input_names,
                              const std::vector<Ort::Value>& inputs,
                              const std::vector<const char*>& output_names);

  // The value the model file's metadata gives `key`; empty when it gives none.
  std::string metadata(const std::string& key) const;

  // The model file's name, for error messages ("detection.onnx: ...").
  const std::string& file_name() const { return file_name_; }

 private:
  std::string file_name_;
  Ort::Session session_;
};

// CPU memory information for tensors over caller buffers.
Ort::MemoryInfo cpu_memory_info();

// Tensors that view `data` without copying: the buffer must outlive the run.
Ort::Value float_tensor(const Ort::MemoryInfo& memory, float* data, std::size_t count,
                        const std::vector<int64_t>& shape);
Ort::Value int64_tensor(const Ort::MemoryInfo& memory, int64_t* data, std::size_t count,
                        const std::vector<int64_t>& shape);

// A float output read in place; valid while its Ort::Value lives.
struct FloatOutput {
  const float* data = nullptr;
  std::vector<int64_t> shape;
  std::size_t count = 0;  // number of float elements the runtime holds
};

// Checks that `value` is a float tensor and returns a view of it. `what` names the
// output in error messages, e.g. "recognition.onnx: output".
FloatOutput read_float_output(const Ort::Value& value, const std::string& what);

// "[1, 3, -1, 40]", for error messages.
std::string shape_to_string(const std::vector<int64_t>& shape);

// The declared shape of an input as shape_to_string writes it, or "nothing" when the
// model has no such input; for error messages.
std::string declared_shape(const ModelSession::InputDeclaration& input);

}  // namespace lumo::detail
