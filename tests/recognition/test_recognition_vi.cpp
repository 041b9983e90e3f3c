#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>

#include "lumo/recognition.h"

namespace {

namespace fs = std::filesystem;

// Folders written by tools/test_models/make_recognizer_vi.py; its docstring says what
// each decoder chooses.
fs::path models(const std::string& folder) { return fs::path(LUMO_TEST_MODELS_DIR) / folder; }

lumo::RecognitionVi open_recognizer(const fs::path& dir) {
  return lumo::RecognitionVi((dir / "model_encoder.onnx").string(),
                             (dir / "model_decoder.onnx").string(),
                             (dir / "vocab.json").string());
}

cv::Mat grey_line(int rows, int cols, int grey) {
  return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(grey, grey, grey));
}

// Softmax probability of the synthetic decoders' target class: score 5 against V - 1
// classes at 0.
double one_hot_probability(int classes) { return 1.0 / (1.0 + (classes - 1) * std::exp(-5.0)); }

TEST(RecognitionViSize, WidthFollowsTheAspectRatioInStepsOfTenWithinLimits) {
  const struct {
    int width, height, new_width;
  } cases[] = {
      {100, 32, 100}, {105, 32, 110}, {33, 32, 40},   {64, 64, 40},   {10, 50, 32},
      {311, 20, 500}, {318, 20, 510}, {320, 20, 512}, {1000, 20, 512},
      {81, 64, 40},  // 40.5: the fraction is dropped before rounding up to tens
  };
  for (const auto& c : cases) {
    const std::pair<int, int> size = lumo::RecognitionVi::compute_size(c.width, c.height, 32, 32, 512);
    EXPECT_EQ(size, std::make_pair(c.new_width, 32)) << c.width << " x " << c.height;
  }
}

TEST(RecognitionViSize, RefusesALineWithoutArea) {
  EXPECT_THROW(lumo::RecognitionVi::compute_size(100, 0, 32, 32, 512), std::invalid_argument);
  EXPECT_THROW(lumo::RecognitionVi::compute_size(0, 32, 32, 32, 512), std::invalid_argument);
}

TEST(RecognitionViPreprocess, SwapsRedAndBlueAndScalesToUnitRange) {
  const lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_end_first"));
  // An R, G, B line as the engine cuts it: red 255, green 128, blue 0.
  const cv::Mat line(20, 311, CV_8UC3, cv::Scalar(255, 128, 0));
  int height = 0;
  int width = 0;
  const std::vector<float> planes = recognizer.preprocess(line, height, width);
  ASSERT_EQ(height, 32);
  ASSERT_EQ(width, 500);
  ASSERT_EQ(planes.size(), 3u * 32 * 500);
  // A uniform image stays uniform under the Lanczos filter (its weights sum to one), so
  // every value is the 8-bit value times 1/255 in single precision: EXPECT_FLOAT_EQ's
  // 4 ulps cover the difference between v * (1/255) and v / 255.
  const float expected[3] = {0.0f, 128.0f / 255.0f, 1.0f};
  const std::size_t plane = 32 * 500;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    ASSERT_FLOAT_EQ(planes[i], expected[i / plane]) << "element " << i;
  }
}

TEST(RecognitionViPreprocess, ResizesWithTheLanczosFilter) {
  const lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_end_first"));
  // Grey 64 above grey 192, doubled to 32 x 100: the Lanczos filter rings past both
  // levels next to the edge, where a linear or area filter stays between them.
  cv::Mat line = grey_line(16, 50, 64);
  line.rowRange(8, 16).setTo(cv::Scalar(192, 192, 192));
  int height = 0;
  int width = 0;
  const std::vector<float> planes = recognizer.preprocess(line, height, width);
  ASSERT_EQ(width, 100);
  const auto [low, high] = std::minmax_element(planes.begin(), planes.end());
  EXPECT_LT(*low, 64.0f / 255.0f);
  EXPECT_GT(*high, 192.0f / 255.0f);
}

