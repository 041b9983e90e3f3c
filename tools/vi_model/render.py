"""Rendering of text lines as the engine's line crops, and the engine's line preprocessing.

A line is drawn with FreeType through PIL on a plain or tinted background, optionally
slanted and degraded, and cut out with the kind of margins a text detector leaves
(a few pixels, sometimes tight or uneven). `engine_input` then turns the R,G,B crop into
the encoder input exactly as the engine does: channels swapped to B,G,R, width from
`compute_size`, `anti_alias` where the line shrinks, Lanczos resize to height 32, values
x/255, planar."""
import functools
import glob
import os
import struct

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

TARGET_HEIGHT = 32
MIN_WIDTH = 32
MAX_WIDTH = 512
# Spread of the Gaussian that smooths a line before it is shrunk, per unit of shrink
# beyond 1 (the engine's value).
ANTI_ALIAS_SIGMA_PER_SHRINK = 0.5

FONT_DIRS = ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation2",
             "/usr/share/fonts/truetype/freefont", "/usr/share/fonts/truetype/noto"]
# Families never shown in training: evaluation measures how the model reads unseen fonts.
HELD_OUT_PREFIXES = ("NotoSerif", "NotoSansDisplay")
# Training families; files of other Noto scripts and the maths font do not cover Vietnamese.
TRAIN_PREFIXES = ("DejaVuSans", "DejaVuSerif", "Liberation", "Free", "NotoSans-")
HELD_OUT_EVAL_FONTS = ["NotoSerif-Regular.ttf", "NotoSerif-Bold.ttf",
                       "NotoSansDisplay-Regular.ttf", "NotoSansDisplay-Bold.ttf"]
# More families for the wider training set (`train_fonts(wide=True)`): Charis SIL, Andika,
# Open Sans, Roboto, EB Garamond and TeX Gyre. Hairline, script and maths faces are left out.
WIDE_FONT_GLOBS = ["/usr/share/fonts/truetype/charis/*.ttf", "/usr/share/fonts/truetype/andika/*.ttf",
                   "/usr/share/fonts/truetype/open-sans/*.ttf",
                   "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/*.ttf",
                   "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-*.ttf",
                   "/usr/share/fonts/opentype/ebgaramond/*.otf",
                   "/usr/share/texmf/fonts/opentype/public/tex-gyre/*.otf"]
WIDE_FONT_EXCLUDED = ("Thin", "chorus", "math")


def _font_files(prefixes, excluded=()):
    files = []
    for d in FONT_DIRS:
        for path in sorted(glob.glob(os.path.join(d, "*.ttf"))):
            name = os.path.basename(path)
            if name.startswith(prefixes) and not name.startswith(excluded):
                files.append(path)
    return files


def covers_vocabulary(path):
    """True when the font maps every character of the vocabulary (a missing glyph would be
    drawn as an empty box, and the model would learn to read boxes)."""
    from fontTools.ttLib import TTFont
    from vocab import CHARS
    cmap = TTFont(path, lazy=True).getBestCmap()
    return all(ord(c) in cmap for c in CHARS if c != " ")


def wide_font_files():
    files = sorted(f for pattern in WIDE_FONT_GLOBS for f in glob.glob(pattern)
                   if not any(x in os.path.basename(f) for x in WIDE_FONT_EXCLUDED))
    return [f for f in files if covers_vocabulary(f)]


def train_fonts(wide=False):
    # DejaVu Sans Mono, for one, lacks the hook-above letters (ả, ẩ, ở...).
    fonts = [f for f in _font_files(TRAIN_PREFIXES, HELD_OUT_PREFIXES) if covers_vocabulary(f)]
    if not fonts:
        raise RuntimeError(f"no training fonts found in {FONT_DIRS}")
    if wide:
        extra = wide_font_files()
        if not extra:
            raise RuntimeError("no fonts of the wider set found (install_deps.sh --training installs them)")
        fonts += extra
    return fonts


HELD_OUT_ITALIC_FONTS = ["NotoSerif-Italic.ttf", "NotoSansDisplay-Italic.ttf"]


def held_out_fonts(italics=False):
    names = HELD_OUT_EVAL_FONTS + (HELD_OUT_ITALIC_FONTS if italics else [])
    fonts = [os.path.join("/usr/share/fonts/truetype/noto", f) for f in names]
    missing = [f for f in fonts if not os.path.exists(f)]
    if missing:
        raise RuntimeError(f"held-out fonts missing: {missing} (install fonts-noto-core)")
    return fonts


