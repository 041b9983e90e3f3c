// Image bytes through the whole pipeline: header check, decoding, detection, cropping,
// classification and both recognisers, with the tiny models of tools/test_models. Any
// bytes either give lines or are refused with a standard exception; anything else (a
// crash, a sanitizer report, a foreign exception, a hang) is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "lumo/engine.h"

namespace {

// Small enough for thousands of runs a minute, large enough for real pages' headers.
constexpr uint64_t kFuzzMaxPixels = 1 << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static lumo::OcrEngine engine(std::string(LUMO_FUZZ_MODELS_DIR) + "/engine", kFuzzMaxPixels);
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("lumo_fuzz_image_" + std::to_string(getpid())))
          .string();
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    // Both recognisers, chosen by a bit of the input so that each sees every shape;
    // of a multi-page TIFF, a page chosen the same way.
    const std::size_t page = size % engine.page_count(path);
    engine.extract_document_page(path, page, size % 2 == 0 ? "en" : "vi", false, "");
  } catch (const std::exception&) {
    // Refused with a message: the expected outcome for most inputs.
  }
  return 0;
}
