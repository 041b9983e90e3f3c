// Reading page images: sizes from headers, regular files only, the pixel cap.
#include "engine/image_reading.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/image_header.h"

namespace fs = std::filesystem;

namespace {

class ImageReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumo_reading_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::vector<unsigned char>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  fs::path dir_;
};

void put_be32(std::vector<unsigned char>& bytes, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// Signature and IHDR of a PNG claiming width x height pixels, and nothing after: what
// a hostile file needs to make a decoder allocate the whole image.
std::vector<unsigned char> png_header(uint32_t width, uint32_t height) {
  std::vector<unsigned char> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                      0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  bytes.resize(33, 0);
  put_be32(bytes, 16, width);
  put_be32(bytes, 20, height);
  bytes[24] = 8;  // bit depth
  bytes[25] = 2;  // colour type RGB
  return bytes;
}

TEST(ImageHeader, SizeOfEveryFormatOpenCvWrites) {
  // 97 x 61: odd sides, so that width and height cannot be swapped unnoticed, and
  // enough of them for JPEG 2000's default five levels of halving.
  cv::Mat image(61, 97, CV_8UC3, cv::Scalar(10, 120, 240));
  cv::Mat grey(61, 97, CV_8UC1, cv::Scalar(128));
  cv::Mat floats(61, 97, CV_32FC3, cv::Scalar(0.5, 0.25, 1.0));
  const struct {
    const char* extension;
    const cv::Mat* image;
  } cases[] = {{".png", &image}, {".jpg", &image}, {".bmp", &image}, {".tiff", &image},
               {".webp", &image}, {".jp2", &image}, {".ppm", &image}, {".pgm", &grey},
               {".pbm", &grey},   {".pam", &image}, {".sr", &image},  {".pfm", &floats},
               {".hdr", &floats}};
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(c.extension, *c.image, bytes)) << c.extension;
    const auto size = lumo::detail::image_size_from_header(bytes.data(), bytes.size());
    ASSERT_TRUE(size.has_value()) << c.extension;
    EXPECT_EQ(size->width, 97u) << c.extension;
    EXPECT_EQ(size->height, 61u) << c.extension;
  }
}

// The JPEG 2000 decoder sizes the image from the codestream, whatever the file's
// header box says: a small "ihdr" must not hide a large image.
TEST(ImageHeader, JpegTwoThousandSizeComesFromTheCodestream) {
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(cv::imencode(".jp2", cv::Mat(61, 97, CV_8UC3, cv::Scalar(9, 9, 9)), bytes));
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t ihdr = text.find("ihdr");
  ASSERT_NE(ihdr, std::string::npos);
  put_be32(bytes, ihdr + 4, 1);  // height
  put_be32(bytes, ihdr + 8, 1);  // width
  const auto size = lumo::detail::image_size_from_header(bytes.data(), bytes.size());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 97u);
  EXPECT_EQ(size->height, 61u);
}

// A 1 x 1 TIFF in one 16384 x 16384 tile: the decoder allocates the whole tile.
TEST(ImageHeader, TiledTiffCostsAtLeastOneTile) {
  std::vector<unsigned char> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0, 4, 0};
  // Tag, type SHORT (3), count 1, value: ImageWidth, ImageLength, TileWidth, TileLength.
  for (const auto& [tag, value] : {std::pair<int, int>{256, 1}, {257, 1}, {322, 16384}, {323, 16384}}) {
    const unsigned char entry[12] = {static_cast<unsigned char>(tag & 0xFF),
                                     static_cast<unsigned char>(tag >> 8), 3, 0, 1, 0, 0, 0,
                                     static_cast<unsigned char>(value & 0xFF),
                                     static_cast<unsigned char>(value >> 8), 0, 0};
    bytes.insert(bytes.end(), entry, entry + 12);
  }
  bytes.insert(bytes.end(), {0, 0, 0, 0});  // no next directory
  const auto size = lumo::detail::image_size_from_header(bytes.data(), bytes.size());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 16384u);
  EXPECT_EQ(size->height, 16384u);
}

