// vocab.json parsing: any bytes either load as a table that decodes every id list, or
// are refused with a standard exception. Anything else (a crash, a sanitizer report, a
// foreign exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "lumo/vocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Vocab reads a file; one per process, rewritten for every input.
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("lumo_fuzz_vocab_" + std::to_string(getpid()) + ".json"))
          .string();
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const lumo::Vocab vocab(path);
    // Every id of the table, the special ones in between, and ids outside it.
    std::vector<int> ids = {1, -1, 0, 3, 2147483647, -2147483647 - 1};
    const int last = static_cast<int>(vocab.id_to_token.size()) + 2;
    for (int id = 0; id < last && id < 512; ++id) ids.push_back(id);
    ids.push_back(2);
    vocab.batch_decode({ids, {}, {1}, {2, 1, 4}});
  } catch (const std::exception&) {
    // Refused with a message: the expected outcome for malformed files.
  }
  return 0;
}
