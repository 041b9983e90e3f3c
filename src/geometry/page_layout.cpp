#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "lumo/geometry.h"
#include "lumo/layout.h"

namespace lumo {
namespace {

// All lengths below are in units of the page's median box height.
// Narrowest vertical strip free of boxes that separates columns. The detector's boxes
// are about 1.7 em high and hug the ink sideways, so a gutter of one em leaves a strip
// of about 0.55 h, and one of 0.6 em still 0.35 h. Word gaps inside a line are merged
// into one box; where a wide space splits a line, its gap is mostly below 0.3 h.
constexpr float kGutterHeights = 0.3f;
// Entries narrower than this (median box width) beside the lines of a neighbouring
// column are table cells: a price is about 3 h, a line of an address 5 h and more.
constexpr float kCellWidthHeights = 4.0f;
// Rows overlap when their boxes, each trimmed by this share of its height at top and
// bottom, still overlap: expanded boxes of neighbouring lines touch at their edges.
constexpr float kRowTrim = 0.2f;
// A row this far below everything above it starts a new section even if it would fit
// the columns above (a date under a letter's address, a new article under a figure).
constexpr float kSectionGapHeights = 1.5f;
// Extra vertical gap over the page's median line gap that starts a paragraph. Gaps
// inside a paragraph vary by about 0.15 h (ascenders, descenders); half a line of
// paragraph spacing is about 0.35 h.
constexpr float kParagraphGapHeights = 0.25f;
// Indent of a paragraph's first line (one em is about 0.57 h), and the tolerance on
// the block's left edge.
constexpr float kIndentHeights = 0.4f;
constexpr float kFlushHeights = 0.25f;
// Row height ratio that starts a paragraph (a heading in another size).
constexpr float kHeightChange = 1.3f;
// Boxes at least this many times as wide as high vote for the page's text slant.
constexpr float kSlantVoteAspect = 2.0f;

using Indices = std::vector<std::size_t>;

// Axis-aligned extent of a box on the straightened page, in pixels.
struct Extent {
  float left, top, right, bottom;
  float height() const { return bottom - top; }
};

float median(std::vector<float> values) {
  if (values.empty()) return 0.0f;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                   values.end());
  return values[mid];
}

void check_boxes(const std::vector<std::vector<cv::Point2f>>& boxes) {
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].empty()) {
      throw std::invalid_argument("page_layout: box " + std::to_string(i) + " has no points");
    }
    for (const cv::Point2f& p : boxes[i]) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
        throw std::invalid_argument("page_layout: box " + std::to_string(i) +
                                    " has a non-finite coordinate (" + std::to_string(p.x) +
                                    ", " + std::to_string(p.y) + ")");
      }
    }
  }
}

// Median slant of the wide four-point boxes (radians, positive when the text runs
// down to the right). A page scanned a degree askew shifts a tall column's edge by a
// gutter's width; straightening first keeps the gutter open.
float page_slant(const std::vector<std::vector<cv::Point2f>>& boxes) {
  std::vector<float> angles;
  for (const auto& box : boxes) {
    if (box.size() != 4) continue;
    const cv::Point2f along = box[1] - box[0];
    const float width = std::hypot(along.x, along.y);
    const cv::Point2f down = box[3] - box[0];
    const float height = std::hypot(down.x, down.y);
    if (width >= kSlantVoteAspect * height && width > 0.0f) {
      angles.push_back(std::atan2(along.y, along.x));
    }
  }
  return median(std::move(angles));
}

std::vector<Extent> straightened_extents(const std::vector<std::vector<cv::Point2f>>& boxes) {
  const float slant = page_slant(boxes);
  const float c = std::cos(slant), s = std::sin(slant);
  std::vector<Extent> extents;
  extents.reserve(boxes.size());
  for (const auto& box : boxes) {
    Extent e{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const cv::Point2f& p : box) {
      // Turn by -slant about the origin, so that the text runs along x.
      const float x = p.x * c + p.y * s;
      const float y = -p.x * s + p.y * c;
      e.left = std::min(e.left, x);
      e.right = std::max(e.right, x);
      e.top = std::min(e.top, y);
      e.bottom = std::max(e.bottom, y);
    }
    extents.push_back(e);
  }
  return extents;
}

