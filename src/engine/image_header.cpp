#include "engine/image_header.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

namespace lumo::detail {
namespace {

// Bounds-checked view of the file's bytes: every read past the end yields nullopt.
class Bytes {
 public:
  Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t size() const { return size_; }
  bool starts_with(const char* magic) const { return matches(0, magic); }
  bool matches(std::size_t at, const char* text) const {
    const std::size_t n = std::strlen(text);
    return at <= size_ && n <= size_ - at && std::memcmp(data_ + at, text, n) == 0;
  }
  std::optional<uint64_t> be(std::size_t at, std::size_t width) const {
    if (at > size_ || width > size_ - at) return std::nullopt;
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data_[at + i];
    return value;
  }
  std::optional<uint64_t> le(std::size_t at, std::size_t width) const {
    if (at > size_ || width > size_ - at) return std::nullopt;
    uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i) value = (value << 8) | data_[at + i - 1];
    return value;
  }
  std::optional<uint64_t> read(std::size_t at, std::size_t width, bool big_endian) const {
    return big_endian ? be(at, width) : le(at, width);
  }
  int byte(std::size_t at) const { return at < size_ ? data_[at] : -1; }

 private:
  const unsigned char* data_;
  std::size_t size_;
};

std::optional<ImageSize> sized(std::optional<uint64_t> width, std::optional<uint64_t> height) {
  if (!width || !height) return std::nullopt;
  return ImageSize{*width, *height};
}

std::optional<ImageSize> png(const Bytes& b) {
  // IHDR is the first chunk: length (4), type (4), then width and height, big-endian.
  if (!b.matches(12, "IHDR")) return std::nullopt;
  return sized(b.be(16, 4), b.be(20, 4));
}

std::optional<ImageSize> jpeg(const Bytes& b) {
  std::size_t at = 2;  // after SOI
  while (true) {
    if (b.byte(at) != 0xFF) return std::nullopt;
    while (b.byte(at) == 0xFF) ++at;  // fill bytes
    const int marker = b.byte(at);
    if (marker < 0) return std::nullopt;
    ++at;
    // Markers without a length: TEM, RSTn, SOI.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    // End of image or start of scan before any frame header: no size known.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const auto length = b.be(at, 2);
    if (!length || *length < 2) return std::nullopt;
    // SOF0 to SOF15 carry the frame size; C4 (DHT), C8 (JPG) and CC (DAC) do not.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return sized(b.be(at + 5, 2), b.be(at + 3, 2));
    }
    at += static_cast<std::size_t>(*length);
  }
}

// Byte order and field widths of a classic TIFF or a BigTIFF file.
struct TiffLayout {
  bool big_endian = false;
  bool big_tiff = false;
  std::size_t offset_width() const { return big_tiff ? 8 : 4; }
  std::size_t count_width() const { return big_tiff ? 8 : 2; }
  std::size_t entry_width() const { return big_tiff ? 20 : 12; }
};

std::optional<TiffLayout> tiff_layout(const Bytes& b) {
  TiffLayout layout;
  layout.big_endian = b.starts_with("MM");
  const auto version = b.read(2, 2, layout.big_endian);
  if (!version) return std::nullopt;
  layout.big_tiff = *version == 43;
  return layout;
}

// The offset of the first image file directory, or of the one after the directory at
// `ifd`; 0 ends the chain.
std::optional<uint64_t> first_directory(const Bytes& b, const TiffLayout& layout) {
  return b.read(layout.big_tiff ? 8 : 4, layout.offset_width(), layout.big_endian);
}

std::optional<uint64_t> next_directory(const Bytes& b, const TiffLayout& layout, uint64_t ifd) {
  const auto entries = b.read(ifd, layout.count_width(), layout.big_endian);
  if (!entries || *entries > b.size() / layout.entry_width()) return std::nullopt;
  return b.read(ifd + layout.count_width() + *entries * layout.entry_width(),
                layout.offset_width(), layout.big_endian);
}