TEST(RecognitionViPreprocess, SmoothsDetailTheShrunkLineCannotHold) {
  const lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_end_first"));
  // Rows alternating black and white, shrunk three times: sampled without smoothing
  // they alias into bands of black and white; smoothed they are a flat grey, as a
  // three-times coarser scan of them would be.
  cv::Mat line = grey_line(96, 300, 255);
  for (int r = 0; r < line.rows; r += 2) line.row(r).setTo(cv::Scalar(0, 0, 0));
  int height = 0;
  int width = 0;
  const std::vector<float> planes = recognizer.preprocess(line, height, width);
  ASSERT_EQ(height, 32);
  ASSERT_EQ(width, 100);
  const auto [low, high] = std::minmax_element(planes.begin(), planes.end());
  EXPECT_LT(*high - *low, 0.05f);
  EXPECT_NEAR(*low, 0.5f, 0.05f);
}

TEST(RecognitionViModels, NoLinesGiveEmptyListsWithoutRunningTheModels) {
  // This encoder's output would be refused, so a run would throw.
  lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_encoder_float64"));
  const auto [texts, confidences] = recognizer({});
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(confidences.empty());
}

TEST(RecognitionViModels, EndTokenAtTheFirstStepGivesNoTextAndZeroConfidence) {
  lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_end_first"));
  const auto [texts, confidences] = recognizer({grey_line(20, 100, 0)});
  EXPECT_EQ(texts, std::vector<std::string>{""});
  EXPECT_EQ(confidences, std::vector<float>{0.0f});
}

TEST(RecognitionViModels, DecoderThatNeverEndsRunsExactly129TimesAndIsMarkedAndCounted) {
  lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_counter"));
  const auto [texts, confidences] = recognizer({grey_line(20, 100, 0), grey_line(40, 40, 255)});
  // Each run appends the digit after the last token fed back, so the text is the count
  // of runs spelled 0123456789 0123...; run 129 saw "tgt_inp" of shape [129, 1].
  std::string expected;
  for (int run = 0; run < 129; ++run) expected += static_cast<char>('0' + run % 10);
  EXPECT_EQ(texts, (std::vector<std::string>{expected, expected}));
  // A reading that never ended keeps its text but is marked untrustworthy and counted.
  EXPECT_EQ(confidences, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(recognizer.lines_at_token_cap(), 2u);
  recognizer({grey_line(20, 100, 0)});
  EXPECT_EQ(recognizer.lines_at_token_cap(), 3u);
}

TEST(RecognitionViModels, LinesAreReadAtTheirOwnWidthInTheCallersOrder) {
  lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_grey_width"));
  // Wide and black, narrow and mid-grey, medium and white: the decoder spells the grey
  // as "a", "b" or "c" and then the width the encoder saw, from the memory's shape. The
  // wide line is just narrower than 12 times its height, the widest read in one piece.
  const auto [texts, confidences] =
      recognizer({grey_line(20, 239, 0), grey_line(64, 64, 128), grey_line(20, 100, 255)});
  EXPECT_EQ(texts, (std::vector<std::string>{"a390", "b040", "c160"}));
  ASSERT_EQ(confidences.size(), 3u);
  // Four text tokens of one single-precision softmax value each: a few ulps.
  for (const float confidence : confidences) EXPECT_NEAR(confidence, one_hot_probability(17), 1e-6);
}

// A 20-row line, white, with letter-like black strokes (3 columns of ink, 2 of paper) in
// the given column ranges.
cv::Mat stroke_line(int cols, const std::vector<std::pair<int, int>>& words) {
  cv::Mat line = grey_line(20, cols, 255);
  for (const auto& [begin, end] : words) {
    for (int c = begin; c < end; c += 5) {
      line(cv::Rect(c, 5, std::min(3, end - c), 10)).setTo(cv::Scalar::all(0));
    }
  }
  return line;
}

// Encoder widths spelled by the grey-width decoder in a joined reading such as
// "b370 b410" (pieces joined by a space) or "b370b410" (no space).
std::vector<int> piece_widths(const std::string& text) {
  std::vector<int> widths;
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] >= 'a' && text[i] <= 'c') widths.push_back(std::stoi(text.substr(i + 1, 3)));
  }
  return widths;
}

