#include "recognition/line_pieces.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

namespace lumo::detail {
namespace {

// Ink must stand at least this far (in grey levels) from the local background, so that a
// blank or nearly blank line finds no ink in its grain.
constexpr int kMinInkContrast = 24;

// A column with at most rows / kGapToleranceDivisor ink pixels still counts as a gap: a
// stray speck of a scan does not close a word space, while the thinnest glyph part that
// can stand in a gap (a hyphen, a comma's tail) covers more rows than that.
constexpr int kGapToleranceDivisor = 25;

// Grey level below which `fraction` of the histogram's pixels lie.
int histogram_level(const cv::Mat& grey, double fraction) {
  int counts[256] = {};
  for (int r = 0; r < grey.rows; ++r) {
    const uchar* row = grey.ptr<uchar>(r);
    for (int c = 0; c < grey.cols; ++c) ++counts[row[c]];
  }
  const double wanted = fraction * static_cast<double>(grey.total());
  double seen = 0.0;
  for (int level = 0; level < 256; ++level) {
    seen += counts[level];
    if (seen >= wanted) return level;
  }
  return 255;
}

// Word gaps at least this fraction of the widest in reach compete for a cut by their
// distance to the even split; narrower ones are passed over.
constexpr float kNearWidest = 0.75f;

struct GapRun {
  int begin = 0;  // first gap column
  int end = 0;    // one past the last
};

std::vector<GapRun> gap_runs(const std::vector<int>& ink, int tolerance) {
  std::vector<GapRun> runs;
  const int width = static_cast<int>(ink.size());
  for (int c = 0; c < width;) {
    if (ink[c] > tolerance) {
      ++c;
      continue;
    }
    GapRun run{c, c};
    while (run.end < width && ink[run.end] <= tolerance) ++run.end;
    runs.push_back(run);
    c = run.end;
  }
  return runs;
}

struct Cut {
  int column = -1;  // -1: none found
  bool word_gap = false;
};

// The gap to cut in among those reaching into columns [low, high]. Word gaps (at least
// min_word_gap wide) come first: among those at least kNearWidest of the widest, the one
// nearest `ideal`, since the space between two words is wider than any gap inside a
// word, even the side bearings of a tabular "1" that come close to a narrow space.
// Failing a word gap, unless words_only, the widest narrower gap, the nearest to `ideal`
// among equals. The cut lies at the centre of the part of the gap inside the window;
// the whole gap decides whether it is a word space.
Cut choose_gap(const std::vector<GapRun>& runs, int low, int high, float ideal,
               float min_word_gap, bool words_only) {
  const auto reaches_window = [low, high](const GapRun& run) {
    return std::max(run.begin, low) < std::min(run.end, high + 1);
  };
  int widest = 0;
  for (const GapRun& run : runs) {
    if (reaches_window(run)) widest = std::max(widest, run.end - run.begin);
  }
  const bool has_word_gap = static_cast<float>(widest) >= min_word_gap;
  if (widest == 0 || (words_only && !has_word_gap)) return {};
  // A word gap nearest the ideal point among the wide ones; or else the widest gap.
  const float wide_enough = has_word_gap ? std::max(min_word_gap, kNearWidest * static_cast<float>(widest))
                                         : static_cast<float>(widest);
  Cut best;
  float best_distance = 0.0f;
  for (const GapRun& run : runs) {
    if (!reaches_window(run) || static_cast<float>(run.end - run.begin) < wide_enough) continue;
    const int column = (std::max(run.begin, low) + std::min(run.end, high + 1)) / 2;
    const float distance = std::fabs(static_cast<float>(column) - ideal);
    if (best.column < 0 || distance < best_distance) {
      best = {column, has_word_gap};
      best_distance = distance;
    }
  }
  return best;
}

// The least-inked column in [low, high], the nearest to `ideal` among equals.
Cut least_inked(const std::vector<int>& ink, int low, int high, float ideal) {
  Cut best;
  float best_distance = 0.0f;
  for (int c = low; c <= high; ++c) {
    const float distance = std::fabs(static_cast<float>(c) - ideal);
    if (best.column < 0 || ink[c] < ink[best.column] ||
        (ink[c] == ink[best.column] && distance < best_distance)) {
      best.column = c;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

// Most ink a column may hold and still count as a gap: a few specks, or, when a rule runs
// along the whole line (an underline, a table's border), the ink that the emptiest tenth
// of the columns hold, up to a quarter of the rows. Word spaces and the gaps between
// letters are well over a tenth of a line's columns, so without a rule that level is 0.
int ink_gap_tolerance(const std::vector<int>& ink, int rows) {
  std::vector<int> sorted = ink;
  const std::size_t tenth = sorted.size() / 10;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(tenth), sorted.end());
  const int rule = std::min(sorted[tenth], rows / 4);
  return std::max(rows / kGapToleranceDivisor, rule);
}

std::vector<int> column_ink_profile(const cv::Mat& line) {
  cv::Mat grey;
  if (line.channels() == 3) {
    cv::cvtColor(line, grey, cv::COLOR_RGB2GRAY);
  } else if (line.channels() == 4) {
    cv::cvtColor(line, grey, cv::COLOR_RGBA2GRAY);
  } else if (line.channels() == 1) {
    grey = line;
  } else {
    throw std::invalid_argument("column_ink_profile: line image has " +
                                std::to_string(line.channels()) + " channels, expected 1, 3 or 4");
  }
  if (grey.depth() != CV_8U || grey.empty()) {
    throw std::invalid_argument("column_ink_profile: expected a non-empty 8-bit image");
  }
  // A light blur keeps single noisy pixels of a grainy scan from passing for ink.
  cv::Mat smooth;
  cv::GaussianBlur(grey, smooth, cv::Size(3, 3), 0.0);

  // The background covers most of a line: the ink lies on the side of the grey levels
  // that reaches farther from the median. Light ink is turned dark.
  const int low = histogram_level(smooth, 0.02);
  const int median = histogram_level(smooth, 0.5);
  const int high = histogram_level(smooth, 0.98);
  if (median - low < high - median) smooth = 255 - smooth;

  // Larger than the thickest stroke (a bold stem is about an eighth of the line height),
  // so the closing erases the glyphs and keeps the slowly varying background.
  const int kernel_side = std::max(3, (grey.rows / 3) | 1);
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kernel_side, kernel_side));
  cv::Mat background;
  cv::morphologyEx(smooth, background, cv::MORPH_CLOSE, kernel);
  cv::Mat contrast;
  cv::subtract(background, smooth, contrast);
  // Light falling off across a page scales paper and ink alike, so ink is judged by its
  // contrast relative to the local background (in 1/255), against half the line's
  // strongest: a dim end of the line keeps its ink.
  cv::Mat background_float;
  background.convertTo(background_float, CV_32F);
  cv::Mat relative_float;
  contrast.convertTo(relative_float, CV_32F, 255.0);
  relative_float /= cv::max(background_float, 1.0);
  cv::Mat relative;
  relative_float.convertTo(relative, CV_8U);
  const int relative_threshold = std::max(1, histogram_level(relative, 0.995) / 2);

  std::vector<int> ink(static_cast<std::size_t>(grey.cols), 0);
  for (int r = 0; r < contrast.rows; ++r) {
    const uchar* row = contrast.ptr<uchar>(r);
    const uchar* relative_row = relative.ptr<uchar>(r);
    for (int c = 0; c < contrast.cols; ++c) {
      if (row[c] >= kMinInkContrast && relative_row[c] >= relative_threshold) {
        ++ink[static_cast<std::size_t>(c)];
      }
    }
  }
  return ink;
}

std::vector<LinePiece> plan_line_pieces(const std::vector<int>& ink, int rows,
                                        float max_piece_aspect, float min_word_gap_aspect) {
  if (rows < 1) {
    throw std::invalid_argument("plan_line_pieces: line of " + std::to_string(rows) + " rows");
  }
  if (!(max_piece_aspect >= 1.0f)) {
    throw std::invalid_argument("plan_line_pieces: max_piece_aspect " +
                                std::to_string(max_piece_aspect) + ", expected at least 1");
  }
  const int width = static_cast<int>(ink.size());
  const int limit = std::max(1, static_cast<int>(max_piece_aspect * static_cast<float>(rows)));
  if (width <= limit) return {{0, width, false}};

  const int tolerance = ink_gap_tolerance(ink, rows);
  const std::vector<GapRun> runs = gap_runs(ink, tolerance);
  const float min_word_gap = min_word_gap_aspect * static_cast<float>(rows);
  std::vector<LinePiece> planned;
  int start = 0;
  bool space = false;
  while (width - start > limit) {
    // The rest needs this many pieces at least. A cut no earlier than `tight_low` keeps
    // that number; one no closer than a quarter of the limit to the piece's start never
    // leaves a sliver. Near an even split every piece stays well inside the limit.
    const int remaining = width - start;
    const int needed = (remaining + limit - 1) / limit;
    const float ideal = static_cast<float>(start) + static_cast<float>(remaining) / static_cast<float>(needed);
    const int loose_low = start + std::max(1, limit / 4);
    const int tight_low = std::max(loose_low, width - (needed - 1) * limit);
    const int high = start + limit;
    // One piece more is cheaper than a cut between letters, and that is safer than a
    // cut through ink.
    Cut cut = choose_gap(runs, tight_low, high, ideal, min_word_gap, true);
    if (cut.column < 0) cut = choose_gap(runs, loose_low, high, ideal, min_word_gap, true);
    if (cut.column < 0) cut = choose_gap(runs, tight_low, high, ideal, min_word_gap, false);
    if (cut.column < 0) cut = choose_gap(runs, loose_low, high, ideal, min_word_gap, false);
    if (cut.column < 0) cut = least_inked(ink, tight_low, high, ideal);
    planned.push_back({start, cut.column, space});
    space = cut.word_gap;
    start = cut.column;
  }
  planned.push_back({start, width, space});

  // A piece without ink (a stretch of margin) is not read; the text on either side of
  // it is then separated by a space.
  std::vector<LinePiece> pieces;
  bool blank_before = false;
  for (const LinePiece& piece : planned) {
    const bool has_ink = std::any_of(ink.begin() + piece.begin, ink.begin() + piece.end,
                                     [tolerance](int count) { return count > tolerance; });
    if (!has_ink) {
      blank_before = true;
      continue;
    }
    pieces.push_back(piece);
    pieces.back().space_before = piece.space_before || blank_before;
    blank_before = false;
  }
  if (pieces.empty()) return {{0, width, false}};  // nothing to read: one piece, as a narrow line
  pieces.front().space_before = false;
  return pieces;
}

}  // namespace lumo::detail
