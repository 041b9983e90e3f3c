"""Documents as users bring them, read through extract_page with the real weights: a
300-dpi English page and a 300-dpi Vietnamese page (small print that the detector's own
960-pixel scale cut into fragments), line images cut with no margin (text touching the
image's edge), and one page turned by 0, 90, 180 and 270 degrees.

The documents and their texts are made by
    /usr/bin/python3 tools/page_eval/render_docs.py tests/data/documents --small
and kept in the repository; larger sets are for benchmarks/pages/bench_pages.py.
Needs the weights of scripts/setup_weights.sh (skipped otherwise)."""
import json
import struct
import unittest

from pages import SOURCE_DIR, character_error_rate, require_weights

DOCUMENTS = SOURCE_DIR / "tests" / "data" / "documents"
ALL_FILES = ("detection.onnx", "classification.onnx", "recognition.onnx",
             "model_encoder.onnx", "model_decoder.onnx", "vocab.json")
# Bounds on each document's CER (white space runs count as one space), by category.
# Measured with the shipped weights (2026-12): the 300-dpi pages 0.16 % (en) and 0.30 %
# (vi), the four turns of the page 0 %, three line images 0 % and the fourth, English
# print 18 pixels high, 11 % (the English recogniser runs its words together). Before
# the page steps they read at 20 to 50 % (pages cut into fragments at the 960-pixel
# scale), 0 to 95 % (line images: "L1 13311" for that fourth line), and 75 to 98 %
# (turned pages read upside down or backwards). The bounds allow a few slips and fail
# on any of those faults.
MAX_CER = {"page300": 0.015, "line": 0.15, "ordinary": 0.01, "turned": 0.01}
# A turned page reads as well as the same page upright: within half a point of CER.
MAX_TURNED_EXTRA_CER = 0.005


def image_size(path):
    """(width, height) of a PNG or baseline JPEG file, read from its header."""
    data = path.read_bytes()
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", data[16:24])
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    raise AssertionError(f"{path}: no image size found")


class DocumentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        directory = require_weights(ALL_FILES)
        import _lumo_core
        cls.engine = _lumo_core.OcrEngine(str(directory))
        cls.manifest = json.loads((DOCUMENTS / "manifest.json").read_text(encoding="utf-8"))
        cls.readings = {}
        for doc in cls.manifest:
            page = cls.engine.extract_page(str(DOCUMENTS / doc["file"]), doc["lang"])
            truth = (DOCUMENTS / (doc["name"] + ".txt")).read_text(encoding="utf-8")
            cls.readings[doc["name"]] = (doc, page, truth)

    def cer(self, name):
        _, page, truth = self.readings[name]
        return character_error_rate(truth, "\n".join(line["text"] for line in page["lines"]))

    def test_every_document_reads_within_its_bound(self):
        for name, (doc, page, _) in self.readings.items():
            with self.subTest(document=name):
                cer = self.cer(name)
                self.assertLessEqual(cer, MAX_CER[doc["category"]],
                                     f"{name}: CER {cer:.4f}, read:\n" +
                                     "\n".join(line["text"] for line in page["lines"]))

    def test_turned_pages_report_their_rotation_and_read_like_the_upright_one(self):
        upright = self.cer("page150_0_rot0")
        for rotation in (0, 90, 180, 270):
            name = f"page150_0_rot{rotation}"
            with self.subTest(rotation=rotation):
                _, page, _ = self.readings[name]
                self.assertEqual(page["rotation"], rotation)
                self.assertLessEqual(self.cer(name), upright + MAX_TURNED_EXTRA_CER)

    def test_boxes_are_in_the_images_own_pixels(self):
        for name, (doc, page, _) in self.readings.items():
            width, height = image_size(DOCUMENTS / doc["file"])
            with self.subTest(document=name):
                for line in page["lines"]:
                    for x, y in line["box"]:
                        self.assertTrue(0 <= x < width and 0 <= y < height, (name, line["box"]))

    def test_a_turned_pages_boxes_lie_on_its_lines(self):
        # The first line of the upright page sits at the top; turned by 180 degrees it
        # sits at the bottom of the image, and its box starts at the text's own top-left
        # corner, which is now the right end.
        _, upright, _ = self.readings["page150_0_rot0"]
        _, turned, _ = self.readings["page150_0_rot180"]
        width, height = image_size(DOCUMENTS / "page150_0_rot180.png")
        first_up, first_turned = upright["lines"][0]["box"], turned["lines"][0]["box"]
        for (x, y), (tx, ty) in zip(first_up, first_turned):
            self.assertAlmostEqual(width - 1 - x, tx, delta=4)   # detector boxes vary a little
            self.assertAlmostEqual(height - 1 - y, ty, delta=4)

    def test_text_at_the_edge_is_detected_with_a_border(self):
        for name, (doc, page, _) in self.readings.items():
            if doc["category"] == "line":
                with self.subTest(document=name):
                    self.assertTrue(page["border_added"])
                    self.assertEqual(len(page["lines"]), 1)

    def test_small_print_on_a_300_dpi_page_is_detected_at_a_finer_scale(self):
        # 9-point print: at the detector's own scale (960 / 2550) its lines are about 20
        # map pixels high and come out in fragments.
        _, page, _ = self.readings["en300_0_binarised"]
        self.assertGreater(page["detection_scale"], 960 / 2550 * 1.25)


if __name__ == "__main__":
    unittest.main()
