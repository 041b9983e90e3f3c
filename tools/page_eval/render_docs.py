"""Renders evaluation documents that look like what users bring: 300-dpi pages at 9 to
12 points, line images cut with no margin, pages turned by a quarter or half turn, and
scan damage (blur, grain, JPEG, binarisation, uneven light, slight skew).

    /usr/bin/python3 tools/page_eval/render_docs.py OUT_DIR [--set dev|test] [--small]

Writes OUT_DIR/NAME.png (or .jpg) with its text in NAME.txt (one printed line per line,
in the upright page's reading order) and OUT_DIR/manifest.json ([{name, category, lang,
rotation, degradation, font, size_pt, dpi}]). Everything is drawn from a seed, so a set
is made again bit for bit. `dev` is for choosing thresholds; `test` uses other texts,
fonts and seeds and is measured once. `--small` writes the few small documents the
end-to-end tests keep in the repository.

Needs Debian's python3-opencv, python3-pil, hunspell-vi and fonts-noto-core.
"""
import argparse
import io
import json
import pathlib
import random
import sys

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "vi_model"))

from text_gen import LineGenerator, load_words  # noqa: E402

FONT_DIRS = {
    "dejavu": "/usr/share/fonts/truetype/dejavu",
    "liberation": "/usr/share/fonts/truetype/liberation2",
    "free": "/usr/share/fonts/truetype/freefont",
    "noto": "/usr/share/fonts/truetype/noto",
}
# English: the recogniser is not ours, so dev and test differ only to keep threshold
# choices honest. Vietnamese: only families the Vietnamese model never saw in training.
FONTS = {
    ("en", "dev"): ["liberation/LiberationSerif-Regular.ttf", "dejavu/DejaVuSans.ttf",
                    "free/FreeSerif.ttf", "liberation/LiberationSans-Bold.ttf"],
    ("en", "test"): ["noto/NotoSerif-Regular.ttf", "liberation/LiberationSans-Regular.ttf",
                     "dejavu/DejaVuSerif.ttf", "free/FreeSans.ttf",
                     "liberation/LiberationSerif-Italic.ttf"],
    ("vi", "dev"): ["noto/NotoSerif-Regular.ttf", "noto/NotoSansDisplay-Regular.ttf"],
    ("vi", "test"): ["noto/NotoSerif-Regular.ttf", "noto/NotoSansDisplay-Regular.ttf",
                     "noto/NotoSerif-Bold.ttf", "noto/NotoSansDisplay-Bold.ttf"],
}
# English prose from the licence texts every Debian machine carries.
EN_TEXTS = {"dev": ["GPL-3", "LGPL-2.1"], "test": ["Apache-2.0", "MPL-2.0", "Artistic"]}
SEEDS = {"dev": 11, "test": 2027}
DEGRADATIONS = ["clean", "scan", "binarised", "jpeg", "uneven"]
LETTER_300 = (2550, 3300)   # width, height at 300 dpi
A4_300 = (2480, 3508)
# Vietnamese lines on the 300-dpi pages stay within the length the model was trained on;
# full-width Vietnamese lines are a recogniser matter of their own.
VI_LINE_CHARS = 38


def font_path(entry):
    family, name = entry.split("/")
    return f"{FONT_DIRS[family]}/{name}"


def english_words(sources):
    words = []
    for name in sources:
        text = pathlib.Path("/usr/share/common-licenses", name).read_text(encoding="utf-8",
                                                                          errors="ignore")
        for word in text.split():
            if word.isascii() and word.isprintable() and not set(word) <= set("-=_*#."):
                words.append(word)
    return words


def wrap(words, start, font, width_px):
    """Lines of whole words from words[start:], each at most width_px wide."""
    lines, line, i = [], [], start
    while i < len(words):
        candidate = " ".join(line + [words[i]])
        if line and font.getlength(candidate) > width_px:
            lines.append(" ".join(line))
            line = []
            continue
        line.append(words[i])
        i += 1
        if len(lines) > 200:
            break
    if line:
        lines.append(" ".join(line))
    return lines, i


def draw_lines(size, lines, font, left, top, line_px, ink=20):
    page = Image.new("L", size, 255)
    draw = ImageDraw.Draw(page)
    y = top
    for text in lines:
        draw.text((left, y), text, font=font, fill=ink)
        y += line_px
    return np.array(page)