// The size of the page whose image file directory starts at `ifd`.
std::optional<ImageSize> tiff_directory_size(const Bytes& b, const TiffLayout& layout,
                                             uint64_t ifd) {
  const bool big_endian = layout.big_endian;
  const std::size_t count_width = layout.count_width();
  const std::size_t entry_width = layout.entry_width();
  if (ifd >= b.size()) return std::nullopt;
  const auto entries = b.read(ifd, count_width, big_endian);
  if (!entries) return std::nullopt;
  std::optional<uint64_t> width;
  std::optional<uint64_t> height;
  uint64_t tile_width = 0;
  uint64_t tile_length = 0;
  for (uint64_t i = 0; i < *entries; ++i) {
    const uint64_t entry = ifd + count_width + i * entry_width;
    if (entry >= b.size()) return std::nullopt;
    const auto tag = b.read(entry, 2, big_endian);
    const auto type = b.read(entry + 2, 2, big_endian);
    if (!tag || !type) return std::nullopt;
    // ImageWidth, ImageLength, TileWidth, TileLength.
    if (*tag != 256 && *tag != 257 && *tag != 322 && *tag != 323) continue;
    // SHORT (3), LONG (4) or LONG8 (16), stored left-aligned in the value field.
    const std::size_t value_at = entry + 4 + (layout.big_tiff ? 8 : 4);
    std::optional<uint64_t> value;
    if (*type == 3) value = b.read(value_at, 2, big_endian);
    else if (*type == 4) value = b.read(value_at, 4, big_endian);
    else if (*type == 16) value = b.read(value_at, 8, big_endian);
    if (!value) return std::nullopt;
    // The first of a repeated tag counts, as for the decoder.
    if (*tag == 256 && !width) width = value;
    if (*tag == 257 && !height) height = value;
    if (*tag == 322 && tile_width == 0) tile_width = *value;
    if (*tag == 323 && tile_length == 0) tile_length = *value;
  }
  if (!width || !height) return std::nullopt;
  // The decoder holds one whole tile at a time: a tile larger than the image costs
  // what an image of the tile's size would.
  return ImageSize{std::max(*width, tile_width), std::max(*height, tile_length)};
}

std::optional<ImageSize> tiff(const Bytes& b) {
  const auto layout = tiff_layout(b);
  if (!layout) return std::nullopt;
  const auto ifd = first_directory(b, *layout);
  if (!ifd) return std::nullopt;
  return tiff_directory_size(b, *layout, *ifd);
}

bool is_tiff(const Bytes& b) {
  const auto magic = b.be(0, 4);
  // Classic TIFF (42) and BigTIFF (43), little- and big-endian.
  return magic == 0x49492A00u || magic == 0x49492B00u || magic == 0x4D4D002Au ||
         magic == 0x4D4D002Bu;
}

