/*
 * Scores recognised text against a known truth and runs outside commands under a timer. Both texts
 * have their whitespace folded before a byte-wise edit distance is taken. The tesseract helpers
 * build a shell command line and pass it to one runner, which returns output, wall time and exit
 * code together.
 */
#include "text_compare.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <vector>

namespace lumo::bench {
namespace {

// A space is written only once a later non-space byte arrives, so whitespace at either end
// vanishes: " a \n b " gives "a b".
std::string normalise(const std::string& text) {
  std::string out;
  bool pending_space = false;
  for (unsigned char c : text) {
    if (std::isspace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Keeps two rows of the Levenshtein table. It counts bytes, so one wrong multi-byte UTF-8 letter
// can cost more than 1.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                             previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(previous, current);
  }
  // The swap leaves the last finished row in `previous`; with `a` empty it is still the initial
  // row, giving b.size().
  return previous[b.size()];
}

// Single quotes for /bin/sh: every ' becomes '\''.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), got);
  // Output is drained to its end first, so the child cannot block on a full pipe while pclose
  // waits.
  const int status = pclose(pipe);
  result.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

double character_error_rate(const std::string& truth, const std::string& recognised) {
  const std::string t = normalise(truth);
  const std::string r = normalise(recognised);
  // The rate can exceed 1: truth "ab" read as "abcde" gives 3 / 2 = 1.5. An empty truth divides by
  // 1.
  return static_cast<double>(edit_distance(t, r)) / static_cast<double>(std::max<std::size_t>(t.size(), 1));
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool tesseract_available() {
  return run_command("tesseract --version >/dev/null 2>&1").exit_code == 0;
}

CommandResult run_tesseract(const std::string& image_path, const std::string& lang,
                            bool single_thread) {
  // Any `lang` other than "vi" selects eng.
  return run_command(std::string(single_thread ? "OMP_THREAD_LIMIT=1 " : "") + "tesseract " +
                     shell_quote(image_path) + " - -l " + (lang == "vi" ? "vie" : "eng") +
                     " 2>/dev/null");
}

}  // namespace lumo::bench
