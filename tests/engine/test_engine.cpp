// The engine's pipeline with the synthetic models of tools/test_models
// (make_engine_fixtures.py): dark bars are text, every English line reads "hi" and
// every Vietnamese line "xy".
#include "lumo/detail/threads.h"
#include "lumo/engine.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(LUMO_TEST_MODELS_DIR);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of the suite (two build trees, or a sanitizer build
    // beside a release one) out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("lumo_engine_" + std::to_string(::getpid()) + "_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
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

// A black-and-white page is read with the encoder for such pages when the weights hold
// one; a grey page, and any page of weights without it, with the plain encoder. A file
// there that is no model shows which page opened it.
TEST_F(EngineTest, BlackAndWhitePagesOpenTheirOwnEncoder) {
  const std::string dir = weights({"detection.onnx", "classification.onnx", "recognition.onnx",
                                   "model_encoder.onnx", "model_decoder.onnx", "vocab.json"});
  const std::string black_and_white = page(kTwoLines);
  cv::Mat grey = cv::imread(black_and_white);
  grey.setTo(cv::Scalar::all(245), grey == 255);
  const std::string grey_page = (dir_ / "grey.png").string();
  cv::imwrite(grey_page, grey);
  const fs::path binarised = fs::path(dir) / "model_encoder_binarised.onnx";
  {
    std::ofstream(binarised) << "not a model";
    lumo::OcrEngine engine(dir);
    EXPECT_EQ(engine.extract(grey_page, "vi", false, "").at(0).text, "xy");
    EXPECT_EQ(engine.extract(black_and_white, "en", false, "").at(0).text, "hi");
    try {
      engine.extract(black_and_white, "vi", false, "");
      ADD_FAILURE() << "the black-and-white page did not open " << binarised;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("model_encoder_binarised.onnx"), std::string::npos)
          << e.what();
    }
  }
  fs::remove(binarised);
  fs::copy_file(kModels / "engine" / "model_encoder.onnx", binarised);
  lumo::OcrEngine engine(dir);
  EXPECT_EQ(engine.extract(black_and_white, "vi", false, "").at(0).text, "xy");
  fs::remove(binarised);
  EXPECT_EQ(engine.extract(black_and_white, "vi", false, "").at(0).text, "xy");
}

// Every session of the process takes its memory from one arena, which the runtime's
// environment holds for as long as any engine lives: engines that overlap, and one made
// after all the others are gone, read as a lone engine does.
TEST_F(EngineTest, EnginesThatOverlapOrFollowEachOtherReadAlike) {
  const std::string dir = weights({"detection.onnx", "classification.onnx", "recognition.onnx",
                                   "model_encoder.onnx", "model_decoder.onnx", "vocab.json"});
  const std::string path = page(kTwoLines);
  const auto texts = [&](lumo::OcrEngine& engine, const std::string& lang) {
    std::vector<std::string> read;
    for (const auto& line : engine.extract(path, lang, false, "")) read.push_back(line.text);
    return read;
  };
  const std::vector<std::string> english = {"hi", "hi"};
  const std::vector<std::string> vietnamese = {"xy", "xy"};
  auto first = std::make_unique<lumo::OcrEngine>(dir);
  EXPECT_EQ(texts(*first, "en"), english);
  {
    lumo::OcrEngine second(dir);
    EXPECT_EQ(texts(second, "vi"), vietnamese);
    first.reset();  // the arena's first user goes while the second engine reads on
    EXPECT_EQ(texts(second, "en"), english);
    EXPECT_EQ(texts(second, "vi"), vietnamese);
  }
  lumo::OcrEngine third(dir);
  EXPECT_EQ(texts(third, "vi"), vietnamese);
  EXPECT_EQ(texts(third, "en"), english);
}

TEST_F(EngineTest, BlankPageNeedsOnlyTheDetector) {
  // Only the detector exists: any other model fails to open, which is no error while no
  // page needs it, even though the first call tries to open them alongside detection.
  lumo::OcrEngine engine(weights({"detection.onnx"}));
  const std::string blank = page({});
  for (const std::string lang : {"en", "vi"}) {
    EXPECT_TRUE(engine.extract(blank, lang, false, "").empty()) << lang;
  }
  EXPECT_FALSE(fs::exists(dir_ / "page_annotated.png"));
}

// A script that asked for the annotated file opens it next, lines or not.
TEST_F(EngineTest, BlankPageStillGetsItsUnmarkedCopy) {
  lumo::OcrEngine engine(weights({"detection.onnx"}));
  const std::string blank = page({});
  EXPECT_TRUE(engine.extract(blank, "en", true, "").empty());
  const cv::Mat copy = cv::imread((dir_ / "page_annotated.png").string());
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(cv::norm(copy, cv::imread(blank), cv::NORM_INF), 0.0);
}

