// ONNX models may keep tensors in side files named by an "external_data" entry
// "location"; ONNX Runtime opens whatever path that names. The weights directory is the
// trust boundary: side files must lie inside the model's own directory.
#pragma once

#include <string>
#include <vector>

namespace lumo::detail {

// Every "location" of an external-data entry in the serialised ModelProto `model`
// (initializers, constant and attribute tensors, sparse tensors, subgraphs, functions,
// training graphs). Throws std::runtime_error naming the byte offset when the bytes are
// not a well-formed protocol-buffer message.
std::vector<std::string> external_data_locations(const std::string& model);

// Reads the model file and refuses (std::runtime_error "Cannot open model file: <path>:
// <reason>") one whose external data is named by an absolute path, climbs out with
// "..", resolves (through symbolic links) outside the model's directory, or uses ONNX
// Runtime's in-memory address tag; also a file that is not a well-formed model message.
void check_external_data(const std::string& model_path);

}  // namespace lumo::detail