TEST(ImageHeader, NoSizeFromUnknownOrCutShortHeaders) {
  const std::string texts[] = {"", "not an image", "\x89PNG\r\n\x1a\n", "\xFF\xD8\xFF\xE0",
                               "II*\0\x08\0\0\0", "RIFF\0\0\0\0WEBPVP8 ", "BM", "P6\n12"};
  for (const std::string& text : texts) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_FALSE(lumo::detail::image_size_from_header(data, text.size()).has_value()) << text;
  }
}

// Pages written by OpenCV's own multi-page TIFF writer (libtiff): each page's size in
// file order, and each page decoded on its own with that page's size checked.
TEST_F(ImageReadingTest, PagesOfAMultiPageTiff) {
  const std::vector<cv::Mat> pages = {cv::Mat(20, 30, CV_8UC3, cv::Scalar(1, 2, 3)),
                                      cv::Mat(41, 17, CV_8UC1, cv::Scalar(200)),
                                      cv::Mat(9, 50, CV_8UC3, cv::Scalar(90, 80, 70))};
  std::vector<unsigned char> bytes;
  const std::string path = (dir_ / "pages.tiff").string();
  ASSERT_TRUE(cv::imwritemulti(path, pages));
  std::ifstream file(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  const auto sizes = lumo::detail::tiff_page_sizes(bytes.data(), bytes.size());
  ASSERT_TRUE(sizes.has_value());
  ASSERT_EQ(sizes->size(), 3u);
  EXPECT_EQ(lumo::detail::count_pages(path), 3u);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    EXPECT_EQ((*sizes)[k].width, static_cast<uint64_t>(pages[k].cols)) << k;
    EXPECT_EQ((*sizes)[k].height, static_cast<uint64_t>(pages[k].rows)) << k;
    const cv::Mat page = lumo::detail::read_image_page(path, k, 10000);
    EXPECT_EQ(page.size(), pages[k].size()) << k;
    // The grey page stays grey on its own page of the file too.
    EXPECT_EQ(page.type(), pages[k].type()) << k;
  }
  EXPECT_EQ(lumo::detail::read_image_page(path, 2, 10000).at<cv::Vec3b>(4, 40),
            cv::Vec3b(90, 80, 70));
  // Page 1 (17 x 41 = 697 pixels) is refused by its own size, page 2 (450) is not.
  EXPECT_THROW(lumo::detail::read_image_page(path, 1, 600), std::runtime_error);
  EXPECT_NO_THROW(lumo::detail::read_image_page(path, 2, 600));
  EXPECT_THROW(lumo::detail::read_image_page(path, 3, 10000), std::out_of_range);
  // Other formats have one page.
  const std::string png = (dir_ / "one.png").string();
  ASSERT_TRUE(cv::imwrite(png, pages[0]));
  EXPECT_EQ(lumo::detail::count_pages(png), 1u);
  EXPECT_THROW(lumo::detail::read_image_page(png, 1, 10000), std::out_of_range);
}