TEST(RecognitionViModels, WideLineIsReadInPiecesCutAtItsWordGap) {
  lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_grey_width"));
  // 460 columns at 20 rows, 23 times the height: two pieces of at most 12 x 20 = 240
  // columns (at most 390 encoder columns). With a word gap at columns 223-235 the cut
  // falls in it and the readings are joined by a space; with only letter gaps they are
  // joined as they are.
  const cv::Mat spaced = stroke_line(460, {{5, 223}, {235, 455}});
  const cv::Mat solid = stroke_line(460, {{5, 455}});
  const auto [texts, confidences] = recognizer({spaced, solid});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].size(), 9u) << texts[0];
  EXPECT_EQ(texts[0][4], ' ') << texts[0];
  EXPECT_EQ(texts[1].size(), 8u) << texts[1];
  for (const std::string& text : texts) {
    const std::vector<int> widths = piece_widths(text);
    ASSERT_EQ(widths.size(), 2u) << text;
    for (const int width : widths) {
      EXPECT_LE(width, 390) << text;
      EXPECT_GE(width, 300) << text;  // the cut is near the middle of the line
    }
  }
  // Every piece ended with "<eos>": the lowest piece confidence, one softmax value.
  for (const float confidence : confidences) EXPECT_NEAR(confidence, one_hot_probability(17), 1e-6);
  EXPECT_EQ(recognizer.lines_at_token_cap(), 0u);
}

TEST(RecognitionViModels, SoftmaxTiesAndConfidenceFollowTheScoreTable) {
  lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_scripted"));
  const auto [texts, confidences] = recognizer({grey_line(32, 64, 100)});
  // Chosen: 4 "a" (tie with 5, p 0.2), 0 "<pad>" (p 0.3), 7 a "chars" entry spelled
  // "<mask>" (p 0.3), 6 "c" (p 8/15, scores near 100), "<eos>". The pad and the end
  // token stay out of the confidence; id 7 counts though it adds no text.
  EXPECT_EQ(texts, std::vector<std::string>{"ac"});
  ASSERT_EQ(confidences.size(), 1u);
  // The scores 100 + ln 8 are stored in float32 with a spacing of 7.6e-6, which moves
  // p = 8/15 by about that much; the other terms are exact to a few ulps.
  EXPECT_NEAR(confidences[0], (0.2 + 0.3 + 8.0 / 15.0) / 3.0, 1e-5);
}

TEST(RecognitionViModels, ModelsOutsideTheContractAreRefusedWithWhatWasFound) {
  const struct {
    const char* folder;
    const char* message;
  } cases[] = {
      {"recognizer_vi_decoder_rank2",
       "model_decoder.onnx: output has shape [1, 14], expected at least 3 dimensions with "
       "T x V = 1 x V (V > 0) values"},
      {"recognizer_vi_decoder_no_classes",
       "model_decoder.onnx: output has shape [1, 1, 0], expected at least 3 dimensions with "
       "T x V = 1 x V (V > 0) values"},
      // The first run (T = 1) fits; the second needs 2 rows.
      {"recognizer_vi_decoder_one_row",
       "model_decoder.onnx: output has shape [1, 1, 7], expected at least 3 dimensions with "
       "T x V = 2 x 7 values"},
      {"recognizer_vi_encoder_float64",
       "model_encoder.onnx: output \"memory\" has element type 11, expected 32-bit float (1)"},
  };
  for (const auto& c : cases) {
    lumo::RecognitionVi recognizer = open_recognizer(models(c.folder));
    try {
      recognizer({grey_line(20, 100, 0)});
      ADD_FAILURE() << c.folder << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.folder;
    }
  }
}

