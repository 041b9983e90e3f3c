#include "page/bilevel_page.h"

#include <cstddef>
#include <cstdint>

namespace lumo::detail {

bool is_bilevel(const cv::Mat& page) {
  if (page.empty() || page.depth() != CV_8U) return false;
  const int channels = page.channels();
  if (channels != 1 && channels != 3) return false;
  // One pass without a copy, stopped as soon as too many pixels are neither black nor
  // white: a grey page (most of them) is told within its first rows.
  const auto allowed =
      static_cast<std::size_t>(kBilevelOtherShare * static_cast<double>(page.total()));
  std::size_t other = 0;
  std::size_t black = 0;
  for (int y = 0; y < page.rows; ++y) {
    const std::uint8_t* p = page.ptr<std::uint8_t>(y);
    for (int x = 0; x < page.cols; ++x, p += channels) {
      const std::uint8_t v = p[0];
      const bool same = channels == 1 || (p[1] == v && p[2] == v);
      black += same && v == 0;
      other += !same || (v != 0 && v != 255);
    }
    if (other > allowed) return false;
  }
  return black > 0;
}

}  // namespace lumo::detail
