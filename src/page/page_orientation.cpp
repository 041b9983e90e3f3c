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

bool page_upside_down(const OrientationScores& scores) {
  // Mean log-odds over the lines, times the square root of their number: a few
  // lines that agree weakly carry the page, as many disagreeing ones cancel out.
  float evidence = 0.0f;
  int lines = 0;
  for (const auto& score : scores) {
    const float p = std::clamp(turned_probability(score), 1e-6f, 1.0f - 1e-6f);
    evidence += std::clamp(std::log(p / (1.0f - p)), -kMaxLineEvidence, kMaxLineEvidence);
    ++lines;
  }
  if (lines == 0) return false;
  return evidence / std::sqrt(static_cast<float>(lines)) > kPageEvidence;
}

std::vector<cv::Mat> orientation_windows(const std::vector<cv::Mat>& lines,
                                         std::size_t max_windows) {
  std::vector<cv::Mat> windows;
  if (lines.empty() || max_windows == 0) return windows;
  const std::size_t count = std::min(lines.size(), max_windows);
  windows.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // Evenly spread over the lines, so that a page of many lines is sampled top to bottom.
    const cv::Mat& line = lines[k * lines.size() / count];
    const int width = std::min(line.cols, kWindowAspect * line.rows);
    const int left = (line.cols - width) / 2;  // the middle of a line is the surest text
    windows.push_back(line.colRange(left, left + width).clone());
  }
  return windows;
}

}  // namespace lumo::detail
