/*
 * Draws annotations on small synthetic white pages and judges the result by pixel, and checks
 * which output path is chosen and how an unusable font or target is reported. The drawing tests
 * share one path: rectangles and texts go in as parallel lists, a canvas comes back, and label
 * pixels are separated from the page and the outlines by exact colour. That works only because the
 * pages are pure white and the outlines pure green. Tests that touch files keep them in a folder
 * under the system's temporary directory and delete it afterwards.
 */
#include "engine/annotation.h"
#include "engine/label_font.h"
#include "engine/label_layout.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

struct PathCase {
  std::string input;
  std::string expected;
};

TEST(AnnotatedPath, DefaultIsStemBesideInput) {
  // A leading dot starts a name, not an extension, so ".hidden" is kept whole. The result is a
  // .png whatever the input's extension was.
  const PathCase cases[] = {
      {"/data/scan.page1.jpg", "/data/scan.page1_annotated.png"},  // only the last extension goes
      {"photo.jpg", "photo_annotated.png"},
      {"archive/img", "archive/img_annotated.png"},
      {"dir/.hidden", "dir/.hidden_annotated.png"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(lumo::detail::default_annotated_path(c.input), c.expected) << c.input;
  }
}

using Polygon = std::vector<cv::Point2f>;

// Corners run clockwise on screen from the top left, as y grows downwards.
Polygon rect_polygon(float x0, float y0, float x1, float y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Only the text is filled in; where a line lies comes from the polygons passed beside the results,
// so both lists need the same length and order.
std::vector<lumo::OcrResult> results_of(const std::vector<std::string>& texts) {
  std::vector<lumo::OcrResult> results(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) results[i].text = texts[i];
  return results;
}

// Pixels of the canvas that differ from the white page, outlines aside.
cv::Mat label_pixels(const cv::Mat& canvas) {
  // Exact matches only: a blended edge pixel is neither pure white nor pure green and so counts as
  // label. Pure white inside the letters drops out, but the filled box around them still gives the
  // right bounding rectangle.
  cv::Mat mask;
  cv::inRange(canvas, cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), mask);
  cv::Mat green;
  cv::inRange(canvas, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
  return ~mask & ~green;
}

TEST(Annotation, OutlinesLabelsAndInputUntouched) {
  cv::Mat page(200, 300, CV_8UC3, cv::Scalar(255, 255, 255));
  // A deep copy is needed here, since plain assignment of a cv::Mat shares its pixels and the
  // comparison below could never fail.
  const cv::Mat before = page.clone();
  const std::vector<Polygon> polygons = {rect_polygon(20.9f, 80.f, 280.f, 110.f)};
  const cv::Mat canvas = lumo::detail::draw_annotations(page, polygons, results_of({"first"}));

  EXPECT_EQ(cv::norm(page, before, cv::NORM_INF), 0.0);
  // Outline in green (B, G, R) along the truncated corners (x 20.9 -> 20).
  EXPECT_EQ(canvas.at<cv::Vec3b>(95, 20), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(canvas.at<cv::Vec3b>(95, 280), cv::Vec3b(0, 255, 0));
  // The label stands above the outline, from its left edge: a filled box, dark behind
  // white letters.
  const cv::Rect label = cv::boundingRect(label_pixels(canvas));
  EXPECT_EQ(label.x, 20);
  // br() is exclusive, so the label's last row is 77, clear of the two pixel thick outline around
  // y 80.
  EXPECT_EQ(label.br().y, 78);
  EXPECT_GT(label.width, 20);
  cv::Mat grey;
  cv::cvtColor(canvas(label), grey, cv::COLOR_BGR2GRAY);
  double darkest = 0, lightest = 0;
  cv::minMaxLoc(grey, &darkest, &lightest);
  EXPECT_LT(darkest, 110);
  EXPECT_GT(lightest, 240);
}

// Lines packed closer than a label is high, with no margin: labels go over other lines'
// outlines, and every outline stays under every label.
TEST(Annotation, OutlinesLieUnderLabels) {
  cv::Mat page(66, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  const std::vector<Polygon> polygons = {rect_polygon(2, 2, 197, 22), rect_polygon(2, 23, 197, 43),
                                         rect_polygon(2, 44, 197, 64)};
  const cv::Mat canvas =
      lumo::detail::draw_annotations(page, polygons, results_of({"one", "two", "three"}));
  // The outlines are drawn again on a mask of their own, because on the canvas the covered parts
  // can no longer be seen. All corners are whole numbers, so the conversion to cv::Point moves
  // none of them.
  cv::Mat outlines(page.size(), CV_8U, cv::Scalar(0));
  for (const Polygon& p : polygons) {
    std::vector<cv::Point> points(p.begin(), p.end());
    cv::polylines(outlines, points, true, cv::Scalar(255), 2, cv::LINE_8);
  }
  const cv::Mat labels = label_pixels(canvas);
  // Without an overlap the loop below would pass whatever the drawing order was.
  ASSERT_GT(cv::countNonZero(labels & outlines), 0) << "no label lies over an outline";
  // Inside every label's box, no outline pixel shows through in its own colour.
  const cv::Ptr<cv::freetype::FreeType2> font = cv::freetype::createFreeType2();
  font->loadFontData(lumo::detail::label_font_path(), 0);
  // Label boxes are computed again with the same page size, polygons, texts and font path, the
  // widths measured by the font itself, so that each can be searched for green.
  const auto boxes = lumo::detail::place_labels(
      page.size(), polygons, {"one", "two", "three"}, [&font](const std::string& text, int height) {
        int baseline = 0;
        return font->getTextSize(text, height, -1, &baseline).width;
      });
  for (const lumo::detail::LabelBox& box : boxes) {
    cv::Mat green;
    cv::inRange(canvas(box.box), cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    EXPECT_EQ(cv::countNonZero(green), 0) << box.box;
  }
}

// Hershey fonts draw every byte of a Vietnamese letter as '?': "Sông" and "Sóng" came
// out alike. Drawn with the font, each tone mark shows.
TEST(Annotation, VietnameseLabelsAreDrawnWithTheFont) {
  cv::Mat page(120, 300, CV_8UC3, cv::Scalar(255, 255, 255));
  const std::vector<Polygon> polygons = {rect_polygon(20, 70, 280, 100)};
  const std::string words[] = {"Sông", "Sóng", "Sòng", "Sõng", "Sỏng", "Sọng", "Song"};
  std::set<std::vector<uchar>> seen;
  for (const std::string& word : words) {
    const cv::Mat canvas = lumo::detail::draw_annotations(page, polygons, results_of({word}));
    // Rows 0 to 67 hold the label and stop short of the outline at y 70. The clone matters: in a
    // view, datastart and dataend span the whole parent canvas, while the copy holds just its own
    // 300 x 68 x 3 = 61200 bytes.
    const cv::Mat above = canvas(cv::Rect(0, 0, 300, 68)).clone();
    // An empty label is caught here with its own word, before it could show up as a mere
    // duplicate.
    ASSERT_GT(cv::countNonZero(label_pixels(above)), 0) << word;
    // insert reports false when an identical picture is already in the set, so each word is
    // compared with all earlier ones. The unmarked "Song" is among them, so a dropped mark also
    // fails.
    EXPECT_TRUE(seen.insert(std::vector<uchar>(above.datastart, above.dataend)).second)
        << word << " is drawn like another word";
  }
}

// Gives each test a folder named after it. LUMO_FONT belongs to the whole process, so it is unset
// after each test; otherwise later drawing tests would inherit the bad font.
class LabelFontSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lumo_annotation_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    unsetenv("LUMO_FONT");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// A font that cannot be had stops the call before the page is read, naming the font.
TEST_F(LabelFontSetting, ABadFontIsRefusedBeforeAnyWork) {
  const std::string missing = (dir_ / "Missing.ttf").string();
  const std::string not_a_font = (dir_ / "NotAFont.ttf").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // font is loaded.
  std::ofstream(not_a_font) << "not a font";
  const std::string target = (dir_ / "out.png").string();
  struct Case {
    std::string font;
    std::string reason;
  };
  for (const Case& c : {Case{missing, "LUMO_FONT names no font file: " + missing},
                        Case{not_a_font, "cannot load the label font " + not_a_font}}) {
    setenv("LUMO_FONT", c.font.c_str(), 1);
    try {
      lumo::detail::check_annotated_target("page.png", target);
      FAIL() << "no exception for " << c.font;
    } catch (const std::runtime_error& e) {
      const std::string expected = "Cannot write annotated image: " + target + ": " + c.reason;
      // Only the beginning is compared, which leaves room for further detail after the reason.
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
  }
}

TEST(Annotation, FailedWriteIsReported) {
  cv::Mat page(40, 40, CV_8UC3, cv::Scalar(255, 255, 255));
  const std::string path = "/nonexistent_dir_for_lumo_tests/out.png";
  try {
    // Empty lists leave nothing to label, so the missing folder is what makes this call fail. The
    // message is compared whole: no reason follows the path.
    lumo::detail::save_annotated_image(page, {}, {}, "page.png", path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write annotated image: " + path);
  }
}

TEST(Annotation, WritesChosenFormatAndOverwrites) {
  const auto dir = std::filesystem::temp_directory_path() / "lumo_annotation_test";
  std::filesystem::create_directories(dir);
  const std::string jpeg = (dir / "out.jpg").string();
  cv::Mat page(40, 40, CV_8UC3, cv::Scalar(255, 255, 255));
  lumo::detail::save_annotated_image(page, {}, {}, "page.png", jpeg);
  // The second call finds the file already there and must replace it without an error.
  lumo::detail::save_annotated_image(page, {}, {}, "page.png", jpeg);
  const cv::Mat read = cv::imread(jpeg);
  // imread returns an empty image, 0 x 0, when it cannot decode the file, so this also proves that
  // the file is readable. Pixels are not compared, as JPEG is lossy.
  EXPECT_EQ(read.size(), page.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
