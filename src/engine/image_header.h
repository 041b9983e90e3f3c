// Width and height of an encoded image, read from its header without decoding it, so
// that an image too large to hold can be refused before a single pixel is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumo::detail {

struct ImageSize {
  uint64_t width = 0;
  uint64_t height = 0;
};

// The size stated by the header (for JPEG 2000, by the codestream's SIZ segment, which is
// what the decoder follows; for a tiled TIFF, at least a tile's size, which the decoder
// holds whole) of a PNG, JPEG, TIFF (classic and BigTIFF), WebP, BMP,
// JPEG 2000 (JP2 and raw codestream), PBM/PGM/PPM/PAM/PFM, Sun raster or Radiance HDR
// file; std::nullopt when the bytes start like none of these or the header is cut short
// or malformed. Reads only within [data, data + size).
std::optional<ImageSize> image_size_from_header(const unsigned char* data, std::size_t size);

// The size of each page of a TIFF file (classic or BigTIFF), in file order, following
// the chain of image file directories as the decoder does; std::nullopt when the bytes
// are not a TIFF or hold no directory. A malformed directory is listed as a page of
// size 0 x 0 and ends the chain; a chain that comes back to a directory ends there.
std::optional<std::vector<ImageSize>> tiff_page_sizes(const unsigned char* data,
                                                      std::size_t size);

}  // namespace lumo::detail
