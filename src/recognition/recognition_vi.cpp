#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "lumo/detail/planar_input.h"
#include "lumo/detail/threads.h"
#include "lumo/recognition.h"
#include "recognition/anti_alias.h"
#include "recognition/ctc_witness.h"
#include "recognition/digit_cuts.h"
#include "recognition/line_pieces.h"
#include "recognition/vi_batch.h"
#include "recognition/vi_carried.h"
#include "recognition/vi_decoding.h"
#include "recognition/vi_syllables.h"
#include "recognition/vi_words.h"

namespace lumo {
namespace {

constexpr int64_t kSosId = 1;
constexpr int64_t kEosId = 2;

// The vocabulary's token texts by id (empty where an id has none).
std::vector<std::string> token_texts(const Vocab& vocab) {
  std::size_t count = 0;
  for (const auto& [id, text] : vocab.id_to_token) {
    if (id >= 0) count = std::max(count, static_cast<std::size_t>(id) + 1);
  }
  std::vector<std::string> texts(count);
  for (const auto& [id, text] : vocab.id_to_token) {
    if (id >= 0) texts[static_cast<std::size_t>(id)] = text;
  }
  return texts;
}

// The encoder was trained on pixels scaled to [0, 1], without mean or deviation.
const detail::Normalization kEncoderNormalization{1.0f / 255.0f, {0.0f, 0.0f, 0.0f},
                                                  {1.0f, 1.0f, 1.0f}};

// A word being put together from the pieces of a line.
struct WordBuild {
  std::string text;
  float probability_sum = 0.0f;
  int characters = 0;
  float begin = 0.0f;
  float end = 0.0f;
};

// Appends the words of one piece's reading to `words`, placed by the line's ink profile
// over the piece's columns [begin, end); `tolerance` is the line's gap tolerance. With
// `glued`, the piece's reading was joined to the line's text without a space, so a word
// it starts with continues the line's last word.
void add_piece_words(const std::vector<std::string>& characters,
                     const std::vector<float>& probabilities, const std::vector<int>& line_ink,
                     int tolerance, int begin, int end, bool glued,
                     std::vector<WordBuild>& words) {
  std::vector<WordBuild> parts;
  bool in_word = false;
  for (std::size_t k = 0; k < characters.size(); ++k) {
    if (characters[k] == " ") {
      in_word = false;
      continue;
    }
    if (!in_word) parts.emplace_back();
    in_word = true;
    parts.back().text += characters[k];
    parts.back().probability_sum += probabilities[k];
    ++parts.back().characters;
  }
  if (parts.empty()) return;
  std::vector<int> lengths;
  lengths.reserve(parts.size());
  for (const WordBuild& part : parts) lengths.push_back(part.characters);
  // The piece's slice of the line's profile: the profile is computed once per line.
  const std::vector<int> piece_ink(line_ink.begin() + begin, line_ink.begin() + end);
  const std::vector<std::pair<float, float>> spans =
      detail::place_words_by_ink(piece_ink, lengths, tolerance);
  const bool continues = glued && characters.front() != " " && !words.empty();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    parts[k].begin = spans[k].first + static_cast<float>(begin);
    parts[k].end = spans[k].second + static_cast<float>(begin);
    if (k == 0 && continues) {
      WordBuild& last = words.back();
      last.text += parts[k].text;
      last.probability_sum += parts[k].probability_sum;
      last.characters += parts[k].characters;
      last.end = parts[k].end;
      continue;
    }
    words.push_back(std::move(parts[k]));
  }
}

std::vector<WordSpan> finished_words(std::vector<WordBuild>& words, bool capped) {
  std::vector<WordSpan> spans;
  spans.reserve(words.size());
  for (WordBuild& word : words) {
    WordSpan span;
    span.text = std::move(word.text);
    // A line whose decoding lost its place has no trustworthy word either.
    span.confidence = capped ? 0.0f : word.probability_sum / static_cast<float>(word.characters);
    span.x_begin = word.begin;
    span.x_end = word.end;
    spans.push_back(std::move(span));
  }
  return spans;
}

// How a line is read: whole (one piece spanning it), or in pieces cut at the gaps
// between its words, which needs its ink profile.
struct LinePlan {
  bool whole = true;
  std::vector<int> ink;
  std::vector<detail::LinePiece> pieces;
};

LinePlan plan_line(const cv::Mat& line, float max_piece_aspect, float min_word_gap_aspect) {
  LinePlan plan;
  // A line that fits is read whole, as it always was; the profile is only computed for
  // a line too wide for that.
  const int limit = static_cast<int>(max_piece_aspect * static_cast<float>(line.rows));
  if (line.cols <= limit) {
    plan.pieces.push_back({0, line.cols, false});
    return plan;
  }
  plan.whole = false;
  plan.ink = detail::column_ink_profile(line);
  plan.pieces = detail::plan_line_pieces(plan.ink, line.rows, max_piece_aspect, min_word_gap_aspect);
  return plan;
}

// How far a window read again across a cut inside a number reaches to either side, in
// line heights: a long number ("940.142.257") fits, and the window stays narrower than a
// piece.
constexpr float kDigitCutReach = 5.0f;

// The cuts of a line read in pieces whose readings meet digit to digit across a space
// (see digit_cuts.h); `readings` points at the first of the line's piece readings.
template <typename Reading>
std::vector<detail::DigitCut> digit_cuts_of(const cv::Mat& line, const LinePlan& plan,
                                            const Reading* readings, float max_piece_aspect) {
  if (plan.whole) return {};
  std::vector<std::string> texts;
  texts.reserve(plan.pieces.size());
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) texts.push_back(readings[k].text);
  return detail::find_digit_cuts(plan.pieces, texts, plan.ink, line.rows,
                                 detail::ink_gap_tolerance(plan.ink, line.rows),
                                 std::min(kDigitCutReach, max_piece_aspect / 2.0f));
}

