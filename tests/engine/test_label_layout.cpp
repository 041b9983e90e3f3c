#include "engine/label_layout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

using lumo::detail::LabelBox;
using lumo::detail::place_labels;
using lumo::detail::rect_to_upright;
using lumo::detail::turned_size;
using Polygon = std::vector<cv::Point2f>;

// A stand-in for the font: every character 0.6 em wide.
int fake_width(const std::string& text, int font_height) {
  return static_cast<int>(text.size()) * font_height * 6 / 10;
}

Polygon rect_polygon(int x0, int y0, int x1, int y1) {
  return {{float(x0), float(y0)}, {float(x1), float(y0)}, {float(x1), float(y1)}, {float(x0), float(y1)}};
}

// The outline as drawn: the corners' bounding rectangle and the pixel around it.
cv::Rect outline_of(const Polygon& polygon) {
  std::vector<cv::Point> points(polygon.begin(), polygon.end());
  const cv::Rect b = cv::boundingRect(points);
  return {b.x - 1, b.y - 1, b.width + 2, b.height + 2};
}

// Lines of `height` pixels, `pitch` apart, from (x, top).
std::vector<Polygon> paragraph(int count, int x, int top, int width, int height, int pitch) {
  std::vector<Polygon> lines;
  for (int k = 0; k < count; ++k) {
    lines.push_back(rect_polygon(x, top + k * pitch, x + width, top + k * pitch + height));
  }
  return lines;
}

void expect_clear(const std::vector<LabelBox>& labels, const std::vector<Polygon>& lines) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k == i) continue;
      EXPECT_TRUE((labels[i].box & outline_of(lines[k])).empty()) << i << " on line " << k;
      if (k < labels.size()) {
        EXPECT_TRUE((labels[i].box & labels[k].box).empty()) << i << " on label " << k;
      }
    }
    EXPECT_TRUE((labels[i].box & outline_of(lines[i])).empty()) << i << " on its own outline";
  }
}

TEST(LabelLayout, RoomyLinesGetLabelsAboveAtHalfTheirHeight) {
  const auto lines = paragraph(4, 50, 60, 400, 40, 100);
  const std::vector<std::string> texts(4, "a line of text");
  const auto labels = place_labels({600, 500}, lines, texts, fake_width);
  ASSERT_EQ(labels.size(), 4u);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i].font_height, 20) << i;
    EXPECT_EQ(labels[i].quarter_turns, 0) << i;
    EXPECT_EQ(labels[i].box.x, 50) << i;                       // starts where the line starts
    EXPECT_EQ(labels[i].box.br().y, 60 + int(i) * 100 - 2) << i;  // one clear row above the outline
  }
  expect_clear(labels, lines);
}

TEST(LabelLayout, CloseLinesGetSmallerLabelsOrGoToTheMargin) {
  struct Case {
    const char* name;
    cv::Size image;
    int pitch;
  };
  // 40-pixel lines 70 apart leave 30 rows: a smaller label fits between them; 44 apart
  // nothing fits between them, and the right margin takes the labels of the inner lines.
  for (const Case& c : {Case{"gap", {600, 600}, 70}, Case{"margin", {900, 600}, 44}}) {
    const auto lines = paragraph(6, 20, 40, 400, 40, c.pitch);
    const std::vector<std::string> texts(6, "some words here");
    const auto labels = place_labels(c.image, lines, texts, fake_width);
    for (std::size_t i = 1; i + 1 < labels.size(); ++i) {
      EXPECT_GE(labels[i].font_height, lumo::detail::kSmallestLabelFont) << c.name;
      EXPECT_LT(labels[i].font_height, 20) << c.name;
      if (c.pitch == 44) {
        EXPECT_GT(labels[i].box.x, 420) << c.name << " " << i;
      }
    }
    expect_clear(labels, lines);
  }
}

TEST(LabelLayout, LabelsStayInsideTheImage) {
  struct Case {
    const char* name;
    cv::Size image;
    Polygon line;
    std::string text;
  };
  const Case cases[] = {
      {"line on row 0", {300, 200}, rect_polygon(10, 0, 200, 30), "top"},
      {"line on the last row", {300, 200}, rect_polygon(10, 170, 200, 199), "bottom"},
      {"line filling the image", {300, 60}, rect_polygon(0, 0, 299, 59), "everything"},
      {"long text at the right edge", {300, 200}, rect_polygon(250, 100, 299, 130),
       "a label far longer than its line"},
      {"text wider than the image", {120, 200}, rect_polygon(10, 100, 110, 130),
       "a label far longer than the whole image is wide"},
      {"tiny image", {24, 10}, rect_polygon(0, 0, 23, 9), "tiny"},
      {"turned line at the left edge", {200, 300}, {{30, 10}, {30, 290}, {0, 290}, {0, 10}},
       "turned"},
      {"upside-down line at the bottom", {300, 200}, {{290, 199}, {10, 199}, {10, 170}, {290, 170}},
       "upside down"},
      {"corners outside the image", {300, 200}, rect_polygon(-20, -5, 320, 40), "overhang"},
  };
  for (const Case& c : cases) {
    const auto labels = place_labels(c.image, {c.line}, {c.text}, fake_width);
    ASSERT_EQ(labels.size(), 1u) << c.name;
    const cv::Rect box = labels[0].box;
    EXPECT_FALSE(box.empty()) << c.name;
    EXPECT_EQ(box & cv::Rect(cv::Point(0, 0), c.image), box) << c.name << ": " << box;
  }
}

TEST(LabelLayout, EmptyTextsAndMissingTextsGetNoLabel) {
  const auto lines = paragraph(3, 20, 60, 200, 30, 80);
  const auto labels = place_labels({400, 400}, lines, {"", "x"}, fake_width);
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_TRUE(labels[0].box.empty());
  EXPECT_FALSE(labels[1].box.empty());
  EXPECT_TRUE(labels[2].box.empty());
}

// The point of the upright page at `p` in that page turned clockwise `turns` times.
cv::Point2f turn_clockwise(cv::Point2f p, int turns, cv::Size upright) {
  for (int t = 0; t < turns; ++t) {
    p = {float(upright.height - 1) - p.y, p.x};
    upright = {upright.height, upright.width};
  }
  return p;
}

// A turned page's labels are its upright page's labels, turned: each beside its own
// line as on the upright page, none piled up at the top (as upright labels over
// vertical lines would be).
TEST(LabelLayout, LabelsOfATurnedPageTurnWithIt) {
  const cv::Size upright(500, 400);
  auto lines = paragraph(3, 40, 50, 300, 40, 60);
  lines.push_back(rect_polygon(40, 300, 460, 340));  // one that needs the margin
  const std::vector<std::string> texts = {"first line", "second", "third one", "last"};
  const auto expected = place_labels(upright, lines, texts, fake_width);
  for (int turns = 1; turns < 4; ++turns) {
    std::vector<Polygon> turned;
    for (const Polygon& line : lines) {
      Polygon corners;
      for (const cv::Point2f& p : line) corners.push_back(turn_clockwise(p, turns, upright));
      turned.push_back(corners);
    }
    const cv::Size image = turned_size(upright, turns);
    const auto labels = place_labels(image, turned, texts, fake_width);
    ASSERT_EQ(labels.size(), expected.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(labels[i].quarter_turns, turns) << i;
      EXPECT_EQ(labels[i].font_height, expected[i].font_height) << turns << " " << i;
      EXPECT_EQ(rect_to_upright(labels[i].box, turns, image), expected[i].box) << turns << " " << i;
    }
    expect_clear(labels, turned);
  }
}

}  // namespace
