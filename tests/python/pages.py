"""Test pages written without third-party packages: binary PPM files that OpenCV reads.

The synthetic detector reads dark pixels as text, so a page is white paper with black
bars where the lines should be found.
"""
import pathlib
import struct
import zlib


def page_pixels(width, height, bars=()):
    """R, G, B bytes, row by row, of a white page with black rectangles (x, y, w, h)."""
    pixels = bytearray(b"\xff" * (width * height * 3))
    for x, y, w, h in bars:
        for row in range(y, y + h):
            start = (row * width + x) * 3
            pixels[start:start + w * 3] = b"\x00" * (w * 3)
    return pixels


def write_page(path, width, height, bars=()):
    """Writes a white page with black rectangles (x, y, w, h) and returns its path."""
    path = pathlib.Path(path)
    path.write_bytes(b"P6\n%d %d\n255\n" % (width, height) +
                     bytes(page_pixels(width, height, bars)))
    return str(path)


def png_bytes(width, height, rgb):
    """A PNG file (8-bit R, G, B, no filter) of the given pixel rows."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    rows = b"".join(b"\x00" + bytes(rgb[y * width * 3:(y + 1) * width * 3])
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def read_ppm(path):
    """(width, height, R G B bytes) of a binary 8-bit PPM file as OpenCV writes it."""
    data = pathlib.Path(path).read_bytes()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), data[pos + 1:]


# Two lines of "text", the lower one written first so that reading order matters.
TWO_LINES = [(40, 120, 200, 24), (40, 40, 260, 24)]


def tiff_bytes(pages, loop_back=False, last_link=0):
    """An uncompressed, little-endian TIFF with one page per (width, height, R G B
    bytes). loop_back: the last directory points back to the first; last_link: the
    offset the last directory points to otherwise (0 ends the chain)."""
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    link, first = 4, None
    for width, height, rgb in pages:
        data_at = len(out)
        out += bytes(rgb) + (b"\x00" if len(rgb) % 2 else b"")
        ifd_at = len(out)
        first = ifd_at if first is None else first
        struct.pack_into("<I", out, link, ifd_at)
        bits_at = ifd_at + 2 + 10 * 12 + 4  # BitsPerSample's three values, after the IFD
        entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, bits_at),
                   (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, data_at), (277, 3, 1, 3),
                   (278, 4, 1, height), (279, 4, 1, len(rgb)), (284, 3, 1, 1)]
        out += struct.pack("<H", len(entries))
        for tag, kind, count, value in entries:
            field = (struct.pack("<HH", value, 0) if kind == 3 and count == 1
                     else struct.pack("<I", value))
            out += struct.pack("<HHI", tag, kind, count) + field
        link = len(out)
        out += struct.pack("<I", 0) + struct.pack("<HHH", 8, 8, 8)
    struct.pack_into("<I", out, link, first if loop_back else last_link)
    return bytes(out)
