#include "page/page_orientation.h"

#include <algorithm>
#include <cmath>

namespace lumo::detail {
namespace {

// A box this many times longer one way than the other shows the direction of its text;
// squarer boxes (single letters, short numbers) say nothing.
constexpr float kElongated = 2.0f;
// The classifier's scores are capped at this log-odds per line, so that one line the
// model is sure of cannot outvote a page of lines it is less sure of.
constexpr float kMaxLineEvidence = 4.0f;
// Pooled log-odds that turn a page: ln(49), the same bar as one line scoring 0.98.
const float kPageEvidence = std::log(49.0f);
// The classifier's input is 192 x 48 pixels.
constexpr int kWindowAspect = 4;

float length(const cv::Point& a, const cv::Point& b) {
  return static_cast<float>(std::hypot(static_cast<double>(b.x - a.x), static_cast<double>(b.y - a.y)));
}

}  // namespace

bool lies_on_side(const std::vector<std::vector<cv::Point>>& boxes) {
  int upright = 0;
  int sideways = 0;
  for (const auto& b : boxes) {
    // Corners are clockwise from the top-left: 0-1 runs across the page, 0-3 down it.
    const float across = std::max(length(b[0], b[1]), length(b[3], b[2]));
    const float down = std::max(length(b[0], b[3]), length(b[1], b[2]));
    if (across >= kElongated * down) ++upright;
    if (down >= kElongated * across) ++sideways;
  }
  return sideways > upright;
}

float turned_probability(const std::pair<std::string, float>& score) {
  return score.first == "180" ? score.second : 1.0f - score.second;
}

float turned_log_odds(const std::pair<std::string, float>& score) {
  const float p = std::clamp(turned_probability(score), 1e-6f, 1.0f - 1e-6f);
  return std::clamp(std::log(p / (1.0f - p)), -kMaxLineEvidence, kMaxLineEvidence);
}

float mean_turned_log_odds(const OrientationScores& scores) {
  if (scores.empty()) return 0.0f;
  float sum = 0.0f;
  for (const auto& score : scores) sum += turned_log_odds(score);
  return sum / static_cast<float>(scores.size());
}

bool page_upside_down(const OrientationScores& scores) {
  // Mean log-odds over the lines, times the square root of their number: a few
  // lines that agree weakly carry the page, as many disagreeing ones cancel out.
  float evidence = 0.0f;
  int lines = 0;
  for (const auto& score : scores) {
    evidence += turned_log_odds(score);
    ++lines;
  }
  if (lines == 0) return false;
  return evidence / std::sqrt(static_cast<float>(lines)) > kPageEvidence;
}

std::vector<cv::Mat> orientation_windows(const std::vector<cv::Mat>& lines,
                                         std::size_t max_windows) {
  std::vector<cv::Mat> windows;
  if (lines.empty() || max_windows == 0) return windows;
  // Lines evenly spread over the page, and on each several windows evenly spread along
  // it, so that a page of one long line is judged on as many pieces as a page of many.
  const std::size_t sampled = std::min(lines.size(), max_windows);
  const std::size_t per_line = max_windows / sampled;
  windows.reserve(max_windows);
  for (std::size_t k = 0; k < sampled; ++k) {
    const cv::Mat& line = lines[k * lines.size() / sampled];
    const int width = std::min(line.cols, kWindowAspect * line.rows);
    const std::size_t fits = static_cast<std::size_t>(line.cols / std::max(width, 1));
    const std::size_t count = std::max<std::size_t>(1, std::min(per_line, fits));
    for (std::size_t j = 0; j < count; ++j) {
      // Window centres at (j + 1/2) / count of the line's width.
      const int centre = static_cast<int>((2 * j + 1) * static_cast<std::size_t>(line.cols) / (2 * count));
      const int left = std::clamp(centre - width / 2, 0, line.cols - width);
      windows.push_back(line.colRange(left, left + width).clone());
    }
  }
  return windows;
}

}  // namespace lumo::detail
