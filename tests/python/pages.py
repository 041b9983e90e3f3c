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