// Joins the piece after `cut` to the one before as the window across the cut read them
// (`joint`, see window_joint): without the space, and with the mark that the cut lost at
// the end of the piece before, as sure as that piece's last character.
template <typename Reading>
void join_at_cut(LinePlan& plan, Reading* readings, const detail::DigitCut& cut,
                 const std::string& joint) {
  plan.pieces[cut.piece].space_before = false;
  if (joint.empty()) return;
  Reading& before = readings[cut.piece - 1];
  before.text += joint;
  before.characters.push_back(joint);
  before.probabilities.push_back(before.probabilities.empty() ? 1.0f : before.probabilities.back());
}

// The text, confidence and (with `words`) words of a line from the readings of its
// pieces, in order; true when a piece ran to the token cap. `Reading` is the
// recogniser's piece reading (text, confidence, at_token_cap, characters, probabilities).
template <typename Reading>
bool join_line(const cv::Mat& line, const LinePlan& plan, std::vector<Reading>& readings,
               std::string& text, float& confidence, std::vector<WordSpan>* words) {
  if (plan.whole) {
    Reading& reading = readings.front();
    if (words && !reading.characters.empty()) {
      const std::vector<int> ink = detail::column_ink_profile(line);
      std::vector<WordBuild> built;
      add_piece_words(reading.characters, reading.probabilities, ink,
                      detail::ink_gap_tolerance(ink, line.rows), 0, line.cols, false, built);
      *words = finished_words(built, reading.at_token_cap);
    }
    text = std::move(reading.text);
    confidence = reading.confidence;
    return reading.at_token_cap;
  }
  const int tolerance = words ? detail::ink_gap_tolerance(plan.ink, line.rows) : 0;
  // A line is as trustworthy as its least certain piece: a mean weighted by width
  // would let one garbled piece hide behind several clean ones.
  bool capped = false;
  bool any_text = false;
  float lowest = 0.0f;
  std::vector<WordBuild> built;
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) {
    const detail::LinePiece& piece = plan.pieces[k];
    const Reading& reading = readings[k];
    capped = capped || reading.at_token_cap;
    // A piece that reads nothing (a speck, a stretch of margin) adds neither text
    // nor a zero confidence.
    if (reading.text.empty()) continue;
    if (words) {
      const bool glued = !piece.space_before && !text.empty() && text.back() != ' ';
      add_piece_words(reading.characters, reading.probabilities, plan.ink, tolerance,
                      piece.begin, piece.end, glued, built);
    }
    if (piece.space_before && !text.empty()) text += ' ';
    text += reading.text;
    lowest = any_text ? std::min(lowest, reading.confidence) : reading.confidence;
    any_text = true;
  }
  if (capped) lowest = 0.0f;
  if (words) *words = finished_words(built, capped);
  confidence = lowest;
  return capped;
}

