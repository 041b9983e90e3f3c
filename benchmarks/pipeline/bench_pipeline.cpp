// Where the time of OcrEngine::extract goes on real pages, and how it compares with
// Tesseract on the same pages.
//
//   bench_pipeline [--weights DIR] [--repeats N] [--threads N] [--print-text]
//                  [[--lang en|vi] PAGE ...]
//
// Pages default to samples/sample_page.png and tests/data/pages/*.png; a page's known
// text is read from the .txt file beside it. --lang sets the language of the pages after
// it (English until the first --lang); Tesseract reads each page in the same language.
// The step-by-step columns are measured for English pages only (a Vietnamese page shows
// extract and Tesseract). Weights default to the repository's weights/
// (scripts/setup_weights.sh). All figures are medians over the repeats, after one
// warm-up call. --threads is the engine's (0, the default: every processor the
// process may use, so `taskset -c 0,1` measures a two-processor machine).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgcodecs.hpp>

#include "lumo/engine.h"
#include "common/timing.h"
#include "stage_profile.h"
#include "text_compare.h"

namespace fs = std::filesystem;
using lumo::bench::Clock;
using lumo::bench::median;
using lumo::bench::ms_since;

namespace {

// One page to time, with the language both engines read it in. The language is stored per page
// because --lang can change between the pages of one command line.
struct Page {
  std::string path;
  std::string lang;
};

// What the command line sets, with its defaults. An empty `pages` list is filled by parse_options
// before it returns, so run reads the default pages and named ones in the same way.
struct Options {
  std::string weights_dir = LUMO_SOURCE_DIR "/weights";
  int repeats = 5;
  std::size_t threads = 0;
  bool print_text = false;
  std::vector<Page> pages;
};

// Reads the arguments once from left to right. `lang` is the language in force and is copied into
// each page as it is met, so "a.png --lang vi b.png --lang en c.png" gives en, vi, en. A bad value
// throws, and main turns that into a message and exit code 1.
Options parse_options(int argc, char** argv) {
  Options options;
  std::string lang = "en";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last fails the second test and drops through to the
    // branch for unknown options, whose message shows the usage.
    if ((arg == "--weights" || arg == "--repeats" || arg == "--threads" || arg == "--lang") &&
        i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--lang") {
        if (value != "en" && value != "vi") throw std::runtime_error("--lang " + value + ": en or vi");
        lang = value;
      } else if (arg == "--weights") {
        options.weights_dir = value;
      } else if (arg == "--threads") {
        const int threads = std::stoi(value);
        // The sign is tested before the cast, because a negative count would turn into a huge
        // std::size_t.
        if (threads < 0) throw std::runtime_error("--threads " + value + ": need 0 or more");
        options.threads = static_cast<std::size_t>(threads);
      } else {
        options.repeats = std::stoi(value);
        // At least one repeat is needed: with none, the lists of times would stay empty and median
        // would report 0.0 for steps that never ran.
        if (options.repeats < 1) throw std::runtime_error("--repeats " + value + ": need at least 1");
      }
    } else if (arg == "--print-text") {
      options.print_text = true;
    } else if (!arg.empty() && arg[0] == '-') {
      throw std::runtime_error("unknown option " + arg +
                               " (usage: bench_pipeline [--weights DIR] [--repeats N] [--threads N] "
                               "[--print-text] [[--lang en|vi] PAGE ...])");
    } else {
      options.pages.push_back({arg, lang});
    }
  }
  // The default pages are used only when no page was named, and they are English whatever --lang
  // said.
  if (options.pages.empty()) {
    options.pages.push_back({LUMO_SOURCE_DIR "/samples/sample_page.png", "en"});
    std::vector<std::string> rendered;
    for (const auto& entry : fs::directory_iterator(LUMO_SOURCE_DIR "/tests/data/pages")) {
      if (entry.path().extension() == ".png") rendered.push_back(entry.path().string());
    }
    // directory_iterator gives entries in no fixed order. Sorting keeps the rows in the same order
    // from run to run, so that two reports can be compared line by line.
    std::sort(rendered.begin(), rendered.end());
    for (const std::string& path : rendered) options.pages.push_back({path, "en"});
  }
  return options;
}

