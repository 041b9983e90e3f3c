"""Pages of multi-page TIFFs (OcrEngine.page_count, extract_page's page) and pages held
in memory (extract_page_image), read as the same pages in files of their own."""
import os
import pathlib
import shutil
import tempfile
import unittest

import _lumo_core
from pages import TWO_LINES, page_pixels, png_bytes, tiff_bytes, write_page

ENGINE_MODELS = pathlib.Path(os.environ["LUMO_TEST_MODELS_DIR"]) / "engine"

# Three pages that read differently: two lines, one line, and a larger page.
PAGES = [(320, 200, TWO_LINES), (300, 180, [(30, 60, 200, 24)]),
         (400, 300, TWO_LINES + [(40, 220, 300, 24)])]


class MultiPageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="lumo_pages_"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.engine = _lumo_core.OcrEngine(str(ENGINE_MODELS))
        self.tiff = self.tmp / "scan.tif"
        self.tiff.write_bytes(tiff_bytes([(w, h, page_pixels(w, h, bars))
                                          for w, h, bars in PAGES]))

    def page_alone(self, k):
        w, h, bars = PAGES[k]
        return self.engine.extract_page(write_page(self.tmp / f"alone{k}.ppm", w, h, bars), "en")

    def test_each_page_reads_as_that_page_alone(self):
        self.assertEqual(self.engine.page_count(str(self.tiff)), 3)
        for k, (w, h, bars) in enumerate(PAGES):
            with self.subTest(page=k):
                page = self.engine.extract_page(str(self.tiff), "en", page=k)
                self.assertEqual((page["width"], page["height"]), (w, h))
                self.assertEqual(page, self.page_alone(k))
        # page 0 is the default, as before pages existed.
        self.assertEqual(self.engine.extract_page(str(self.tiff), "en"), self.page_alone(0))

    def test_single_page_files(self):
        png = self.tmp / "page.png"
        png.write_bytes(png_bytes(320, 200, page_pixels(320, 200, TWO_LINES)))
        for path in (png, pathlib.Path(write_page(self.tmp / "p.ppm", 320, 200, TWO_LINES))):
            with self.subTest(path.suffix):
                self.assertEqual(self.engine.page_count(str(path)), 1)
                with self.assertRaises(IndexError) as caught:
                    self.engine.extract_page(str(path), "en", page=1)
                self.assertEqual(str(caught.exception),
                                 f"Cannot read image: {path}: no page 1 in a file of 1 page "
                                 "(pages count from 0)")

    def test_refusals(self):
        with self.assertRaises(IndexError) as caught:
            self.engine.extract_page(str(self.tiff), "en", page=3)
        self.assertIn("no page 3 in a file of 3 pages", str(caught.exception))
        with self.assertRaises(RuntimeError) as caught:
            self.engine.page_count(str(self.tmp / "missing.tif"))
        self.assertEqual(str(caught.exception), f"Cannot read image: {self.tmp / 'missing.tif'}")
        # The cap is checked against each page's own size, before it is decoded.
        self.engine.max_image_pixels = 320 * 200
        self.assertEqual(self.engine.extract_page(str(self.tiff), "en", page=1),
                         self.page_alone(1))
        with self.assertRaises(RuntimeError) as caught:
            self.engine.extract_page(str(self.tiff), "en", page=2)
        self.assertEqual(str(caught.exception),
                         f"Cannot read image: {self.tiff} page 2: 400 x 300 pixels is above "
                         "the limit of 64000 pixels (max_image_pixels)")

    def test_damaged_directory_chains(self):
        one = [(320, 200, page_pixels(320, 200, TWO_LINES))]
        looped = self.tmp / "looped.tif"
        looped.write_bytes(tiff_bytes(one * 2, loop_back=True))
        self.assertEqual(self.engine.page_count(str(looped)), 2)
        # A link past the end of the file: a page that cannot be read.
        dangling = self.tmp / "dangling.tif"
        dangling.write_bytes(tiff_bytes(one, last_link=10**6))
        self.assertEqual(self.engine.page_count(str(dangling)), 2)
        self.assertEqual(len(self.engine.extract_page(str(dangling), "en")["lines"]), 2)
        with self.assertRaises(RuntimeError) as caught:
            self.engine.extract_page(str(dangling), "en", page=1)
        self.assertEqual(str(caught.exception), f"Cannot read image: {dangling} page 1")

    def test_page_in_memory_reads_as_its_file(self):
        w, h, bars = PAGES[2]
        png = png_bytes(w, h, page_pixels(w, h, bars))
        self.assertEqual(self.engine.extract_page_image(png, "en"), self.page_alone(2))
        self.assertEqual(self.engine.extract_page_image(self.tiff.read_bytes(), "en"),
                         self.page_alone(0))


if __name__ == "__main__":
    unittest.main()