// The metadata key under which a decoder names the channel of its memory that holds
// the encoder's CTC reading.
constexpr const char* kCtcReadingChannelKey = "ctc_reading_channel";

// The channel that `decoder`'s metadata names, checked against the channels of its
// memory input (`memory_name`; channels second of three dimensions when
// `positions_last`, else third); -1 when it names none.
int64_t ctc_reading_channel_of(const detail::ModelSession& decoder, const std::string& memory_name,
                               bool positions_last) {
  const std::string value = decoder.metadata(kCtcReadingChannelKey);
  if (value.empty()) return -1;
  const bool digits = value.size() <= 9 && std::all_of(value.begin(), value.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      });
  if (!digits) {
    throw std::runtime_error(decoder.file_name() + ": metadata " + kCtcReadingChannelKey + " is \"" +
                             value + "\", not a channel number");
  }
  const int64_t channel = std::stoll(value);
  const std::vector<int64_t> shape = decoder.find_input(memory_name).shape;
  const int64_t channels = shape.size() == 3 ? shape[positions_last ? 1 : 2] : -1;
  if (channels > 0 && channel >= channels) {
    throw std::runtime_error(decoder.file_name() + ": metadata " + kCtcReadingChannelKey + " is " +
                             value + ", but " + memory_name + " " + detail::shape_to_string(shape) +
                             " has " + std::to_string(channels) + " channels");
  }
  return channel;
}

}  // namespace

RecognitionVi::RecognitionVi(const std::string& encoder_path, const std::string& decoder_path,
                             const std::string& vocab_path, const detail::SessionThreads& threads)
    : env_(detail::make_environment("RecognitionVi")),
      encoder_session(env_, encoder_path, threads),
      decoder_session(env_, decoder_path, threads),
      vocab(vocab_path),
      spelling_(std::make_shared<const detail::SyllableGuide>(token_texts(vocab))),
      encoder_input_name(encoder_session.input_name(0)),
      parallel_runs_(threads.parallel_runs) {
  // A decoder trained on another vocabulary reads as garbage without any error, so the
  // pair is checked as soon as both are open. A free class dimension is checked at the
  // first run instead.
  const std::vector<int64_t> shape = decoder_session.output_shape("output");
  if (shape.size() >= 3 && shape[2] > 0) check_class_count(shape[2]);
  const detail::MemoryLayout layout = detail::decoder_memory_layout(decoder_session);
  reads_batches_ = detail::decoder_reads_batches(decoder_session, layout);
  memory_input_name = layout.input_name;
  memory_positions_last_ = layout.positions_last;
  const detail::CarriedLayout carried = detail::decoder_carried_layout(decoder_session);
  carried_slices_ = carried.slices;
  carried_width_ = carried.width;
  ctc_reading_channel_ = ctc_reading_channel_of(decoder_session, memory_input_name, memory_positions_last_);
}

void RecognitionVi::check_class_count(int64_t classes) const {
  const auto expected = static_cast<int64_t>(vocab.id_to_token.size());
  if (classes != expected) {
    throw std::runtime_error(decoder_session.file_name() + ": output has " +
                             std::to_string(classes) + " classes, but the vocabulary gives " +
                             std::to_string(expected) + " (4 special tokens and " +
                             std::to_string(expected - 4) + " chars)");
  }
}

std::pair<int, int> RecognitionVi::compute_size(int width, int height, int target_height,
                                                int min_width, int max_width) {
  if (width < 1 || height < 1) {
    throw std::invalid_argument("RecognitionVi: line of " + std::to_string(width) + "x" +
                                std::to_string(height) + " pixels has no area");
  }
  // Single precision throughout, as the model's training pipeline sized its lines. The
  // truncation stays in float so that an absurdly wide line clamps to max_width instead
  // of overflowing an int; for every width that fits an int the result is the same.
  const float scaled = static_cast<float>(target_height) * static_cast<float>(width) /
                       static_cast<float>(height);
  const float rounded_up = std::ceil(std::trunc(scaled) / 10.0f) * 10.0f;
  const float clamped = std::min(std::max(rounded_up, static_cast<float>(min_width)),
                                 static_cast<float>(max_width));
  return {static_cast<int>(clamped), target_height};
}