// A decoder of 14 classes beside a vocabulary of 4 + 1 ids read every line as garbage
// without complaint; the pair is now refused when it is opened.
TEST(RecognitionViModels, DecoderClassesMustMatchTheVocabulary) {
  const fs::path source = models("recognizer_vi_end_first");
  const fs::path dir = fs::temp_directory_path() / ("lumo_vi_vocab_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* name : {"model_encoder.onnx", "model_decoder.onnx"}) {
    fs::copy_file(source / name, dir / name);
  }
  const struct {
    std::string chars;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"(["a"])", "model_decoder.onnx: output has 14 classes, but the vocabulary gives 5 "
                   "(4 special tokens and 1 chars)"},
      {R"(["0","1","2","3","4","5","6","7","8","9","x"])",
       "model_decoder.onnx: output has 14 classes, but the vocabulary gives 15 "
       "(4 special tokens and 11 chars)"},
      {R"(["0","1","2","3","4","5","6","7","8","9"])", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "vocab.json") << R"({"chars": )" << c.chars << R"(, "total_vocab_size": 0})";
    try {
      open_recognizer(dir);
      EXPECT_EQ(c.message, "") << c.chars;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.chars;
    }
  }
  fs::remove_all(dir);
}

// Files are met in the order encoder, decoder, vocabulary: the first missing one is
// the one reported.
TEST(RecognitionViModels, ConstructionReportsTheFirstMissingFile) {
  const fs::path source = models("recognizer_vi_end_first");
  const fs::path dir = fs::temp_directory_path() / ("lumo_vi_missing_" + std::to_string(getpid()));
  const struct {
    std::vector<const char*> present;
    std::string message_part;
  } cases[] = {
      {{}, "model_encoder.onnx"},
      {{"vocab.json"}, "model_encoder.onnx"},
      {{"model_encoder.onnx", "vocab.json"}, "model_decoder.onnx"},
      {{"model_encoder.onnx", "model_decoder.onnx"},
       "Cannot open vocab file: " + (dir / "vocab.json").string()},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* name : c.present) fs::copy_file(source / name, dir / name);
    try {
      open_recognizer(dir);
      ADD_FAILURE() << c.message_part << ": construction succeeded";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
          << error.what();
    }
  }
  fs::remove_all(dir);
}

// The batch decoders of make_recognizer_vi.py read each line's mean grey over its own
// memory positions (one per encoder column) and spell it as "a", "b" or "c" once per ten
// of those positions.
std::string grey_length_reading(char letter, int encoder_width) {
  return std::string(static_cast<std::size_t>(encoder_width / 10), letter);
}

// The decoders spell the same; the carrying ones compute only the newest position and
// read each line's letter back from the state they carry, and the last takes the memory
// with each line's positions last ("memory_by_line"), so a batch laid out the wrong way
// gives other greys and lengths.
const char* const kBatchDecoders[] = {"recognizer_vi_batch_grey_length",
                                      "recognizer_vi_carried_grey_length",
                                      "recognizer_vi_carried_by_line"};

TEST(RecognitionViBatches, OnlyADecoderWithMemoryLengthsReadsBatches) {
  EXPECT_TRUE(open_recognizer(models("recognizer_vi_batch_grey_length")).reads_batches());
  EXPECT_FALSE(open_recognizer(models("recognizer_vi_grey_width")).reads_batches());
  EXPECT_FALSE(open_recognizer(models("recognizer_vi_counter")).reads_batches());
  const lumo::RecognitionVi carried = open_recognizer(models("recognizer_vi_carried_grey_length"));
  EXPECT_TRUE(carried.reads_batches());
  EXPECT_TRUE(carried.carries_keys_values());
  EXPECT_FALSE(open_recognizer(models("recognizer_vi_batch_grey_length")).carries_keys_values());
  EXPECT_FALSE(open_recognizer(models("recognizer_vi_grey_width")).carries_keys_values());
}

