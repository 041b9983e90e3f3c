"""Word boxes against pages whose word positions are known, read with the real weights:
an English page, the same page turned by a quarter, and a Vietnamese page with a line
long enough to be read in pieces. The pages and their true boxes (tests/data/words/) are
made by
    /usr/bin/python3 tests/data/make_word_pages.py
Needs the weights of scripts/setup_weights.sh (skipped otherwise)."""
import json
import unittest

from pages import SOURCE_DIR, require_weights

WORDS = SOURCE_DIR / "tests" / "data" / "words"
ALL_FILES = ("detection.onnx", "classification.onnx", "recognition.onnx",
             "model_encoder.onnx", "model_decoder.onnx", "vocab.json")

# Bounds from the shipped weights (2026-12). Each true word is matched by the word box
# that overlaps it best. Overlap as intersection over union of the boxes: of 49 words on
# each page, all reach 0.5 (lowest 0.52 in English, 0.58 in Vietnamese, medians 0.68 and
# 0.66); the union is dominated by the line box's height, which the detector makes
# taller than the ink. Along the line alone (the spans' overlap in reading direction)
# the medians are 0.93 (English) and 0.94 (Vietnamese), the lowest 0.73 and 0.82.
# A word box off by one word, or mapped back to the page the wrong way, scores 0.
MIN_SHARE_AT_HALF = 0.9
MIN_MEDIAN_ALONG = 0.8
MIN_ALONG = 0.5


def rectangle(box):
    xs = [p[0] for p in box]
    ys = [p[1] for p in box]
    return min(xs), min(ys), max(xs), max(ys)


def overlap(a, b):
    """Intersection over union of two (left, top, right, bottom) rectangles."""
    width = max(0, min(a[2], b[2]) - max(a[0], b[0]))
    height = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = width * height
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def overlap_along(a, b, vertical):
    """Intersection over union of the spans in the reading direction."""
    lo, hi = (1, 3) if vertical else (0, 2)
    inter = max(0, min(a[hi], b[hi]) - max(a[lo], b[lo]))
    union = max(a[hi], b[hi]) - min(a[lo], b[lo])
    return inter / union if union > 0 else 0.0


class WordBoxesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        directory = require_weights(ALL_FILES)
        import _lumo_core
        cls.engine = _lumo_core.OcrEngine(str(directory))
        cls.pages = json.loads((WORDS / "words.json").read_text(encoding="utf-8"))
        cls.readings = {page["file"]: cls.engine.extract_page(str(WORDS / page["file"]),
                                                              page["lang"])
                        for page in cls.pages}

    def scores(self, page):
        """(overlap, overlap along the line) of each true word with its best-matching box."""
        reading = self.readings[page["file"]]
        vertical = reading["rotation"] in (90, 270)
        found = [rectangle(word["box"]) for line in reading["lines"] for word in line["words"]]
        self.assertTrue(found, page["file"])
        scores = []
        for word in page["words"]:
            best = max(found, key=lambda box: overlap(box, word["box"]))
            scores.append((overlap(best, word["box"]), overlap_along(best, word["box"], vertical)))
        return scores

    def test_true_words_are_matched_by_word_boxes(self):
        for page in self.pages:
            with self.subTest(page=page["file"]):
                scores = self.scores(page)
                whole = [s[0] for s in scores]
                along = sorted(s[1] for s in scores)
                share = sum(s >= 0.5 for s in whole) / len(whole)
                self.assertGreaterEqual(share, MIN_SHARE_AT_HALF, scores)
                self.assertGreaterEqual(along[len(along) // 2], MIN_MEDIAN_ALONG, along)
                self.assertGreaterEqual(along[0], MIN_ALONG, along)

    def test_turned_page_places_words_as_the_upright_one(self):
        upright, turned = (self.scores(page) for page in self.pages[:2])
        self.assertEqual(self.readings[self.pages[1]["file"]]["rotation"], 90)
        for (a, a_along), (b, b_along) in zip(upright, turned):
            self.assertAlmostEqual(a, b, delta=0.05)
            self.assertAlmostEqual(a_along, b_along, delta=0.05)

    def test_words_spell_the_line_and_start_at_its_reading_start(self):
        for page in self.pages:
            reading = self.readings[page["file"]]
            for line in reading["lines"]:
                with self.subTest(page=page["file"], line=line["text"]):
                    self.assertEqual(" ".join(w["text"] for w in line["words"]),
                                     " ".join(line["text"].split()))
                    for word in line["words"]:
                        self.assertEqual(len(word["box"]), 4)
                        self.assertGreaterEqual(word["confidence"], 0.0)
                        self.assertLessEqual(word["confidence"], 1.0)
                    # In reading order: each word starts past the previous one's start,
                    # measured along the line from its own first corner.
                    (x0, y0), (x1, y1) = line["box"][0], line["box"][1]
                    starts = [(w["box"][0][0] - x0) * (x1 - x0) + (w["box"][0][1] - y0) * (y1 - y0)
                              for w in line["words"]]
                    self.assertEqual(starts, sorted(starts))

    def test_extract_and_extract_image_carry_the_same_words(self):
        page = self.pages[2]
        path = WORDS / page["file"]
        expected = [line["words"] for line in self.readings[page["file"]]["lines"]]
        plain = self.engine.extract(str(path), page["lang"], return_dict=True)
        self.assertEqual([line["words"] for line in plain], expected)
        in_memory = self.engine.extract_image(path.read_bytes(), page["lang"], return_dict=True)
        self.assertEqual([line["words"] for line in in_memory], expected)


if __name__ == "__main__":
    unittest.main()