// `field` is a pointer to a member of StageTimes, so one function serves every step. Each step's
// median is taken on its own and may come from a different repeat, so the medians need not add up
// to the median of the sums.
template <typename Field>
double median_of(const std::vector<lumo::bench::StageTimes>& runs, Field field) {
  std::vector<double> values;
  for (const auto& run : runs) values.push_back(run.*field);
  return median(values);
}

// Joins the lines in the order extract returned them, each ended by a newline. The error rate and
// --print-text both use this string.
std::string join_texts(const std::vector<lumo::OcrResult>& results) {
  std::string text;
  for (const auto& r : results) text += r.text + "\n";
  return text;
}

// The date is in UTC, so near midnight it can differ from the local one. The text takes 10
// characters and a terminator, well within the buffer.
std::string today() {
  const std::time_t now = std::time(nullptr);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", std::gmtime(&now));
  return buffer;
}

// Other work on a shared machine skews every figure: the report says how busy it was.
std::string load_average() {
  const auto text = lumo::bench::read_text_file("/proc/loadavg");
  if (!text) return "unknown";
  // Keeps what stands before the third space, which is the three load averages: "0.52 0.58 0.59
  // 1/389 12345" has its spaces at 4, 9 and 14, so the first 14 characters remain.
  return text->substr(0, text->find(' ', text->find(' ', text->find(' ') + 1) + 1));
}

// One row of the report, used for single pages and for the total. A figure of -1 was not measured
// and `rows` of 0 means no size to show; print_row tests for both, so these defaults must stay
// outside the range of real values.
struct PageFigures {
  std::string name;
  int rows = 0, cols = 0, lines = 0;
  double extract_ms = 0;
  double outside_share = 0;  // median of per-repeat outside / (outside + ORT)
  double unaccounted_ms = 0; // median of per-repeat extract - (outside + ORT)
  lumo::bench::StageTimes stages;  // per-step medians
  bool stepwise = true;            // the step-by-step columns were measured
  bool same_text = true;           // the step-by-step pass read what extract read
  double lumo_cer = -1;
  // Tesseract's faster setting of the two (single-threaded or its default OpenMP
  // threads) and that setting's CER; the other setting's time beside it.
  double tesseract_ms = -1, tesseract_cer = -1, tesseract_other_ms = -1;
  bool tesseract_single_thread = true;
};

// Prints one row under the header that run prints. The widths here and there have to change
// together.
void print_row(const PageFigures& p) {
  const std::string size = p.rows > 0 ? std::to_string(p.cols) + "x" + std::to_string(p.rows) : "";
  if (p.stepwise) {
    std::printf("%-20s %9s %5d %9.1f %8.1f %6.1f %7.1f %8.1f %5.1f%% %8.1f", p.name.c_str(),
                size.c_str(), p.lines, p.extract_ms, p.stages.detect_ort_ms,
                p.stages.classify_ort_ms, p.stages.recognise_ort_ms, p.stages.outside_ort_ms(),
                100.0 * p.outside_share, p.unaccounted_ms);
  } else {
    // Dashes in the widths of the numeric branch, so later columns stay aligned. The share takes
    // %6s because %5.1f%% prints six characters with its percent sign.
    std::printf("%-20s %9s %5d %9.1f %8s %6s %7s %8s %6s %8s", p.name.c_str(), size.c_str(),
                p.lines, p.extract_ms, "-", "-", "-", "-", "-", "-");
  }
  if (p.lumo_cer >= 0) std::printf(" %6.2f%%", 100.0 * p.lumo_cer); else std::printf("       -");
  if (p.tesseract_ms >= 0) {
    std::printf(" %9.1f %-4s", p.tesseract_ms, p.tesseract_single_thread ? "1" : "omp");
    if (p.tesseract_cer >= 0) std::printf(" %6.2f%%", 100.0 * p.tesseract_cer); else std::printf("        ");
    // The ratio is extract over the faster Tesseract setting: 300 ms against 900 ms prints 0.33x,
    // so a value below 1 means extract took less time.
    std::printf(" %9.1f %6.2fx", p.tesseract_other_ms, p.extract_ms / p.tesseract_ms);
  }
  std::printf("%s\n", p.same_text ? "" : "  (step-by-step text differs from extract!)");
}

