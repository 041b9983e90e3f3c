"""Test pages written without third-party packages: binary PPM files that OpenCV reads.

The synthetic detector reads dark pixels as text, so a page is white paper with black
bars where the lines should be found.
"""
import pathlib


def write_page(path, width, height, bars=()):
    """Writes a white page with black rectangles (x, y, w, h) and returns its path."""
    pixels = bytearray(b"\xff" * (width * height * 3))
    for x, y, w, h in bars:
        for row in range(y, y + h):
            start = (row * width + x) * 3
            pixels[start:start + w * 3] = b"\x00" * (w * 3)
    path = pathlib.Path(path)
    path.write_bytes(b"P6\n%d %d\n255\n" % (width, height) + bytes(pixels))
    return str(path)


# Two lines of "text", the lower one written first so that reading order matters.
TWO_LINES = [(40, 120, 200, 24), (40, 40, 260, 24)]
