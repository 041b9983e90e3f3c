#include "engine/label_layout.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace lumo::detail {
namespace {

// Outlines are 2 pixels thick, centred on the polygon's edges: they cover one pixel
// outside the truncated points' bounding rectangle.
constexpr int kOutlineReach = 1;
// Clear pixels between a label and its own outline.
constexpr int kGapToOutline = 1;

cv::Point to_upright(cv::Point p, int quarter_turns, cv::Size image) {
  switch (quarter_turns) {
    case 1: return {p.y, image.width - 1 - p.x};
    case 2: return {image.width - 1 - p.x, image.height - 1 - p.y};
    case 3: return {image.height - 1 - p.y, p.x};
    default: return p;
  }
}

int quarter_turns_of(const std::vector<cv::Point2f>& polygon) {
  if (polygon.size() < 2) return 0;
  const cv::Point2f along = polygon[1] - polygon[0];
  if (along.x == 0.0f && along.y == 0.0f) return 0;
  // Image rows grow downward: text running down the page is turned clockwise.
  const double turns = std::atan2(along.y, along.x) / (CV_PI / 2.0);
  return ((static_cast<int>(std::lround(turns)) % 4) + 4) % 4;
}

cv::Rect bounds_of(const std::vector<cv::Point2f>& polygon) {
  std::vector<cv::Point> points;
  points.reserve(polygon.size());
  for (const cv::Point2f& p : polygon) points.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

// The text's own height: the polygon's second side from its top-left corner (a skewed
// line's bounding rectangle is taller than its text); without four corners, the
// upright bounding rectangle's.
double line_height(const std::vector<cv::Point2f>& polygon, const cv::Rect& upright_bounds) {
  if (polygon.size() == 4) return cv::norm(polygon[3] - polygon[0]);
  return upright_bounds.height;
}

int overlap(const cv::Rect& candidate, const std::vector<cv::Rect>& obstacles, std::size_t skip) {
  int area = 0;
  for (std::size_t k = 0; k < obstacles.size(); ++k) {
    if (k != skip) area += (candidate & obstacles[k]).area();
  }
  return area;
}

// A crowded label's cost: a label covered hides a reading, an outline covered only a
// strip of the page. Returns (area of labels covered, area of outlines covered).
std::pair<int, int> crowding(const cv::Rect& candidate, const std::vector<cv::Rect>& obstacles,
                             std::size_t lines, std::size_t skip) {
  std::pair<int, int> covered{0, 0};
  for (std::size_t k = 0; k < obstacles.size(); ++k) {
    if (k == skip) continue;
    (k < lines ? covered.second : covered.first) += (candidate & obstacles[k]).area();
  }
  return covered;
}

// Where a label may go, in the text's own direction, in order of preference: the line
// above it and the one below it are read with it; after or before it (in the margin)
// when the lines are too close together.
enum class Side { kAbove, kBelow, kAfter, kBefore };
constexpr Side kSides[] = {Side::kAbove, Side::kBelow, Side::kAfter, Side::kBefore};

bool beside(Side side) { return side == Side::kAfter || side == Side::kBefore; }
// A label in the margin is kept lower than its line, so that the labels of close lines
// do not push each other out to alternate sizes.
constexpr double kBesideToLineHeight = 0.6;

struct Candidate {
  cv::Rect box;  // upright frame
  int font_height = 0;
};

}  // namespace

LabelMetrics label_metrics(int font_height) {
  return {std::max(1, font_height / 6), static_cast<int>(std::ceil(1.05 * font_height)),
          static_cast<int>(std::ceil(0.28 * font_height))};
}

cv::Size turned_size(cv::Size image, int quarter_turns) {
  return quarter_turns % 2 == 0 ? image : cv::Size(image.height, image.width);
}

cv::Rect rect_to_upright(const cv::Rect& rect, int quarter_turns, cv::Size image) {
  if (rect.empty()) return rect;
  const cv::Point a = to_upright(rect.tl(), quarter_turns, image);
  const cv::Point b = to_upright(rect.br() - cv::Point(1, 1), quarter_turns, image);
  return cv::Rect(cv::Point(std::min(a.x, b.x), std::min(a.y, b.y)),
                  cv::Point(std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1));
}

std::vector<LabelBox> place_labels(cv::Size image,
                                   const std::vector<std::vector<cv::Point2f>>& polygons,
                                   const std::vector<std::string>& texts,
                                   const TextWidth& text_width) {
  std::vector<LabelBox> labels(polygons.size());
  // Obstacles in image pixels: every outline as drawn, then every label placed.
  std::vector<cv::Rect> obstacles;
  obstacles.reserve(2 * polygons.size());
  for (const auto& polygon : polygons) {
    const cv::Rect b = bounds_of(polygon);
    obstacles.push_back(b.empty() ? b
                                  : cv::Rect(b.x - kOutlineReach, b.y - kOutlineReach,
                                             b.width + 2 * kOutlineReach,
                                             b.height + 2 * kOutlineReach));
  }
  const cv::Rect whole_image(cv::Point(0, 0), image);

  for (std::size_t i = 0; i < polygons.size() && i < texts.size(); ++i) {
    if (texts[i].empty() || polygons[i].empty()) continue;
    const int turns = quarter_turns_of(polygons[i]);
    const cv::Size frame = turned_size(image, turns);
    const cv::Rect line = rect_to_upright(bounds_of(polygons[i]), turns, image);
    const cv::Rect frame_rect(cv::Point(0, 0), frame);
    const int wanted = std::max(
        kSmallestLabelFont,
        static_cast<int>(std::lround(kLabelToLineHeight * line_height(polygons[i], line))));

    // The box of the label at `font_height` on one side of the line, in the upright
    // frame. Above and below it starts where the line starts, moved left when it would
    // leave the image; beside it is centred on the line's height.
    auto box_at = [&](int font_height, Side side) {
      const int width = text_width(texts[i], font_height) + 2 * label_metrics(font_height).padding;
      const int height = label_metrics(font_height).box_height();
      const int clear = kOutlineReach + kGapToOutline;
      const int x_along = std::max(0, std::min(line.x, frame.width - width));
      const int y_beside = line.y + (line.height - height) / 2;
      switch (side) {
        case Side::kAbove: return cv::Rect(x_along, line.y - clear - height, width, height);
        case Side::kBelow: return cv::Rect(x_along, line.br().y + clear, width, height);
        case Side::kAfter: return cv::Rect(line.br().x + clear, y_beside, width, height);
        default: return cv::Rect(line.x - clear - width, y_beside, width, height);
      }
    };
    auto in_image = [&](const cv::Rect& upright) {
      const cv::Rect back = rect_to_upright(upright, (4 - turns) % 4, frame);
      return std::make_pair((back & whole_image) == back, back);
    };

    // In the margin a label moves on past the ends of the neighbouring lines that reach
    // further out than its own: the labels of a paragraph line up beside it.
    std::vector<cv::Rect> upright_obstacles;
    upright_obstacles.reserve(obstacles.size());
    for (const cv::Rect& o : obstacles) upright_obstacles.push_back(rect_to_upright(o, turns, image));
    auto clear_of_neighbours = [&](cv::Rect box, Side side) {
      for (bool moved = true; moved;) {
        moved = false;
        for (std::size_t k = 0; k < upright_obstacles.size(); ++k) {
          const cv::Rect& o = upright_obstacles[k];
          if (k == i || (box & o).empty()) continue;
          box.x = side == Side::kAfter ? o.br().x + kGapToOutline : o.x - kGapToOutline - box.width;
          moved = box.x >= 0 && box.br().x <= frame.width;
          if (!moved) return box;
        }
      }
      return box;
    };

    Candidate chosen;
    for (int size = wanted; size >= kSmallestLabelFont && chosen.font_height == 0;
         size -= std::max(1, size / 8)) {
      for (Side side : kSides) {
        cv::Rect box = box_at(size, side);
        if (beside(side)) {
          if (box.height > kBesideToLineHeight * line.height) continue;
          box = clear_of_neighbours(box, side);
        }
        const auto [inside, back] = in_image(box);
        if (inside && overlap(back, obstacles, i) == 0) {
          chosen = {box, size};
          break;
        }
      }
    }
    if (chosen.font_height == 0) {
      // Crowded: the smallest size above the line when that hides no other label (the
      // place a reader looks first, the same for every line of a tight paragraph),
      // else on the side that hides the least of the other labels, then of the outlines.
      std::pair<int, int> least{-1, -1};
      for (Side side : kSides) {
        const auto [inside, back] = in_image(box_at(kSmallestLabelFont, side));
        if (!inside) continue;
        const std::pair<int, int> covered = crowding(back, obstacles, polygons.size(), i);
        if (least.first < 0 || covered < least || (side == Side::kAbove && covered.first == 0)) {
          least = covered;
          chosen = {box_at(kSmallestLabelFont, side), kSmallestLabelFont};
          if (side == Side::kAbove && covered.first == 0) break;
        }
      }
    }
    if (chosen.font_height == 0) {
      // Neither side is inside the image: the label goes over the line's own top edge,
      // shrunk until it fits the image.
      int size = kSmallestLabelFont;
      cv::Rect box = box_at(size, Side::kAbove);
      while (size > 1 && (box.width > frame.width || box.height > frame.height)) {
        box = box_at(--size, Side::kAbove);
      }
      box.y = std::max(0, std::min(line.y, frame.height - box.height));
      chosen = {box & frame_rect, size};
    }
    const cv::Rect placed = rect_to_upright(chosen.box, (4 - turns) % 4, frame) & whole_image;
    labels[i] = {placed, turns, chosen.font_height};
    obstacles.push_back(placed);
  }
  return labels;
}

}  // namespace lumo::detail