TEST(RecognitionViBatches, EveryLineReadsAsAloneWhateverItsBatch) {
  // Lines of different widths and greys end after different numbers of steps and are
  // padded differently; the wide stroke line is read in two pieces. Widths in encoder
  // columns: 390, 40, 160, 70, and about 370 for each piece of the stroke line.
  const std::vector<cv::Mat> lines{grey_line(20, 239, 0), grey_line(64, 64, 128),
                                   grey_line(20, 100, 255), stroke_line(460, {{5, 223}, {235, 455}}),
                                   grey_line(32, 70, 255)};
  for (const char* decoder : kBatchDecoders) {
  SCOPED_TRACE(decoder);
  for (const int batch : {2, 3, 16}) {
    lumo::RecognitionVi recognizer = open_recognizer(models(decoder));
    recognizer.batch_pieces = batch;
    std::vector<std::vector<lumo::WordSpan>> words;
    const auto [texts, confidences] = recognizer(lines, {}, &words);
    ASSERT_EQ(texts.size(), lines.size());
    EXPECT_EQ(texts[0], grey_length_reading('a', 390)) << batch;
    EXPECT_EQ(texts[1], grey_length_reading('b', 40)) << batch;
    EXPECT_EQ(texts[2], grey_length_reading('c', 160)) << batch;
    EXPECT_EQ(texts[4], grey_length_reading('c', 70)) << batch;
    // Two pieces of one grey, joined by a space at the word gap.
    const std::size_t space = texts[3].find(' ');
    ASSERT_NE(space, std::string::npos) << texts[3];
    EXPECT_EQ(texts[3].find_first_not_of(texts[3].substr(0, 1) + " "), std::string::npos)
        << texts[3];
    EXPECT_GE(space, 30u) << texts[3];
    EXPECT_GE(texts[3].size() - space - 1, 30u) << texts[3];
    for (const float confidence : confidences) {
      EXPECT_NEAR(confidence, one_hot_probability(7), 1e-6) << batch;
    }
    // Words are placed on each line's own columns.
    ASSERT_EQ(words[3].size(), 2u);
    EXPECT_LT(words[3][0].x_end, 235.0f);
    EXPECT_GE(words[3][1].x_begin, 223.0f);
    EXPECT_EQ(recognizer.lines_at_token_cap(), 0u);
  }
  }
}

TEST(RecognitionViBatches, PiecesAtTheTokenCapLeaveTheBatchMarkedAndCounted) {
  for (const char* decoder : kBatchDecoders) {
  SCOPED_TRACE(decoder);
  lumo::RecognitionVi recognizer = open_recognizer(models(decoder));
  recognizer.max_decode_len = 5;
  // 4, 16 and 39 letters: the last two run 6 times without an end.
  const auto [texts, confidences] =
      recognizer({grey_line(64, 64, 128), grey_line(20, 100, 255), grey_line(20, 239, 0)});
  EXPECT_EQ(texts, (std::vector<std::string>{"bbbb", "cccccc", "aaaaaa"}));
  EXPECT_NEAR(confidences[0], one_hot_probability(7), 1e-6);
  EXPECT_EQ(confidences[1], 0.0f);
  EXPECT_EQ(confidences[2], 0.0f);
  EXPECT_EQ(recognizer.lines_at_token_cap(), 2u);
  }
}

TEST(RecognitionViBatches, BeforeEachLineRunsBeforeEveryRunAndCanStopTheCall) {
  for (const char* decoder : kBatchDecoders) {
  SCOPED_TRACE(decoder);
  lumo::RecognitionVi recognizer = open_recognizer(models(decoder));
  int calls = 0;
  // Two encoder runs, then 5 decoder runs (4 letters and the end of the longer line).
  recognizer({grey_line(64, 64, 128), grey_line(64, 40, 0)}, [&calls] { ++calls; });
  EXPECT_EQ(calls, 2 + 5);
  int left = 3;
  EXPECT_THROW(recognizer({grey_line(64, 64, 128)},
                          [&left] {
                            if (--left == 0) throw std::runtime_error("stop");
                          }),
               std::runtime_error);
  }
}

