"""Reading order on rendered pages with columns, headings, captions and a letterhead,
read by the real English models through OcrEngine.extract_page.

Each page in tests/data/layout/ has its lines in reading order with their boxes and
blocks (STEM.json, made by tests/data/make_layout_pages.py). The recognised lines are
put in the right order by those boxes, which gives the error rate of the recognition
alone; the page read in the engine's own order must come within one point of it."""
import json
import unittest

from pages import (SOURCE_DIR, all_pages, character_error_rate, require_en_weights,
                   top_to_bottom)

LAYOUT_DIR = SOURCE_DIR / "tests" / "data" / "layout"
LAYOUT_PAGES = ("one_column", "two_columns", "dense_two_columns", "three_columns", "letter")

# The bar: the page text in the engine's order within one point of CER of the
# same lines put in the right order.
MAX_ORDER_COST = 0.01
# Recognition itself, as in test_real_weights (MAX_PAGE_CER): measured 0.08 to 0.83 %
# on these pages in the right order (2026-12); three characters in a hundred fail.
MAX_PAGE_CER = 0.03


def centre(box):
    xs = [x for x, _ in box]
    ys = [y for _, y in box]
    return (min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2


def truth_line_of(line, truth):
    """Index of the printed line whose ink box is nearest to the centre of the found box."""
    cx, cy = centre(line["box"])

    def distance(item):
        left, top, right, bottom = item[1]["box"]
        dx = max(left - cx, 0, cx - right)
        dy = max(top - cy, 0, cy - bottom)
        return dx * dx + dy * dy

    return min(enumerate(truth), key=distance)[0]


class LayoutPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        weights = require_en_weights()
        import _lumo_core
        cls.engine = _lumo_core.OcrEngine(str(weights))
        cls.pages = {}

    def read(self, stem):
        """(printed lines, found lines) of a layout page, read once for all tests."""
        if stem not in self.pages:
            truth = json.loads((LAYOUT_DIR / f"{stem}.json").read_text(encoding="ascii"))
            lines = self.engine.extract_page(str(LAYOUT_DIR / f"{stem}.png"), "en")["lines"]
            self.pages[stem] = truth, lines
        return self.pages[stem]

    def test_page_text_is_in_reading_order(self):
        for stem in LAYOUT_PAGES:
            with self.subTest(page=stem):
                truth, lines = self.read(stem)
                truth_text = "\n".join(item["text"] for item in truth)
                page_text = "\n".join(line["text"] for line in lines)
                matched = sorted(lines, key=lambda l: (truth_line_of(l, truth), centre(l["box"])[0]))
                right_order = "\n".join(line["text"] for line in matched)
                page_cer = character_error_rate(truth_text, page_text)
                line_cer = character_error_rate(truth_text, right_order)
                self.assertLessEqual(line_cer, MAX_PAGE_CER, right_order)
                self.assertLessEqual(page_cer, line_cer + MAX_ORDER_COST,
                                     f"line by line {line_cer:.3f}, read:\n{page_text}")

    def test_blocks_and_paragraphs_are_the_printed_ones(self):
        for stem in LAYOUT_PAGES:
            truth, lines = self.read(stem)
            printed = [truth[truth_line_of(line, truth)] for line in lines]
            texts = [line["text"] for line in lines]
            # Same partition, numbered in the same reading order: each printed block is
            # one found block, the numbers run 0, 1, ... as the page is read.
            for key in ("block", "paragraph"):
                with self.subTest(page=stem, numbers=key):
                    self.assertEqual([line[key] for line in lines],
                                     [item[key] for item in printed], texts)

    def test_one_column_pages_keep_the_top_to_bottom_order(self):
        pages = [image for image, _ in all_pages()] + [LAYOUT_DIR / "one_column.png"]
        for image in pages:
            with self.subTest(page=image.name):
                page = self.engine.extract_page(str(image), "en")
                self.assertEqual(sorted(page), ["border_added", "detection_scale", "height",
                                                "lines", "rotation", "width"])
                lines = page["lines"]
                self.assertEqual({line["block"] for line in lines}, {0})
                # A turned page is read top to bottom as it stands upright, which is
                # another order in the image's pixels (test_documents checks it).
                if page["rotation"] == 0:
                    self.assertEqual(lines, top_to_bottom(lines))
                # extract gives the same lines, its dicts with their four keys only.
                plain = self.engine.extract(str(image), "en", return_dict=True)
                self.assertEqual([{k: line[k] for k in ("text", "confidence", "box", "words")}
                                  for line in lines], plain)
                self.assertEqual(list(plain[0]), ["text", "confidence", "box", "words"])


if __name__ == "__main__":
    unittest.main()
