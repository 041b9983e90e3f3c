"""OcrEngine.extract_image on numpy arrays, the form pipelines hold pages in: every
accepted layout, arrays that are views with other strides (slices, transposes, reversed
axes), and wrong dtypes. Skipped where the interpreter has no numpy."""
import os
import pathlib
import shutil
import tempfile
import unittest

try:
    import numpy as np
except ImportError:  # the module itself never needs numpy
    np = None

import _lumo_core
from pages import TWO_LINES, page_pixels, write_page

MODELS = pathlib.Path(os.environ["LUMO_TEST_MODELS_DIR"])
ENGINE_MODELS = MODELS / "engine"
WIDTH, HEIGHT = 320, 200


@unittest.skipIf(np is None, "numpy is not installed for this interpreter")
class NumpyImageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="lumo_numpy_"))
        self.engine = _lumo_core.OcrEngine(str(ENGINE_MODELS))
        page = write_page(self.tmp / "page.ppm", WIDTH, HEIGHT, TWO_LINES)
        self.expected = self.engine.extract(page, "en", return_dict=True)
        self.rgb = np.frombuffer(bytes(page_pixels(WIDTH, HEIGHT, TWO_LINES)),
                                 np.uint8).reshape(HEIGHT, WIDTH, 3)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_layouts_and_strides_read_as_the_file(self):
        rgb = self.rgb
        spread = np.zeros((HEIGHT * 2, WIDTH * 3, 3), np.uint8)
        spread[::2, ::3] = rgb
        rgba = np.concatenate([rgb, np.full((HEIGHT, WIDTH, 1), 255, np.uint8)], axis=2)
        contiguous = [
            ("rgb", rgb, False),
            ("grey", rgb[:, :, 0].copy(), False),
            ("rgba", rgba, False),
            ("bgr as OpenCV holds it", np.ascontiguousarray(rgb[:, :, ::-1]), True),
        ]
        strided = [
            ("every other row, every third column", spread[::2, ::3], False),
            ("transposed storage", np.ascontiguousarray(rgb.transpose(1, 0, 2)).transpose(1, 0, 2),
             False),
            ("rows stored bottom up", np.ascontiguousarray(rgb[::-1])[::-1], False),
            ("channels reversed in place", rgb[:, :, ::-1], True),
            ("grey in transposed storage", np.ascontiguousarray(rgb[:, :, 0].T).T, False),
        ]
        for k, (name, image, bgr) in enumerate(contiguous + strided):
            with self.subTest(name):
                self.assertEqual(image.flags.c_contiguous, k < len(contiguous))
                self.assertEqual(self.engine.extract_image(image, "en", return_dict=True, bgr=bgr),
                                 self.expected)

    def test_wrong_dtypes_and_shapes_name_what_was_found(self):
        cases = [
            (self.rgb.astype(np.float32), "format 'f' (4 bytes per item)"),
            (self.rgb.astype(np.uint16), "format 'H' (2 bytes per item)"),
            (self.rgb.astype(np.int8), "format 'b' (1 bytes per item)"),
            (self.rgb.astype(bool), "format '?' (1 bytes per item)"),
            (self.rgb[:, :, :1], "got shape (200, 320, 1)"),
            (self.rgb[:, :, :2], "got shape (200, 320, 2)"),
            (self.rgb[None], "got shape (1, 200, 320, 3)"),
            (self.rgb[:0], "image pixels must not be empty, got shape (0, 320, 3)"),
        ]
        for image, text in cases:
            with self.subTest(text):
                with self.assertRaises(ValueError) as caught:
                    self.engine.extract_image(image, "en")
                self.assertIn(text, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