std::vector<float> RecognitionVi::preprocess(const cv::Mat& line, int& out_height,
                                             int& out_width) const {
  // The engine's lines are R, G, B; the exchange leaves blue in plane 0, which is the
  // order the encoder was exported with.
  cv::Mat swapped;
  cv::cvtColor(line, swapped, cv::COLOR_BGR2RGB);
  const auto [width, height] =
      compute_size(swapped.cols, swapped.rows, target_height, min_width, max_width);
  cv::Mat resized;
  cv::resize(detail::anti_alias(swapped, cv::Size(width, height)), resized, cv::Size(width, height),
             0.0, 0.0, cv::INTER_LANCZOS4);
  out_height = height;
  out_width = width;

  // Every line has its own width, so the planes are exactly the resized image.
  std::vector<float> planes(3 * static_cast<std::size_t>(height) * static_cast<std::size_t>(width));
  detail::write_planar(resized, kEncoderNormalization, planes.data(), height, width);
  return planes;
}

RecognitionVi::PieceReading RecognitionVi::read_piece(const cv::Mat& piece,
                                                     const std::vector<detail::WordMend>& mend) {
  const Ort::MemoryInfo memory_info = detail::cpu_memory_info();
  const std::vector<const char*> encoder_inputs{encoder_input_name.c_str()};
  const std::vector<const char*> encoder_outputs{"memory"};
  const std::vector<const char*> decoder_inputs{tgt_input_name.c_str(), memory_input_name.c_str()};
  const std::vector<const char*> decoder_outputs{"output"};
  const std::string memory_what = encoder_session.file_name() + ": output \"memory\"";
  const std::string scores_what = decoder_session.file_name() + ": output \"output\"";

  int height = 0;
  int width = 0;
  std::vector<float> pixels = preprocess(piece, height, width);
  std::vector<Ort::Value> encoder_in;
  encoder_in.push_back(
      detail::float_tensor(memory_info, pixels.data(), pixels.size(), {1, 3, height, width}));
  const std::vector<Ort::Value> encoded =
      encoder_session.run(encoder_inputs, encoder_in, encoder_outputs);
  const detail::FloatOutput memory = detail::read_float_output(encoded[0], memory_what);
  const std::size_t memory_count = detail::element_count_at_least_one(memory.shape);
  // The runtime only reads decoder inputs; the tensor API merely lacks a const overload.
  float* const memory_data = const_cast<float*>(memory.data);

  // The probability list starts with a placeholder for "<sos>" so that it stays
  // parallel to the token list; only text tokens enter the confidence.
  std::vector<int64_t> tokens{kSosId};
  std::vector<float> probabilities{1.0f};
  // Each run sees the whole prefix again. Only the token appended last can be "<eos>",
  // since an earlier one would have ended the loop.
  for (int step = 0; tokens.back() != kEosId;) {
    const int64_t length = static_cast<int64_t>(tokens.size());
    std::vector<Ort::Value> decoder_in;
    decoder_in.push_back(
        detail::int64_tensor(memory_info, tokens.data(), tokens.size(), {length, 1}));
    decoder_in.push_back(
        detail::float_tensor(memory_info, memory_data, memory_count, memory.shape));
    const std::vector<Ort::Value> decoded =
        decoder_session.run(decoder_inputs, decoder_in, decoder_outputs);
    const detail::ScoreRow row = detail::last_position_scores(
        detail::read_float_output(decoded[0], scores_what), length, decoder_session.file_name());
    check_class_count(row.classes);
    const detail::TokenChoice choice =
        spelling_->choose(row, tokens, mend, spelling_guide_ratio);
    tokens.push_back(choice.token);
    probabilities.push_back(choice.probability);
    if (++step > max_decode_len) break;
  }

  PieceReading reading = make_reading(tokens, probabilities);
  // The memory's layout is [S, 1, C].
  if (memory.shape.size() == 3) witness(reading, memory.data, memory.shape[0], memory.shape[2]);
  return reading;
}

