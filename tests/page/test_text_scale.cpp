#include <gtest/gtest.h>

#include "page/boxes.h"
#include "page/text_finder.h"

namespace {

using lumo::test::box;

using lumo::detail::inside_page;
using lumo::detail::kMaxMapPixels;
using lumo::detail::kTargetMapTextPx;
using lumo::detail::median_text_height;
using lumo::detail::second_run_scale;
using lumo::detail::to_original_page;

TEST(TextScale, MedianHeightIsTheShortSideOfTheTypicalBox) {
  EXPECT_EQ(median_text_height({}), 0.0f);
  // Two lines and a heading; vertical boxes count by their short side too.
  EXPECT_EQ(median_text_height({box(0, 0, 500, 40), box(0, 50, 400, 42), box(0, 100, 300, 90)}),
            42.0f);
  EXPECT_EQ(median_text_height({box(0, 0, 30, 600)}), 30.0f);
}

TEST(TextScale, SecondRunOnlyWhenTheTextIsSmallInTheMap) {
  const cv::Size letter_300dpi(2550, 3300);
  const float first = 960.0f / 3300.0f;
  // 10-point text at 300 dpi: boxes about 90 pixels high, 26 in the map.
  const float scale = second_run_scale(90.0f, first, letter_300dpi);
  EXPECT_NEAR(scale, kTargetMapTextPx / 90.0f, 1e-6);
  // Text already large enough in the map: no second run.
  EXPECT_EQ(second_run_scale(120.0f, first, letter_300dpi), 0.0f);
  // A page at its own size with ordinary text: nothing to do.
  EXPECT_EQ(second_run_scale(38.0f, 1.0f, cv::Size(913, 744)), 0.0f);
}

TEST(TextScale, SecondRunStaysWithinTheBudgetsAndCaps) {
  // A poster: the wanted scale is cut to the pixel budget.
  const cv::Size poster(14043, 9933);
  const float scale = second_run_scale(60.0f, 960.0f / 14043.0f, poster);
  EXPECT_LE(static_cast<double>(scale) * scale * poster.area(), kMaxMapPixels * 1.0001);
  // A shrunk page is never enlarged beyond its own size.
  EXPECT_EQ(second_run_scale(10.0f, 0.5f, cv::Size(1920, 1000)), 1.0f);
  // A small image with small print is enlarged at most twice.
  EXPECT_EQ(second_run_scale(8.0f, 1.0f, cv::Size(400, 60)), 2.0f);
  // A change under a quarter is not worth a run: a page just over the detector's limit
  // may grow back only to its own size.
  EXPECT_EQ(second_run_scale(30.0f, 0.9f, cv::Size(1066, 800)), 0.0f);
  // Nothing found on a page the detector shrank: look again at twice the scale.
  EXPECT_EQ(second_run_scale(0.0f, 0.25f, cv::Size(3840, 2000)), 0.5f);
  EXPECT_EQ(second_run_scale(0.0f, 1.0f, cv::Size(500, 500)), 0.0f);
}

TEST(TextScale, BoxesGoBackWithoutTheBorder) {
  const lumo::detail::Border border{32, 0, 32, 0};
  const cv::Size page(100, 40);
  // A box reaching into the border is clipped to the page.
  EXPECT_EQ(to_original_page(box(20, 30, 100, 20), border, page), box(0, 0, 88, 18));
  // A box in the border alone is not a line of the page.
  EXPECT_FALSE(inside_page(box(0, 0, 20, 30), border, page));
  EXPECT_TRUE(inside_page(box(30, 30, 40, 20), border, page));
}

}  // namespace