template <typename Field>
void set_median(PageFigures& p, const std::vector<lumo::bench::StageTimes>& runs, Field field) {
  p.stages.*field = median_of(runs, field);
}

// The step-by-step figures of an English page from its repeats.
void measured_steps(PageFigures& p, const std::vector<std::string>& texts,
                    const std::vector<lumo::OcrResult>& results,
                    const std::vector<double>& outside_share,
                    const std::vector<double>& unaccounted_ms,
                    const std::vector<lumo::bench::StageTimes>& runs) {
  // This is the median of the shares of single repeats, not a share worked out from the medians,
  // so each share compares times from the same pass.
  p.outside_share = median(outside_share);
  p.unaccounted_ms = median(unaccounted_ms);
  // The sizes are compared first, so the loop below can index both lists with one counter. It
  // stops at the first line that differs. Both lists hold the last repeat's text.
  p.same_text = texts.size() == results.size();
  for (std::size_t i = 0; p.same_text && i < texts.size(); ++i) p.same_text = texts[i] == results[i].text;
  using T = lumo::bench::StageTimes;
  // The braces need pointers of one type, so only members of the same type can be listed. A step
  // added to StageTimes must be added here and in the total loop of run, or it is missing from the
  // report.
  for (auto field : {&T::read_ms, &T::detect_prep_ms, &T::detect_ort_ms, &T::detect_post_ms,
                     &T::crop_ms, &T::classify_prep_ms, &T::classify_ort_ms, &T::classify_post_ms,
                     &T::recognise_prep_ms, &T::recognise_ort_ms, &T::recognise_decode_ms}) {
    set_median(p, runs, field);
  }
}

// Runs only when Tesseract was found. Without a known text the times are still filled in, and the
// error rate keeps its -1.
void measure_tesseract(PageFigures& p, const Page& page, const Options& options,
                       const std::optional<std::string>& truth) {
  // Both settings, alternating, so that both see the same load.
  std::vector<double> single_ms, threaded_ms;
  // Overwritten on each repeat, so the error rate comes from the last run of a setting while the
  // times come from all of them.
  lumo::bench::CommandResult single, threaded;
  for (int i = 0; i < options.repeats; ++i) {
    single = lumo::bench::run_tesseract(page.path, page.lang, true);
    single_ms.push_back(single.wall_ms);
    threaded = lumo::bench::run_tesseract(page.path, page.lang, false);
    threaded_ms.push_back(threaded.wall_ms);
  }
  // A tie counts as single-threaded. With medians of 850 ms single and 910 ms threaded, the row
  // shows 850 with mode 1, and 910 as the other time.
  p.tesseract_single_thread = median(single_ms) <= median(threaded_ms);
  p.tesseract_ms = std::min(median(single_ms), median(threaded_ms));
  p.tesseract_other_ms = std::max(median(single_ms), median(threaded_ms));
  const lumo::bench::CommandResult& out = p.tesseract_single_thread ? single : threaded;
  // A failed run leaves the error rate at -1, since its output is not a reading of the page.
  if (truth && out.exit_code == 0) p.tesseract_cer = lumo::bench::character_error_rate(*truth, out.output);
}

