"""Runs side by side read as runs one after the other: the real models on a page of many
lines, on one thread and on several.

Needs the weights set up by scripts/setup_weights.sh (skipped otherwise) and the built
module _lumo_core on PYTHONPATH."""
import unittest

from pages import EN_FILES, SAMPLE_PAGE, SOURCE_DIR, require_weights

VI_PAGE = SOURCE_DIR / "tests" / "data" / "vi" / "binarised_200dpi_lines.png"
VI_FILES = ("detection.onnx", "classification.onnx", "model_encoder.onnx",
            "model_decoder.onnx", "vocab.json")


class ThreadsTest(unittest.TestCase):
    def assert_same_reading(self, files, image, lang):
        directory = require_weights(files)
        import _lumo_core
        pages = [_lumo_core.OcrEngine(str(directory), threads=n).extract_page(str(image), lang)
                 for n in (1, 3)]
        one, three = pages
        self.assertEqual([line["text"] for line in one["lines"]],
                         [line["text"] for line in three["lines"]])
        self.assertEqual([line["box"] for line in one["lines"]],
                         [line["box"] for line in three["lines"]])
        for a, b in zip(one["lines"], three["lines"]):
            self.assertAlmostEqual(a["confidence"], b["confidence"], places=5)
        self.assertEqual(one["rotation"], three["rotation"])

    def test_english(self):
        self.assert_same_reading(EN_FILES, SAMPLE_PAGE, "en")

    def test_vietnamese(self):
        self.assert_same_reading(VI_FILES, VI_PAGE, "vi")


if __name__ == "__main__":
    unittest.main()