// Checked before the image is read: an unsupported language on a blank or an
// unreadable page is reported as such.
TEST_F(EngineTest, LanguageIsCheckedBeforeAnyWork) {
  lumo::OcrEngine engine((dir_ / "no_such_weights").string());
  for (const std::string& path : {page({}), (dir_ / "missing.png").string()}) {
    try {
      engine.extract(path, "fr", true, "");
      ADD_FAILURE() << "no exception for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported language: fr");
    }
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

// The annotated image never replaces the input: the same path, a symbolic link and a
// hard link to it are all the input. Refused before the models are even opened.
TEST_F(EngineTest, AnnotatedImageThatIsTheInputIsRefused) {
  const std::string input = page(kTwoLines);
  const std::string before = std::string(std::istreambuf_iterator<char>(std::ifstream(input).rdbuf()), {});
  fs::create_symlink(input, dir_ / "link.png");
  fs::create_hard_link(input, dir_ / "hard.png");
  fs::create_symlink(input, dir_ / "page_annotated.png");  // the default target
  lumo::OcrEngine engine((dir_ / "no_such_weights").string());
  const struct {
    std::string target;
  } cases[] = {{input}, {(dir_ / "link.png").string()}, {(dir_ / "hard.png").string()},
               {(dir_ / "." / "page.png").string()}, {""}};
  for (const auto& c : cases) {
    const std::string shown = c.target.empty() ? (dir_ / "page_annotated.png").string() : c.target;
    try {
      engine.extract(input, "en", true, c.target);
      ADD_FAILURE() << "no exception for " << shown;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot write annotated image: " + shown + ": it is the input image " + input);
    }
  }
  const std::string after = std::string(std::istreambuf_iterator<char>(std::ifstream(input).rdbuf()), {});
  EXPECT_EQ(after, before);
}

// OpenCV's writer said "could not find a writer for the specified extension".
TEST_F(EngineTest, AnnotatedPathWithoutAnEncoderIsRefusedBeforeAnyWork) {
  lumo::OcrEngine engine((dir_ / "no_such_weights").string());
  const std::string input = page(kTwoLines);
  const struct {
    std::string target, reason;
  } cases[] = {
      {(dir_ / "out.xyz").string(), "no image format is known for the extension \".xyz\""},
      {(dir_ / "out").string(), "the file name has no extension to choose an image format"},
  };
  for (const auto& c : cases) {
    try {
      engine.extract(input, "en", true, c.target);
      ADD_FAILURE() << "no exception for " << c.target;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot write annotated image: " + c.target + ": " + c.reason);
    }
  }
}

TEST_F(EngineTest, PathsWithNulAreRefused) {
  lumo::OcrEngine engine(weights(kEnglishSet));
  const std::string input = page(kTwoLines);
  const std::string nul_target = (dir_ / "out.png").string() + std::string("\0.txt", 5);
  EXPECT_THROW(engine.extract(input + std::string("\0.txt", 5), "en", false, ""),
               std::invalid_argument);
  try {
    engine.extract(input, "en", true, nul_target);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write annotated image: " + (dir_ / "out.png").string() +
                                         "\\x00.txt: the path contains a NUL byte");
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.png"));
  EXPECT_THROW(lumo::OcrEngine(std::string("weights\0x", 9)), std::invalid_argument);
}

TEST_F(EngineTest, PixelCapIsASettingOfTheEngine) {
  lumo::OcrEngine engine(weights(kEnglishSet), 1000);
  const std::string input = page(kTwoLines);  // 320 x 200
  try {
    engine.extract(input, "en", false, "");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read image: " + input +
                                         ": 320 x 200 pixels is above the limit of 1000 pixels "
                                         "(max_image_pixels)");
  }
  engine.set_max_image_pixels(320 * 200);
  EXPECT_EQ(engine.extract(input, "en", false, "").size(), 2u);
  EXPECT_EQ(lumo::OcrEngine("w").max_image_pixels(), lumo::kDefaultMaxImagePixels);
  EXPECT_THROW(engine.set_max_image_pixels(0), std::invalid_argument);
}

struct Cancelled {};

// The check runs between the stages and before every recognition batch; whatever it
// throws ends the call, and the engine serves the next call normally. On one thread the
// calling thread makes every run, so the calls can be counted.
TEST_F(EngineTest, InterruptCheckCancelsBetweenStagesAndBatches) {
  lumo::OcrEngine engine(weights(kEnglishSet), lumo::kDefaultMaxImagePixels, true, 1);
  EXPECT_EQ(engine.threads(), 1u);
  int calls = 0;
  engine.set_interrupt_check([&calls] { ++calls; });
  // Eight bars: two English batches of at most six lines; four bars: one batch (pages of
  // fewer lines are read both ways up, in more batches).
  std::vector<cv::Rect> eight;
  for (int i = 0; i < 8; ++i) eight.emplace_back(20, 4 + 24 * i, 200, 14);
  const std::string many = page(eight, "many.png");
  const std::string one = page({eight.begin(), eight.begin() + 4}, "one.png");
  ASSERT_EQ(engine.extract(one, "en", false, "").size(), 4u);
  const int calls_for_one_batch = calls;
  calls = 0;
  ASSERT_EQ(engine.extract(many, "en", false, "").size(), 8u);
  EXPECT_GT(calls, calls_for_one_batch);  // one check before each run

  for (int cancel_at = 1; cancel_at <= calls; ++cancel_at) {
    int seen = 0;
    engine.set_interrupt_check([&seen, cancel_at] {
      if (++seen == cancel_at) throw Cancelled{};
    });
    EXPECT_THROW(engine.extract(many, "en", true, ""), Cancelled) << cancel_at;
    EXPECT_FALSE(fs::exists(dir_ / "many_annotated.png")) << cancel_at;
  }
  engine.set_interrupt_check({});
  EXPECT_EQ(engine.extract(many, "en", false, "").size(), 8u);
}

