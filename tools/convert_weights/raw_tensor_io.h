// Raw float32 tensors for the weight converter's model runners: a shape given on the
// command line as comma-separated integers, and a file holding exactly that many floats;
// and the runners' session options.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace lumo_tools {

// As many intra-op threads as the cores this process may run on. Left to itself, ONNX
// Runtime's thread pool starts a thread for every core of the machine and pins each to its
// core, whatever the process's affinity (taskset), so a runner started on two cores ran on
// all of them.
inline Ort::SessionOptions session_options() {
  Ort::SessionOptions options;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
    options.SetIntraOpNumThreads(CPU_COUNT(&allowed));
  return options;
}

inline std::vector<int64_t> parse_dims(const std::string& text) {
  std::vector<int64_t> dims;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    std::size_t used = 0;
    const long long value = std::stoll(item, &used);
    if (used != item.size() || value < 1)
      throw std::runtime_error("bad dimension '" + item + "' in '" + text + "'");
    dims.push_back(value);
  }
  if (dims.empty()) throw std::runtime_error("no dimensions in '" + text + "'");
  return dims;
}

inline std::size_t element_count(const std::vector<int64_t>& dims) {
  std::size_t count = 1;
  for (int64_t d : dims) count *= static_cast<std::size_t>(d);
  return count;
}

// The floats of a tensor of shape `dims`, read from `path`, which must hold exactly them.
inline std::vector<float> read_floats(const std::string& path, const std::vector<int64_t>& dims) {
  const std::size_t count = element_count(dims);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open input " + path);
  const auto bytes = static_cast<std::size_t>(in.tellg());
  if (bytes != count * sizeof(float))
    throw std::runtime_error(path + " holds " + std::to_string(bytes) + " bytes, expected " +
                             std::to_string(count * sizeof(float)));
  std::vector<float> data(count);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
  return data;
}

}  // namespace lumo_tools
