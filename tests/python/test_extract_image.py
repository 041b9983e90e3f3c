"""OcrEngine.extract_image: encoded bytes and pixel buffers in every accepted layout read
as the same page on disk does; wrong buffers are refused with what was found."""
import array
import os
import pathlib
import shutil
import tempfile
import unittest

import _lumo_core
from pages import TWO_LINES, page_pixels, png_bytes, read_ppm, write_page

MODELS = pathlib.Path(os.environ["LUMO_TEST_MODELS_DIR"])
ENGINE_MODELS = MODELS / "engine"

WIDTH, HEIGHT = 320, 200
# A coloured patch away from the lines: its colour in the annotated copy shows which
# channel the engine took for which.
PATCH = (280, 170, 20, 20)
PATCH_RGB = (250, 200, 230)  # light: paper to the synthetic detector


def coloured_page():
    """R, G, B rows of the two-line page with the coloured patch."""
    rgb = page_pixels(WIDTH, HEIGHT, TWO_LINES)
    x0, y0, w, h = PATCH
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            rgb[(y * WIDTH + x) * 3:(y * WIDTH + x + 1) * 3] = bytes(PATCH_RGB)
    return rgb


def reorder(rgb, layout):
    """The R, G, B rows as a buffer of the given layout: grey, rgb, bgr, rgba or bgra
    (alpha 255)."""
    if layout == "grey":
        # The coloured patch turns grey; the synthetic detector sums the channels, so the
        # lines are found alike.
        return bytearray(rgb[0::3]), (HEIGHT, WIDTH)
    r, g, b = rgb[0::3], rgb[1::3], rgb[2::3]
    planes = {"rgb": (r, g, b), "bgr": (b, g, r),
              "rgba": (r, g, b, b"\xff" * len(r)), "bgra": (b, g, r, b"\xff" * len(r))}[layout]
    out = bytearray(len(r) * len(planes))
    for k, plane in enumerate(planes):
        out[k::len(planes)] = plane
    return out, (HEIGHT, WIDTH, len(planes))


def pixels_view(data, shape, fmt="B"):
    return memoryview(data).cast("B").cast(fmt, shape)


class ExtractImageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="lumo_image_"))
        self.engine = _lumo_core.OcrEngine(str(ENGINE_MODELS))
        self.file = write_page(self.tmp / "page.ppm", WIDTH, HEIGHT, TWO_LINES)
        self.expected = self.engine.extract(self.file, "en", return_dict=True)
        self.assertEqual(len(self.expected), 2)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_encoded_bytes_read_as_the_file(self):
        encoded = pathlib.Path(self.file).read_bytes()
        png = png_bytes(WIDTH, HEIGHT, page_pixels(WIDTH, HEIGHT, TWO_LINES))
        # Every other byte of a longer buffer: a memoryview with a stride of 2.
        spread = bytearray(len(png) * 2)
        spread[0::2] = png
        for name, image in [("ppm bytes", encoded), ("png bytes", png),
                            ("bytearray", bytearray(png)), ("memoryview", memoryview(png)),
                            ("strided memoryview", memoryview(spread)[0::2])]:
            with self.subTest(name):
                self.assertEqual(self.engine.extract_image(image, "en", return_dict=True),
                                 self.expected)
        self.assertEqual(self.engine.extract_image(png), ["xy", "xy"])

    def test_pixels_in_every_layout_read_as_the_file_with_their_colours(self):
        rgb = coloured_page()
        coloured_file = self.tmp / "coloured.png"
        coloured_file.write_bytes(png_bytes(WIDTH, HEIGHT, rgb))
        expected = self.engine.extract(coloured_file, "en", return_dict=True)
        self.assertEqual(len(expected), 2)
        x0, y0 = PATCH[0] + 5, PATCH[1] + 5
        grey_value = PATCH_RGB[0]  # the grey layout takes the red plane as its value
        cases = [("grey", False, (grey_value,) * 3), ("rgb", False, PATCH_RGB),
                 ("rgba", False, PATCH_RGB), ("bgr", True, PATCH_RGB), ("bgra", True, PATCH_RGB),
                 # OpenCV order read as R, G, B: red and blue change places.
                 ("bgr", False, PATCH_RGB[::-1])]
        for layout, bgr, patch_seen in cases:
            with self.subTest(layout=layout, bgr=bgr):
                data, shape = reorder(rgb, layout)
                annotated = self.tmp / f"{layout}_{bgr}.ppm"
                result = self.engine.extract_image(pixels_view(data, shape), "en", True,
                                                   str(annotated), True, bgr=bgr)
                self.assertEqual(result, expected)
                width, height, seen = read_ppm(annotated)
                self.assertEqual((width, height), (WIDTH, HEIGHT))
                at = (y0 * WIDTH + x0) * 3
                self.assertEqual(tuple(seen[at:at + 3]), patch_seen)

    def test_transparent_pixels_are_white_paper(self):
        # Black under alpha 0 is the background of many RGBA images: it must not read as
        # ink. The upper line is drawn opaque, the lower one fully transparent.
        data, shape = reorder(page_pixels(WIDTH, HEIGHT, TWO_LINES), "rgba")
        lower_x, lower_y, w, h = TWO_LINES[0]
        for y in range(lower_y, lower_y + h):
            for x in range(lower_x, lower_x + w):
                data[(y * WIDTH + x) * 4 + 3] = 0
        result = self.engine.extract_image(pixels_view(data, shape), "en", return_dict=True)
        self.assertEqual(result, [self.expected[0]])

    def test_wrong_buffers_name_what_was_found(self):
        cases = [
            (pixels_view(bytearray(WIDTH * HEIGHT * 4), (HEIGHT, WIDTH), "f"), ValueError,
             "image pixels must be uint8 (buffer format 'B'), got shape (200, 320) of "
             "format 'f' (4 bytes per item)"),
            (pixels_view(bytearray(WIDTH * HEIGHT * 2), (HEIGHT, WIDTH), "H"), ValueError,
             "got shape (200, 320) of format 'H' (2 bytes per item)"),
            (pixels_view(bytearray(WIDTH * HEIGHT * 2), (HEIGHT, WIDTH, 2)), ValueError,
             "image pixels must have shape (H, W), (H, W, 3) or (H, W, 4), got shape "
             "(200, 320, 2) of format 'B'"),
            (pixels_view(bytearray(2 * 3 * 4 * 3), (2, 3, 4, 3)), ValueError,
             "got shape (2, 3, 4, 3)"),
            (array.array("i", [1, 2, 3]), ValueError,
             "the encoded bytes of an image file must be a buffer of single bytes, got "
             "shape (3,) of format 'i' (4 bytes per item)"),
            (b"", RuntimeError, "Cannot read image: <bytes>"),
            (b"not an image", RuntimeError, "Cannot read image: <bytes>"),
            ("page.png", TypeError, "got str"),
            (42, TypeError, "got int"),
        ]
        for image, error, text in cases:
            with self.subTest(text):
                with self.assertRaises(error) as caught:
                    self.engine.extract_image(image, "en")
                self.assertIn(text, str(caught.exception))

    def test_pixel_cap_as_for_files(self):
        data, shape = reorder(page_pixels(WIDTH, HEIGHT, TWO_LINES), "rgb")
        encoded = pathlib.Path(self.file).read_bytes()
        self.engine.max_image_pixels = WIDTH * HEIGHT - 1
        limit = f"320 x 200 pixels is above the limit of {WIDTH * HEIGHT - 1} pixels"
        for name, image in [("<pixels>", pixels_view(data, shape)), ("<bytes>", encoded)]:
            with self.subTest(name):
                with self.assertRaises(RuntimeError) as caught:
                    self.engine.extract_image(image, "en")
                self.assertEqual(str(caught.exception),
                                 f"Cannot read image: {name}: {limit} (max_image_pixels)")
        with self.assertRaises(RuntimeError) as caught:
            self.engine.extract(self.file, "en")
        self.assertEqual(str(caught.exception),
                         f"Cannot read image: {self.file}: {limit} (max_image_pixels)")
        self.engine.max_image_pixels = WIDTH * HEIGHT
        self.assertEqual(self.engine.extract_image(pixels_view(data, shape), "en"), ["hi", "hi"])

    def test_annotated_path_is_required_and_checked_first(self):
        with self.assertRaises(ValueError) as caught:
            self.engine.extract_image(b"not an image", "en", save_annotated=True)
        self.assertIn("annotated_path is required with save_annotated", str(caught.exception))
        with self.assertRaises(RuntimeError) as caught:
            self.engine.extract_image(b"not an image", "en", True, str(self.tmp / "out.xyz"))
        self.assertIn("Cannot write annotated image", str(caught.exception))
        self.assertEqual(list(self.tmp.iterdir()), [pathlib.Path(self.file)])

    def test_unsupported_language_before_reading(self):
        with self.assertRaises(RuntimeError) as caught:
            self.engine.extract_image(b"not an image", "fr")
        self.assertEqual(str(caught.exception), "Unsupported language: fr")


if __name__ == "__main__":
    unittest.main()
