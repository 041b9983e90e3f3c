// What a model file may point at: external data only inside its own directory, and
// only regular files in a directory that is one.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "lumo/detection.h"
#include "runtime/external_data.h"

namespace fs = std::filesystem;

namespace {

// Folders written by tools/test_models/make_hostile_fixtures.py.
const fs::path kExternal = fs::path(LUMO_TEST_MODELS_DIR) / "external_data";

// Turns the outcome of loading a model into text, so a test can compare the whole message. A model
// that loads when it should be refused yields "opened", which then shows up in the failed
// comparison.
std::string open_error(const std::string& model_path) {
  try {
    lumo::Detection detection(model_path);
    return "opened";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ExternalData, InsideTheModelsDirectoryIsUsed) {
  lumo::Detection detection((kExternal / "inside" / "detection.onnx").string());
  // A black bar on white paper, as the engine's detector fixture reads it.
  cv::Mat page(64, 96, CV_8UC3, cv::Scalar(255, 255, 255));
  // The bar spans x 10 to 79 and y 20 to 35, wholly inside the page of 96 by 64 pixels, so exactly
  // one region is expected.
  cv::rectangle(page, cv::Rect(10, 20, 70, 16), cv::Scalar(0, 0, 0), cv::FILLED);
  EXPECT_EQ(detection(page).size(), 1u);
}

TEST(ExternalData, PathsLeadingOutOfTheDirectoryAreRefused) {
  // Two cases below expect this resolved path in their message. canonical throws if outside.bin
  // does not exist, which fails the test before any model is opened.
  const std::string absolute = fs::canonical(kExternal / "outside.bin").string();
  const struct {
    const char* folder;
    std::string reason;
  } cases[] = {
      {"parent", "external data \"../outside.bin\" climbs out of the directory with \"..\""},
      {"absolute", "external data \"" + absolute + "\" is an absolute path"},
      {"link", "external data \"link.bin\" resolves to " + absolute},
      {"memory", "external data \"*/_ORT_MEM_ADDR_/*\" names a memory address instead of a file"},
  };
  for (const auto& c : cases) {
    const std::string path = (kExternal / c.folder / "detection.onnx").string();
    EXPECT_EQ(open_error(path), "Cannot open model file: " + path + ": " + c.reason +
                                    "; it must be a file inside the model's directory");
  }
}

TEST(ExternalData, MalformedModelBytesAreNamedByOffset) {
  // Field 7 (graph), length-delimited, claiming 100 bytes of which 2 follow.
  const std::string cut_short("\x3A\x64\x0A\x00", 4);
  try {
    lumo::detail::external_data_locations(cut_short);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The tag 0x3A is 7 * 8 + 2 and the length 0x64 is 100. Those two header bytes are consumed
    // first, so the body that overruns starts at byte 2.
    EXPECT_EQ(std::string(e.what()), "not a valid ONNX model (field runs past its message at byte 2)");
  }
}

class ModelPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("lumo_model_path_" + std::to_string(getpid()));
    // Process ids are reused, so a directory left by an earlier run may still be here; removing a
    // missing one is not an error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The runtime said "system error number 20" for the first and would wait forever on
// the FIFO.
TEST_F(ModelPathTest, WeightsDirectoryThatIsAFileAndModelsThatAreNotFiles) {
  // The temporary stream is closed at the end of this statement, so the file exists before any
  // model path is tried.
  std::ofstream(dir_ / "weights") << "not a directory";
  // The last component is itself a directory, so the model path exists but cannot be read as a
  // file.
  fs::create_directories(dir_ / "dir_model" / "detection.onnx");
  fs::create_directories(dir_ / "fifo_model");
  // An assertion rather than an expectation: without the FIFO, the last check would meet a missing
  // file instead.
  ASSERT_EQ(mkfifo((dir_ / "fifo_model" / "detection.onnx").c_str(), 0600), 0);
  const std::string file_dir = (dir_ / "weights" / "detection.onnx").string();
  const std::string dir_model = (dir_ / "dir_model" / "detection.onnx").string();
  const std::string fifo_model = (dir_ / "fifo_model" / "detection.onnx").string();
  EXPECT_EQ(open_error(file_dir), "Cannot open model file: " + file_dir + ": the weights directory " +
                                      (dir_ / "weights").string() + " is not a directory");
  EXPECT_EQ(open_error(dir_model), "Cannot open model file: " + dir_model + ": not a regular file");
  EXPECT_EQ(open_error(fifo_model), "Cannot open model file: " + fifo_model + ": not a regular file");
}

}  // namespace