namespace {

// The second reading replaces the first, unless it lost its way where the first did not
// (ran to the token cap): a mended letter must not cost the line.
template <typename Reading>
void keep_mended(Reading& first, Reading&& mended) {
  if (mended.at_token_cap && !first.at_token_cap) return;
  first = std::move(mended);
}

bool any_to_mend(const std::vector<detail::WordMend>& mends) {
  return std::any_of(mends.begin(), mends.end(),
                     [](const detail::WordMend& word) { return word.mend; });
}

}  // namespace

std::vector<detail::WordMend> RecognitionVi::words_to_mend(const PieceReading& reading) const {
  if (spelling_guide_ratio <= 0.0f) return {};
  std::vector<detail::WordMend> mends = spelling_->words_to_mend(reading.characters);
  if (!any_to_mend(mends)) return {};
  return mends;
}

bool RecognitionVi::could_mend(const std::string& text) const {
  return spelling_guide_ratio > 0.0f &&
         any_to_mend(spelling_->words_to_mend(spelling_->characters_of(text)));
}

RecognitionVi::PieceReading RecognitionVi::make_reading(
    const std::vector<int64_t>& tokens, const std::vector<float>& probabilities) const {
  PieceReading reading;
  const std::vector<int> ids(tokens.begin(), tokens.end());
  reading.text = vocab.decode(ids);
  for (auto& [position, token] : vocab.decode_tokens(ids)) {
    reading.characters.push_back(std::move(token));
    reading.probabilities.push_back(probabilities[position]);
  }
  reading.at_token_cap = tokens.back() != kEosId;
  // A decoding that never ended has lost its place (it repeats): its text is kept as
  // the decoder produced it, but it is not to be trusted.
  reading.confidence = reading.at_token_cap ? 0.0f : detail::text_confidence(tokens, probabilities);
  return reading;
}

void RecognitionVi::witness(PieceReading& reading, const float* memory, int64_t positions,
                            int64_t channels) const {
  if (!ctc_witness || ctc_reading_channel_ < 0 || reading.at_token_cap) return;
  const std::string what = encoder_session.file_name() + ": output \"memory\"";
  if (ctc_reading_channel_ >= channels) {
    throw std::runtime_error(what + " has " + std::to_string(channels) + " channels, but " +
                             decoder_session.file_name() + " reads the CTC reading from channel " +
                             std::to_string(ctc_reading_channel_));
  }
  const auto classes = static_cast<int64_t>(vocab.id_to_token.size());
  const std::vector<int> ids =
      detail::ctc_reading_ids(memory, positions, channels, ctc_reading_channel_, classes, what);
  std::vector<std::string> ctc_characters;
  for (auto& [position, token] : vocab.decode_tokens(ids)) ctc_characters.push_back(std::move(token));
  if (!detail::mend_with_ctc_reading(reading.characters, reading.probabilities, ctc_characters)) {
    return;
  }
  reading.text.clear();
  for (const std::string& token : reading.characters) reading.text += token;
  float sum = 0.0f;
  for (float probability : reading.probabilities) sum += probability;
  reading.confidence = sum / static_cast<float>(reading.probabilities.size());
}

