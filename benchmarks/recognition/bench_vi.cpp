// Per-line time of the Vietnamese recogniser.
//
//   bench_vi [weights_dir] [repeats] [line_image_dir]
//
// weights_dir holds model_encoder.onnx, model_decoder.onnx and vocab.json (default: the
// synthetic never-ending decoder of the test models, 129 decoder runs per line). Lines
// are 20 rendered text lines, or every image file of line_image_dir. For each line it
// prints medians over `repeats` calls of the recogniser on that line alone, and a
// breakdown of the same work into preparation (colour swap, resize, planar floats), the
// encoder run, the decoder runs and the rest outside ONNX Runtime (tensor wrapping,
// softmax, token choice, text decoding), measured on separate sessions over the same
// files with the recogniser's own decoding steps. A line wider than the recogniser reads in
// one pass is broken down piece by piece; then the count of lines whose decoding ran to
// the token cap, and the time of all the lines read in one call (as extract reads a
// page), for a decoder that reads batches at several batch sizes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/timing.h"
#include "lumo/detail/model_session.h"
#include "lumo/detail/threads.h"
#include "lumo/recognition.h"
#include "lumo/vocabulary.h"
#include "recognition/line_pieces.h"
#include "recognition/vi_batch.h"
#include "recognition/vi_carried.h"
#include "recognition/vi_decoding.h"

