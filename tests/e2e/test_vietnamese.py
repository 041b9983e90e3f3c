"""The shipped Vietnamese model end to end: a page in a font family kept out of its
training, read through extract with the default language.

Needs the weights set up by scripts/setup_weights.sh (skipped otherwise) and the built
module _lumo_core on PYTHONPATH."""
import pathlib
import tempfile
import unittest

from pages import SOURCE_DIR, character_error_rate, require_weights

DATA_DIR = SOURCE_DIR / "tests" / "data" / "vi"
VI_PAGE = DATA_DIR / "vi_serif_28.png"
# Full-width lines of 93 and 96 characters (tests/data/make_vi_long_lines.py), each about
# 25 times as wide as high: read whole by one encoder pass they were squeezed to about
# 5 columns per character and the decoder repeated itself up to its token cap.
LONG_LINES = [SOURCE_DIR / "tests" / "data" / "vi" / f"long_line_{name}.png"
              for name in ("serif_300dpi", "sans_200dpi")]
# Bound on a long line's character error rate: the shipped model reads both exactly (it
# made two slips on the 300-dpi one, "quanh" read "quamh" and the final full stop lost,
# 2 %, before lines were smoothed ahead of shrinking); 3 % allows a slip or two, while a
# line that loses its way reads far worse (above 50 %).
MAX_LONG_LINE_CER = 0.03
VI_FILES = ("detection.onnx", "classification.onnx", "model_encoder.onnx",
            "model_decoder.onnx", "vocab.json")
# What the decoder that recomputed the whole prefix at every run (the files shipped before
# the one that carries its keys and values) read on two full-width lines through extract:
# text, and line confidence to the digits that float rounding leaves alone. The carrying
# decoder chose the same tokens with the same confidences (a slip, "quamh", included);
# these are the readings of both (the full-prefix file exported again from the same
# parameters) since lines are smoothed before they are shrunk.
FULL_PREFIX_READINGS = {
    "serif_300dpi": ("Hôm nay trời đẹp, chúng tôi đi dạo quanh hồ Gươm rồi ghé thăm thư viện "
                     "quốc gia lúc 9 giờ sáng.", 0.99916542),
    "sans_200dpi": ("Giá vé tàu từ Hà Nội vào Thành phố Hồ Chí Minh năm 2024 là 1.250.000 đồng "
                    "cho một người lớn.", 0.99938422),
}
# Bound on the character error rate of the page (whitespace runs count as one space).
# The shipped model (held-out CER 0.42 % on one-line pages) reads this page exactly; an
# earlier one made one slip here ("đi dạo" as "đạo", 1.7 %). The bound allows a few
# slips but fails when a stage breaks (a lost line alone is 20 %, an unturned or
# mis-cropped page far more).
MAX_CER = 0.05


class VietnameseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        directory = require_weights(VI_FILES)
        import _lumo_core
        cls.engine = _lumo_core.OcrEngine(str(directory))
        # The float files, even where setup wrote the int8 encoder (which the default
        # engine opens): exact readings recorded from float runs are checked on these,
        # with the plain encoder on every page (the 200-dpi line is black and white, which
        # the encoder for such pages would read).
        plain = tempfile.TemporaryDirectory(prefix="lumo_vi_plain_")
        cls.addClassCleanup(plain.cleanup)
        for file in pathlib.Path(directory).iterdir():
            if not file.name.startswith("model_encoder_binarised"):
                (pathlib.Path(plain.name) / file.name).symlink_to(file.resolve())
        cls.float_engine = _lumo_core.OcrEngine(plain.name, int8=False)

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

    def test_full_width_lines_are_read_whole_without_dropped_or_repeated_words(self):
        for image in LONG_LINES:
            with self.subTest(image=image.name):
                truth = image.with_suffix(".txt").read_text(encoding="utf-8").strip()
                lines = self.engine.extract(str(image), "vi", return_dict=True)
                self.assertEqual(len(lines), 1, lines)
                read = lines[0]["text"]
                self.assertEqual(len(read.split()), len(truth.split()), read)
                cer = character_error_rate(truth, read)
                self.assertLessEqual(cer, MAX_LONG_LINE_CER, f"CER {cer:.3f}, read: {read}")
                # A reading that ran to the decoder's token cap would have confidence 0.
                self.assertGreater(lines[0]["confidence"], 0.5)

    def test_full_width_lines_read_as_the_full_prefix_decoder_read_them(self):
        for name, (text, confidence) in FULL_PREFIX_READINGS.items():
            with self.subTest(line=name):
                image = SOURCE_DIR / "tests" / "data" / "vi" / f"long_line_{name}.png"
                lines = self.float_engine.extract(str(image), "vi", return_dict=True)
                self.assertEqual([line["text"] for line in lines], [text])
                self.assertAlmostEqual(lines[0]["confidence"], confidence, delta=1e-6)

    def test_final_full_stop_at_the_edge_of_the_box_is_read(self):
        # A blurred italic line at 200 dpi (validation line 64 of the full-width set) whose
        # detector box ends at the outer edge of its final full stop: cut exactly along the
        # box, it read without the stop.
        image = SOURCE_DIR / "tests" / "data" / "vi" / "long_line_sans_italic_blur_stop.png"
        truth = image.with_suffix(".txt").read_text(encoding="utf-8").strip()
        lines = self.engine.extract(str(image), "vi", return_dict=True)
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(lines[0]["text"][-6:], truth[-6:])
        # The reported box is still the detector's, as English reports it: the margin is
        # read, not reported.
        english = self.engine.extract(str(image), "en", return_dict=True)
        self.assertEqual(lines[0]["box"], english[0]["box"])
    def test_short_lines_read_right_way_up_whichever_way_they_lie(self):
        # Validation lines that the orientation classifier scores as upside down with full
        # confidence (Vietnamese marks above and below the letters look much alike
        # turned): alone on a page, each was read upside down ("bân vâng..." as
        # "E66I uẹu Z 6uẹụ..."). Turned by half a turn, each must read the same.
        for name in ("date", "short_words", "slashes"):
            truth = (DATA_DIR / f"one_line_{name}.txt").read_text(encoding="utf-8").strip()
            for suffix in ("", "_turned"):
                with self.subTest(image=f"one_line_{name}{suffix}.png"):
                    image = DATA_DIR / f"one_line_{name}{suffix}.png"
                    lines = self.engine.extract(str(image), "vi", return_dict=True)
                    self.assertEqual([line["text"] for line in lines], [truth])
                    # Word boxes are in the image's pixels: on the turned image the
                    # first word lies right of the last.
                    words = lines[0]["words"]
                    first, last = (sum(x for x, _ in w["box"]) / 4 for w in (words[0], words[-1]))
                    self.assertEqual(first > last, suffix == "_turned", words)

    def test_letter_that_breaks_the_spelling_of_a_marked_word_is_mended(self):
        # Four lines of a 9-point bold page scanned at 200 dpi and binarised: the dot of
        # the i in "giội" is lost, and the decoder, sure of itself, read "glội", a word no
        # Vietnamese syllable spells. Read a second time with the spelling guide, the
        # close "i" is taken. "tướn" was read "tựớn", two tone marks of which the dot
        # below is a speck of the threshold: the second reading drops it. The other slips
        # of these lines ("hảng", "khùn", "chậm", ...) are not the guide's to mend.
        image = DATA_DIR / "binarised_200dpi_lines.png"
        truth = (DATA_DIR / "binarised_200dpi_lines.txt").read_text(encoding="utf-8").splitlines()
        lines = self.engine.extract(str(image), "vi")
        self.assertEqual(len(lines), len(truth), lines)
        self.assertIn("giội", lines[0].split())
        self.assertIn("tướn", lines[2].split())
        self.assertLess(character_error_rate(" ".join(truth), " ".join(lines)), 0.03)

    def test_number_cut_between_pieces_is_joined_as_one(self):
        # Full-width validation lines read in pieces, where a cut fell inside a number:
        # tabular figures leave gaps around a "1" nearly as wide as a word space, and a
        # thin "." or "," counts as empty. The pieces were joined with a space
        # ("616.920 409", "482, 12"); a window read across the cut joins them as it
        # reads them.
        for name, number in (("binarised", "616.920.409"), ("grain", "482,12")):
            with self.subTest(image=name):
                image = DATA_DIR / f"long_line_numbers_{name}.png"
                lines = self.engine.extract(str(image), "vi")
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(number, lines[0].split())

    def test_page_bands_read_without_dropped_or_looping_words(self):
        # Bands of 200-dpi pages under uneven light (tools/vi_model/render_vi_pages.py,
        # seeds 3131 and 3333, saved again as JPEG at quality 90). On the first the decoder
        # skipped a word ("12:59 ăn à 24") while the next line's tone marks reached into
        # the line's crop; on the second it repeated a letter to the end of its piece
        # ("emaillllillll..."), where the encoder's CTC reading holds the word once. The
        # word taken from the CTC reading is as doubtful as the readings' disagreement.
        cases = (("band_dropped_word_200dpi.jpg", "12:59", "12:59 ăn à ngày 24", None),
                 ("band_looping_word_200dpi.jpg", "nho", "ngước nho email chợt.", "email"))
        for image, anchor, reading, mended in cases:
            with self.subTest(image=image):
                lines = self.engine.extract(str(DATA_DIR / image), "vi", return_dict=True)
                line = next((l for l in lines if anchor in l["text"].split()), None)
                self.assertIsNotNone(line, [l["text"] for l in lines])
                self.assertIn(reading, line["text"])
                if mended:
                    words = {word["text"]: word["confidence"] for word in line["words"]}
                    self.assertLess(words[mended], 0.5)
                    self.assertGreater(words["chợt."], 0.9)

if __name__ == "__main__":
    unittest.main()