@functools.lru_cache(maxsize=512)
def load_font(path, size_px):
    return ImageFont.truetype(path, size_px)


def compute_size(width, height):
    """Resized (width, height) of a line, in single precision as the engine computes it."""
    s = np.float32(TARGET_HEIGHT) * np.float32(width)
    s = s / np.float32(height)
    t = np.float32(np.trunc(s))
    w = int(np.ceil(t / np.float32(10))) * 10
    return min(max(w, MIN_WIDTH), MAX_WIDTH), TARGET_HEIGHT


def _axis_kernel(source, target):
    shrink = source / target
    if shrink <= 1.0:
        return np.ones((1, 1), np.float32)
    sigma = ANTI_ALIAS_SIGMA_PER_SHRINK * (shrink - 1.0)
    return cv2.getGaussianKernel(2 * int(np.ceil(3.0 * sigma)) + 1, sigma, cv2.CV_32F)


def anti_alias(image, new_w, new_h):
    """The engine's smoothing before a line is shrunk: a Gaussian of 0.5 x (shrink - 1)
    source pixels along each axis that shrinks, so that the Lanczos resize keeps no
    detail the smaller image cannot hold."""
    h, w = image.shape[:2]
    if w <= new_w and h <= new_h:
        return image
    return cv2.sepFilter2D(image, -1, _axis_kernel(w, new_w), _axis_kernel(h, new_h),
                           borderType=cv2.BORDER_REFLECT_101)


def engine_input(rgb_line):
    """float32 [3, 32, w] encoder input of an R,G,B uint8 line crop (B,G,R planes, x/255)."""
    h, w = rgb_line.shape[:2]
    new_w, new_h = compute_size(w, h)
    bgr = np.ascontiguousarray(rgb_line[:, :, ::-1])
    resized = cv2.resize(anti_alias(bgr, new_w, new_h), (new_w, new_h),
                         interpolation=cv2.INTER_LANCZOS4)
    planes = resized.astype(np.float32) * np.float32(1.0 / 255.0)
    return np.ascontiguousarray(planes.transpose(2, 0, 1))


def write_encoder_input(stream, x):
    """Appends one encoder input to a "lines.bin" stream: int32 width, then float32 [3][32][width]."""
    stream.write(struct.pack("<i", x.shape[2]))
    stream.write(x.astype("<f4").tobytes())


def _colours(rng, augment):
    """(background, ink) R,G,B triples with clear but varied contrast."""
    if not augment or rng.random() < 0.6:
        bg = np.full(3, rng.uniform(225, 255))
        ink = np.full(3, rng.uniform(0, 50))
        return bg, ink
    if rng.random() < 0.08:  # light text on a dark or saturated field
        bg = rng.uniform(0, 110, 3)
        ink = rng.uniform(190, 255, 3)
        return bg, ink
    bg = rng.uniform(150, 255, 3)
    ink_level = rng.uniform(0, max(10, bg.min() - 90))
    ink = np.clip(ink_level + rng.uniform(-30, 60, 3), 0, 255)
    if rng.random() < 0.15:  # coloured ink: red, blue, green print
        ink = rng.uniform(0, 150, 3)
        ink[rng.integers(3)] = rng.uniform(120, 220)
        ink = np.minimum(ink, bg - 70)
    return bg, np.clip(ink, 0, 255)


def _background(h, w, bg, rng, augment):
    img = np.empty((h, w, 3), np.float32)
    img[:] = bg
    if augment and rng.random() < 0.25:  # uneven lighting or paper tint across the line
        ramp = np.linspace(0, 1, w if rng.random() < 0.7 else h, dtype=np.float32)
        delta = rng.uniform(-40, 40, 3).astype(np.float32)
        if ramp.size == w:
            img += ramp[None, :, None] * delta
        else:
            img += ramp[:, None, None] * delta
    return img


def _ink_mask(text, font, size_px, rng, augment):
    """uint8 coverage of the text on a canvas with room around it for slant and margins."""
    left, top, right, bottom = font.getbbox(text)
    pad = size_px * 2
    canvas = Image.new("L", (right - left + 2 * pad, bottom - top + 2 * pad), 0)
    ImageDraw.Draw(canvas).text((pad - left, pad - top), text, fill=255, font=font)
    mask = np.asarray(canvas)
    if augment and rng.random() < 0.3:
        shear = rng.uniform(-0.22, 0.22) if rng.random() < 0.5 else 0.0
        angle = np.deg2rad(rng.uniform(-1.2, 1.2))
        h, w = mask.shape
        c, s = np.cos(angle), np.sin(angle)
        m = np.array([[c, -s + shear, 0], [s, c, 0]], np.float32)
        centre = np.array([w / 2, h / 2], np.float32)
        m[:, 2] = centre - m[:, :2] @ centre
        mask = cv2.warpAffine(mask, m, (w, h), flags=cv2.INTER_LINEAR, borderValue=0)
    return mask


