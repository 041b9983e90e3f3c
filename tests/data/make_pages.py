"""Renders the end-to-end test pages into tests/data/pages/: PNG pages in several fonts
and sizes, one of them turned by 180 degrees, each with its text in a .txt file of the
same stem (one line of the page per line, top to bottom as the image is stored).

    /usr/bin/python3 tests/data/make_pages.py

Run once; the pages are committed so that the tests need no imaging library.
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools" / "sample_page"))

from render import write_page  # noqa: E402


def lines(font, *texts):
    return [(font, text) for text in texts]


PAGES = [
    ("serif_24", 24, False, lines(
        "LiberationSerif-Regular.ttf",
        "Chapter 7: The harbour at dawn",
        "Fishing boats left the quay before six o'clock,",
        "their engines loud in the cold, still air.",
        "By noon the market had sold 312 crates of cod",
        "and nearly 90 kg of mussels (a record, they said).",
        "Prices rose 4.5% against the previous week.",
    )),
    ("mono_20", 20, False, lines(
        "DejaVuSansMono.ttf",
        "def area(width, height):",
        "    return width * height  # in m^2",
        "print(area(12, 7.5))",
        "if total >= 100 and not done: exit(1)",
        "path = \"/usr/local/share/data.csv\"",
    )),
    ("sans_40", 40, False, lines(
        "FreeSans.ttf",
        "Annual Report 2023",
        "Revenue grew to $48.2 million",
        "Staff: 1,057 people in 9 offices",
        "Next review: 30 June",
    )),
    # Short lines: the orientation classifier squeezes every line into 192 x 48 pixels
    # and tells turned lines reliably only up to about 8 times as wide as high.
    ("sans_28_turned", 28, True, lines(
        "LiberationSans-Regular.ttf",
        "RECEIPT No. 5521",
        "3 boxes of paper",
        "2 packs of pens",
        "Total: $41.70",
        "Paid 14/02/2024",
    )),
]


def main():
    out_dir = HERE / "pages"
    for stem, size_px, turned, page_lines in PAGES:
        write_page(page_lines, size_px, out_dir, stem, rotate_180=turned)
    return 0


if __name__ == "__main__":
    sys.exit(main())