def degrade(grey, kind, rng):
    """Scan damage on a grey page (uint8); returns grey uint8."""
    img = grey.astype(np.float32)
    if kind == "clean":
        return grey
    if kind in ("scan", "jpeg", "uneven"):
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.6, 1.0))
        img += rng.normal(0, 7, img.shape)
    if kind == "uneven":
        h, w = img.shape
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        dist = np.sqrt((xx - cx) ** 2 + (yy - cy) ** 2) / np.hypot(w, h)
        img = img * (1.0 - 0.45 * dist) + 0
    if kind == "binarised":
        img = cv2.GaussianBlur(img, (0, 0), 0.9) + rng.normal(0, 18, img.shape)
        img = np.where(img > 150, 255, 0)
    # "jpeg" pages get their compression when written (quality 25), once.
    return np.clip(img, 0, 255).astype(np.uint8)


def skew(grey, degrees):
    h, w = grey.shape
    m = cv2.getRotationMatrix2D((w / 2, h / 2), degrees, 1.0)
    return cv2.warpAffine(grey, m, (w, h), flags=cv2.INTER_LINEAR, borderValue=255)


def turn(image, rotation):
    """The upright page turned clockwise by `rotation` degrees."""
    codes = {90: cv2.ROTATE_90_CLOCKWISE, 180: cv2.ROTATE_180, 270: cv2.ROTATE_90_COUNTERCLOCKWISE}
    return image if rotation == 0 else cv2.rotate(image, codes[rotation])


class Writer:
    def __init__(self, out_dir):
        self.out_dir = pathlib.Path(out_dir)
        self.out_dir.mkdir(parents=True, exist_ok=True)
        self.manifest = []

    def add(self, name, image, lines, **meta):
        # Noisy pages are stored as JPEG at high quality: PNG of grain is huge.
        kind = meta.get("degradation")
        suffix = ".jpg" if kind in ("scan", "uneven", "jpeg") else ".png"
        path = self.out_dir / (name + suffix)
        if suffix == ".jpg":
            quality = 25 if kind == "jpeg" else 92
            cv2.imwrite(str(path), image, [cv2.IMWRITE_JPEG_QUALITY, quality])
        elif meta.get("degradation") == "binarised":
            Image.fromarray(image).convert("1").save(path, optimize=True)
        else:
            cv2.imwrite(str(path), image)
        (self.out_dir / (name + ".txt")).write_text("\n".join(lines) + "\n", encoding="utf-8")
        self.manifest.append({"name": name, "file": path.name, **meta})

    def close(self):
        (self.out_dir / "manifest.json").write_text(json.dumps(self.manifest, indent=1),
                                                     encoding="utf-8")


def page_300(rng, lang, fonts, words_or_gen, size_pt, paper, degradation, word_start=0):
    font_spec = fonts[rng.randrange(len(fonts))]
    size_px = round(size_pt * 300 / 72)
    font = ImageFont.truetype(font_path(font_spec), size_px)
    width, height = paper
    margin = rng.randint(200, 300)
    line_px = round(size_px * rng.uniform(1.25, 1.5))
    rows = (height - 2 * margin) // line_px
    if lang == "en":
        lines, _ = wrap(words_or_gen, word_start, font, width - 2 * margin)
        lines = lines[:rows]
    else:
        lines = [words_or_gen.prose_line(rng.randint(VI_LINE_CHARS - 8, VI_LINE_CHARS))[:VI_LINE_CHARS].strip()
                 for _ in range(rows)]
    grey = draw_lines(paper, lines, font, margin, margin, line_px)
    if degradation != "clean":
        grey = skew(grey, rng.uniform(-0.8, 0.8))
    grey = degrade(grey, degradation, np.random.default_rng(rng.randrange(1 << 30)))
    return grey, lines, font_spec


def line_image(rng, lang, fonts, text, size_px):
    """One line cut to its ink with 0 to 2 pixels of margin."""
    font_spec = fonts[rng.randrange(len(fonts))]
    font = ImageFont.truetype(font_path(font_spec), size_px)
    w = int(font.getlength(text)) + 4 * size_px
    canvas = Image.new("L", (w, 3 * size_px), 255)
    ImageDraw.Draw(canvas).text((2 * size_px, size_px), text, font=font, fill=20)
    grey = np.array(canvas)
    ys, xs = np.nonzero(grey < 128)
    m = [rng.randint(0, 2) for _ in range(4)]
    top, bottom = max(ys.min() - m[0], 0), ys.max() + 1 + m[1]
    left, right = max(xs.min() - m[2], 0), xs.max() + 1 + m[3]
    return grey[top:bottom, left:right], font_spec