// Measures one page with an engine and a profiler that the caller keeps for all pages, so their
// models are not opened again for each page.
PageFigures measure_page(const Page& page, const Options& options, lumo::OcrEngine& engine,
                         lumo::bench::StageProfiler& profiler, bool with_tesseract) {
  const std::string& path = page.path;
  // The step-by-step pass goes through the English recogniser only.
  const bool stepwise = page.lang == "en";
  PageFigures p;
  p.stepwise = stepwise;
  p.name = fs::path(path).filename().string();
  // Decoded only for the size column and outside the timed parts: extract and the profiler are
  // both given the path and not this image.
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  p.rows = image.rows;
  p.cols = image.cols;
  // "dir/page.png" looks for "dir/page.txt". If there is no text to read, both error rates stay
  // unmeasured.
  const auto truth = lumo::bench::read_text_file(fs::path(path).replace_extension(".txt").string());

  // Warm-up, then extract and the step-by-step pass alternate, so that both see the same
  // load on a shared machine.
  std::vector<lumo::OcrResult> results = engine.extract(path, page.lang, false, "");
  std::vector<std::string> texts;
  // Warms up the profiler's own sessions, which the engine's warm-up does not touch. The times are
  // dropped and `texts` is filled again by each repeat.
  if (stepwise) profiler.profile(path, texts);
  std::vector<double> extract_ms, outside_share, unaccounted_ms;
  std::vector<lumo::bench::StageTimes> runs;
  for (int i = 0; i < options.repeats; ++i) {
    const Clock::time_point start = Clock::now();
    results = engine.extract(path, page.lang, false, "");
    const double e = ms_since(start);
    extract_ms.push_back(e);
    if (!stepwise) continue;
    const lumo::bench::StageTimes s = profiler.profile(path, texts);
    // With 60 ms outside and 140 ms in ONNX Runtime the share is 60 / 200 = 0.3. If extract took
    // 210 ms, the next line records 10 ms unaccounted.
    outside_share.push_back(s.outside_ort_ms() / (s.outside_ort_ms() + s.ort_ms()));
    // Can be negative, because extract and the step-by-step pass are separate runs and either may
    // be the slower one.
    unaccounted_ms.push_back(e - s.outside_ort_ms() - s.ort_ms());
    runs.push_back(s);
  }
  p.extract_ms = median(extract_ms);
  p.lines = static_cast<int>(results.size());
  if (truth) p.lumo_cer = lumo::bench::character_error_rate(*truth, join_texts(results));
  if (stepwise) measured_steps(p, texts, results, outside_share, unaccounted_ms, runs);
  if (with_tesseract) measure_tesseract(p, page, options, truth);
  if (options.print_text) std::printf("--- %s\n%s", p.name.c_str(), join_texts(results).c_str());
  return p;
}

