/*
 * Walks the protocol-buffer bytes of an ONNX model without building any message objects, collects
 * the path of each external-data entry it reaches, and refuses the model when one of those paths
 * leaves the model's directory. check_external_data reads the file into memory,
 * external_data_locations runs a Scanner over those bytes, and escape_reason then judges each
 * location against the parent directory of the model path. Parsing and path failures both end as a
 * std::runtime_error that starts with the model path.
 */
#include "runtime/external_data.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace lumo::detail {
namespace {

// The ONNX messages on the way from ModelProto to a TensorProto's external data, with
// the numbers of the fields that lead on (onnx/onnx.proto3).
enum class Message { kModel, kGraph, kNode, kAttribute, kTensor, kSparseTensor, kFunction,
                     kTrainingInfo, kEntry, kOther };

// Field numbers mean something only relative to the enclosing message, hence the parent argument:
// 5 is a tensor inside a graph but an attribute inside a node. An initializer's entry is reached
// as model 7, graph 5, tensor 13. kOther tells the caller to step over the field without looking
// inside.
Message child(Message parent, uint64_t field) {
  switch (parent) {
    case Message::kModel:
      if (field == 7) return Message::kGraph;
      if (field == 20) return Message::kTrainingInfo;
      if (field == 25) return Message::kFunction;
      break;
    case Message::kGraph:
      if (field == 1) return Message::kNode;
      if (field == 5) return Message::kTensor;
      if (field == 15) return Message::kSparseTensor;
      break;
    case Message::kNode:
      if (field == 5) return Message::kAttribute;
      break;
    case Message::kAttribute:
      if (field == 5 || field == 10) return Message::kTensor;
      if (field == 6 || field == 11) return Message::kGraph;
      if (field == 22 || field == 23) return Message::kSparseTensor;
      break;
    case Message::kSparseTensor:
      if (field == 1 || field == 2) return Message::kTensor;
      break;
    case Message::kFunction:
      if (field == 7) return Message::kNode;
      if (field == 11) return Message::kAttribute;
      break;
    case Message::kTrainingInfo:
      if (field == 1 || field == 3) return Message::kGraph;
      break;
    case Message::kTensor:
      if (field == 13) return Message::kEntry;  // external_data
      break;
    default:
      break;
  }
  return Message::kOther;
}

// Subgraphs nest; a real model is a few levels deep.
constexpr int kMaxDepth = 64;

// Holds a reference to the bytes, which must outlive it, and serves one run, since run() moves the
// collected locations out. Positions are offsets into the whole buffer at every nesting level, so
// the byte named in an error is a file offset.
class Scanner {
 public:
  explicit Scanner(const std::string& bytes) : bytes_(bytes) {}

  std::vector<std::string> run() {
    message(0, bytes_.size(), Message::kModel, 0);
    return std::move(locations_);
  }

 private:
  [[noreturn]] void malformed(std::size_t at, const std::string& what) const {
    throw std::runtime_error("not a valid ONNX model (" + what + " at byte " +
                             std::to_string(at) + ")");
  }

  // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
  // gives 0x2C + (2 << 7) = 300. Shifts run from 0 to 63, hence at most ten bytes. `at` is left
  // just past the value.
  uint64_t varint(std::size_t& at, std::size_t end) const {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= end) malformed(at, "varint cut short");
      const auto byte = static_cast<unsigned char>(bytes_[at++]);
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    malformed(at, "varint longer than 10 bytes");
  }

  // Skips the value of a field of wire type `wire`.
  void skip(std::size_t& at, std::size_t end, uint64_t wire, uint64_t field, int depth) {
    switch (wire) {
      case 0: varint(at, end); return;
      case 1: advance(at, end, 8); return;
      case 5: advance(at, end, 4); return;
      // `at` is passed by reference, so the length prefix is already consumed when advance
      // compares the count with what remains.
      case 2: advance(at, end, varint(at, end)); return;
      case 3: group(at, end, field, depth + 1); return;
      default: malformed(at, "wire type " + std::to_string(wire));
    }
  }

  // Relies on at <= end. Comparing with the remainder, instead of adding count to at, keeps a huge
  // 64-bit count from wrapping around and passing.
  void advance(std::size_t& at, std::size_t end, uint64_t count) const {
    if (count > end - at) malformed(at, "field runs past its message");
    at += static_cast<std::size_t>(count);
  }

  // A deprecated group: fields up to the matching end-group tag.
  void group(std::size_t& at, std::size_t end, uint64_t field, int depth) {
    if (depth > kMaxDepth) malformed(at, "nesting deeper than " + std::to_string(kMaxDepth));
    while (true) {
      if (at >= end) malformed(at, "group without end");
      const uint64_t key = varint(at, end);
      if ((key & 7) == 4) {
        if ((key >> 3) != field) malformed(at, "mismatched end of group");
        return;
      }
      skip(at, end, key & 7, key >> 3, depth);
    }
  }

