// Character error rate of a recognised page against its known text, and the external
// reference engine (the tesseract command) run the way a user runs it.
#pragma once

#include <optional>
#include <string>

namespace lumo::bench {

// Edit distance between the two texts with every whitespace run made one space, divided
// by the length of the normalised truth: a line split in two boxes is not an error.
double character_error_rate(const std::string& truth, const std::string& recognised);

// The contents of a file, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);

struct CommandResult {
  std::string output;  // standard output
  double wall_ms = 0;
  int exit_code = -1;
};

// True when `tesseract --version` runs.
bool tesseract_available();
// `tesseract IMAGE - -l eng` (lang "en") or `-l vie` (lang "vi"): its whole process,
// start-up and model loading included. With `single_thread`, under OMP_THREAD_LIMIT=1: on
// a machine of few cores its OpenMP threads only get in each other's way, so that is often
// its faster setting.
CommandResult run_tesseract(const std::string& image_path, const std::string& lang,
                            bool single_thread);

}  // namespace lumo::bench
