// Which way up a page lies, decided from all its lines together.
//
// One line's classifier score is weak evidence: long lines are squeezed into the
// classifier's 192 x 48 input, and on a turned page many score between 0.6 and 0.97.
// Pooled over the page, those scores agree, so the page is turned as a whole when
// they do, and single lines keep the per-line rule.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// True when most of the clearly elongated boxes run top to bottom: the page lies on
// its side (turned by 90 or 270 degrees).
bool lies_on_side(const std::vector<std::vector<cv::Point>>& boxes);

// Per-line (label, score) pairs of the orientation classifier, labels "0" and "180".
using OrientationScores = std::vector<std::pair<std::string, float>>;

// Probability that the line is turned by half a turn.
float turned_probability(const std::pair<std::string, float>& score);

// Log-odds that the line is turned by half a turn, capped at +-4 so that one line the
// model is sure of cannot outvote a page of lines it is less sure of.
float turned_log_odds(const std::pair<std::string, float>& score);

// The mean of turned_log_odds over the lines; 0 for none.
float mean_turned_log_odds(const OrientationScores& scores);

// True when the lines, taken together, say the page is upside down.
bool page_upside_down(const OrientationScores& scores);

// Pieces of the page's lines shaped like the classifier's input (four times as wide as
// high), at most max_windows of them, from lines spread over the page and from places
// spread along each line. The classifier
// squeezes a whole line into 192 x 48 pixels and reads long lines poorly; a piece of
// a line it sees at its own proportions. Copies: the classifier may turn them.
std::vector<cv::Mat> orientation_windows(const std::vector<cv::Mat>& lines,
                                         std::size_t max_windows);

}  // namespace lumo::detail
