"""Renders Vietnamese pages with full-width lines, as a set for benchmarks/pages/bench_pages.py
and evaluate_pages.py: A4 at 300 and 200 dpi, 9 to 12 points, in the font families that
training never sees (Noto Serif, Noto Sans Display: regular, bold, italic), every line
filled with running sentences to a text width that holds 60 to 100 characters, under the
page damage of tools/page_eval/render_docs.py (clean, scan, binarised, JPEG at quality 25,
uneven light; a slight skew on damaged pages).

  /usr/bin/python3 tools/vi_model/render_vi_pages.py OUT_DIR [--seed 5151] [--lines 24]

Writes OUT_DIR/NAME.png (or .jpg), NAME.txt (one printed line per line) and manifest.json
in render_docs.py's format (category "fullwidth", lang "vi"). Seeds: 5151 validation, 6262
test (measured once)."""
import argparse
import pathlib
import random
import sys

import numpy as np
from PIL import ImageFont

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "page_eval"))

import render_docs  # noqa: E402
from render_long_lines import FONT_DIR, HELD_OUT_FILES, sentence  # noqa: E402
from text_gen import LineGenerator, load_words  # noqa: E402

A4_WIDTH_INCH, A4_HEIGHT_INCH = 8.27, 11.69
MIN_CHARS, MAX_CHARS = 60, 100
KINDS = ["clean", "scan", "binarised", "jpeg", "uneven"]


def page_lines(gen, rng, font, width_px, count):
    """`count` lines of running sentences, each filled with whole words up to width_px."""
    words = []
    while len(words) < 40 * count:
        words += sentence(gen, rng, 40, 120).split(" ")
    lines, _ = render_docs.wrap(words, 0, font, width_px)
    return lines[:count]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("out_dir")
    p.add_argument("--seed", type=int, default=5151)
    p.add_argument("--lines", type=int, default=24, help="lines per page (the rest of the page stays blank)")
    args = p.parse_args()
    rng = random.Random(args.seed)
    gen = LineGenerator(random.Random(args.seed + 1), load_words(), random_line_share=0.0)
    writer = render_docs.Writer(args.out_dir)
    pathlib.Path(args.out_dir).mkdir(parents=True, exist_ok=True)
    fonts = [f"{FONT_DIR}/{name}" for name in HELD_OUT_FILES]
    for dpi in (300, 200):
        for i, kind in enumerate(KINDS):
            size_pt = rng.choice([9, 10, 11, 12])
            font_file = fonts[rng.randrange(len(fonts))]
            size_px = round(size_pt * dpi / 72)
            font = ImageFont.truetype(font_file, size_px)
            paper = (round(A4_WIDTH_INCH * dpi), round(A4_HEIGHT_INCH * dpi))
            # The text width holds 60 to 100 characters of this font on average.
            sample = " ".join(sentence(gen, rng, 200, 300) for _ in range(3))
            width_px = round(rng.randint(MIN_CHARS + 5, MAX_CHARS - 5) * font.getlength(sample) / len(sample))
            margin = max(round(0.3 * dpi), (paper[0] - width_px) // 2)
            line_px = round(size_px * rng.uniform(1.3, 1.5))
            lines = page_lines(gen, rng, font, paper[0] - 2 * margin, args.lines)
            grey = render_docs.draw_lines(paper, lines, font, margin, margin, line_px)
            if kind != "clean":
                grey = render_docs.skew(grey, rng.uniform(-0.8, 0.8))
            grey = render_docs.degrade(grey, kind, np.random.default_rng(rng.randrange(1 << 30)))
            writer.add(f"vi{dpi}_{i}_{kind}", grey, lines, category="fullwidth", lang="vi",
                       rotation=0, degradation=kind, font=pathlib.Path(font_file).name,
                       size_pt=size_pt, dpi=dpi)
    writer.close()
    chars = [len(line) for d in writer.manifest
             for line in (pathlib.Path(args.out_dir) / (d["name"] + ".txt")).read_text(encoding="utf-8").splitlines()]
    print(f"{len(writer.manifest)} pages, {len(chars)} lines of {min(chars)}-{max(chars)} characters "
          f"(mean {sum(chars) / len(chars):.0f}) -> {args.out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
