// Line recognisers: RecognitionEn (CTC, built-in ASCII character set) and
// RecognitionVi (encoder-decoder, vocabulary file).
//
//   lumo::RecognitionEn read_en("weights/recognition.onnx");
//   auto [texts, char_confidences] = read_en(lines);
//   lumo::RecognitionVi read_vi(enc_path, dec_path, vocab_path);
//   auto [vi_texts, line_confidences] = read_vi(lines);
//
// Results are in the order of the given lines. One thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "lumo/detail/model_session.h"
#include "lumo/vocabulary.h"

namespace lumo {
namespace detail {
class SyllableGuide;
struct WordMend;
struct PieceMemory;
}  // namespace detail

// One word of a line as a recogniser placed it: columns [x_begin, x_end) of the line
// image it was given, in that image's pixels, and the mean confidence of its characters.
struct WordSpan {
  std::string text;  // UTF-8, no space
  float confidence = 0.0f;
  float x_begin = 0.0f;
  float x_end = 0.0f;
};

// One character of a greedy CTC reading: its class and the time steps
// [first_step, last_step] of the run of steps that chose it.
struct CtcEmission {
  std::size_t class_id = 0;
  float confidence = 0.0f;
  int first_step = 0;
  int last_step = 0;
};

// Greedy CTC decoding against 97 classes: blank, 0x30-0x7E, 0x21-0x2F, space, space.
class CTCDecoder {
 public:
  CTCDecoder();

  // `scores` holds time_steps rows of charset.size() raw scores. Returns the text and
  // one softmax confidence per emitted character.
  std::pair<std::string, std::vector<float>> decode_single(const float* scores,
                                                           int time_steps) const;

  // The same reading, one entry per emitted character, with the time steps it came from.
  std::vector<CtcEmission> decode_steps(const float* scores, int time_steps) const;

  std::vector<std::string> charset;
};

class RecognitionEn {
 public:
  // `threads`: the session's intra-op threads, and how many runs go at once.
  explicit RecognitionEn(const std::string& model_path,
                         const detail::SessionThreads& threads = {});

  // 3 x 48 x width planar input of one line, padded with zeros on the right.
  std::vector<float> preprocess_single(const cv::Mat& line, int width) const;

  // Texts and per-character confidences, in the order of `lines`. before_each_batch,
  // when set, is called on the calling thread before every model run it makes (a run
  // reads up to six lines; with parallel runs, other threads make some of the runs);
  // an exception it throws ends the call.
  // With `words`, it also receives each line's words, placed by the time steps of their
  // characters (see ctc_words.h).
  std::pair<std::vector<std::string>, std::vector<std::vector<float>>> operator()(
      const std::vector<cv::Mat>& lines, const std::function<void()>& before_each_batch = {},
      std::vector<std::vector<WordSpan>>* words = nullptr);

 private:
  Ort::Env env_;
  detail::ModelSession session_;
  std::string input_name;
  bool dynamic_width = false;
  CTCDecoder decoder;
  std::size_t parallel_runs_ = 1;
  // The charset's (first) space class, put in where the line's ink shows a word gap.
  std::size_t space_class_ = 0;
};

class RecognitionVi {
 public:
  // Opens both models and the vocabulary; refuses a decoder whose declared class count
  // is not the vocabulary's 4 + len(chars), one that declares the batch input
  // "memory_lengths" without the batch shapes (see reads_batches), and one that declares
  // "past" without the shapes of a decoder that carries its keys and values (see
  // carries_keys_values).
  // `threads`: both sessions' intra-op threads, and how many batches of pieces (with a
  // decoder that reads batches) are decoded at once.
  RecognitionVi(const std::string& encoder_path, const std::string& decoder_path,
                const std::string& vocab_path, const detail::SessionThreads& threads = {});

  // (new width, new height) of a width x height line: height target_height, width a
  // multiple of 10 clamped to [min_width, max_width].
  static std::pair<int, int> compute_size(int width, int height, int target_height,
                                          int min_width, int max_width);

