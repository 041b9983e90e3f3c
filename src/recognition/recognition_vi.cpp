#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "lumo/detail/planar_input.h"
#include "lumo/recognition.h"
#include "recognition/line_pieces.h"
#include "recognition/vi_decoding.h"
#include "recognition/vi_words.h"

namespace lumo {
namespace {

constexpr int64_t kSosId = 1;
constexpr int64_t kEosId = 2;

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

}  // namespace

RecognitionVi::RecognitionVi(const std::string& encoder_path, const std::string& decoder_path,
                             const std::string& vocab_path)
    : env_(detail::make_environment("RecognitionVi")),
      encoder_session(env_, encoder_path),
      decoder_session(env_, decoder_path),
      vocab(vocab_path),
      encoder_input_name(encoder_session.input_name(0)) {
  // A decoder trained on another vocabulary reads as garbage without any error, so the
  // pair is checked as soon as both are open. A free class dimension is checked at the
  // first run instead.
  const std::vector<int64_t> shape = decoder_session.output_shape("output");
  if (shape.size() >= 3 && shape[2] > 0) check_class_count(shape[2]);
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
  cv::resize(swapped, resized, cv::Size(width, height), 0.0, 0.0, cv::INTER_LANCZOS4);
  out_height = height;
  out_width = width;

  // Every line has its own width, so the planes are exactly the resized image.
  std::vector<float> planes(3 * static_cast<std::size_t>(height) * static_cast<std::size_t>(width));
  detail::write_planar(resized, kEncoderNormalization, planes.data(), height, width);
  return planes;
}

RecognitionVi::PieceReading RecognitionVi::read_piece(const cv::Mat& piece) {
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
    const detail::TokenChoice choice = detail::choose_token(row);
    tokens.push_back(choice.token);
    probabilities.push_back(choice.probability);
    if (++step > max_decode_len) break;
  }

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

std::pair<std::vector<std::string>, std::vector<float>> RecognitionVi::operator()(
    const std::vector<cv::Mat>& lines, const std::function<void()>& before_each_line,
    std::vector<std::vector<WordSpan>>* words) {
  if (words) words->assign(lines.size(), {});
  std::vector<std::string> texts(lines.size());
  std::vector<float> confidences(lines.size(), 0.0f);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (before_each_line) before_each_line();
    const cv::Mat& line = lines[i];
    // A line that fits is read whole, as it always was; the profile is only computed for
    // a line too wide for that.
    const int limit = static_cast<int>(max_piece_aspect * static_cast<float>(line.rows));
    if (line.cols <= limit) {
      PieceReading reading = read_piece(line);
      if (reading.at_token_cap) ++lines_at_token_cap_;
      if (words && !reading.characters.empty()) {
        const std::vector<int> ink = detail::column_ink_profile(line);
        std::vector<WordBuild> built;
        add_piece_words(reading.characters, reading.probabilities, ink,
                        detail::ink_gap_tolerance(ink, line.rows), 0, line.cols, false, built);
        (*words)[i] = finished_words(built, reading.at_token_cap);
      }
      texts[i] = std::move(reading.text);
      confidences[i] = reading.confidence;
      continue;
    }
    const std::vector<int> ink = detail::column_ink_profile(line);
    const std::vector<detail::LinePiece> pieces =
        detail::plan_line_pieces(ink, line.rows, max_piece_aspect, min_word_gap_aspect);
    const int tolerance = words ? detail::ink_gap_tolerance(ink, line.rows) : 0;
    // A line is as trustworthy as its least certain piece: a mean weighted by width
    // would let one garbled piece hide behind several clean ones.
    bool capped = false;
    bool any_text = false;
    float lowest = 0.0f;
    std::string text;
    std::vector<WordBuild> built;
    for (const detail::LinePiece& piece : pieces) {
      const PieceReading reading = read_piece(line.colRange(piece.begin, piece.end));
      capped = capped || reading.at_token_cap;
      // A piece that reads nothing (a speck, a stretch of margin) adds neither text
      // nor a zero confidence.
      if (reading.text.empty()) continue;
      if (words) {
        const bool glued = !piece.space_before && !text.empty() && text.back() != ' ';
        add_piece_words(reading.characters, reading.probabilities, ink, tolerance, piece.begin,
                        piece.end, glued, built);
      }
      if (piece.space_before && !text.empty()) text += ' ';
      text += reading.text;
      lowest = any_text ? std::min(lowest, reading.confidence) : reading.confidence;
      any_text = true;
    }
    if (capped) {
      ++lines_at_token_cap_;
      lowest = 0.0f;
    }
    if (words) (*words)[i] = finished_words(built, capped);
    texts[i] = std::move(text);
    confidences[i] = lowest;
  }
  return {std::move(texts), std::move(confidences)};
}

}  // namespace lumo
