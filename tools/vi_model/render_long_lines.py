"""Renders full-width Vietnamese lines as a scanned page would show them, each on an image
of its own with a roomy plain margin (so that what is measured is the reading of a long
line, not the handling of a page's edge), for evaluate_long_lines.py.

Lines are sentences of real Vietnamese syllables (the hunspell word list) with some numbers,
dates and punctuation, of --min-chars to --max-chars characters, in the font families kept
out of training (Noto Serif, Noto Sans Display: regular, bold, italic), at the pixel sizes
of 9 to 13 points scanned at 200 or 300 dpi. Each line gets one degradation, in turn:

  clean      as rendered
  binarised  a slightly blurred, noisy scan cut at a dark threshold (thin strokes break)
  jpeg       JPEG at quality 15 to 30, after a scan at 0.7 to 0.9 of the resolution
  uneven     light falling off across the line to 45-65 % of full, with a shadow
  blur       Gaussian blur of 0.8 to 1.6 pixels
  grain      Gaussian grain of 10 to 20 grey levels on a slightly tinted paper

Writes OUT_DIR/line_iii.png, OUT_DIR/truth.tsv (stem, tab, text) and OUT_DIR/meta.tsv
(stem, kind, font, size px, dpi).

  /usr/bin/python3 tools/vi_model/render_long_lines.py OUT_DIR [--per-kind 20] [--seed 4242]
      [--min-chars 60] [--max-chars 100] [--kinds clean,binarised,...]
"""
import argparse
import os
import random
import sys

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

from text_gen import LineGenerator, load_words

KINDS = ("clean", "binarised", "jpeg", "uneven", "blur", "grain")
FONT_DIR = "/usr/share/fonts/truetype/noto"
# The families that training never saw (render.HELD_OUT_PREFIXES), with their italics.
HELD_OUT_FILES = ["NotoSerif-Regular.ttf", "NotoSerif-Bold.ttf", "NotoSerif-Italic.ttf",
                  "NotoSansDisplay-Regular.ttf", "NotoSansDisplay-Bold.ttf",
                  "NotoSansDisplay-Italic.ttf"]
POINT_SIZES = (9.0, 13.0)
DPIS = (200, 300)


def sentence(gen, rng, min_chars, max_chars):
    """A sentence of min_chars to max_chars characters: mostly syllables, some numbers,
    dates and prices, commas; capitalised, ending in a full stop."""
    target = rng.randint(min_chars, max_chars)
    words = []
    length = 0
    while True:
        kind = rng.random()
        if kind < 0.88:
            word = rng.choice(gen.words)
        elif kind < 0.95:
            word = gen.number()
        elif kind < 0.98:
            word = gen.date_or_time()
        else:
            word = gen.money()
        if rng.random() < 0.07:
            word += rng.choice([",", ",", ";", ":"])
        added = len(word) + (1 if words else 0)
        if length + added + 1 > target:
            break
        words.append(word)
        length += added
    text = " ".join(words).rstrip(",;:") + "."
    if len(text) < min_chars:  # a long last word did not fit: draw again
        return sentence(gen, rng, min_chars, max_chars)
    return text[:1].upper() + text[1:]


def draw_line(text, font_path, size_px):
    """Grey uint8 image of black text on white, with a margin of 1.5 line heights."""
    font = ImageFont.truetype(font_path, size_px)
    left, top, right, bottom = font.getbbox(text)
    margin = int(1.5 * size_px)
    image = Image.new("L", (right - left + 2 * margin, bottom - top + 2 * margin), 255)
    ImageDraw.Draw(image).text((margin - left, margin - top), text, fill=0, font=font)
    return np.asarray(image).astype(np.float32)


def degrade(grey, kind, rng):
    """R,G,B uint8 image of the grey float image under one degradation."""
    h, w = grey.shape
    if kind == "binarised":
        img = cv2.GaussianBlur(grey, (0, 0), rng.uniform(0.5, 0.9))
        img = img + rng.normal(0, 8, img.shape)
        img = np.where(img < rng.uniform(90, 120), 0.0, 255.0)
    elif kind == "jpeg":
        f = rng.uniform(0.7, 0.9)
        small = cv2.resize(grey, (int(w * f), int(h * f)), interpolation=cv2.INTER_AREA)
        img = cv2.resize(small, (w, h), interpolation=cv2.INTER_LINEAR)
        img = np.clip(img * 0.9 + 20, 0, 255)  # greyish paper, not quite black ink
        ok, buf = cv2.imencode(".jpg", img.astype(np.uint8),
                               [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(15, 31))])
        img = cv2.imdecode(buf, cv2.IMREAD_GRAYSCALE).astype(np.float32)
    elif kind == "uneven":
        floor = rng.uniform(0.45, 0.65)
        ramp = np.linspace(1.0, floor, w, dtype=np.float32)
        if rng.random() < 0.5:
            ramp = ramp[::-1]
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        shadow = 1.0 - 0.25 * np.exp(-(((xx - cx) / (0.15 * w)) ** 2 + ((yy - cy) / h) ** 2))
        img = grey * ramp[None, :] * shadow
    elif kind == "blur":
        img = cv2.GaussianBlur(grey, (0, 0), rng.uniform(0.8, 1.6))
    elif kind == "grain":
        tint = rng.uniform(215, 245)
        img = grey * (tint / 255.0) + rng.normal(0, rng.uniform(10, 20), grey.shape)
    else:
        img = grey
    img = np.clip(img + 0.5, 0, 255).astype(np.uint8)
    return np.repeat(img[:, :, None], 3, axis=2)


def main():
    p = argparse.ArgumentParser(description="Render degraded full-width Vietnamese lines.")
    p.add_argument("out_dir")
    p.add_argument("--per-kind", type=int, default=20)
    p.add_argument("--seed", type=int, default=4242)
    p.add_argument("--min-chars", type=int, default=60)
    p.add_argument("--max-chars", type=int, default=100)
    p.add_argument("--kinds", default=",".join(KINDS))
    args = p.parse_args()
    kinds = args.kinds.split(",")
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        raise SystemExit(f"unknown kinds {unknown}; known: {', '.join(KINDS)}")
    fonts = [os.path.join(FONT_DIR, f) for f in HELD_OUT_FILES]
    missing = [f for f in fonts if not os.path.exists(f)]
    if missing:
        raise SystemExit(f"held-out fonts missing: {missing} (install fonts-noto-core)")

    rng = random.Random(args.seed)
    nrng = np.random.default_rng(args.seed)
    gen = LineGenerator(rng, load_words())
    os.makedirs(args.out_dir, exist_ok=True)
    with open(os.path.join(args.out_dir, "truth.tsv"), "w", encoding="utf-8") as truth, \
            open(os.path.join(args.out_dir, "meta.tsv"), "w", encoding="utf-8") as meta:
        index = 0
        for i in range(args.per_kind):
            for kind in kinds:
                text = sentence(gen, rng, args.min_chars, args.max_chars)
                font = rng.choice(fonts)
                dpi = rng.choice(DPIS)
                size_px = int(round(rng.uniform(*POINT_SIZES) / 72.0 * dpi))
                image = degrade(draw_line(text, font, size_px), kind, nrng)
                stem = f"{index:03d}"
                Image.fromarray(image).save(os.path.join(args.out_dir, f"line_{stem}.png"))
                truth.write(f"{stem}\t{text}\n")
                meta.write(f"{stem}\t{kind}\t{os.path.basename(font)}\t{size_px}\t{dpi}\n")
                index += 1
    print(f"{index} lines of {args.min_chars}-{args.max_chars} characters ({', '.join(kinds)}) "
          f"-> {args.out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