  // Encoder input of one line (3 x out_height x out_width planar floats in [0, 1]).
  std::vector<float> preprocess(const cv::Mat& line, int& out_height, int& out_width) const;

  // Texts and one confidence per line, in the order of `lines`. A line wider than
  // max_piece_aspect x its height is read in pieces cut at the gaps between its words;
  // the readings are joined with a space (none where a cut fell inside a word) and the
  // line's confidence is the lowest of its pieces'. A piece whose decoding ran to
  // max_decode_len tokens without an end has confidence 0, so the line's is 0 too.
  // before_each_line, when set, is called before every line is read; an exception it
  // throws ends the call. With a decoder that reads batches, it is called before every
  // encoder run and every decoder run the calling thread makes instead.
  //
  // A decoder that reads batches (reads_batches()) decodes the pieces of all the lines
  // together, up to batch_pieces at a time: one encoder run per piece, then one decoder
  // run per token step for every piece of the batch still without its end token. Each
  // piece gets the tokens the one-piece loop would give it; only the grouping of the
  // work differs.
  //
  // With `words`, it also receives each line's words. The decoder has no alignment to
  // the image, so they are placed from the line's ink (see vi_words.h); each word's
  // confidence is the mean probability of its tokens.
  //
  // With mend_spelling (and spelling_guide_ratio above 0), a piece whose reading holds a
  // word that words_to_mend marks is read a second time with the spelling guide, and
  // that reading is kept. Without it, every reading is the plain greedy one.
  std::pair<std::vector<std::string>, std::vector<float>> operator()(
      const std::vector<cv::Mat>& lines, const std::function<void()>& before_each_line = {},
      std::vector<std::vector<WordSpan>>* words = nullptr, bool mend_spelling = true);

  // Whether a second reading with the spelling guide could change `text` (a reading
  // made without it): it holds a word with a Vietnamese mark that no syllable spells.
  bool could_mend(const std::string& text) const;

  // Lines read since construction of which at least one piece ran to max_decode_len
  // tokens without an end token: their text is whatever the decoder produced, usually
  // a repetition.
  std::size_t lines_at_token_cap() const { return lines_at_token_cap_; }

  // Whether the decoder declares "memory_lengths" and so reads several lines per run:
  // tgt_inp [T, B], memory [S, B, C] padded after each line's own positions (or
  // memory_by_line [B, C, S], the same with positions last), its lengths [B], output
  // [T, B, V].
  bool reads_batches() const { return reads_batches_; }

  // Whether the decoder (one that reads batches) also carries the self-attention keys
  // and values of the positions decoded so far between runs: "past" [K, B, T - 1, D] in,
  // "present" [K, B, T, D] out, and "output" [1, B, V], the scores of the newest position
  // only. The loop then hands each run's "present" to the next, less the rows of the
  // pieces that have ended; the tokens chosen are the same.
  bool carries_keys_values() const { return carried_slices_ > 0; }

  int target_height = 32;
  int min_width = 32;
  int max_width = 512;
  int max_decode_len = 128;
  // The spelling guide (recognition/vi_syllables.h): a piece whose reading holds a word
  // that carries a Vietnamese mark yet no syllable spells ("gtội", "glán") is read again,
  // and where that word becomes unspellable the most probable letter that keeps it
  // spellable is taken, if its probability is at least this share of the greedy
  // choice's. 0 turns the guide off. Measured on validation pages: 0.01 mended fewer
  // words, 0.001 also turned random-character strings into other ones.
  float spelling_guide_ratio = 0.003f;
  // With a decoder whose metadata names the channel of its memory that holds the
  // encoder's CTC reading ("ctc_reading_channel", the shipped pair's), each piece's
  // reading is checked against that reading (recognition/ctc_witness.h): a word the
  // decoder skipped between two words both read alike is put back, and a glyph the
  // decoder repeated far beyond the CTC reading is cut back to it. False reads the
  // decoder's tokens alone.
  bool ctc_witness = true;
  // The memory channel that holds the CTC reading; -1 when the decoder names none.
  int64_t ctc_reading_channel() const { return ctc_reading_channel_; }
  // Most pieces decoded together by a decoder that reads batches; the pieces of a call
  // are grouped by encoder width, widest first, so that little of a batch is padding,
  // into batches of equal size (one more or less) that keep the parallel runs busy.
  // 1 decodes every piece on its own (in batches of one).
  int batch_pieces = 16;
  // Widest piece, in columns per row of the line image, read in one encoder pass; and the
  // narrowest gap, in the same unit, taken for a space between words.
  float max_piece_aspect = 12.0f;
  float min_word_gap_aspect = 0.15f;

