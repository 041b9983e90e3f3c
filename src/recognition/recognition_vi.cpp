#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "lumo/detail/planar_input.h"
#include "lumo/recognition.h"
#include "recognition/line_pieces.h"
#include "recognition/vi_decoding.h"

namespace lumo {
namespace {

constexpr int64_t kSosId = 1;
constexpr int64_t kEosId = 2;

// The encoder was trained on pixels scaled to [0, 1], without mean or deviation.
const detail::Normalization kEncoderNormalization{1.0f / 255.0f, {0.0f, 0.0f, 0.0f},
                                                  {1.0f, 1.0f, 1.0f}};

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
  reading.text = vocab.decode(std::vector<int>(tokens.begin(), tokens.end()));
  reading.at_token_cap = tokens.back() != kEosId;
  // A decoding that never ended has lost its place (it repeats): its text is kept as
  // the decoder produced it, but it is not to be trusted.
  reading.confidence = reading.at_token_cap ? 0.0f : detail::text_confidence(tokens, probabilities);
  return reading;
}

std::pair<std::vector<std::string>, std::vector<float>> RecognitionVi::operator()(
    const std::vector<cv::Mat>& lines, const std::function<void()>& before_each_line) {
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
      texts[i] = std::move(reading.text);
      confidences[i] = reading.confidence;
      continue;
    }
    const std::vector<detail::LinePiece> pieces = detail::plan_line_pieces(
        detail::column_ink_profile(line), line.rows, max_piece_aspect, min_word_gap_aspect);
    // A line is as trustworthy as its least certain piece: a mean weighted by width
    // would let one garbled piece hide behind several clean ones.
    bool capped = false;
    bool any_text = false;
    float lowest = 0.0f;
    std::string text;
    for (const detail::LinePiece& piece : pieces) {
      const PieceReading reading = read_piece(line.colRange(piece.begin, piece.end));
      capped = capped || reading.at_token_cap;
      // A piece that reads nothing (a speck, a stretch of margin) adds neither text
      // nor a zero confidence.
      if (reading.text.empty()) continue;
      if (piece.space_before && !text.empty()) text += ' ';
      text += reading.text;
      lowest = any_text ? std::min(lowest, reading.confidence) : reading.confidence;
      any_text = true;
    }
    if (capped) {
      ++lines_at_token_cap_;
      lowest = 0.0f;
    }
    texts[i] = std::move(text);
    confidences[i] = lowest;
  }
  return {std::move(texts), std::move(confidences)};
}

}  // namespace lumo