// With runs going side by side, the check still ends the call with what it threw (the
// runs of other threads finish first), and the next call reads the page. How many runs
// the calling thread makes itself varies from call to call, so a late check may not come.
TEST_F(EngineTest, InterruptCheckCancelsParallelRuns) {
  lumo::OcrEngine engine(weights(kEnglishSet), lumo::kDefaultMaxImagePixels, true, 4);
  EXPECT_EQ(engine.threads(), 4u);
  std::vector<cv::Rect> bars;
  for (int i = 0; i < 16; ++i) bars.emplace_back(20 + 150 * (i % 2), 4 + 24 * (i / 2), 120, 14);
  const std::string many = page(bars, "many.png");
  const std::size_t found = engine.extract(many, "en", false, "").size();
  ASSERT_EQ(found, bars.size());
  int calls = 0;
  engine.set_interrupt_check([&calls] { ++calls; });
  engine.extract(many, "en", false, "");
  for (int cancel_at = 1; cancel_at <= calls; ++cancel_at) {
    int seen = 0;
    engine.set_interrupt_check([&seen, cancel_at] {
      if (++seen == cancel_at) throw Cancelled{};
    });
    try {
      EXPECT_EQ(engine.extract(many, "en", false, "").size(), found) << cancel_at;
      EXPECT_GT(cancel_at, 1) << "the first check comes before any run";
    } catch (const Cancelled&) {
    }
  }
  engine.set_interrupt_check({});
  EXPECT_EQ(engine.extract(many, "en", false, "").size(), found);
  EXPECT_EQ(lumo::OcrEngine("w").threads(), lumo::detail::usable_processors());
}

}  // namespace

// A page in memory, encoded or decoded, goes through the same steps as the file.
TEST_F(EngineTest, PagesInMemoryReadAsTheirFile) {
  lumo::OcrEngine engine(weights(kEnglishSet));
  const std::string path = page(kTwoLines);
  const lumo::PageReading from_file = engine.extract_page(path, "en", false, "");
  ASSERT_EQ(from_file.lines.size(), 2u);

  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> encoded((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
  const cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
  const std::string annotated = (dir_ / "memory.png").string();
  const lumo::PageReading readings[] = {
      engine.extract_page_encoded(encoded, "<bytes>", "en", false, ""),
      engine.extract_page_image(decoded, "<pixels>", "en", true, annotated)};
  for (const lumo::PageReading& reading : readings) {
    ASSERT_EQ(reading.lines.size(), from_file.lines.size());
    for (std::size_t i = 0; i < reading.lines.size(); ++i) {
      EXPECT_EQ(reading.lines[i].text, from_file.lines[i].text);
      EXPECT_EQ(reading.lines[i].box, from_file.lines[i].box);
    }
  }
  EXPECT_TRUE(fs::exists(annotated));
}

TEST_F(EngineTest, PagesInMemoryOfAnotherTypeOrAboveTheCapAreRefused) {
  lumo::OcrEngine engine(weights(kEnglishSet), 320 * 200 - 1);
  const cv::Mat with_alpha(200, 320, CV_8UC4, cv::Scalar::all(255));
  const cv::Mat deep(200, 320, CV_16UC3, cv::Scalar::all(255));
  const cv::Mat empty;
  for (const cv::Mat& image : {with_alpha, deep, empty}) {
    EXPECT_THROW(engine.extract_page_image(image, "<pixels>", "en", false, ""),
                 std::invalid_argument);
  }
  // Grey pages are read like colour ones, and meet the same cap.
  const cv::Mat colour(200, 320, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Mat grey(200, 320, CV_8UC1, cv::Scalar(255));
  for (const cv::Mat& image : {colour, grey}) {
    try {
      engine.extract_page_image(image, "<pixels>", "en", false, "");
      FAIL() << "a page above the cap was read";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(),
                   "Cannot read image: <pixels>: 320 x 200 pixels is above the limit of 63999 "
                   "pixels (max_image_pixels)");
    }
  }
  EXPECT_THROW(engine.extract_page_encoded({}, "<bytes>", "en", false, ""), std::runtime_error);
}
