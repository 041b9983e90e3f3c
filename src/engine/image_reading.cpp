#include "engine/image_reading.h"

#include <cerrno>
#include <climits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "engine/image_header.h"

namespace lumo::detail {
namespace {

// Grey files (most scans) decode to one 8-bit channel, every other file to B, G, R; 16-bit
// files to 8 bits either way. A grey page is the same as its three-channel copy to every
// step that reads it, and costs a third of the memory traffic: on a 300-dpi page about
// 20 ms less to decode and 30 ms less of line warps on two cores.
constexpr int kDecodeFlags = cv::IMREAD_ANYCOLOR;

std::runtime_error cannot_read(const std::string& name, const std::string& reason = "") {
  return std::runtime_error("Cannot read image: " + nul_escaped(name) +
                            (reason.empty() ? "" : ": " + reason));
}

std::string size_text(const ImageSize& size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height) + " pixels";
}

// Closes the descriptor whichever way the read ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string nul_escaped(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    if (c == '\0') shown += "\\x00";
    else shown += c;
  }
  return shown;
}

std::vector<unsigned char> read_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("Cannot read image: " + nul_escaped(path) +
                                ": the path contains a NUL byte");
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It has
  // no effect on regular files, the only kind read here.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throw cannot_read(path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw cannot_read(path);

  std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw cannot_read(path);
    if (got == 0) break;  // the file shrank while it was read
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

void check_pixel_cap(uint64_t width, uint64_t height, const std::string& name,
                     uint64_t max_pixels) {
  // Both sides are below 2^64 / 2^32 only when checked; compare by division first.
  const bool above_cap = width > 0 && (width > max_pixels || height > max_pixels / width);
  if (above_cap) {
    throw cannot_read(name, size_text({width, height}) + " is above the limit of " +
                                std::to_string(max_pixels) + " pixels (max_image_pixels)");
  }
}

namespace {

// Refuses an image whose header states no size, a size above the cap or above
// OpenCV's limits, before anything is decoded.
void check_header_size(const std::optional<ImageSize>& size, const std::string& name,
                       uint64_t max_pixels) {
  if (!size || size->width == 0 || size->height == 0) throw cannot_read(name);
  check_pixel_cap(size->width, size->height, name, max_pixels);
  if (size->width > kOpenCvMaxSide || size->height > kOpenCvMaxSide ||
      size->width * size->height > kOpenCvMaxPixels) {
    throw cannot_read(name, size_text(*size) + " is above OpenCV's decoder limit of " +
                                std::to_string(kOpenCvMaxPixels) + " pixels and " +
                                std::to_string(kOpenCvMaxSide) + " pixels per side");
  }
}

}  // namespace

cv::Mat decode_image(const std::vector<unsigned char>& bytes, const std::string& name,
                     uint64_t max_pixels) {
  check_header_size(image_size_from_header(bytes.data(), bytes.size()), name, max_pixels);

  // cv::imdecode takes the length as an int.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw cannot_read(name, "a file of " + std::to_string(bytes.size()) +
                                " bytes is more than the decoder takes");
  }
  cv::Mat image;
  try {
    image = cv::imdecode(cv::_InputArray(bytes.data(), static_cast<int>(bytes.size())),
                         kDecodeFlags);
  } catch (const cv::Exception& error) {
    throw cannot_read(name, "the decoder failed: " + error.err);
  }
  if (image.empty()) throw cannot_read(name);
  // The header is the decoder's too, but a decoded image is checked against the cap
  // all the same: the rest of the pipeline sizes its buffers from it.
  check_pixel_cap(static_cast<uint64_t>(image.cols), static_cast<uint64_t>(image.rows), name,
                  max_pixels);
  return image;
}

cv::Mat read_image(const std::string& path, uint64_t max_pixels) {
  return decode_image(read_regular_file(path), path, max_pixels);
}

std::size_t count_pages(const std::string& path) {
  const std::vector<unsigned char> bytes = read_regular_file(path);
  const auto pages = tiff_page_sizes(bytes.data(), bytes.size());
  return pages ? pages->size() : 1;
}

cv::Mat read_image_page(const std::string& path, std::size_t page, uint64_t max_pixels) {
  std::vector<unsigned char> bytes = read_regular_file(path);
  const auto pages = tiff_page_sizes(bytes.data(), bytes.size());
  const std::size_t count = pages ? pages->size() : 1;
  if (page >= count) {
    throw std::out_of_range("Cannot read image: " + nul_escaped(path) + ": no page " +
                            std::to_string(page) + " in a file of " + std::to_string(count) +
                            (count == 1 ? " page" : " pages") + " (pages count from 0)");
  }
  if (page == 0) return decode_image(bytes, path, max_pixels);

  const std::string name = path + " page " + std::to_string(page);
  check_header_size((*pages)[page], name, max_pixels);
  if (page > static_cast<std::size_t>(INT_MAX)) throw cannot_read(name);
  bytes = {};
  // OpenCV 4.6 decodes the pages of a multi-page file from a file name only.
  std::vector<cv::Mat> decoded;
  try {
    cv::imreadmulti(path, decoded, static_cast<int>(page), 1, kDecodeFlags);
  } catch (const cv::Exception& error) {
    throw cannot_read(name, "the decoder failed: " + error.err);
  }
  if (decoded.size() != 1 || decoded.front().empty()) throw cannot_read(name);
  check_pixel_cap(static_cast<uint64_t>(decoded.front().cols),
                  static_cast<uint64_t>(decoded.front().rows), name, max_pixels);
  return decoded.front();
}

}  // namespace lumo::detail