  void message(std::size_t at, std::size_t end, Message type, int depth) {
    // Recursion follows the input, so without this limit deeply nested bytes could exhaust the
    // stack. Groups count towards the same depth.
    if (depth > kMaxDepth) malformed(at, "nesting deeper than " + std::to_string(kMaxDepth));
    std::string key_text;
    std::string value_text;
    while (at < end) {
      const uint64_t key = varint(at, end);
      const uint64_t field = key >> 3;
      const uint64_t wire = key & 7;
      if (wire == 4) malformed(at, "end of group outside a group");
      if (wire != 2) {
        skip(at, end, wire, field, depth);
        continue;
      }
      const uint64_t length = varint(at, end);
      if (length > end - at) malformed(at, "field runs past its message");
      const std::size_t field_end = at + static_cast<std::size_t>(length);
      // Key and value are held until the entry ends because its fields may come in either order;
      // if one is repeated, the last wins.
      if (type == Message::kEntry) {
        if (field == 1) key_text = bytes_.substr(at, field_end - at);
        if (field == 2) value_text = bytes_.substr(at, field_end - at);
      } else {
        const Message inner = child(type, field);
        // Bytes of a kOther field, such as strings or raw tensor data, are not parsed, so only
        // their length is checked.
        if (inner != Message::kOther) message(at, field_end, inner, depth + 1);
      }
      at = field_end;
    }
    if (type == Message::kEntry && key_text == "location") locations_.push_back(value_text);
  }

  const std::string& bytes_;
  std::vector<std::string> locations_;
};

// Empty when `location` stays inside `dir`, else why it does not.
std::string escape_reason(const std::filesystem::path& dir, const std::string& location) {
  namespace fs = std::filesystem;
  if (location.find("_ORT_MEM_ADDR_") != std::string::npos) {
    return "names a memory address instead of a file";
  }
  if (location.find('\0') != std::string::npos) return "holds a NUL byte";
  const fs::path relative(location);
  // On Windows "C:x" and "\x" are not absolute, yet joining them to the base would still leave it,
  // so root name and root directory are tested separately.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return "is an absolute path";
  }
  // Any ".." part is refused, even in "a/../b", which would end up inside.
  for (const fs::path& part : relative) {
    if (part == "..") return "climbs out of the directory with \"..\"";
  }
  // Symbolic links inside the directory may still lead out of it.
  std::error_code error;
  // The parent path is empty when the model is given as a bare file name, meaning the current
  // directory. weakly_canonical accepts parts that do not exist, so a missing side file is not
  // refused here.
  const fs::path base = fs::weakly_canonical(dir.empty() ? fs::path(".") : dir, error);
  if (error) return "cannot be resolved: " + error.message();
  const fs::path target = fs::weakly_canonical(base / relative, error);
  if (error) return "cannot be resolved: " + error.message();
  // Compares whole path components: with base /w/m, the target /w/m2/x stops at m against m2 and
  // is refused, where a plain string prefix would match.
  const auto mismatch = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (mismatch.first != base.end()) return "resolves to " + target.string();
  return "";
}

}  // namespace

std::vector<std::string> external_data_locations(const std::string& model) {
  return Scanner(model).run();
}

void check_external_data(const std::string& model_path) {
  const auto refuse = [&](const std::string& reason) {
    return std::runtime_error("Cannot open model file: " + model_path + ": " + reason);
  };
  // Opened at the end so that tellg gives the size.
  std::ifstream file(model_path, std::ios::binary | std::ios::ate);
  if (!file) return;  // the runtime reports the file it cannot open
  // One read of the whole file: through a byte-by-byte stream iterator the check of a
  // 5 MB detector took 16 ms on the way to the first extract, in one read 3 ms.
  const std::streamoff size = file.tellg();
  // tellg returns -1 on failure; clamping it to 0 avoids a huge allocation before the check below
  // throws.
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(size, 0)), '\0');
  file.seekg(0);
  // A file that cannot be read whole is not handed to the runtime unchecked.
  if (size < 0 || !file.read(bytes.data(), size)) throw refuse("cannot be read");
  std::vector<std::string> locations;
  try {
    locations = external_data_locations(bytes);
  } catch (const std::runtime_error& error) {
    throw refuse(error.what());
  }
  const std::filesystem::path dir = std::filesystem::path(model_path).parent_path();
  for (const std::string& location : locations) {
    const std::string reason = escape_reason(dir, location);
    if (!reason.empty()) {
      std::string shown;
      // A raw NUL would cut the message short when it is read through what(), so it is spelled
      // out.
      for (char c : location) shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
      throw refuse("external data \"" + shown + "\" " + reason +
                   "; it must be a file inside the model's directory");
    }
  }
}

}  // namespace lumo::detail