TEST(RecognitionViBatches, BatchDecodersOutsideTheContractAreRefusedWithWhatWasFound) {
  try {
    open_recognizer(models("recognizer_vi_batch_rank2"));
    ADD_FAILURE() << "a batch decoder with an output of rank 2 was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "model_decoder.onnx: declares memory_lengths [-1], tgt_inp [-1, -1], memory "
              "[-1, -1, 1], output [-1, 7]; a decoder that reads batches needs int64 "
              "memory_lengths [B], tgt_inp [T, B], memory [S, B, C] and output [T, B, V] "
              "with B free");
  }
  const struct {
    const char* folder;
    std::vector<cv::Mat> lines;
    const char* message;
  } cases[] = {
      // One row per step whatever the batch: fine for one line, refused for two.
      {"recognizer_vi_batch_one_line", {grey_line(20, 100, 255), grey_line(20, 100, 0)},
       "model_decoder.onnx: output has shape [1, 1, 7], expected [1, 2, V] with V > 0 for 2 "
       "lines of 1 tokens"},
      {"recognizer_vi_batch_classes", {grey_line(20, 100, 255)},
       "model_decoder.onnx: output has 7 classes, but the vocabulary gives 14 (4 special "
       "tokens and 10 chars)"},
      // A batch decoder needs memory [S, 1, C] from the encoder.
      {"recognizer_vi_batch_old_encoder", {grey_line(20, 100, 255)},
       "model_encoder.onnx: output \"memory\" has shape [1, 1, 1, 160] (160 values), "
       "expected [S, 1, C] for a decoder that reads batches"},
  };
  // Refused when opened or at the first run, whichever finds the fault.
  for (const auto& c : cases) {
    try {
      lumo::RecognitionVi recognizer = open_recognizer(models(c.folder));
      recognizer(c.lines);
      ADD_FAILURE() << c.folder << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.folder;
    }
  }
  lumo::RecognitionVi one_line = open_recognizer(models("recognizer_vi_batch_one_line"));
  EXPECT_EQ(one_line({grey_line(20, 100, 255)}).first,
            std::vector<std::string>{grey_length_reading('c', 160)});
  // The memory with positions last is for decoders that read batches only.
  try {
    open_recognizer(models("recognizer_vi_by_line_no_lengths"));
    ADD_FAILURE() << "memory_by_line without memory_lengths was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "model_decoder.onnx: declares memory_by_line [-1, 1, -1], memory nothing and "
              "memory_lengths nothing; memory_by_line [B, C, S] takes the place of memory in "
              "a decoder that reads batches (with memory_lengths)");
  }
}

// Pieces are decoded widest first, and here the lines in the middle of the batch end
// first: the carried rows of the lines still going must be the ones handed on.
TEST(RecognitionViBatches, LinesThatEndLeaveTheCarriedStateWithTheirOwnRows) {
  lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_carried_grey_count"));
  ASSERT_TRUE(recognizer.carries_keys_values());
  // Encoder widths 300, 200, 100, 50, 250; letters a, b, a, c, c: 2, 4, 2, 6 and 6 of them.
  const std::vector<cv::Mat> lines{grey_line(32, 300, 0), grey_line(32, 200, 128),
                                   grey_line(32, 100, 0), grey_line(32, 50, 255),
                                   grey_line(32, 250, 255)};
  for (const int batch : {1, 3, 16}) {
    recognizer.batch_pieces = batch;
    EXPECT_EQ(recognizer(lines).first,
              (std::vector<std::string>{"aa", "bbbb", "aa", "cccccc", "cccccc"}))
        << batch;
  }
}