std::optional<ImageSize> webp(const Bytes& b) {
  if (b.matches(12, "VP8X")) {
    const auto w = b.le(24, 3);
    const auto h = b.le(27, 3);
    if (!w || !h) return std::nullopt;
    return ImageSize{*w + 1, *h + 1};
  }
  if (b.matches(12, "VP8L")) {
    const auto bits = b.le(21, 4);
    if (b.byte(20) != 0x2F || !bits) return std::nullopt;
    return ImageSize{(*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1};
  }
  if (b.matches(12, "VP8 ")) {
    const auto w = b.le(26, 2);
    const auto h = b.le(28, 2);
    if (!w || !h) return std::nullopt;
    return ImageSize{*w & 0x3FFF, *h & 0x3FFF};
  }
  return std::nullopt;
}

std::optional<ImageSize> bmp(const Bytes& b) {
  const auto header_size = b.le(14, 4);
  if (!header_size) return std::nullopt;
  if (*header_size == 12) return sized(b.le(18, 2), b.le(20, 2));  // OS/2 core header
  const auto w = b.le(18, 4);
  const auto h = b.le(22, 4);
  if (!w || !h) return std::nullopt;
  // Signed 32-bit fields; a negative height means rows stored top-down.
  const auto magnitude = [](uint64_t v) -> uint64_t {
    const int64_t s = static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<uint64_t>(s < 0 ? -s : s);
  };
  return ImageSize{magnitude(*w), magnitude(*h)};
}

// The SIZ segment right after SOC: reference grid minus image offset.
std::optional<ImageSize> j2k_codestream(const Bytes& b, std::size_t at) {
  if (b.be(at, 4) != 0xFF4FFF51u) return std::nullopt;
  const auto xsiz = b.be(at + 8, 4);
  const auto ysiz = b.be(at + 12, 4);
  const auto xosiz = b.be(at + 16, 4);
  const auto yosiz = b.be(at + 20, 4);
  if (!xsiz || !ysiz || !xosiz || !yosiz || *xosiz > *xsiz || *yosiz > *ysiz) return std::nullopt;
  return ImageSize{*xsiz - *xosiz, *ysiz - *yosiz};
}

// JP2: boxes of length (4) and type (4). The decoder sizes the image from the
// codestream's own SIZ segment (box "jp2c"), not from the header box "ihdr", so that
// is the size read here.
std::optional<ImageSize> jp2(const Bytes& b) {
  std::size_t at = 0;
  while (at < b.size()) {
    const auto length = b.be(at, 4);
    if (!length) return std::nullopt;
    std::size_t header = 8;
    uint64_t box_length = *length;
    if (box_length == 1) {
      const auto large = b.be(at + 8, 8);
      if (!large) return std::nullopt;
      box_length = *large;
      header = 16;
    } else if (box_length == 0) {
      box_length = b.size() - at;  // the box runs to the end
    }
    if (box_length < header || box_length > b.size() - at) return std::nullopt;
    if (b.matches(at + 4, "jp2c")) return j2k_codestream(b, at + header);
    at += static_cast<std::size_t>(box_length);
  }
  return std::nullopt;
}

// Netpbm headers are whitespace-separated decimal fields with '#' comments.
class NetpbmFields {
 public:
  NetpbmFields(const Bytes& b, std::size_t at) : b_(b), at_(at) {}
  std::optional<uint64_t> next() {
    while (true) {
      const int c = b_.byte(at_);
      if (c == '#') {
        while (b_.byte(at_) >= 0 && b_.byte(at_) != '\n' && b_.byte(at_) != '\r') ++at_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++at_;
      } else {
        break;
      }
    }
    uint64_t value = 0;
    std::size_t digits = 0;
    while (b_.byte(at_) >= '0' && b_.byte(at_) <= '9') {
      if (++digits > 18) return std::nullopt;  // far beyond any image side
      value = value * 10 + static_cast<uint64_t>(b_.byte(at_) - '0');
      ++at_;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

 private:
  const Bytes& b_;
  std::size_t at_;
};

// One header line of a PAM or HDR file, without its newline; nullopt at the end.
std::optional<std::string> header_line(const Bytes& b, std::size_t& at) {
  if (at >= b.size()) return std::nullopt;
  std::string line;
  while (b.byte(at) >= 0 && b.byte(at) != '\n') {
    if (line.size() > 4096) return std::nullopt;
    line += static_cast<char>(b.byte(at++));
  }
  ++at;
  return line;
}

std::optional<uint64_t> decimal(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<ImageSize> pam(const Bytes& b) {
  std::size_t at = 3;
  std::optional<uint64_t> width;
  std::optional<uint64_t> height;
  while (auto line = header_line(b, at)) {
    if (*line == "ENDHDR") return sized(width, height);
    if (line->rfind("WIDTH ", 0) == 0) width = decimal(line->substr(6));
    if (line->rfind("HEIGHT ", 0) == 0) height = decimal(line->substr(7));
  }
  return std::nullopt;
}

// Radiance: "#?RADIANCE" (or "#?RGBE"), header lines, an empty line, then the
// resolution line such as "-Y 480 +X 640" (the Y axis first in the usual order).
std::optional<ImageSize> hdr(const Bytes& b) {
  std::size_t at = 0;
  while (auto line = header_line(b, at)) {
    if (!line->empty()) continue;
    const auto resolution = header_line(b, at);
    if (!resolution || resolution->size() < 6) return std::nullopt;
    const std::string& r = *resolution;
    const std::size_t first_end = r.find(' ', 3);
    if (first_end == std::string::npos || first_end + 4 > r.size()) return std::nullopt;
    const auto first = decimal(r.substr(3, first_end - 3));
    const auto second = decimal(r.substr(first_end + 4));
    if (!first || !second) return std::nullopt;
    if (r[1] == 'Y') return ImageSize{*second, *first};
    return ImageSize{*first, *second};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> image_size_from_header(const unsigned char* data, std::size_t size) {
  const Bytes b(data, size);
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png(b);
  if (b.starts_with("\xFF\xD8\xFF")) return jpeg(b);
  const auto magic = b.be(0, 4);
  if (is_tiff(b)) return tiff(b);
  if (b.starts_with("RIFF") && b.matches(8, "WEBP")) return webp(b);
  if (b.starts_with("BM")) return bmp(b);
  if (magic == 0xFF4FFF51u) return j2k_codestream(b, 0);
  if (b.matches(4, "jP  ")) return jp2(b);
  if (magic == 0x59A66A95u) return sized(b.be(4, 4), b.be(8, 4));  // Sun raster
  if (b.starts_with("P7")) return pam(b);
  if (size >= 2 && data[0] == 'P' &&
      ((data[1] >= '1' && data[1] <= '6') || data[1] == 'F' || data[1] == 'f')) {
    NetpbmFields fields(b, 2);
    const auto width = fields.next();
    const auto height = fields.next();
    return sized(width, height);
  }
  if (b.starts_with("#?RADIANCE") || b.starts_with("#?RGBE")) return hdr(b);
  return std::nullopt;
}

std::optional<std::vector<ImageSize>> tiff_page_sizes(const unsigned char* data,
                                                      std::size_t size) {
  const Bytes b(data, size);
  if (!is_tiff(b)) return std::nullopt;
  const auto layout = tiff_layout(b);
  if (!layout) return std::nullopt;
  std::vector<ImageSize> pages;
  std::set<uint64_t> seen;
  std::optional<uint64_t> ifd = first_directory(b, *layout);
  // A directory that points back into the chain would make it endless.
  while (ifd && *ifd != 0 && seen.insert(*ifd).second) {
    const auto page = tiff_directory_size(b, *layout, *ifd);
    // A malformed directory is still a page, one that cannot be read; the chain ends.
    pages.push_back(page.value_or(ImageSize{}));
    if (!page) break;
    ifd = next_directory(b, *layout, *ifd);
  }
  if (pages.empty()) return std::nullopt;
  return pages;
}

}  // namespace lumo::detail