def make_set(out_dir, which, small):
    rng = random.Random(SEEDS[which])
    writer = Writer(out_dir)
    en_words = english_words(EN_TEXTS[which])
    vi_gen = LineGenerator(random.Random(SEEDS[which] + 1), load_words(), random_line_share=0.0)
    n_pages = 1 if small else 5

    # 300-dpi pages, one per damage kind and language.
    degradations = ["binarised"] if small else DEGRADATIONS[:n_pages]
    # The small set keeps the 300-dpi width and scale with a third of the height.
    letter = (LETTER_300[0], 1100) if small else LETTER_300
    a4 = (A4_300[0], 1100) if small else A4_300
    for i, kind in enumerate(degradations):
        size_pt = [9, 10, 11, 12, 10][i % 5]
        grey, lines, font = page_300(rng, "en", FONTS[("en", which)], en_words, size_pt,
                                     letter, kind, word_start=rng.randrange(len(en_words) // 2))
        writer.add(f"en300_{i}_{kind}", grey, lines, category="page300", lang="en",
                   rotation=0, degradation=kind, font=font, size_pt=size_pt, dpi=300)
    degradations = ["jpeg"] if small else DEGRADATIONS[:n_pages]
    for i, kind in enumerate(degradations):
        size_pt = [10, 11, 12, 9, 11][i % 5]
        grey, lines, font = page_300(rng, "vi", FONTS[("vi", which)], vi_gen, size_pt, a4, kind)
        writer.add(f"vi300_{i}_{kind}", grey, lines, category="page300", lang="vi",
                   rotation=0, degradation=kind, font=font, size_pt=size_pt, dpi=300)

    # Line images with no margin: the text touches the image border.
    for i in range(4 if small else 30):
        lang = "vi" if i % 2 else "en"
        if lang == "vi":
            text = vi_gen.prose_line(rng.randint(12, 36))[:38].strip()
        else:
            start = rng.randrange(len(en_words) - 12)
            text = " ".join(en_words[start:start + rng.randint(3, 8)])
        grey, font = line_image(rng, lang, FONTS[(lang, which)], text, rng.randint(18, 44))
        kind = "clean" if i % 3 else "scan"
        grey = degrade(grey, kind, np.random.default_rng(i))
        writer.add(f"line_{i:02d}_{lang}", grey, [text], category="line", lang=lang,
                   rotation=0, degradation=kind, font=font, size_pt=0, dpi=0)

    # Ordinary pages (150 dpi, roomy margins), upright and turned.
    rotations = [0, 90, 180, 270]
    for i in range(1 if small else 3):
        size_pt = [11, 12, 10][i]
        size_px = round(size_pt * 150 / 72)
        font_spec = FONTS[("en", which)][i % len(FONTS[("en", which)])]
        font = ImageFont.truetype(font_path(font_spec), size_px)
        paper = (1275, 1650) if not small else (1000, 620)
        margin = 90
        start = rng.randrange(len(en_words) // 2)
        lines, _ = wrap(en_words, start, font, paper[0] - 2 * margin)
        lines = lines[:(paper[1] - 2 * margin) // round(size_px * 1.4)]
        grey = draw_lines(paper, lines, font, margin, margin, round(size_px * 1.4))
        kind = "clean" if i == 0 else "scan"
        grey = degrade(skew(grey, rng.uniform(-0.6, 0.6)), kind, np.random.default_rng(100 + i))
        for rotation in rotations:
            writer.add(f"page150_{i}_rot{rotation}", turn(grey, rotation), lines,
                       category="turned" if rotation else "ordinary", lang="en", rotation=rotation,
                       degradation=kind, font=font_spec, size_pt=size_pt, dpi=150)
    writer.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--set", choices=sorted(SEEDS), default="dev")
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    make_set(args.out_dir, args.set, args.small)
    return 0


if __name__ == "__main__":
    sys.exit(main())
