"""The whole engine with the real English models on rendered pages whose text is known.

Needs the weights set up by scripts/setup_weights.sh (skipped otherwise) and the built
module _lumo_core on PYTHONPATH."""
import pathlib
import struct
import tempfile
import unittest

from made_documents import read_grey_png
from pages import SAMPLE_PAGE, SOURCE_DIR, all_pages, character_error_rate, require_en_weights

# Bounds on the character error rate (whitespace runs count as one space). Measured
# with the weights of scripts/setup_weights.sh on these pages (2026-12): 0 % on four
# pages, 1.27 % on the turned page (one space lost in 79 characters), 0.09 % over all
# pages (1 error in 1106 characters). A page may lose two characters in ~80 before it
# fails; a broken stage fails by far: tight crops that drop spaces gave 4 to 10 %, an
# unturned page 60 %, a lost line 15 % or more, a turned page read bottom line first 75 %.
MAX_PAGE_CER = 0.03
MAX_TOTAL_CER = 0.01


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG file")
    return struct.unpack(">II", header[16:24])


def png_colour_type(path):
    with open(path, "rb") as f:
        return f.read(26)[25]


class RealWeightsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        weights = require_en_weights()
        import _lumo_core
        cls.engine = _lumo_core.OcrEngine(str(weights))

    def test_pages_are_read_within_tolerance(self):
        truths, readings = [], []
        for image, truth in all_pages():
            with self.subTest(page=image.name):
                lines = self.engine.extract(str(image), "en")
                cer = character_error_rate(truth, "\n".join(lines))
                self.assertLessEqual(cer, MAX_PAGE_CER,
                                     f"{image.name}: CER {cer:.3f}, read:\n" + "\n".join(lines))
                truths.append(truth)
                readings.append("\n".join(lines))
        self.assertLessEqual(character_error_rate("\n".join(truths), "\n".join(readings)),
                             MAX_TOTAL_CER)

    def test_one_result_per_printed_line_in_reading_order(self):
        truth = SAMPLE_PAGE.with_suffix(".txt").read_text(encoding="ascii").splitlines()
        lines = self.engine.extract(str(SAMPLE_PAGE), "en", return_dict=True)
        self.assertEqual(len(lines), len(truth), [line["text"] for line in lines])
        width, height = png_size(SAMPLE_PAGE)
        tops = []
        for line in lines:
            xs = [x for x, _ in line["box"]]
            ys = [y for _, y in line["box"]]
            self.assertTrue(0 <= min(xs) and max(xs) < width and 0 <= min(ys) and max(ys) < height,
                            line["box"])
            self.assertGreater(line["confidence"], 0.5, line)
            self.assertLessEqual(line["confidence"], 1.0, line)
            tops.append(min(ys))
        self.assertEqual(tops, sorted(tops))

    def test_annotated_image_is_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / "annotated.png"
            self.engine.extract(str(SAMPLE_PAGE), "en", True, str(out))
            self.assertEqual(png_size(out), png_size(SAMPLE_PAGE))
            # The page is grey; its outlines are drawn in colour all the same.
            self.assertEqual(png_colour_type(SAMPLE_PAGE), 0)
            self.assertEqual(png_colour_type(out), 2)

    def test_words_in_capitals_read_together_get_their_spaces_back(self):
        # A band of a 300-dpi page of capitals saved as JPEG at quality 25
        # (tools/page_eval/render_docs.py --set dev, en300_3_jpeg), saved again at 75: the
        # recogniser read the gaps between some words as none ("OTHERPARTY",
        # "THEPOSSIBILITY"), which the line's ink shows as word gaps.
        page = SOURCE_DIR / "tests" / "data" / "pages" / "capitals_band_jpeg_300dpi.jpg"
        lines = self.engine.extract(str(page), "en")
        line = next((l for l in lines if "HOLDER" in l), None)
        self.assertIsNotNone(line, lines)
        for words in ("IF SUCH HOLDER OR OTHER PARTY", "THE POSSIBILITY OF"):
            self.assertIn(words, line)

    def test_grey_file_reads_as_its_three_channel_copy(self):
        # A grey file is read in its one channel up to the line crops; its pixels handed
        # over as R, G, B take the three-channel way. Every figure must agree: texts,
        # confidences, line and word boxes (the pages include a turned one).
        for image in [SAMPLE_PAGE] + [image for image, _ in all_pages()]:
            with self.subTest(page=image.name):
                width, height, _, grey = read_grey_png(image)
                rgb = bytearray(3 * len(grey))
                for c in range(3):
                    rgb[c::3] = grey
                pixels = memoryview(rgb).cast("B", (height, width, 3))
                from_file = self.engine.extract(str(image), "en", return_dict=True)
                self.assertTrue(from_file)
                self.assertEqual(from_file, self.engine.extract_image(pixels, "en", return_dict=True))


if __name__ == "__main__":
    unittest.main()
