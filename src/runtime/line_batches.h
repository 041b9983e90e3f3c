// Grouping of line images into model runs, shared by the classifier and the English
// recogniser: lines of similar shape run together so that right-hand padding stays small.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// Most lines a classifier or CTC recogniser run takes at once.
inline constexpr std::size_t max_lines_per_run = 6;

// Most columns (lines x batch width) one run of the English recogniser takes. Runs of
// wide lines cost more per line as they grow: past about this many columns the
// activations no longer stay in cache, and a run of six 1300-column lines costs twice
// as much per line as six runs of one (benchmarks/recognition/bench_en_shapes).
inline constexpr int ctc_columns_per_run = 1024;

// Lines of a batch of `width` columns that share one model run: as many as fit in
// ctc_columns_per_run, at least one and at most max_lines_per_run.
std::size_t ctc_lines_per_run(int width);

// Columns per row of a line image, in single precision as the input sizes are computed.
float aspect_ratio(const cv::Mat& line);

// Columns of `line` once scaled to `rows` rows at its own aspect ratio, rounded up and
// kept within [1, max_cols]: wider lines are squeezed to max_cols.
int scaled_width(const cv::Mat& line, int rows, int max_cols);

// Indices of `lines` sorted by ascending aspect ratio (an unstable sort: lines of equal
// ratio may come in any order), cut into consecutive batches of at most
// max_lines_per_run. Every index appears exactly once; no lines give no batches.
std::vector<std::vector<std::size_t>> batches_by_aspect_ratio(const std::vector<cv::Mat>& lines);

}  // namespace lumo::detail