std::vector<RecognitionVi::PieceReading> RecognitionVi::read_pieces_together(
    const std::vector<cv::Mat>& pieces, const std::function<void()>& before_each_run,
    const std::vector<std::vector<detail::WordMend>>& mends,
    std::vector<detail::PieceMemory>* kept, std::vector<detail::PieceMemory>* encoded) {
  static const std::vector<detail::WordMend> kNoMends;
  const Ort::MemoryInfo memory_info = detail::cpu_memory_info();
  const std::vector<const char*> encoder_inputs{encoder_input_name.c_str()};
  const std::vector<const char*> encoder_outputs{"memory"};
  const bool carries = carried_slices_ > 0;
  const detail::CarriedLayout carried{carried_slices_, carried_width_};
  std::vector<const char*> decoder_inputs{tgt_input_name.c_str(), memory_input_name.c_str(),
                                          lengths_input_name.c_str()};
  std::vector<const char*> decoder_outputs{"output"};
  if (carries) {
    decoder_inputs.push_back("past");
    decoder_outputs.push_back("present");
  }
  const std::string memory_what = encoder_session.file_name() + ": output \"memory\"";
  const std::string scores_what = decoder_session.file_name() + ": output \"output\"";
  const std::string present_what = decoder_session.file_name() + ": output \"present\"";
  // The caller's check runs on the caller's thread only; the other threads finish the
  // batch they hold when it stops the call.
  const std::thread::id caller = std::this_thread::get_id();
  const auto before_run = [&before_each_run, caller] {
    if (before_each_run && std::this_thread::get_id() == caller) before_each_run();
  };

  // Widest first: pieces of one width have as many memory positions, so a batch holds
  // little padding, and they tend to need about as many tokens.
  std::vector<int> widths;
  widths.reserve(pieces.size());
  for (const cv::Mat& piece : pieces) {
    widths.push_back(compute_size(piece.cols, piece.rows, target_height, min_width, max_width).first);
  }
  std::vector<std::size_t> order(pieces.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&widths](std::size_t a, std::size_t b) { return widths[a] > widths[b]; });

  std::vector<PieceReading> readings(pieces.size());
  if (kept) kept->assign(pieces.size(), {});
  if (encoded && encoded->size() != pieces.size()) {
    throw std::logic_error("read_pieces_together: " + std::to_string(encoded->size()) +
                           " memories for " + std::to_string(pieces.size()) + " pieces");
  }
  const std::size_t batch_size = detail::balanced_batch_size(
      pieces.size(), static_cast<std::size_t>(std::max(batch_pieces, 1)), parallel_runs_);
  // One batch: its encoder runs, then its decoder runs until every piece has ended. A
  // batch writes only the readings of its own pieces, so batches may go at once.
  const auto decode_batch = [&](std::size_t first) {
    const std::size_t count = std::min(batch_size, order.size() - first);
    std::vector<detail::PieceMemory> memories;
    memories.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      detail::PieceMemory* known = encoded ? &(*encoded)[order[first + k]] : nullptr;
      if (known && !known->empty()) {
        memories.push_back(std::move(*known));
        continue;
      }
      before_run();
      int height = 0;
      int width = 0;
      std::vector<float> pixels = preprocess(pieces[order[first + k]], height, width);
      std::vector<Ort::Value> encoder_in;
      encoder_in.push_back(
          detail::float_tensor(memory_info, pixels.data(), pixels.size(), {1, 3, height, width}));
      const std::vector<Ort::Value> encoded =
          encoder_session.run(encoder_inputs, encoder_in, encoder_outputs);
      memories.push_back(detail::copy_piece_memory(
          detail::read_float_output(encoded[0], memory_what), memory_what));
    }

    // Every piece starts at "<sos>" with the placeholder probability, as in read_piece.
    std::vector<std::vector<int64_t>> tokens(count, std::vector<int64_t>{kSosId});
    std::vector<std::vector<float>> probabilities(count, std::vector<float>{1.0f});
    std::vector<std::size_t> going(count);
    std::iota(going.begin(), going.end(), std::size_t{0});
    const detail::MemoryBatcher batcher(memories, memory_positions_last_);
    detail::MemoryBatch memory = batcher(going);
    // A carrying decoder's keys and values so far: the previous run's "present", read in
    // place while that run's values live, or its rows still going, copied out when a
    // piece has left. None before the first run (P = 0; the runtime wants a buffer).
    std::vector<Ort::Value> previous;
    std::vector<float> kept_rows(1, 0.0f);
    float* past_data = kept_rows.data();
    std::size_t past_count = 0;
    std::vector<int64_t> past_shape{carried.slices, static_cast<int64_t>(count), 0, carried.width};
    // A piece leaves the batch at its end token or after max_decode_len + 1 runs, as the
    // one-piece loop ends; the memory batch is rebuilt only when one leaves.
    for (int step = 0; !going.empty(); ++step) {
      before_run();
      const auto lines = static_cast<int64_t>(going.size());
      const auto length = static_cast<int64_t>(step + 1);
      std::vector<int64_t> tgt = detail::batch_tokens(tokens, going);
      std::vector<Ort::Value> decoder_in;
      decoder_in.push_back(
          detail::int64_tensor(memory_info, tgt.data(), tgt.size(), {length, lines}));
      decoder_in.push_back(detail::float_tensor(memory_info, memory.values.data(),
                                                memory.values.size(), memory.shape));
      decoder_in.push_back(detail::int64_tensor(memory_info, memory.lengths.data(),
                                                memory.lengths.size(), {lines}));
      if (carries) {
        decoder_in.push_back(detail::float_tensor(memory_info, past_data, past_count, past_shape));
      }
      std::vector<Ort::Value> decoded =
          decoder_session.run(decoder_inputs, decoder_in, decoder_outputs);
      const detail::FloatOutput scores = detail::read_float_output(decoded[0], scores_what);
      // A carrying decoder returns the newest position's row only.
      const int64_t rows = carries ? 1 : length;
      std::vector<std::size_t> still_going;
      std::vector<std::size_t> rows_going;
      for (int64_t b = 0; b < lines; ++b) {
        const detail::ScoreRow row = detail::batch_last_scores(scores, rows, lines, b,
                                                               decoder_session.file_name());
        if (b == 0) check_class_count(row.classes);
        const std::size_t piece = going[static_cast<std::size_t>(b)];
        const std::size_t index = order[first + piece];
        const detail::TokenChoice choice = spelling_->choose(
            row, tokens[piece], index < mends.size() ? mends[index] : kNoMends,
            spelling_guide_ratio);
        tokens[piece].push_back(choice.token);
        probabilities[piece].push_back(choice.probability);
        if (choice.token != kEosId && step + 1 <= max_decode_len) {
          still_going.push_back(piece);
          rows_going.push_back(static_cast<std::size_t>(b));
        }
      }
      const bool some_left = still_going.size() != going.size();
      if (carries && !still_going.empty()) {
        const detail::FloatOutput present = detail::read_float_output(decoded[1], present_what);
        detail::check_present(present, carried, lines, length, decoder_session.file_name());
        if (some_left) {
          kept_rows = detail::keep_carried_rows(present.data, present.shape, rows_going);
          past_data = kept_rows.data();
          past_count = kept_rows.size();
          previous.clear();
        } else {
          // The runtime only reads decoder inputs; the tensor API merely lacks a const
          // overload.
          past_data = const_cast<float*>(present.data);
          past_count = present.count;
          previous = std::move(decoded);
        }
        past_shape = {carried.slices, static_cast<int64_t>(still_going.size()), length,
                      carried.width};
      }
      if (some_left) {
        going = std::move(still_going);
        if (!going.empty()) memory = batcher(going);
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t index = order[first + k];
      readings[index] = make_reading(tokens[k], probabilities[k]);
      witness(readings[index], memories[k].values.data(), memories[k].positions,
              memories[k].channels);
      if (kept && !words_to_mend(readings[index]).empty()) (*kept)[index] = std::move(memories[k]);
    }
  };
  const std::size_t batches = batch_size == 0 ? 0 : (order.size() + batch_size - 1) / batch_size;
  detail::run_parallel(batches, parallel_runs_,
                       [&](std::size_t batch) { decode_batch(batch * batch_size); });
  return readings;
}

