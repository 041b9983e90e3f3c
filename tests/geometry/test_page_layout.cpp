// Page layout on hand-made line boxes: columns, full-width lines, blocks, paragraphs.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/geometry.h"
#include "lumo/layout.h"

namespace {

using Polygon = std::vector<cv::Point2f>;

// Line boxes 20 pixels high (the page's unit), 30 pixels apart from top to top.
constexpr float kLineHeight = 20.0f;
constexpr float kPitch = 30.0f;

Polygon box(float left, float top, float width, float height = kLineHeight) {
  return {{left, top}, {left + width, top}, {left + width, top + height}, {left, top + height}};
}

// A page under construction; every line carries a name for readable failures.
struct Page {
  std::vector<Polygon> boxes;
  std::vector<std::string> names;

  void add(const std::string& name, float left, float top, float width,
           float height = kLineHeight) {
    boxes.push_back(box(left, top, width, height));
    names.push_back(name);
  }
  // `count` lines named prefix0, prefix1, ... stacked from `top`, with ragged widths.
  void column(const std::string& prefix, float left, float top, float width, int count) {
    for (int i = 0; i < count; ++i) {
      const float ragged = static_cast<float>((i * 37) % 60);
      add(prefix + std::to_string(i), left, top + kPitch * static_cast<float>(i), width - ragged);
    }
  }
};

std::vector<std::string> reading(const Page& page, const std::vector<lumo::LayoutLine>& lines) {
  std::vector<std::string> names;
  for (const lumo::LayoutLine& line : lines) names.push_back(page.names[line.index]);
  return names;
}

// Lines grouped by block, in reading order, e.g. {{"h"}, {"a0", "a1"}, {"b0"}}.
std::vector<std::vector<std::string>> blocks(const Page& page) {
  const std::vector<lumo::LayoutLine> lines = lumo::page_layout(page.boxes);
  std::vector<std::vector<std::string>> grouped;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // Numbers run 0, 1, ... without gaps in reading order.
    if (k == 0 || lines[k].block != lines[k - 1].block) {
      EXPECT_EQ(lines[k].block, static_cast<int>(grouped.size()));
      grouped.emplace_back();
    }
    grouped.back().push_back(page.names[lines[k].index]);
  }
  return grouped;
}

std::vector<std::string> names(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(PageLayout, SingleColumnPagesKeepTheOrderOfSortPolygon) {
  struct Case {
    std::string name;
    Page page;
  };
  std::vector<Case> cases;
  {
    Page p;
    p.column("l", 40, 40, 600, 12);
    cases.push_back({"ragged column", p});
  }
  {
    Page p;  // detector order scrambled: the layout must not depend on it
    p.column("l", 40, 40, 600, 8);
    std::swap(p.boxes[0], p.boxes[5]);
    std::swap(p.names[0], p.names[5]);
    std::swap(p.boxes[2], p.boxes[7]);
    std::swap(p.names[2], p.names[7]);
    cases.push_back({"scrambled input", p});
  }
  {
    Page p;  // heading, indented first lines, a paragraph gap, a centred footer
    p.add("title", 200, 10, 240, 36);
    p.column("a", 40, 70, 600, 4);
    p.boxes[1] = box(70, 70, 570);
    p.column("b", 40, 220, 600, 3);
    p.add("footer", 290, 330, 60);
    cases.push_back({"heading, paragraphs and footer", p});
  }
  {
    Page p;  // one line broken by the detector at a wide gap, between whole lines
    p.column("l", 40, 40, 600, 3);
    p.add("left part", 40, 130, 200);
    p.add("right part", 300, 132, 340);
    p.column("m", 40, 160, 600, 3);
    cases.push_back({"line broken in two", p});
  }
  {
    // Justified lines split by the detector at wide spaces, the gaps (a quarter of the
    // line height) lined up over four rows: spaces, not a gutter.
    Page p;
    for (int i = 0; i < 4; ++i) {
      const float y = 40.0f + kPitch * static_cast<float>(i);
      const float split = 300.0f + static_cast<float>(i);
      p.add("left" + std::to_string(i), 40, y, split - 40);
      p.add("right" + std::to_string(i), split + 5, y, 640 - split - 5);
    }
    cases.push_back({"justified lines split at spaces", p});
  }
  {
    Page p;  // a short closing line and a signature to the right, one line each
    p.column("l", 40, 40, 600, 3);
    p.add("Yours,", 40, 130, 80);
    p.add("signature", 400, 160, 200);
    cases.push_back({"signature on the right", p});
  }
  {
    Page p;  // a receipt: items on the left, prices on the right of the same rows
    for (int i = 0; i < 6; ++i) {
      const float y = 40.0f + kPitch * static_cast<float>(i);
      p.add("item" + std::to_string(i), 40, y + static_cast<float>(i % 3),
            140.0f + static_cast<float>((i * 53) % 120));
      p.add("price" + std::to_string(i), 420, y, 60);
    }
    cases.push_back({"receipt", p});
  }
  {
    Page p;  // a form: short labels, long values beside them
    const char* labels[] = {"Name:", "Address:", "Date:", "Signed:"};
    for (int i = 0; i < 4; ++i) {
      const float y = 40.0f + kPitch * static_cast<float>(i);
      p.add(labels[i], 40, y, 50.0f + 10.0f * static_cast<float>(i));
      p.add(std::string("value") + std::to_string(i), 160, y + 2, 400);
    }
    cases.push_back({"form", p});
  }
  {
    Page p;  // many boxes with equal top-left corners: ties fall as in sort_polygon
    for (int i = 0; i < 40; ++i) {
      p.add("e" + std::to_string(i), 40, 40.0f + kPitch * static_cast<float>((i * 7) % 5),
            200.0f + static_cast<float>(i));
    }
    cases.push_back({"equal corners", p});
  }
  {
    Page p;  // tiny text: sort_polygon's 10-pixel rule pulls lines of the next row up
    for (int i = 0; i < 6; ++i) {
      const float y = 10.0f + 7.0f * static_cast<float>(i);
      p.add("t" + std::to_string(i), 40.0f + static_cast<float>((i * 13) % 30), y, 200, 5);
    }
    cases.push_back({"tiny text", p});
  }
  for (const Case& c : cases) {
    const std::vector<lumo::LayoutLine> lines = lumo::page_layout(c.page.boxes);
    const std::vector<std::size_t> expected = lumo::sort_polygon_order(c.page.boxes);
    ASSERT_EQ(lines.size(), expected.size()) << c.name;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].index, expected[k]) << c.name << ", position " << k;
      EXPECT_EQ(lines[k].block, 0) << c.name << ", position " << k;
    }
  }
}

