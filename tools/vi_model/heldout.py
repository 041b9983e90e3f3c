"""Fixed sets of clean lines in the held-out fonts, for validation and final evaluation."""
import random

import numpy as np

import render
import scan_render
from text_gen import LineGenerator, load_words

VALIDATION_SEED = 777   # watched during training
TEST_SEED = 2024        # the figures in models/vi/README.md; never used for model selection
EVAL_SIZES_PX = (14, 40)


def held_out_lines(seed, count):
    """[(text, font file, size px, R,G,B crop)] rendered clean in the held-out fonts."""
    gen = LineGenerator(random.Random(seed), load_words())
    rng = np.random.default_rng(seed)
    fonts = render.held_out_fonts()
    lines = []
    for i in range(count):
        text = gen.line()
        font = fonts[i % len(fonts)]
        size = int(rng.integers(EVAL_SIZES_PX[0], EVAL_SIZES_PX[1] + 1))
        lines.append((text, font, size, render.render_line(text, font, size, rng, augment=False)))
    return lines


def held_out_scan_lines(seed, count):
    """[(text, font file, size px, R,G,B crop)] of sentence stretches cut from degraded scans
    (scan_render), in the held-out families with their italics; the degradations in turn."""
    gen = LineGenerator(random.Random(seed), load_words())
    rng = np.random.default_rng(seed)
    fonts = render.held_out_fonts(italics=True)
    kinds = [k for k, _ in scan_render.KINDS]
    lines = []
    for i in range(count):
        text = gen.scan_line()
        font = fonts[i % len(fonts)]
        crop = scan_render.render_scan_line(text, font, rng, kind=kinds[i % len(kinds)])
        lines.append((text, font, crop.shape[0], crop))
    return lines