TEST(RecognitionViBatches, CarryingDecodersOutsideTheContractAreRefusedWithWhatWasFound) {
  const std::string needs =
      "; a decoder that carries its keys and values needs float past [K, B, P, D], present "
      "[K, B, P + 1, D] with K and D fixed and B and P free, output [1, B, V] and "
      "memory_lengths [B]";
  const struct {
    const char* folder;
    std::string found;
  } cases[] = {
      {"recognizer_vi_carried_past_rank3",
       "past [2, -1, -1], present [2, -1, -1, 1], output [1, -1, 7], memory_lengths [-1]"},
      {"recognizer_vi_carried_fixed_batch",
       "past [2, 1, -1, 1], present [2, 1, -1, 1], output [1, -1, 7], memory_lengths [-1]"},
      {"recognizer_vi_carried_present_slices",
       "past [2, -1, -1, 1], present [3, -1, -1, 1], output [1, -1, 7], memory_lengths [-1]"},
      {"recognizer_vi_carried_no_present",
       "past [2, -1, -1, 1], present nothing, output [1, -1, 7], memory_lengths [-1]"},
      {"recognizer_vi_carried_int64_past",
       "past [2, -1, -1, 1] of element type 7, present [2, -1, -1, 1], output [1, -1, 7], "
       "memory_lengths [-1]"},
      // Scores of every position: a decoder that carries nothing but declares it does.
      {"recognizer_vi_carried_whole_prefix",
       "past [2, -1, -1, 1], present [2, -1, -1, 1], output [-1, -1, 7], memory_lengths [-1]"},
      {"recognizer_vi_carried_no_lengths",
       "past [2, -1, -1, 1], present [2, -1, -1, 1], output [1, -1, 7], memory_lengths "
       "nothing"},
  };
  for (const auto& c : cases) {
    try {
      open_recognizer(models(c.folder));
      ADD_FAILURE() << c.folder << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "model_decoder.onnx: declares " + c.found + needs)
          << c.folder;
    }
  }
  // A "present" that did not grow by the new position is refused at the first run.
  lumo::RecognitionVi stale = open_recognizer(models("recognizer_vi_carried_stale"));
  try {
    stale({grey_line(20, 100, 255), grey_line(20, 100, 0)});
    ADD_FAILURE() << "a present without the new position was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "model_decoder.onnx: output \"present\" has shape [2, 2, 0, 1] (0 values), "
              "expected [2, 2, 1, 1] after 1 tokens of 2 lines");
  }
}

}  // namespace

namespace {

TEST(RecognitionViCtcReading, ADecoderNamesAChannelItsMemoryHoldsClassIdsInOrIsRefused) {
  EXPECT_EQ(open_recognizer(models("recognizer_vi_carried_by_line")).ctc_reading_channel(), -1);
  const struct {
    const char* folder;
    const char* message;
  } refused[] = {
      {"recognizer_vi_ctc_channel_1",
       "model_decoder.onnx: metadata ctc_reading_channel is 1, but memory_by_line [-1, 1, -1] "
       "has 1 channels"},
      {"recognizer_vi_ctc_channel_word",
       "model_decoder.onnx: metadata ctc_reading_channel is \"last\", not a channel number"},
  };
  for (const auto& c : refused) {
    try {
      open_recognizer(models(c.folder));
      ADD_FAILURE() << c.folder << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.folder;
    }
  }
  // Channel 0 of this memory is each column's mean grey: a mid-grey line's is no class id.
  lumo::RecognitionVi recognizer = open_recognizer(models("recognizer_vi_ctc_channel_0"));
  EXPECT_EQ(recognizer.ctc_reading_channel(), 0);
  const std::vector<cv::Mat> lines{grey_line(20, 100, 128)};
  try {
    recognizer(lines);
    ADD_FAILURE() << "a grey level was read as a class id";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind(
                  "model_encoder.onnx: output \"memory\": channel 0 holds 0.50", 0),
              0u)
        << error.what();
  }
  // Without the witness the decoder's reading is all there is.
  recognizer.ctc_witness = false;
  EXPECT_EQ(recognizer(lines).first, std::vector<std::string>{grey_length_reading('b', 160)});
}

}  // namespace
