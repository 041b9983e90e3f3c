// Time of the page layout (reading order, blocks, paragraphs) on synthetic pages of a
// few hundred line boxes, beside sort_polygon on the same boxes.
//
//   layout_benchmark [REPEATS]
//
// Pages are 2480 x 3508 pixels (A4 at 300 dpi), lines 40 pixels high on a 52-pixel
// pitch, ragged widths; every figure is a median over REPEATS calls (default 201).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/timing.h"
#include "lumo/geometry.h"
#include "lumo/layout.h"

namespace {

using Boxes = std::vector<std::vector<cv::Point2f>>;

constexpr float kPageWidth = 2480.0f;
constexpr float kMargin = 150.0f;
constexpr float kGutter = 60.0f;
constexpr float kLineHeight = 40.0f;
constexpr float kPitch = 52.0f;

void add_box(Boxes& boxes, float left, float top, float width, float height = kLineHeight) {
  boxes.push_back({{left, top}, {left + width, top}, {left + width, top + height},
                   {left, top + height}});
}

// `columns` columns of `lines` lines each, under a full-width heading, repeated
// `sections` times down the page; `words` boxes per line (a line broken
// at gaps of 8 pixels, narrower than a gutter).
Boxes page(int columns, int sections, int lines, int words) {
  Boxes boxes;
  const float column_width =
      (kPageWidth - 2 * kMargin - kGutter * static_cast<float>(columns - 1)) /
      static_cast<float>(columns);
  float top = kMargin;
  unsigned seed = 12345;
  for (int s = 0; s < sections; ++s) {
    add_box(boxes, kMargin, top, kPageWidth - 2 * kMargin - 300.0f, 1.5f * kLineHeight);
    top += 2 * kPitch;
    for (int c = 0; c < columns; ++c) {
      const float left = kMargin + static_cast<float>(c) * (column_width + kGutter);
      for (int l = 0; l < lines; ++l) {
        seed = seed * 1103515245u + 12345u;
        const float ragged = static_cast<float>((seed >> 16) % 200);
        const float word_width = (column_width - ragged) / static_cast<float>(words);
        for (int w = 0; w < words; ++w) {
          add_box(boxes, left + static_cast<float>(w) * word_width,
                  top + static_cast<float>(l) * kPitch + static_cast<float>((seed >> 8) % 3),
                  word_width - 8.0f);
        }
      }
    }
    top += static_cast<float>(lines) * kPitch + kPitch;
  }
  return boxes;
}

// A table of `rows` rows and `columns` columns of short cells with ragged widths: the
// many-box case of a dense form or a timetable.
Boxes table(int rows, int columns) {
  Boxes boxes;
  unsigned seed = 777;
  const float cell_pitch = (kPageWidth - 2 * kMargin) / static_cast<float>(columns);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      seed = seed * 1103515245u + 12345u;
      const float width = 60.0f + static_cast<float>((seed >> 16) % 140);
      add_box(boxes, kMargin + static_cast<float>(c) * cell_pitch,
              kMargin + static_cast<float>(r) * kPitch, width);
    }
  }
  return boxes;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 201;
  if (repeats < 1) {
    std::fprintf(stderr, "layout_benchmark: REPEATS must be a positive number, got %s\n", argv[1]);
    return 2;
  }
  struct Case {
    std::string name;
    Boxes boxes;
  } cases[] = {
      {"1 column, 60 lines", page(1, 1, 60, 1)},
      {"1 column, 3 x 20 lines, 4 boxes a line", page(1, 3, 20, 4)},
      {"2 columns, 2 x 2 x 30 lines", page(2, 2, 30, 1)},
      {"3 columns, 2 x 3 x 30 lines", page(3, 2, 30, 1)},
      {"3 columns, 3 x 20 lines, 2 boxes a line", page(3, 1, 60, 2)},
      {"4 columns, 4 x 60 lines", page(4, 1, 60, 1)},
      {"table, 60 rows of 10 cells", table(60, 10)},
  };
  std::printf("layout_benchmark: %d repeats, medians in microseconds\n", repeats);
  std::printf("%-42s %6s %7s %11s %12s\n", "page", "boxes", "blocks", "page_layout",
              "sort_polygon");
  for (const Case& c : cases) {
    std::vector<double> layout_us, sort_us;
    int blocks = 0;
    for (int r = 0; r < repeats; ++r) {
      auto start = lumo::bench::Clock::now();
      const std::vector<lumo::LayoutLine> lines = lumo::page_layout(c.boxes);
      layout_us.push_back(1000.0 * lumo::bench::ms_since(start));
      blocks = lines.empty() ? 0 : lines.back().block + 1;
      start = lumo::bench::Clock::now();
      const Boxes sorted = lumo::sort_polygon(c.boxes);
      sort_us.push_back(1000.0 * lumo::bench::ms_since(start));
    }
    std::printf("%-42s %6zu %7d %11.1f %12.1f\n", c.name.c_str(), c.boxes.size(), blocks,
                lumo::bench::median(layout_us), lumo::bench::median(sort_us));
  }
  return 0;
}
