// Line boxes lengthened at their ends, so that a full stop at the edge of the detector's
// box is inside the line image, without reaching into the page's edge or another box.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/geometry.h"

namespace {

using Polygon = std::vector<cv::Point2f>;

void expect_box(const Polygon& actual, const Polygon& expected, const std::string& name) {
  ASSERT_EQ(actual.size(), expected.size()) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].x, expected[i].x, 1e-3) << name << ", corner " << i;
    EXPECT_NEAR(actual[i].y, expected[i].y, 1e-3) << name << ", corner " << i;
  }
}

// Table: one box 20 pixels high (100 wide unless tall) on a 400 x 300 page, lengthened by
// a quarter of its height (5 pixels) at the ends asked for, along the line's direction.
TEST(ExtendLineEnds, MovesTheChosenEndsAlongTheLine) {
  const cv::Size page(400, 300);
  struct Case {
    std::string name;
    Polygon box;
    lumo::LineEnds ends;
    Polygon expected;
  } cases[] = {
      {"both ends", {{100, 50}, {200, 50}, {200, 70}, {100, 70}}, {true, true},
       {{95, 50}, {205, 50}, {205, 70}, {95, 70}}},
      {"end only", {{100, 50}, {200, 50}, {200, 70}, {100, 70}}, {false, true},
       {{100, 50}, {205, 50}, {205, 70}, {100, 70}}},
      {"neither", {{100, 50}, {200, 50}, {200, 70}, {100, 70}}, {false, false},
       {{100, 50}, {200, 50}, {200, 70}, {100, 70}}},
      // Tilted by atan(3/4): 100 long, 20 high; the ends move 5 along (0.8, 0.6).
      {"tilted", {{100, 100}, {180, 160}, {168, 176}, {88, 116}}, {true, true},
       {{96, 97}, {184, 163}, {172, 179}, {84, 113}}},
      // A tall box holds a line running down the page: its ends are its top and bottom.
      {"tall", {{100, 100}, {120, 100}, {120, 200}, {100, 200}}, {true, true},
       {{100, 95}, {120, 95}, {120, 205}, {100, 205}}},
  };
  for (const Case& c : cases) {
    const auto extended = lumo::extend_line_ends({c.box}, {c.ends}, 0.25f, page);
    ASSERT_EQ(extended.size(), 1u) << c.name;
    expect_box(extended[0], c.expected, c.name);
  }
}

TEST(ExtendLineEnds, StopsShortOfThePageEdge) {
  // The end is 3 pixels from the page's last column (399): the full 5 pixels would leave
  // the page, half of them fit. The start lies on column 0 and cannot move at all.
  const Polygon box{{0, 50}, {396, 50}, {396, 70}, {0, 70}};
  const auto extended = lumo::extend_line_ends({box}, {{true, true}}, 0.25f, cv::Size(400, 300));
  expect_box(extended[0], {{0, 50}, {398.5f, 50}, {398.5f, 70}, {0, 70}}, "page edge");
}

TEST(ExtendLineEnds, StopsShortOfAnotherBox) {
  // Two boxes on one row, 4 pixels apart: neither reaches into the other, and the outer
  // ends, far from anything, move the full 5 pixels.
  const Polygon left{{100, 50}, {200, 50}, {200, 70}, {100, 70}};
  const Polygon right{{204, 50}, {300, 50}, {300, 70}, {204, 70}};
  const auto extended =
      lumo::extend_line_ends({left, right}, {{true, true}, {true, true}}, 0.25f, cv::Size(400, 300));
  EXPECT_NEAR(extended[0][0].x, 95.0f, 1e-3);
  EXPECT_LT(extended[0][1].x, 204.0f);
  EXPECT_GT(extended[1][0].x, 200.0f);
  EXPECT_NEAR(extended[1][1].x, 305.0f, 1e-3);
  // The rows above and below are not in the way.
  const Polygon above{{100, 20}, {300, 20}, {300, 45}, {100, 45}};
  const auto free = lumo::extend_line_ends({left, above}, {{true, true}, {false, false}}, 0.25f,
                                           cv::Size(400, 300));
  expect_box(free[0], {{95, 50}, {205, 50}, {205, 70}, {95, 70}}, "row above");
}

TEST(ExtendLineEnds, RefusesBadArguments) {
  const Polygon box{{100, 50}, {200, 50}, {200, 70}, {100, 70}};
  const cv::Size page(400, 300);
  EXPECT_THROW(lumo::extend_line_ends({box}, {{true, true}}, -0.1f, page), std::invalid_argument);
  EXPECT_THROW(lumo::extend_line_ends({box}, {{true, true}}, NAN, page), std::invalid_argument);
  EXPECT_THROW(lumo::extend_line_ends({box}, {}, 0.25f, page), std::invalid_argument);
  EXPECT_THROW(lumo::extend_line_ends({{{1, 1}, {5, 1}, {5, 5}}}, {{true, true}}, 0.25f, page),
               std::invalid_argument);
}

}  // namespace