// The blocks of one page, found when it is made; `boxes` must outlive it.
class Layout {
 public:
  explicit Layout(const std::vector<std::vector<cv::Point2f>>& boxes)
      : boxes_(boxes), extents_(straightened_extents(boxes)) {
    std::vector<float> heights;
    heights.reserve(extents_.size());
    for (const Extent& e : extents_) heights.push_back(e.height());
    // A page of zero-height boxes still needs positive lengths for its thresholds.
    unit_ = std::max(median(std::move(heights)), 1.0f);
    Indices all(boxes_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    split(all);
  }

  // Blocks in reading order, each its lines in reading order.
  const std::vector<Indices>& blocks() const { return blocks_; }

  // Rows of a block, top to bottom, each a set of box positions.
  std::vector<Indices> rows(const Indices& lines) const {
    std::vector<Indices> rows;
    Indices by_top = lines;
    std::sort(by_top.begin(), by_top.end(), [this](std::size_t a, std::size_t b) {
      return trimmed_top(a) < trimmed_top(b) || (trimmed_top(a) == trimmed_top(b) && a < b);
    });
    float row_bottom = -INFINITY;
    for (std::size_t i : by_top) {
      if (rows.empty() || trimmed_top(i) >= row_bottom) {
        rows.emplace_back();
        row_bottom = trimmed_bottom(i);
      } else {
        row_bottom = std::max(row_bottom, trimmed_bottom(i));
      }
      rows.back().push_back(i);
    }
    return rows;
  }

  const Extent& extent(std::size_t i) const { return extents_[i]; }
  float unit() const { return unit_; }

 private:
  float trimmed_top(std::size_t i) const {
    return extents_[i].top + kRowTrim * extents_[i].height();
  }
  float trimmed_bottom(std::size_t i) const {
    return extents_[i].bottom - kRowTrim * extents_[i].height();
  }

  // The lines grouped into columns, left to right: runs of boxes whose horizontal
  // extents are closer than a gutter.
  std::vector<Indices> columns(const Indices& lines) const {
    Indices by_left = lines;
    std::sort(by_left.begin(), by_left.end(), [this](std::size_t a, std::size_t b) {
      return extents_[a].left < extents_[b].left ||
             (extents_[a].left == extents_[b].left && a < b);
    });
    std::vector<Indices> columns;
    float right = -INFINITY;
    for (std::size_t i : by_left) {
      if (columns.empty() || extents_[i].left - right >= kGutterHeights * unit_) {
        columns.emplace_back();
        right = extents_[i].right;
      } else {
        right = std::max(right, extents_[i].right);
      }
      columns.back().push_back(i);
    }
    return columns;
  }

  // Horizontal extents of the columns of a set of lines, left to right: the same
  // grouping as columns(), kept as spans so that sets can be joined cheaply.
  using Spans = std::vector<std::pair<float, float>>;

  Spans merged(Spans spans) const {
    std::sort(spans.begin(), spans.end());
    Spans out;
    for (const auto& span : spans) {
      if (out.empty() || span.first - out.back().second >= kGutterHeights * unit_) {
        out.push_back(span);
      } else {
        out.back().second = std::max(out.back().second, span.second);
      }
    }
    return out;
  }

  // Whether no line reaches into a gap between the spans.
  bool clear_of_gaps(const Indices& lines, const Spans& spans) const {
    for (std::size_t k = 0; k + 1 < spans.size(); ++k) {
      const float gap_left = spans[k].second, gap_right = spans[k + 1].first;
      for (std::size_t i : lines) {
        if (extents_[i].right > gap_left && extents_[i].left < gap_right) return false;
      }
    }
    return true;
  }

  Spans spans_of(const Indices& lines) const {
    Spans spans;
    spans.reserve(lines.size());
    for (std::size_t i : lines) spans.emplace_back(extents_[i].left, extents_[i].right);
    return merged(std::move(spans));
  }

  // Whether every line of `column` shares a row with a line of `other`.
  bool rows_match(const Indices& column, const Indices& other) const {
    return std::all_of(column.begin(), column.end(), [&](std::size_t i) {
      return std::any_of(other.begin(), other.end(), [&](std::size_t j) {
        return trimmed_top(i) < trimmed_bottom(j) && trimmed_top(j) < trimmed_bottom(i);
      });
    });
  }

  // Columns are read one after the other only if one of them holds lines one above the
  // other; otherwise the split is one row broken by a wide gap, read as a row. A column
  // of short entries each beside a line of its neighbour (prices on a receipt, the
  // labels of a form) holds cells of rows, read across.
  bool is_columnar(const std::vector<Indices>& columns) const {
    if (columns.size() < 2) return false;
    const bool stacked = std::any_of(columns.begin(), columns.end(), [this](const Indices& c) {
      return rows(c).size() > 1;
    });
    if (!stacked) return false;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      std::vector<float> widths;
      for (std::size_t i : columns[c]) widths.push_back(extents_[i].right - extents_[i].left);
      if (median(std::move(widths)) >= kCellWidthHeights * unit_) continue;
      if ((c > 0 && rows_match(columns[c], columns[c - 1])) ||
          (c + 1 < columns.size() && rows_match(columns[c], columns[c + 1]))) {
        return false;
      }
    }
    return true;
  }