 private:
  // Throws std::runtime_error naming both numbers unless the decoder's class count is
  // the vocabulary's 4 + len(chars).
  void check_class_count(int64_t classes) const;

  struct PieceReading {
    std::string text;
    float confidence = 0.0f;
    bool at_token_cap = false;
    // Text tokens in order with their probabilities.
    std::vector<std::string> characters;
    std::vector<float> probabilities;
  };
  // One encoder run and the greedy decoding loop over one line image (or piece); the
  // spelling guide mends the words marked in `mend` (by index; none when empty).
  PieceReading read_piece(const cv::Mat& piece, const std::vector<detail::WordMend>& mend = {});
  // The readings of `pieces`, in their order, decoded in batches; before_each_run is
  // called before every encoder and decoder run. mends[i], when given, marks the words
  // of piece i for the spelling guide. With `kept`, the encoder's memory of each piece
  // whose reading has a word to mend is moved into (*kept)[i] (the others stay empty);
  // with `encoded`, a piece i whose (*encoded)[i] holds a memory is decoded from it (it
  // is moved out) instead of being encoded again: the second reading of a piece sees
  // the very memory of its first.
  std::vector<PieceReading> read_pieces_together(
      const std::vector<cv::Mat>& pieces, const std::function<void()>& before_each_run,
      const std::vector<std::vector<detail::WordMend>>& mends = {},
      std::vector<detail::PieceMemory>* kept = nullptr,
      std::vector<detail::PieceMemory>* encoded = nullptr);
  // Which words of a first reading the spelling guide is to mend; empty when none (or
  // when the guide is off).
  std::vector<detail::WordMend> words_to_mend(const PieceReading& reading) const;
  // The reading made of a finished token list (starting with "<sos>") and the
  // probabilities parallel to it.
  PieceReading make_reading(const std::vector<int64_t>& tokens,
                            const std::vector<float>& probabilities) const;
  // Mends `reading` from the CTC reading in the piece's memory [positions, 1, channels]
  // (see ctc_witness); nothing when the decoder names no such channel or it is off.
  void witness(PieceReading& reading, const float* memory, int64_t positions,
               int64_t channels) const;

  std::size_t lines_at_token_cap_ = 0;
  Ort::Env env_;
  detail::ModelSession encoder_session;
  detail::ModelSession decoder_session;
  Vocab vocab;
  std::shared_ptr<const detail::SyllableGuide> spelling_;
  std::string encoder_input_name;
  std::string tgt_input_name = "tgt_inp";
  std::string memory_input_name = "memory";
  std::string lengths_input_name = "memory_lengths";
  bool reads_batches_ = false;
  // Whether the batch decoder takes "memory_by_line" [B, C, S] instead of "memory".
  bool memory_positions_last_ = false;
  // Slices and width of the carried [K, B, P, D] tensor; 0 when nothing is carried.
  int64_t carried_slices_ = 0;
  int64_t carried_width_ = 0;
  std::size_t parallel_runs_ = 1;
  int64_t ctc_reading_channel_ = -1;
};

}  // namespace lumo
