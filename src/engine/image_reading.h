// Reading the page image: regular files only, the bytes read once and decoded from
// memory, and a pixel cap checked against the header before anything is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace lumo::detail {

// OpenCV's own decoder limits (its defaults for OPENCV_IO_MAX_IMAGE_PIXELS and the
// per-side limit), reported by name when an image is above them.
constexpr uint64_t kOpenCvMaxPixels = uint64_t{1} << 30;
constexpr uint64_t kOpenCvMaxSide = uint64_t{1} << 20;

// `text` (a path, a language) as shown in a message: NUL bytes written as "\x00" so
// that the message is not cut short at them.
std::string nul_escaped(const std::string& text);

// The whole content of a regular file, read through one open file descriptor (a FIFO
// is never waited on). Throws std::runtime_error "Cannot read image: <path>" when the
// file is missing, unreadable or not a regular file, std::invalid_argument when the
// path holds a NUL byte.
std::vector<unsigned char> read_regular_file(const std::string& path);

// Throws std::runtime_error "Cannot read image: <name>: W x H pixels is above the
// limit of N pixels (max_image_pixels)" when width x height is above max_pixels.
void check_pixel_cap(uint64_t width, uint64_t height, const std::string& name,
                     uint64_t max_pixels);

// Decodes encoded image bytes into 8 bits: one grey channel for a grey file (the same
// grey levels as its B, G, R decode repeats in each channel), B, G, R for any other
// (alpha dropped). `name` is the path (or other name)
// used in messages. Refuses with std::runtime_error "Cannot read image: <name>", and
// when the reason is known ": <reason>" after it:
//   - bytes whose header gives no size (unknown format, cut-short header);
//   - a header size of more than max_pixels pixels, or above OpenCV's limits;
//   - bytes the decoder fails on.
cv::Mat decode_image(const std::vector<unsigned char>& bytes, const std::string& name,
                     uint64_t max_pixels);

// read_regular_file then decode_image.
cv::Mat read_image(const std::string& path, uint64_t max_pixels);

// The pages of the image file at `path`: those of a TIFF, 1 for any other format (its
// content is not checked here). Throws as read_regular_file.
std::size_t count_pages(const std::string& path);

// Page `page` (counted from 0) of the image file at `path`, as read_image decodes it:
// page 0 is read_image's, a later page of a TIFF is read through the multi-page decoder
// after the same checks on that page's own size. The messages of a later page name it
// "<path> page <k>". Throws std::out_of_range "Cannot read image: <path>: no page <k>
// in a file of <n> pages ..." past the last page.
cv::Mat read_image_page(const std::string& path, std::size_t page, uint64_t max_pixels);

}  // namespace lumo::detail