// Measures every page first and prints the tables afterwards, so text from --print-text comes
// before them.
int run(const Options& options) {
  const bool with_tesseract = lumo::bench::tesseract_available();
  lumo::OcrEngine engine(options.weights_dir, lumo::kDefaultMaxImagePixels, true, options.threads);
  std::printf("lumo pipeline benchmark, %s, %u hardware threads, engine threads %zu, ONNX "
              "Runtime %s, %d repeats, medians in ms\n",
              today().c_str(), std::thread::hardware_concurrency(), engine.threads(),
              Ort::GetVersionString().c_str(), options.repeats);
  std::printf("weights: %s; load average at start: %s\n", options.weights_dir.c_str(),
              load_average().c_str());

  // Timed before the profiler exists. Had the profiler opened the same model files first, the
  // system might already hold them in its file cache and this figure could come out lower.
  const Clock::time_point start = Clock::now();
  engine.extract(options.pages.front().path, options.pages.front().lang, false, "");
  std::printf("first extract on a new engine (opens the three models): %.1f ms\n\n", ms_since(start));
  // Takes the count the engine reports, not the option, so that the profiler's sessions are set up
  // from the engine's own thread count.
  lumo::bench::StageProfiler profiler(options.weights_dir, engine.threads());

  std::vector<PageFigures> pages;
  for (const Page& page : options.pages) {
    pages.push_back(measure_page(page, options, engine, profiler, with_tesseract));
  }

  // The 15 characters of "outside ORT" span two columns of print_row: 8 for the time, a space, and
  // 6 for the share.
  std::printf("%-20s %9s %5s %9s %8s %6s %7s %15s %8s %7s %s\n", "page", "size", "lines",
              "extract", "ORT det", "cls", "rec", "outside ORT", "unacc.", "CER",
              with_tesseract ? "tesseract mode    CER     other  ratio" : "");
  // Holds sums of page medians. Its `rows` and error rates are never set, so the total row shows
  // no size and no CER.
  PageFigures total;
  total.name = "all pages";
  double total_ort = 0;
  for (const PageFigures& p : pages) {
    print_row(p);
    total.extract_ms += p.extract_ms;
    total.lines += p.lines;
    total.unaccounted_ms += p.unaccounted_ms;
    total_ort += p.stages.ort_ms();
    using T = lumo::bench::StageTimes;
    for (auto field : {&T::read_ms, &T::detect_prep_ms, &T::detect_ort_ms, &T::detect_post_ms,
                       &T::crop_ms, &T::classify_prep_ms, &T::classify_ort_ms,
                       &T::classify_post_ms, &T::recognise_prep_ms, &T::recognise_ort_ms,
                       &T::recognise_decode_ms}) {
      total.stages.*field += p.stages.*field;
    }
    if (p.tesseract_ms >= 0) {
      // std::max drops the -1 marker before the first page is added: -1 becomes 0, and 0 + 850
      // gives 850 instead of 849.
      total.tesseract_ms = std::max(0.0, total.tesseract_ms) + p.tesseract_ms;
      total.tesseract_other_ms = std::max(0.0, total.tesseract_other_ms) + p.tesseract_other_ms;
      // Starts true and turns false at the first page where the threaded setting was faster.
      total.tesseract_single_thread = total.tesseract_single_thread && p.tesseract_single_thread;
    }
  }
  // Worked out from the sums, so slow pages weigh more: 60 of 200 ms and 10 of 100 ms give 70 /
  // 300, or 23.3%, where the mean of the two shares would be 20%.
  total.outside_share = total.stages.outside_ort_ms() / (total.stages.outside_ort_ms() + total_ort);
  print_row(total);

  std::printf("\nSteps outside ONNX Runtime runs (ms):\n");
  std::printf("%-20s %6s %8s %8s %6s %8s %8s %8s %10s\n", "page", "read", "det prep",
              "det post", "crop", "cls prep", "cls post", "rec prep", "rec decode");
  // Appended only after the summing loop has ended, as the total would otherwise be added to
  // itself.
  pages.push_back(total);
  for (const PageFigures& p : pages) {
    const auto& s = p.stages;
    std::printf("%-20s %6.1f %8.1f %8.1f %6.1f %8.1f %8.1f %8.1f %10.1f\n", p.name.c_str(),
                s.read_ms, s.detect_prep_ms, s.detect_post_ms, s.crop_ms, s.classify_prep_ms,
                s.classify_post_ms, s.recognise_prep_ms, s.recognise_decode_ms);
  }
  std::printf(
      "\nORT columns: the engine's model inputs run through bare sessions of the same files. "
      "'outside ORT': every other step timed on its own (table below), and its share of "
      "outside + ORT. 'unacc.': extract minus both, i.e. what the step-by-step pass does not "
      "see (result assembly, copies between stages) plus timing noise. Tesseract: the whole "
      "`tesseract IMAGE -` process, start-up and model loading included, timed with "
      "OMP_THREAD_LIMIT=1 and with its default threads; 'tesseract' is the faster of the two "
      "('mode' 1 or omp; in the total row 'omp' if any page was faster so), 'other' the slower, "
      "'ratio' lumo's extract over the faster. lumo's extract runs on an engine whose models "
      "are loaded.\n");
  std::printf("load average at end: %s\n", load_average().c_str());
  if (!with_tesseract) std::printf("tesseract not installed: no comparison (apt-get install tesseract-ocr)\n");
  return 0;
}

}  // namespace

// Errors from parsing and from measuring both end here with exit code 1. Whatever was already
// printed to standard output stays.
int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "bench_pipeline: " << e.what() << '\n';
    return 1;
  }
}
