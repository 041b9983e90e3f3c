// The shipped Vietnamese model must read every piece the same whether it is decoded with
// many others (padded to the widest) or alone: real lines from the test images, whole and
// in pieces, of many widths.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lumo/recognition.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource(LUMO_SOURCE_DIR);

lumo::RecognitionVi shipped_recognizer() {
  const fs::path dir = kSource / "models" / "vi";
  return lumo::RecognitionVi((dir / "model_encoder.onnx").string(),
                             (dir / "model_decoder.onnx").string(),
                             (dir / "vocab.json").string());
}

// The text lines of a page of dark print on light paper: bands of rows with ink,
// with a margin of a third of the band's height above and below, in R, G, B.
std::vector<cv::Mat> page_lines(const fs::path& path) {
  const cv::Mat grey = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
  if (grey.empty()) throw std::runtime_error("cannot read " + path.string());
  cv::Mat ink;
  cv::threshold(grey, ink, 128, 1, cv::THRESH_BINARY_INV);
  cv::Mat per_row;
  cv::reduce(ink, per_row, 1, cv::REDUCE_SUM, CV_32S);
  std::vector<cv::Mat> lines;
  int top = -1;
  for (int row = 0; row <= grey.rows; ++row) {
    const bool inked = row < grey.rows && per_row.at<int>(row) > 0;
    if (inked && top < 0) top = row;
    if (inked || top < 0) continue;
    const int margin = (row - top) / 3;
    if (row - top >= 8) {
      const int begin = std::max(0, top - margin);
      const int end = std::min(grey.rows, row + margin);
      cv::Mat line;
      cv::cvtColor(grey.rowRange(begin, end), line, cv::COLOR_GRAY2RGB);
      lines.push_back(line);
    }
    top = -1;
  }
  return lines;
}

TEST(RecognitionViShippedModel, PiecesReadTogetherGiveTheTokensOfPiecesReadAlone) {
  std::vector<cv::Mat> lines;
  for (const char* image : {"tests/data/vi/vi_serif_28.png", "tests/data/vi/long_line_sans_200dpi.png",
                            "tests/data/vi/long_line_serif_300dpi.png",
                            "tests/data/documents/line_01_vi.png",
                            "tests/data/documents/line_03_vi.jpg",
                            "tests/data/documents/vi300_0_jpeg.jpg"}) {
    for (cv::Mat& line : page_lines(kSource / image)) lines.push_back(std::move(line));
  }
  ASSERT_GE(lines.size(), 15u);

  lumo::RecognitionVi batched = shipped_recognizer();
  ASSERT_TRUE(batched.reads_batches());
  // The shipped decoder carries its keys and values; pieces leave that state as they end.
  ASSERT_TRUE(batched.carries_keys_values());
  lumo::RecognitionVi alone = shipped_recognizer();
  alone.batch_pieces = 1;
  std::vector<std::vector<lumo::WordSpan>> batched_words;
  std::vector<std::vector<lumo::WordSpan>> alone_words;
  const auto [batched_texts, batched_confidences] = batched(lines, {}, &batched_words);
  const auto [alone_texts, alone_confidences] = alone(lines, {}, &alone_words);

  EXPECT_EQ(batched_texts, alone_texts);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    characters += alone_texts[i].size();
    // The runs differ in how many rows and padded positions they hold, which can move
    // the last bits of a sum; never the choice of a token.
    EXPECT_NEAR(batched_confidences[i], alone_confidences[i], 1e-5) << alone_texts[i];
    ASSERT_EQ(batched_words[i].size(), alone_words[i].size()) << alone_texts[i];
    for (std::size_t k = 0; k < alone_words[i].size(); ++k) {
      EXPECT_EQ(batched_words[i][k].text, alone_words[i][k].text);
      EXPECT_EQ(batched_words[i][k].x_begin, alone_words[i][k].x_begin);
      EXPECT_EQ(batched_words[i][k].x_end, alone_words[i][k].x_end);
      EXPECT_NEAR(batched_words[i][k].confidence, alone_words[i][k].confidence, 1e-5);
    }
  }
  EXPECT_GE(characters, 1000u);
  EXPECT_EQ(batched.lines_at_token_cap(), alone.lines_at_token_cap());
}

}  // namespace