# Largest margin above or below the ink, relative to its height. The detector's boxes on
# rendered pages span 0.8 to 1.6 times the height of a crop with 15 % margins, so the
# wider setting reaches about 0.55.
MAX_VERTICAL_MARGIN = 0.35
MAX_VERTICAL_MARGIN_WIDE = 0.6


def _crop_box(mask, size_px, rng, augment, wide_margins=False):
    """Detector-like box (x0, y0, x1, y1) around the ink, margins relative to the line height."""
    ys, xs = np.nonzero(mask > 40)
    if ys.size == 0:  # only spaces: a box the height of the font
        h, w = mask.shape
        return w // 2 - size_px // 2, h // 2 - size_px // 2, w // 2 + size_px // 2, h // 2 + size_px // 2
    y0, y1, x0, x1 = ys.min(), ys.max() + 1, xs.min(), xs.max() + 1
    min_h = int(0.7 * size_px)  # a line of dots or dashes still gets a box about a letter high
    if y1 - y0 < min_h:
        grow = min_h - (y1 - y0)
        y0 -= grow // 2
        y1 += grow - grow // 2
    line_h = y1 - y0
    if augment:
        max_margin = MAX_VERTICAL_MARGIN_WIDE if wide_margins else MAX_VERTICAL_MARGIN
        top, bottom = (rng.uniform(-0.04, max_margin, 2) * line_h)
        lft, rgt = (rng.uniform(0.0, 0.6, 2) * line_h)
    else:
        top = bottom = 0.15 * line_h
        lft = rgt = 0.25 * line_h
    h, w = mask.shape
    return (max(0, int(round(x0 - lft))), max(0, int(round(y0 - top))),
            min(w, int(round(x1 + rgt))), min(h, int(round(y1 + bottom))))


def _degrade(img, rng):
    if rng.random() < 0.2:  # scanned at a lower resolution
        h, w = img.shape[:2]
        f = rng.uniform(0.5, 0.85)
        small = cv2.resize(img, (max(1, int(w * f)), max(1, int(h * f))), interpolation=cv2.INTER_AREA)
        img = cv2.resize(small, (w, h), interpolation=cv2.INTER_LINEAR)
    if rng.random() < 0.25:
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.3, 1.0))
    if rng.random() < 0.3:
        noise = rng.normal(0, rng.uniform(2, 10), img.shape)
        img = np.clip(img.astype(np.float32) + noise, 0, 255).astype(np.uint8)
    if rng.random() < 0.3:
        ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(30, 91))])
        if ok:
            img = cv2.imdecode(buf, cv2.IMREAD_UNCHANGED)
    return img


def render_line(text, font_path, size_px, rng, augment=True, wide_margins=False):
    """R,G,B uint8 crop of `text` as the engine would cut it from a page.

    `rng` is a numpy Generator; with augment=False the crop is clean (plain colours,
    even margins, no slant or degradation) but still depends on font and size."""
    font = load_font(font_path, size_px)
    mask = _ink_mask(text, font, size_px, rng, augment)
    x0, y0, x1, y1 = _crop_box(mask, size_px, rng, augment, wide_margins)
    alpha = mask[y0:y1, x0:x1].astype(np.float32)[:, :, None] / 255.0
    bg, ink = _colours(rng, augment)
    img = _background(y1 - y0, x1 - x0, bg, rng, augment)
    img = img * (1 - alpha) + ink.astype(np.float32) * alpha
    img = np.clip(img + 0.5, 0, 255).astype(np.uint8)
    if augment:
        img = _degrade(img, rng)
    return img


PAGE_MARGIN_PX = 24


def one_line_page(crop):
    """The crop centred on a page of its own background colour, as a one-line document."""
    h, w = crop.shape[:2]
    bg = np.median(np.concatenate([crop[0], crop[-1]]), axis=0).astype(np.uint8)
    page = np.empty((h + 2 * PAGE_MARGIN_PX, w + 2 * PAGE_MARGIN_PX, 3), np.uint8)
    page[:] = bg
    page[PAGE_MARGIN_PX:PAGE_MARGIN_PX + h, PAGE_MARGIN_PX:PAGE_MARGIN_PX + w] = crop
    return page


def save_png(path, rgb):
    Image.fromarray(rgb).save(path)


