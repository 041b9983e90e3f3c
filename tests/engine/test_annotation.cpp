#include "engine/annotation.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace {

struct PathCase {
  std::string input;
  std::string expected;
};

TEST(AnnotatedPath, DefaultIsStemBesideInput) {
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

TEST(Annotation, OutlinesUnderTextsAndInputUntouched) {
  cv::Mat page(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Mat before = page.clone();
  const std::vector<std::vector<cv::Point2f>> polygons = {
      {{20.9f, 40.f}, {180.f, 40.f}, {180.f, 70.f}, {20.9f, 70.f}},
      {{10.f, 1.f}, {60.f, 1.f}, {60.f, 30.f}, {10.f, 30.f}}};
  std::vector<lumo::OcrResult> results(2);
  results[0].text = "first";
  results[1].text = "second";

  const cv::Mat canvas = lumo::detail::draw_annotations(page, polygons, results);

  EXPECT_EQ(cv::norm(page, before, cv::NORM_INF), 0.0);
  // Outline in green (B, G, R) along the truncated corners (x 20.9 -> 20).
  EXPECT_EQ(canvas.at<cv::Vec3b>(55, 20), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(canvas.at<cv::Vec3b>(55, 180), cv::Vec3b(0, 255, 0));
  // Text of the first line stands on row 38, just above its box, in (200, 200, 0)-ish
  // anti-aliased strokes: some pixel in the band above the box is no longer white.
  const cv::Mat band = canvas(cv::Rect(20, 28, 60, 10));
  EXPECT_LT(cv::mean(band)[2], 255.0);
}

TEST(Annotation, FailedWriteIsReported) {
  cv::Mat page(40, 40, CV_8UC3, cv::Scalar(255, 255, 255));
  const std::string path = "/nonexistent_dir_for_lumo_tests/out.png";
  try {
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
  lumo::detail::save_annotated_image(page, {}, {}, "page.png", jpeg);
  const cv::Mat read = cv::imread(jpeg);
  EXPECT_EQ(read.size(), page.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
