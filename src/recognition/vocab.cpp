#include "lumo/vocabulary.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace lumo {
namespace {

constexpr int32_t kSosId = 1;
constexpr int32_t kEosId = 2;
// chars[i] of the file gets id i + kFirstTextId.
constexpr int32_t kFirstTextId = 4;

// Token strings that never become text, wherever they sit in the table (a "chars"
// entry spelled "<mask>" is dropped like the special token itself).
bool is_special_token(const std::string& token) {
  return token == "<pad>" || token == "<sos>" || token == "<eos>" || token == "<mask>";
}

}  // namespace

// The JSON library's parse and type errors are left to propagate with their own
// messages: they already say what was found ("type must be array, but is null").
Vocab::Vocab(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) throw std::runtime_error("Cannot open vocab file: " + path);

  // The non-const subscript turns a null document into an object and a missing key into
  // null, so a missing "chars" reports "type must be array, but is null".
  nlohmann::json document = nlohmann::json::parse(file);
  const std::vector<std::string> chars = document["chars"].get<std::vector<std::string>>();
  // get<int32_t> truncates a floating value and takes true / false as 1 / 0. A floating
  // value outside the int range has no truncation (the conversion would be undefined),
  // so it is refused instead.
  const nlohmann::json& size = document["total_vocab_size"];
  if (size.is_number_float()) {
    const double value = size.get<double>();
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
      throw std::runtime_error(path + ": total_vocab_size " + size.dump() +
                               " does not fit a 32-bit integer");
    }
  }
  total_vocab_size = size.get<int32_t>();

  id_to_token = {{0, "<pad>"}, {kSosId, "<sos>"}, {kEosId, "<eos>"}, {3, "<mask>"}};
  const int32_t count = static_cast<int32_t>(chars.size());
  for (int32_t i = 0; i < count; ++i) id_to_token[i + kFirstTextId] = chars[i];
}

std::string Vocab::decode(const std::vector<int>& ids) const {
  const auto begin = ids.begin();
  const auto end = ids.end();
  // Text starts after the first "<sos>" (or at the front when there is none) and stops
  // at the first "<eos>" after that start; an earlier "<eos>" plays no part.
  auto first = std::find(begin, end, kSosId);
  first = first == end ? begin : first + 1;
  const auto last = std::find(first, end, kEosId);

  std::string text;
  for (auto it = first; it != last; ++it) {
    const auto entry = id_to_token.find(*it);
    if (entry == id_to_token.end() || is_special_token(entry->second)) continue;
    text += entry->second;
  }
  return text;
}

std::vector<std::pair<std::size_t, std::string>> Vocab::decode_tokens(
    const std::vector<int>& ids) const {
  const auto begin = ids.begin();
  const auto end = ids.end();
  auto first = std::find(begin, end, kSosId);
  first = first == end ? begin : first + 1;
  const auto last = std::find(first, end, kEosId);

  std::vector<std::pair<std::size_t, std::string>> tokens;
  for (auto it = first; it != last; ++it) {
    const auto entry = id_to_token.find(*it);
    if (entry == id_to_token.end() || is_special_token(entry->second)) continue;
    tokens.emplace_back(static_cast<std::size_t>(it - begin), entry->second);
  }
  return tokens;
}

std::vector<std::string> Vocab::batch_decode(const std::vector<std::vector<int>>& batch) const {
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const std::vector<int>& ids : batch) texts.push_back(decode(ids));
  return texts;
}

}  // namespace lumo