  float row_height(const Indices& row) const {
    std::vector<float> heights;
    for (std::size_t i : row) heights.push_back(extents_[i].height());
    return median(std::move(heights));
  }

  // Rows at the top and at the bottom of a set with columns that stand apart from the
  // columns: at the top, rows whose boxes are taller than the page's text (a title that
  // happens to sit over one column only, centred over the middle one of three) or with
  // a section gap under them (a running header); at the bottom, rows with a section gap
  // above them (a footer, a page number in a corner). Returns the number of rows at the
  // top and at the bottom.
  std::pair<std::size_t, std::size_t> margins(const std::vector<Indices>& rows) const {
    const float gap = kSectionGapHeights * unit_;
    auto top_of = [this](const Indices& row) {
      float top = INFINITY;
      for (std::size_t i : row) top = std::min(top, extents_[i].top);
      return top;
    };
    auto bottom_of = [this](const Indices& row) {
      float bottom = -INFINITY;
      for (std::size_t i : row) bottom = std::max(bottom, extents_[i].bottom);
      return bottom;
    };
    std::size_t head = 0;
    float bottom_above = -INFINITY;
    while (head + 1 < rows.size()) {
      bottom_above = std::max(bottom_above, bottom_of(rows[head]));
      float top_below = INFINITY;
      for (std::size_t r = head + 1; r < rows.size(); ++r) {
        top_below = std::min(top_below, top_of(rows[r]));
      }
      const bool tall = row_height(rows[head]) >= kHeightChange * unit_;
      if (!tall && top_below - bottom_above <= gap) break;
      ++head;
    }
    std::size_t foot = 0;
    while (head + foot + 1 < rows.size()) {
      const std::size_t r = rows.size() - 1 - foot;
      float bottom = -INFINITY;
      for (std::size_t above = 0; above < r; ++above) {
        bottom = std::max(bottom, bottom_of(rows[above]));
      }
      if (top_of(rows[r]) - bottom <= gap) break;
      ++foot;
    }
    return {head, foot};
  }

  void split(const Indices& lines) {
    const std::vector<Indices> cols = columns(lines);
    if (is_columnar(cols)) {
      const std::vector<Indices> all_rows = rows(lines);
      const auto [head, foot] = margins(all_rows);
      if (head == 0 && foot == 0) {
        for (const Indices& column : cols) split(column);
        return;
      }
      Indices header, rest, footer;
      for (std::size_t r = 0; r < all_rows.size(); ++r) {
        Indices& part = r < head ? header : r + foot >= all_rows.size() ? footer : rest;
        part.insert(part.end(), all_rows[r].begin(), all_rows[r].end());
      }
      flush(header);
      split(rest);
      flush(footer);
      return;
    }
    // Rows of the set, merged into sections: a row joins the section above while the
    // two share a gutter, or while neither has one, unless a wide gap parts them.
    std::vector<Indices> sections;
    Spans section_spans;
    float section_bottom = -INFINITY;
    for (const Indices& row : rows(lines)) {
      const Spans row_spans = spans_of(row);
      const bool row_has_gutter = row_spans.size() > 1;
      float row_top = INFINITY, row_bottom = -INFINITY;
      for (std::size_t i : row) {
        row_top = std::min(row_top, extents_[i].top);
        row_bottom = std::max(row_bottom, extents_[i].bottom);
      }
      const bool far_below = row_top - section_bottom > kSectionGapHeights * unit_;
      section_bottom = std::max(section_bottom, row_bottom);
      if (!sections.empty() && !far_below) {
        Spans joined = section_spans;
        joined.insert(joined.end(), row_spans.begin(), row_spans.end());
        joined = merged(std::move(joined));
        // Lines without columns above a row with them join it only if they keep out of
        // its gutters: a title that reaches into a gutter is not part of a column.
        const bool plain_above = section_spans.size() == 1;
        const bool fits =
            !plain_above || !row_has_gutter || clear_of_gaps(sections.back(), row_spans);
        if ((joined.size() > 1 && fits) || (plain_above && !row_has_gutter)) {
          sections.back().insert(sections.back().end(), row.begin(), row.end());
          section_spans = std::move(joined);
          continue;
        }
      }
      sections.push_back(row);
      section_spans = row_spans;
      section_bottom = row_bottom;
    }
    // Sections without columns next to each other form one block; sections with
    // columns are laid out on their own. A set that is a single section cannot have
    // columns here (they were looked for above), so the recursion ends.
    Indices plain;
    for (Indices& section : sections) {
      if (sections.size() > 1 && is_columnar(columns(section))) {
        flush(plain);
        split(section);
      } else {
        plain.insert(plain.end(), section.begin(), section.end());
      }
    }
    flush(plain);
  }

