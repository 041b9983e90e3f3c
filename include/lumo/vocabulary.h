// Token table of the Vietnamese recogniser, read from "vocab.json":
//   {"chars": ["a", "b", ...], "total_vocab_size": 233}
// Ids 0-3 are "<pad>", "<sos>", "<eos>", "<mask>"; chars[i] gets id i + 4.
// Immutable after construction; decode is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

namespace lumo {

class Vocab {
 public:
  // Throws std::runtime_error "Cannot open vocab file: <path>" and the JSON library's
  // parse and type errors.
  explicit Vocab(const std::string& path);

  // Text between the first "<sos>" and the next "<eos>"; special tokens and unknown
  // ids are dropped.
  std::string decode(const std::vector<int>& ids) const;
  // The same text token by token: (position in ids, token text) of every id that decode
  // keeps, in order.
  std::vector<std::pair<std::size_t, std::string>> decode_tokens(const std::vector<int>& ids) const;
  std::vector<std::string> batch_decode(const std::vector<std::vector<int>>& batch) const;

  std::unordered_map<int32_t, std::string> id_to_token;
  int32_t total_vocab_size = 0;
};

}  // namespace lumo