TEST(PageLayout, ColumnsAreReadOneAfterTheOther) {
  struct Case {
    std::string name;
    Page page;
    std::vector<std::vector<std::string>> blocks;
  };
  std::vector<Case> cases;
  {
    Page p;  // rows at the same heights in both columns: the case that interleaved
    p.column("a", 40, 40, 400, 10);
    p.column("b", 470, 40, 400, 10);
    cases.push_back({"two columns", p, {names("a", 10), names("b", 10)}});
  }
  {
    Page p;  // the right column starts lower and ends earlier; rows are offset
    p.column("a", 40, 40, 400, 10);
    p.column("b", 470, 115, 400, 5);
    cases.push_back({"unequal columns", p, {names("a", 10), names("b", 5)}});
  }
  {
    Page p;
    p.column("a", 40, 40, 260, 8);
    p.column("b", 330, 40, 260, 7);
    p.column("c", 620, 40, 260, 8);
    cases.push_back({"three columns", p, {names("a", 8), names("b", 7), names("c", 8)}});
  }
  {
    // A title over both columns, a line in the middle that crosses the gutter (a
    // caption under a figure spanning the page), then two columns again.
    Page p;
    p.add("title", 40, 0, 700, 40);
    p.column("a", 40, 70, 400, 5);
    p.column("b", 470, 70, 400, 5);
    p.add("caption", 40, 240, 830);
    p.column("c", 40, 290, 400, 4);
    p.column("d", 470, 290, 400, 3);
    cases.push_back({"full-width lines", p,
                     {{"title"}, names("a", 5), names("b", 5), {"caption"}, names("c", 4),
                      names("d", 3)}});
  }
  {
    // A title in a larger size centred over the middle one of three columns only.
    Page p;
    p.add("title", 340, 0, 220, 36);
    p.column("a", 40, 60, 260, 5);
    p.column("b", 330, 60, 260, 5);
    p.column("c", 620, 60, 260, 5);
    cases.push_back({"title over the middle column", p,
                     {{"title"}, names("a", 5), names("b", 5), names("c", 5)}});
  }
  {
    // A title that ends inside the gutter, over a first row whose right line starts
    // indented: the title is not part of the left column.
    Page p;
    p.add("title", 40, 0, 445, 40);
    p.column("a", 40, 60, 400, 6);
    p.column("b", 470, 60, 400, 6);
    p.boxes[p.boxes.size() - 6] = box(500, 60, 370);  // b0 indented past the title's end
    cases.push_back({"title into the gutter", p, {{"title"}, names("a", 6), names("b", 6)}});
  }
  {
    // A running header over both columns (its two parts each over one column) and a
    // page number in the bottom left corner, both set apart by wide gaps.
    Page p;
    p.add("journal", 40, 0, 200);
    p.add("page 37", 760, 0, 110);
    p.column("a", 40, 60, 400, 6);
    p.column("b", 470, 60, 400, 6);
    p.add("37", 40, 300, 30);
    cases.push_back({"running header and page number", p,
                     {{"journal", "page 37"}, names("a", 6), names("b", 6), {"37"}}});
  }
  {
    // A caption under a figure inside the right column stays in that column.
    Page p;
    p.column("a", 40, 40, 400, 10);
    p.add("caption", 500, 220, 300);
    p.column("b", 470, 250, 400, 3);
    cases.push_back({"caption in a column", p,
                     {names("a", 10), concat({{"caption"}, names("b", 3)})}});
  }
  {
    // A letter: the sender's letterhead on the right, the recipient's address on the
    // left a little lower, the date under the address after a gap, then the letter's
    // text across the page.
    Page p;
    p.column("head", 520, 20, 260, 4);
    p.column("to", 40, 50, 220, 4);
    p.add("date", 40, 200, 120);
    p.column("body", 40, 240, 740, 4);
    cases.push_back({"letterhead beside an address", p,
                     {names("to", 4), names("head", 4), concat({{"date"}, names("body", 4)})}});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(blocks(c.page), c.blocks) << c.name;
  }
}