// A grey file is read as one channel holding what the B, G, R decode repeats in each
// of its three; every other file as B, G, R (alpha dropped), whatever its format.
TEST_F(ImageReadingTest, GreyFilesAreReadGreyAndColourFilesAsBGR) {
  cv::Mat grey(20, 30, CV_8UC1);
  cv::randu(grey, 0, 256);
  cv::Mat colour(20, 30, CV_8UC3);
  cv::randu(colour, 0, 256);
  cv::Mat with_alpha(20, 30, CV_8UC4);
  cv::randu(with_alpha, 0, 256);
  cv::Mat grey16;
  grey.convertTo(grey16, CV_16U, 257.0);
  struct Case {
    std::string file;
    cv::Mat pixels;
    std::vector<int> params;
    int type;
  };
  const std::vector<Case> cases = {
      {"grey.png", grey, {}, CV_8UC1},
      {"bilevel.png", grey > 128, {cv::IMWRITE_PNG_BILEVEL, 1}, CV_8UC1},
      {"grey16.png", grey16, {}, CV_8UC1},
      {"grey.jpg", grey, {cv::IMWRITE_JPEG_QUALITY, 70}, CV_8UC1},
      {"grey.tiff", grey, {}, CV_8UC1},
      {"grey.bmp", grey, {}, CV_8UC1},
      {"grey.pgm", grey, {}, CV_8UC1},
      {"colour.png", colour, {}, CV_8UC3},
      {"colour.jpg", colour, {}, CV_8UC3},
      {"alpha.png", with_alpha, {}, CV_8UC3},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / c.file).string();
    ASSERT_TRUE(cv::imwrite(path, c.pixels, c.params)) << c.file;
    const cv::Mat image = lumo::detail::read_image(path, 600);
    EXPECT_EQ(image.type(), c.type) << c.file;
    EXPECT_EQ(image.size(), cv::Size(30, 20)) << c.file;
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    cv::Mat as_bgr = image;
    if (image.channels() == 1) cv::cvtColor(image, as_bgr, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(cv::norm(as_bgr, bgr, cv::NORM_INF), 0.0) << c.file;
  }
}

// A FIFO blocked the reader forever (open waits for a writer); a directory or a device
// is no image either. Each gets the plain message, at once.
TEST_F(ImageReadingTest, OnlyRegularFilesAreRead) {
  const std::string fifo = (dir_ / "page.png").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_.string(), std::string("/dev/zero")}) {
    auto reading = std::async(std::launch::async, [&] {
      try {
        lumo::detail::read_image(path, 1000);
        return std::string("no exception");
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
    });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Free the blocked reader so that the test can end, then fail.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
      FAIL() << path << ": the read blocked";
    }
    EXPECT_EQ(reading.get(), "Cannot read image: " + path);
  }
}

TEST_F(ImageReadingTest, PathWithNulIsRefused) {
  const std::string path = write("page.png", png_header(4, 4));
  const std::string with_nul = path + std::string("\0.txt", 5);
  try {
    lumo::detail::read_image(with_nul, 1000);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read image: " + path + "\\x00.txt: the path contains a NUL byte");
  }
}

// The header states the size; nothing of the image is decoded when it is too large.
TEST_F(ImageReadingTest, PixelCapAndOpenCvLimitNameThePathAndTheSize) {
  const std::string huge = write("huge.png", png_header(32000, 32000));
  const std::string huger = write("huger.png", png_header(40000, 40000));
  const std::string wide = write("wide.png", png_header(2000000, 1));
  const struct {
    std::string path;
    uint64_t cap;
    std::string reason;
  } cases[] = {
      {huge, lumo::detail::kOpenCvMaxPixels / 2,
       "32000 x 32000 pixels is above the limit of 536870912 pixels (max_image_pixels)"},
      {huger, uint64_t{1} << 40,
       "40000 x 40000 pixels is above OpenCV's decoder limit of 1073741824 pixels and "
       "1048576 pixels per side"},
      {wide, uint64_t{1} << 40,
       "2000000 x 1 pixels is above OpenCV's decoder limit of 1073741824 pixels and "
       "1048576 pixels per side"},
  };
  for (const auto& c : cases) {
    try {
      lumo::detail::read_image(c.path, c.cap);
      ADD_FAILURE() << c.reason << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read image: " + c.path + ": " + c.reason);
    }
  }
}

TEST_F(ImageReadingTest, CapCountsPixelsExactly) {
  const std::string path = (dir_ / "page.png").string();
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(20, 30, CV_8UC3, cv::Scalar(1, 2, 3))));
  EXPECT_EQ(lumo::detail::read_image(path, 600).total(), 600u);
  EXPECT_THROW(lumo::detail::read_image(path, 599), std::runtime_error);
}

}  // namespace