namespace {

namespace fs = std::filesystem;
using lumo::bench::Clock;
using lumo::bench::median;
using lumo::bench::ms_since;

// Black text on white, R, G, B, 40 pixels high: widths from about 60 to 1000 pixels.
std::vector<cv::Mat> rendered_lines() {
  const std::string source =
      "Tieng Viet co sau thanh dieu va nhieu dau phu; dong nay chi de do thoi gian. "
      "0123456789 The quick brown fox jumps over the lazy dog.";
  std::vector<cv::Mat> lines;
  for (int i = 0; i < 20; ++i) {
    const std::string text = source.substr(i * 3 % 40, 4 + i * 4);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline);
    cv::Mat line(40, size.width + 16, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::putText(line, text, cv::Point(8, 28), cv::FONT_HERSHEY_SIMPLEX, 0.8,
                cv::Scalar(0, 0, 0), 2, cv::LINE_AA);
    lines.push_back(line);
  }
  return lines;
}

std::vector<cv::Mat> lines_from(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<cv::Mat> lines;
  for (const fs::path& file : files) {
    cv::Mat bgr = cv::imread(file.string(), cv::IMREAD_COLOR);
    if (bgr.empty()) continue;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    lines.push_back(rgb);
  }
  return lines;
}

struct Phases {
  double prepare_ms = 0, encoder_ms = 0, decoder_ms = 0, outside_ms = 0;
  int decoder_runs = 0;
  int width = 0;
  std::string text;
};

// The recogniser's per-line work, timed phase by phase.
Phases timed_line(const lumo::RecognitionVi& recognizer, lumo::detail::ModelSession& encoder,
                  lumo::detail::ModelSession& decoder, const lumo::Vocab& vocab,
                  const std::string& encoder_input, const cv::Mat& line) {
  Phases phases;
  const Ort::MemoryInfo memory_info = lumo::detail::cpu_memory_info();
  const std::vector<const char*> encoder_inputs{encoder_input.c_str()};
  const std::vector<const char*> encoder_outputs{"memory"};
  // A decoder that reads batches gets this line as a batch of one; one that carries its
  // keys and values gets the previous run's "present" as "past" and returns one row.
  const lumo::detail::MemoryLayout layout = lumo::detail::decoder_memory_layout(decoder);
  const bool batches = lumo::detail::decoder_reads_batches(decoder, layout);
  const lumo::detail::CarriedLayout carried = lumo::detail::decoder_carried_layout(decoder);
  const bool carries = carried.slices > 0;
  std::vector<const char*> decoder_inputs{"tgt_inp", layout.input_name.c_str()};
  if (batches) decoder_inputs.push_back("memory_lengths");
  if (carries) decoder_inputs.push_back("past");
  std::vector<const char*> decoder_outputs{"output"};
  if (carries) decoder_outputs.push_back("present");

  Clock::time_point start = Clock::now();
  int height = 0;
  std::vector<float> pixels = recognizer.preprocess(line, height, phases.width);
  phases.prepare_ms = ms_since(start);

  start = Clock::now();
  std::vector<Ort::Value> encoder_in;
  encoder_in.push_back(lumo::detail::float_tensor(memory_info, pixels.data(), pixels.size(),
                                                  {1, 3, height, phases.width}));
  const std::vector<Ort::Value> encoded = encoder.run(encoder_inputs, encoder_in, encoder_outputs);
  phases.encoder_ms = ms_since(start);

  const Clock::time_point outside_start = Clock::now();
  lumo::detail::FloatOutput memory = lumo::detail::read_float_output(encoded[0], "memory");
  // A decoder that takes the memory by line gets it laid out so, as the recogniser does.
  lumo::detail::MemoryBatch by_line;
  if (layout.positions_last) {
    by_line = lumo::detail::batch_memories({lumo::detail::copy_piece_memory(memory, "memory")}, {0},
                                           true);
    memory.data = by_line.values.data();
    memory.shape = by_line.shape;
    memory.count = by_line.values.size();
  }
  // Not const: the runtime's tensor API takes a mutable buffer.
  int64_t memory_length = layout.positions_last ? by_line.lengths[0]
                          : memory.shape.empty() ? 0
                                                 : memory.shape[0];
  const std::size_t memory_count = lumo::detail::element_count_at_least_one(memory.shape);
  std::vector<int64_t> tokens{1};
  std::vector<float> probabilities{1.0f};
  float no_past = 0.0f;
  std::vector<Ort::Value> previous;
  while (tokens.back() != 2 && phases.decoder_runs <= recognizer.max_decode_len) {
    const int64_t length = static_cast<int64_t>(tokens.size());
    std::vector<Ort::Value> decoder_in;
    decoder_in.push_back(
        lumo::detail::int64_tensor(memory_info, tokens.data(), tokens.size(), {length, 1}));
    decoder_in.push_back(lumo::detail::float_tensor(
        memory_info, const_cast<float*>(memory.data), memory_count, memory.shape));
    if (batches) decoder_in.push_back(lumo::detail::int64_tensor(memory_info, &memory_length, 1, {1}));
    if (carries) {
      decoder_in.push_back(previous.empty()
                               ? lumo::detail::float_tensor(memory_info, &no_past, 0,
                                                            {carried.slices, 1, 0, carried.width})
                               : std::move(previous[1]));
    }
    start = Clock::now();
    std::vector<Ort::Value> decoded = decoder.run(decoder_inputs, decoder_in, decoder_outputs);
    phases.decoder_ms += ms_since(start);
    ++phases.decoder_runs;
    const lumo::detail::TokenChoice choice = lumo::detail::choose_token(
        lumo::detail::last_position_scores(lumo::detail::read_float_output(decoded[0], "output"),
                                           carries ? 1 : length, decoder.file_name()));
    tokens.push_back(choice.token);
    probabilities.push_back(choice.probability);
    if (carries) previous = std::move(decoded);
  }
  phases.text = vocab.decode(std::vector<int>(tokens.begin(), tokens.end()));
  lumo::detail::text_confidence(tokens, probabilities);
  phases.outside_ms = ms_since(outside_start) - phases.decoder_ms;
  return phases;
}

// The breakdown of a whole line: a line too wide for one encoder pass is timed piece by
// piece, cut and joined as the recogniser does it; `width` is then the widest piece's.
Phases timed_pieces(const lumo::RecognitionVi& recognizer, lumo::detail::ModelSession& encoder,
                    lumo::detail::ModelSession& decoder, const lumo::Vocab& vocab,
                    const std::string& encoder_input, const cv::Mat& line, std::size_t& piece_count) {
  const int limit = static_cast<int>(recognizer.max_piece_aspect * static_cast<float>(line.rows));
  if (line.cols <= limit) {
    piece_count = 1;
    return timed_line(recognizer, encoder, decoder, vocab, encoder_input, line);
  }
  const std::vector<lumo::detail::LinePiece> pieces = lumo::detail::plan_line_pieces(
      lumo::detail::column_ink_profile(line), line.rows, recognizer.max_piece_aspect,
      recognizer.min_word_gap_aspect);
  piece_count = pieces.size();
  Phases sum;
  for (const lumo::detail::LinePiece& piece : pieces) {
    const Phases p = timed_line(recognizer, encoder, decoder, vocab, encoder_input,
                                line.colRange(piece.begin, piece.end));
    sum.prepare_ms += p.prepare_ms;
    sum.encoder_ms += p.encoder_ms;
    sum.decoder_ms += p.decoder_ms;
    sum.outside_ms += p.outside_ms;
    sum.decoder_runs += p.decoder_runs;
    sum.width = std::max(sum.width, p.width);
    if (p.text.empty()) continue;
    if (piece.space_before && !sum.text.empty()) sum.text += ' ';
    sum.text += p.text;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path weights = argc > 1 ? argv[1] : LUMO_BENCH_VI_DEFAULT_WEIGHTS;
  const int repeats = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  const std::string encoder_path = (weights / "model_encoder.onnx").string();
  const std::string decoder_path = (weights / "model_decoder.onnx").string();
  const std::string vocab_path = (weights / "vocab.json").string();
  try {
    // The engine's settings for the Vietnamese recogniser: one intra-op thread per run and
    // as many batches at once as the process may use processors. The runtime's default
    // pins a thread to every core of the machine, whatever `taskset` allows.
    const std::size_t processors = lumo::detail::usable_processors();
    const lumo::detail::SessionThreads threads = lumo::detail::small_run_threads(processors);
    lumo::RecognitionVi recognizer(encoder_path, decoder_path, vocab_path, threads);
    const Ort::Env env = lumo::detail::make_environment("bench_vi");
    lumo::detail::ModelSession encoder(env, encoder_path, threads);
    lumo::detail::ModelSession decoder(env, decoder_path, threads);
    const std::string encoder_input = encoder.input_name(0);
    const lumo::Vocab vocab(vocab_path);
    const std::vector<cv::Mat> lines = argc > 3 ? lines_from(argv[3]) : rendered_lines();

    std::printf("bench_vi: weights %s\n", weights.string().c_str());
    std::printf("ONNX Runtime %s, one intra-op thread per run, %zu processors usable of %u "
                "hardware threads\n",
                Ort::GetVersionString().c_str(), processors, std::thread::hardware_concurrency());
    std::printf("%zu lines (%s), %d repeats per line, medians in ms; one warm-up call per line\n\n",
                lines.size(), argc > 3 ? argv[3] : "rendered, 40 px high", repeats);
    std::printf("%4s %9s %6s %6s %5s %9s | %8s %8s %8s %8s  %s\n", "line", "size", "pieces",
                "width", "runs", "total", "prepare", "encoder", "decoder", "outside", "text");

    std::vector<double> totals, prepares, encoders, decoders, outsides, per_run;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::vector<cv::Mat> one{lines[i]};
      const std::string text = recognizer(one).first[0];
      // The breakdown decodes greedily, as the recogniser does without the spelling guide.
      const std::string greedy = recognizer(one, {}, nullptr, false).first[0];
      std::vector<double> total, prepare, encode, decode, outside;
      Phases phases;
      std::size_t piece_count = 1;
      for (int r = 0; r < repeats; ++r) {
        const Clock::time_point start = Clock::now();
        recognizer(one);
        total.push_back(ms_since(start));
        phases = timed_pieces(recognizer, encoder, decoder, vocab, encoder_input, lines[i], piece_count);
        prepare.push_back(phases.prepare_ms);
        encode.push_back(phases.encoder_ms);
        decode.push_back(phases.decoder_ms);
        outside.push_back(phases.outside_ms);
      }
      if (phases.text != greedy) {
        std::fprintf(stderr, "line %zu: breakdown decoded \"%s\", recogniser \"%s\"\n", i,
                     phases.text.c_str(), greedy.c_str());
        return 1;
      }
      totals.push_back(median(total));
      prepares.push_back(median(prepare));
      encoders.push_back(median(encode));
      decoders.push_back(median(decode));
      outsides.push_back(median(outside));
      per_run.push_back(decoders.back() / std::max(1, phases.decoder_runs));
      const std::string size = std::to_string(lines[i].cols) + "x" + std::to_string(lines[i].rows);
      std::printf("%4zu %9s %6zu %6d %5d %9.3f | %8.3f %8.3f %8.3f %8.3f  %.40s\n", i, size.c_str(),
                  piece_count, phases.width, phases.decoder_runs, totals.back(), prepares.back(),
                  encoders.back(), decoders.back(), outsides.back(), text.c_str());
    }
    std::printf("\nmedian over lines: total %.3f ms, prepare %.3f, encoder %.3f, decoder %.3f "
                "(%.3f per run), outside ORT %.3f\n",
                median(totals), median(prepares), median(encoders), median(decoders),
                median(per_run), median(outsides));
    // Every line was read 2 + repeats times by the recogniser.
    std::printf("lines that ran to the token cap: %zu of %zu\n",
                recognizer.lines_at_token_cap() / static_cast<std::size_t>(2 + repeats), lines.size());

    // All the lines in one call, as extract reads a page; for a decoder that reads
    // batches at several batch sizes, which take turns in every round so that a drift of
    // the machine touches them alike.
    std::size_t characters = 0;
    for (const std::string& text : recognizer(lines).first) characters += text.size();
    const int cap = recognizer.batch_pieces;
    const std::vector<int> sizes =
        recognizer.reads_batches() ? std::vector<int>{1, 4, 8, 16, 32, 64} : std::vector<int>{cap};
    std::vector<std::vector<double>> times(sizes.size());
    for (int r = 0; r < repeats; ++r) {
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        recognizer.batch_pieces = sizes[k];
        const Clock::time_point start = Clock::now();
        recognizer(lines);
        times[k].push_back(ms_since(start));
      }
    }
    recognizer.batch_pieces = cap;
    std::printf("\nall %zu lines in one call (%zu bytes of text), median of %d rounds, %s:\n",
                lines.size(), characters, repeats,
                recognizer.reads_batches() ? "decoder reads batches" : "decoder reads one line");
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const double ms = median(times[k]);
      std::printf("  batch_pieces %3d: %9.1f ms, %.3f ms per byte of text%s\n", sizes[k], ms,
                  ms / static_cast<double>(std::max<std::size_t>(characters, 1)),
                  sizes[k] == cap && sizes.size() > 1 ? "  (default)" : "");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_vi: %s\n", error.what());
    return 1;
  }
  return 0;
}