  // Ends a block: its lines in the order sort_polygon gives them. They are handed over
  // in the input's order, so that boxes with equal keys fall as they do when
  // sort_polygon sorts the whole page (its sort is not stable).
  void flush(Indices& lines) {
    if (lines.empty()) return;
    std::sort(lines.begin(), lines.end());
    std::vector<std::vector<cv::Point2f>> subset;
    subset.reserve(lines.size());
    for (std::size_t i : lines) subset.push_back(boxes_[i]);
    Indices ordered;
    ordered.reserve(lines.size());
    for (std::size_t k : sort_polygon_order(subset)) ordered.push_back(lines[k]);
    blocks_.push_back(std::move(ordered));
    lines.clear();
  }

  const std::vector<std::vector<cv::Point2f>>& boxes_;
  std::vector<Extent> extents_;
  float unit_ = 1.0f;
  std::vector<Indices> blocks_;
};

struct Row {
  float left = INFINITY, top = INFINITY, bottom = -INFINITY, height = 0.0f;
};

Row row_extent(const Layout& layout, const Indices& row) {
  Row r;
  std::vector<float> heights;
  for (std::size_t i : row) {
    const Extent& e = layout.extent(i);
    r.left = std::min(r.left, e.left);
    r.top = std::min(r.top, e.top);
    r.bottom = std::max(r.bottom, e.bottom);
    heights.push_back(e.height());
  }
  r.height = median(std::move(heights));
  return r;
}

// Paragraph number of each line of the page, local to its block (0, 1, ...), by row.
std::vector<int> paragraphs_in_blocks(const Layout& layout, const std::vector<Indices>& blocks,
                                      std::size_t line_count) {
  std::vector<std::vector<Row>> block_rows;
  std::vector<std::vector<Indices>> block_row_lines;
  std::vector<float> gaps;
  for (const Indices& block : blocks) {
    block_row_lines.push_back(layout.rows(block));
    std::vector<Row> rows;
    for (const Indices& row : block_row_lines.back()) rows.push_back(row_extent(layout, row));
    for (std::size_t r = 1; r < rows.size(); ++r) {
      gaps.push_back(rows[r].top - rows[r - 1].bottom);
    }
    block_rows.push_back(std::move(rows));
  }
  // The usual gap between lines of a paragraph: most rows of a page are inside one.
  const float line_gap = median(gaps);
  const float unit = layout.unit();

  std::vector<int> paragraph(line_count, 0);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::vector<Row>& rows = block_rows[b];
    float block_left = INFINITY;
    for (const Row& row : rows) block_left = std::min(block_left, row.left);
    int number = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r > 0) {
        const Row& above = rows[r - 1];
        const Row& row = rows[r];
        const bool wide_gap = row.top - above.bottom > line_gap + kParagraphGapHeights * unit;
        const bool indented = row.left - block_left >= kIndentHeights * unit &&
                              above.left - block_left < kFlushHeights * unit;
        const float taller = std::max(row.height, above.height);
        const float shorter = std::min(row.height, above.height);
        const bool new_size = taller > kHeightChange * shorter;
        if (wide_gap || indented || new_size) ++number;
      }
      for (std::size_t i : block_row_lines[b][r]) paragraph[i] = number;
    }
  }
  return paragraph;
}

}  // namespace

std::vector<LayoutLine> page_layout(const std::vector<std::vector<cv::Point2f>>& boxes) {
  check_boxes(boxes);
  if (boxes.empty()) return {};
  Layout layout(boxes);
  const std::vector<Indices>& blocks = layout.blocks();
  const std::vector<int> local_paragraph = paragraphs_in_blocks(layout, blocks, boxes.size());

  // Numbers in reading order over the page. Inside a block sort_polygon may put a line
  // of a lower row after one of the next (its 10-pixel rule on tiny text), so a
  // paragraph is counted anew whenever the local number changes.
  std::vector<LayoutLine> lines;
  lines.reserve(boxes.size());
  int paragraph = -1;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    int previous_local = -1;
    for (std::size_t i : blocks[b]) {
      if (local_paragraph[i] != previous_local) ++paragraph;
      previous_local = local_paragraph[i];
      lines.push_back(LayoutLine{i, static_cast<int>(b), paragraph});
    }
  }
  return lines;
}

}  // namespace lumo
