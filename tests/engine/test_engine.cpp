// The engine's pipeline with the synthetic models of tools/test_models
// (make_engine_fixtures.py): dark bars are text, every English line reads "hi" and
// every Vietnamese line "xy".
#include "lumo/engine.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(LUMO_TEST_MODELS_DIR);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumo_engine_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A private weights directory holding the given files of the synthetic engine set.
  std::string weights(const std::vector<std::string>& files) {
    const fs::path target = dir_ / "weights";
    fs::create_directories(target);
    for (const auto& name : files) fs::copy_file(kModels / "engine" / name, target / name);
    return target.string();
  }

  // White page with black bars; the lower bar is drawn first.
  std::string page(const std::vector<cv::Rect>& bars, const std::string& name = "page.png") {
    cv::Mat image(200, 320, CV_8UC3, cv::Scalar(255, 255, 255));
    for (const cv::Rect& bar : bars) cv::rectangle(image, bar, cv::Scalar(0, 0, 0), cv::FILLED);
    const std::string path = (dir_ / name).string();
    cv::imwrite(path, image);
    return path;
  }

  fs::path dir_;
};

const std::vector<std::string> kEnglishSet = {"detection.onnx", "classification.onnx",
                                              "recognition.onnx"};
const std::vector<cv::Rect> kTwoLines = {{40, 120, 200, 24}, {40, 40, 260, 24}};

TEST(WeightPath, JoinsWithTheDirectoryAsGiven) {
  struct Case {
    std::string dir, expected;
  } cases[] = {
      {"weights", "weights/detection.onnx"},
      {"weights/", "weights/detection.onnx"},  // no doubled separator
      {"", "detection.onnx"},                  // resolved against the working directory
      {"../a/./b", "../a/./b/detection.onnx"},
      {"/abs/w", "/abs/w/detection.onnx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lumo::OcrEngine(c.dir).weight_path("detection.onnx"), c.expected) << c.dir;
  }
}

TEST_F(EngineTest, LinesInReadingOrderWithTheirBoxes) {
  lumo::OcrEngine engine(weights(kEnglishSet));
  const auto results = engine.extract(page(kTwoLines), "en", false, "");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r.text, "hi");
    // "h" at 0.5 and "i" at 1.0: the mean of the per-character confidences.
    EXPECT_FLOAT_EQ(r.confidence, 0.75f);
    ASSERT_EQ(r.box.size(), 4u);
  }
  // The upper bar first; each box encloses its bar and not the other one.
  const cv::Rect upper = cv::boundingRect(results[0].box);
  const cv::Rect lower = cv::boundingRect(results[1].box);
  EXPECT_EQ(upper & kTwoLines[1], kTwoLines[1]);
  EXPECT_EQ(lower & kTwoLines[0], kTwoLines[0]);
  EXPECT_TRUE((upper & kTwoLines[0]).empty());
  // Clockwise from the top-left corner.
  EXPECT_LT(results[0].box[0].x, results[0].box[1].x);
  EXPECT_LT(results[0].box[1].y, results[0].box[2].y);
}

TEST_F(EngineTest, VietnameseRecogniser) {
  lumo::OcrEngine engine(weights({"detection.onnx", "classification.onnx", "model_encoder.onnx",
                                  "model_decoder.onnx", "vocab.json"}));
  const auto results = engine.extract(page(kTwoLines), "vi", false, "");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, "xy");
  EXPECT_GT(results[0].confidence, 0.99f);
}

TEST_F(EngineTest, BlankPageOpensOnlyTheDetectorAndWritesNothing) {
  // Only the detector exists: any other model would fail to open.
  lumo::OcrEngine engine(weights({"detection.onnx"}));
  const std::string blank = page({});
  for (const std::string lang : {"en", "vi", "fr"}) {
    EXPECT_TRUE(engine.extract(blank, lang, true, "").empty()) << lang;
  }
  EXPECT_FALSE(fs::exists(dir_ / "page_annotated.png"));
}

TEST_F(EngineTest, UnreadableImageFailsBeforeAnyModel) {
  std::ofstream(dir_ / "notes.txt") << "not an image";
  std::ofstream(dir_ / "empty.png");
  lumo::OcrEngine engine((dir_ / "no_such_weights").string());
  for (const fs::path& path : {dir_ / "missing.png", dir_ / "notes.txt", dir_ / "empty.png"}) {
    try {
      engine.extract(path.string(), "en", false, "");
      ADD_FAILURE() << "no exception for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read image: " + path.string());
    }
  }
}

TEST_F(EngineTest, UnsupportedLanguageOnlyWhenLinesWereFound) {
  lumo::OcrEngine engine(weights(kEnglishSet));
  const std::string with_text = page(kTwoLines);
  for (const std::string lang : {"EN", "Vi", "fr", "", "english"}) {
    try {
      engine.extract(with_text, lang, false, "");
      ADD_FAILURE() << "no exception for " << lang;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported language: " + lang);
    }
  }
}

TEST_F(EngineTest, MissingRecogniserFailsOnlyForItsLanguageAndIsRetried) {
  const std::string dir = weights(kEnglishSet);
  lumo::OcrEngine engine(dir);
  const std::string with_text = page(kTwoLines);
  EXPECT_THROW(engine.extract(with_text, "vi", false, ""), std::exception);
  EXPECT_EQ(engine.extract(with_text, "en", false, "").size(), 2u);
  for (const std::string name : {"model_encoder.onnx", "model_decoder.onnx", "vocab.json"}) {
    fs::copy_file(kModels / "engine" / name, fs::path(dir) / name);
  }
  EXPECT_EQ(engine.extract(with_text, "vi", false, "").at(0).text, "xy");
}

TEST_F(EngineTest, AnnotatedImageBesideTheInput) {
  lumo::OcrEngine engine(weights(kEnglishSet));
  const std::string input = page(kTwoLines, "scan.page1.png");
  engine.extract(input, "en", true, "");
  const cv::Mat annotated = cv::imread((dir_ / "scan.page1_annotated.png").string());
  ASSERT_FALSE(annotated.empty());
  EXPECT_EQ(annotated.size(), cv::Size(320, 200));
  // The input itself is not drawn on.
  const cv::Mat original = cv::imread(input);
  EXPECT_EQ(original.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 255, 255));
}

TEST_F(EngineTest, FailedAnnotationWriteFailsTheCall) {
  lumo::OcrEngine engine(weights(kEnglishSet));
  const std::string target = (dir_ / "no_such_folder" / "out.png").string();
  try {
    engine.extract(page(kTwoLines), "en", true, target);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write annotated image: " + target);
  }
}

}  // namespace
