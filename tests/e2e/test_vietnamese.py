"""The shipped Vietnamese model end to end: a page in a font family kept out of its
training, read through extract with the default language.

Needs the weights set up by scripts/setup_weights.sh (skipped otherwise) and the built
module _lumo_core on PYTHONPATH."""
import unittest

from pages import SOURCE_DIR, character_error_rate, weights_dir

VI_PAGE = SOURCE_DIR / "tests" / "data" / "vi" / "vi_serif_28.png"
VI_FILES = ("detection.onnx", "classification.onnx", "model_encoder.onnx",
            "model_decoder.onnx", "vocab.json")
# Bound on the character error rate of the page (whitespace runs count as one space).
# The shipped model (held-out CER 0.42 % on one-line pages) reads this page exactly; an
# earlier one made one slip here ("đi dạo" as "đạo", 1.7 %). The bound allows a few
# slips but fails when a stage breaks (a lost line alone is 20 %, an unturned or
# mis-cropped page far more).
MAX_CER = 0.05


class VietnameseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        directory = weights_dir()
        missing = [name for name in VI_FILES if not (directory / name).is_file()]
        if missing:
            raise unittest.SkipTest(f"Vietnamese weights absent ({', '.join(missing)} not in "
                                    f"{directory}); run scripts/setup_weights.sh")
        import _lumo_core
        cls.engine = _lumo_core.OcrEngine(str(directory))

    def test_held_out_font_page_is_read_with_default_language(self):
        truth = VI_PAGE.with_suffix(".txt").read_text(encoding="utf-8")
        lines = self.engine.extract(str(VI_PAGE))
        self.assertEqual(len(lines), len(truth.splitlines()), lines)
        cer = character_error_rate(truth, "\n".join(lines))
        self.assertLessEqual(cer, MAX_CER, f"CER {cer:.3f}, read:\n" + "\n".join(lines))

    def test_confidences_are_probabilities(self):
        for line in self.engine.extract(str(VI_PAGE), "vi", return_dict=True):
            self.assertGreater(line["confidence"], 0.0)
            self.assertLessEqual(line["confidence"], 1.0)


if __name__ == "__main__":
    unittest.main()