TEST(PageLayout, SlantedTwoColumnPageIsStillReadByColumn) {
  // Two columns 40 lines tall on a page turned by 1.5 degrees: the column edges move
  // 31 pixels over the column's height, more than the 30-pixel gutter.
  Page p;
  p.column("a", 40, 40, 400, 40);
  p.column("b", 470, 40, 400, 40);
  const float angle = 1.5f * static_cast<float>(CV_PI) / 180.0f;
  for (Polygon& polygon : p.boxes) {
    for (cv::Point2f& pt : polygon) {
      pt = {pt.x * std::cos(angle) - pt.y * std::sin(angle),
            pt.x * std::sin(angle) + pt.y * std::cos(angle) + 20.0f};
    }
  }
  EXPECT_EQ(blocks(p), (std::vector<std::vector<std::string>>{names("a", 40), names("b", 40)}));
}

TEST(PageLayout, ParagraphsStartAtGapsIndentsAndSizeChanges) {
  Page p;
  p.add("heading", 40, 0, 300, 32);      // taller than the text below
  p.column("a", 40, 42, 600, 3);         // follows the heading at the usual gap
  p.column("b", 40, 162, 600, 3);        // 30 pixels of extra space above
  p.column("c", 40, 252, 600, 3);
  p.boxes.back() = box(40, 312, 600);
  p.boxes[p.boxes.size() - 3] = box(80, 252, 560);  // first line indented by 40
  p.column("d", 40, 342, 600, 2);        // flush left after a flush-left line: same paragraph
  const std::vector<lumo::LayoutLine> lines = lumo::page_layout(p.boxes);
  std::vector<std::string> read;
  std::vector<int> paragraphs;
  for (const lumo::LayoutLine& line : lines) {
    read.push_back(p.names[line.index]);
    paragraphs.push_back(line.paragraph);
    EXPECT_EQ(line.block, 0);
  }
  EXPECT_EQ(read, concat({{"heading"}, names("a", 3), names("b", 3), names("c", 3),
                          names("d", 2)}));
  EXPECT_EQ(paragraphs, (std::vector<int>{0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3}));
}

TEST(PageLayout, ParagraphNumbersRunOverThePageAndStayInTheirBlock) {
  Page p;
  p.column("a", 40, 40, 400, 6);
  p.boxes[3] = box(70, 40 + 3 * kPitch, 370);  // an indented first line in column a
  p.column("b", 470, 40, 400, 6);
  const std::vector<lumo::LayoutLine> lines = lumo::page_layout(p.boxes);
  std::vector<int> blocks_of, paragraphs;
  for (const lumo::LayoutLine& line : lines) {
    blocks_of.push_back(line.block);
    paragraphs.push_back(line.paragraph);
  }
  EXPECT_EQ(reading(p, lines), concat({names("a", 6), names("b", 6)}));
  EXPECT_EQ(blocks_of, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(paragraphs, (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
}

TEST(PageLayout, EmptyPageAndBadBoxes) {
  EXPECT_TRUE(lumo::page_layout({}).empty());
  const std::vector<lumo::LayoutLine> one = lumo::page_layout({box(5, 5, 50)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].index, 0u);
  EXPECT_EQ(one[0].block, 0);
  EXPECT_EQ(one[0].paragraph, 0);

  struct Case {
    std::string name;
    std::vector<Polygon> boxes;
    std::string message;
  } cases[] = {
      {"empty box", {box(0, 0, 10), {}}, "page_layout: box 1 has no points"},
      {"NaN", {box(0, 0, 10), box(0, 30, 10), box(NAN, 60, 10)},
       "page_layout: box 2 has a non-finite coordinate"},
      {"infinity", {box(0, INFINITY, 10)}, "page_layout: box 0 has a non-finite coordinate"},
  };
  for (const Case& c : cases) {
    try {
      lumo::page_layout(c.boxes);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

}  // namespace