std::pair<std::vector<std::string>, std::vector<float>> RecognitionVi::operator()(
    const std::vector<cv::Mat>& lines, const std::function<void()>& before_each_line,
    std::vector<std::vector<WordSpan>>* words, bool mend_spelling) {
  if (words) words->assign(lines.size(), {});
  std::vector<std::string> texts(lines.size());
  std::vector<float> confidences(lines.size(), 0.0f);
  const auto finish_line = [&](std::size_t i, const LinePlan& plan,
                               std::vector<PieceReading>& readings) {
    if (join_line(lines[i], plan, readings, texts[i], confidences[i],
                  words ? &(*words)[i] : nullptr)) {
      ++lines_at_token_cap_;
    }
  };

  if (!reads_batches_) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (before_each_line) before_each_line();
      LinePlan plan = plan_line(lines[i], max_piece_aspect, min_word_gap_aspect);
      std::vector<PieceReading> readings;
      for (const detail::LinePiece& piece : plan.pieces) {
        const cv::Mat image = plan.whole ? lines[i] : lines[i].colRange(piece.begin, piece.end);
        readings.push_back(read_piece(image));
        const std::vector<detail::WordMend> mend =
            mend_spelling ? words_to_mend(readings.back()) : std::vector<detail::WordMend>{};
        if (!mend.empty()) keep_mended(readings.back(), read_piece(image, mend));
      }
      for (const detail::DigitCut& cut : digit_cuts_of(lines[i], plan, readings.data(), max_piece_aspect)) {
        const PieceReading window = read_piece(lines[i].colRange(cut.begin, cut.end));
        if (const auto joint = detail::window_joint(window.text, cut)) {
          join_at_cut(plan, readings.data(), cut, *joint);
        }
      }
      finish_line(i, plan, readings);
    }
    return {std::move(texts), std::move(confidences)};
  }

  // Every piece of every line first, then their readings in batches, then the lines.
  // The plans go side by side (a line's ink profile is most of a plan's cost: about 9 ms
  // of a 300-dpi page's 44 lines on one processor).
  std::vector<LinePlan> plans(lines.size());
  detail::run_parallel(lines.size(), parallel_runs_, [&](std::size_t i) {
    plans[i] = plan_line(lines[i], max_piece_aspect, min_word_gap_aspect);
  });
  std::vector<cv::Mat> pieces;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const detail::LinePiece& piece : plans[i].pieces) {
      pieces.push_back(plans[i].whole ? lines[i] : lines[i].colRange(piece.begin, piece.end));
    }
  }
  // The memories of pieces to mend are kept from the first reading: the encoder would
  // compute them again from the same pixels.
  std::vector<detail::PieceMemory> kept;
  std::vector<PieceReading> readings =
      read_pieces_together(pieces, before_each_line, {}, mend_spelling ? &kept : nullptr);
  // Pieces with a word the spelling guide can mend are read a second time, together.
  std::vector<std::size_t> again;
  std::vector<cv::Mat> again_pieces;
  std::vector<std::vector<detail::WordMend>> mends;
  std::vector<detail::PieceMemory> again_memories;
  for (std::size_t k = 0; mend_spelling && k < readings.size(); ++k) {
    // The first reading kept the memory of exactly the pieces with words to mend.
    if (kept[k].empty()) continue;
    std::vector<detail::WordMend> mend = words_to_mend(readings[k]);
    again.push_back(k);
    again_pieces.push_back(pieces[k]);
    mends.push_back(std::move(mend));
    again_memories.push_back(std::move(kept[k]));
  }
  if (!again.empty()) {
    std::vector<PieceReading> mended =
        read_pieces_together(again_pieces, before_each_line, mends, nullptr, &again_memories);
    for (std::size_t j = 0; j < again.size(); ++j) {
      keep_mended(readings[again[j]], std::move(mended[j]));
    }
  }
  // Cuts that fell inside a number are read again in a window across them, and joined
  // without a space where the window reads none.
  struct LineCut {
    std::size_t line;
    std::size_t first_piece;  // index of the line's first piece in `readings`
    detail::DigitCut cut;
  };
  std::vector<LineCut> cuts;
  std::vector<cv::Mat> windows;
  for (std::size_t i = 0, first = 0; i < lines.size(); first += plans[i].pieces.size(), ++i) {
    for (detail::DigitCut& cut : digit_cuts_of(lines[i], plans[i], readings.data() + first, max_piece_aspect)) {
      windows.push_back(lines[i].colRange(cut.begin, cut.end));
      cuts.push_back({i, first, std::move(cut)});
    }
  }
  if (!windows.empty()) {
    const std::vector<PieceReading> window_readings = read_pieces_together(windows, before_each_line);
    for (std::size_t j = 0; j < cuts.size(); ++j) {
      const LineCut& at = cuts[j];
      if (const auto joint = detail::window_joint(window_readings[j].text, at.cut)) {
        join_at_cut(plans[at.line], readings.data() + at.first_piece, at.cut, *joint);
      }
    }
  }
  auto next = readings.begin();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto count = static_cast<std::ptrdiff_t>(plans[i].pieces.size());
    std::vector<PieceReading> own(std::make_move_iterator(next),
                                  std::make_move_iterator(next + count));
    next += count;
    finish_line(i, plans[i], own);
  }
  return {std::move(texts), std::move(confidences)};
}

}  // namespace lumo
