"""Training lines that look like pieces of scanned pages.

A line is drawn dark on light paper at the pixel size of 8 to 14 points scanned at 200 or
300 dpi, possibly tilted a little, then degraded as a whole scan would be (binarised with
broken or thickened strokes, JPEG at low quality after a coarser scan, uneven light with a
shadow, blur, grain, or a mix of them), and only then cut out with the margins the engine's
detector leaves: sometimes tight (the box a little inside the ink), sometimes loose.

The engine reads a page line longer than 12 times its height in pieces cut at word gaps,
so the text is a stretch of a sentence of at most `text_gen.MAX_LINE_CHARS` characters
(12 heights hold 20 to 30 characters in the training fonts), often the sentence's end with
its full stop (`LineGenerator.scan_line`)."""
import cv2
import numpy as np
from PIL import Image, ImageDraw

import render

POINT_SIZES = (8.0, 14.0)
DPIS = (200, 300)
# (kind, share): the scan degradations; each line gets one.
KINDS = (("clean", 0.08), ("binarised", 0.27), ("jpeg", 0.2), ("uneven", 0.15),
         ("blur", 0.1), ("grain", 0.1), ("mixed", 0.1))
KIND_NAMES = tuple(name for name, _ in KINDS)
MAX_TILT_DEGREES = 1.0
# Margins above / below the ink and left / right of it, relative to the ink's height: a
# little negative is a box that cuts into accents or descenders, as the detector's may.
VERTICAL_MARGINS = (-0.06, 0.5)
SIDE_MARGINS = (0.0, 0.5)
# The hard case, the small print of a 200-dpi page that was binarised or saved as a low-
# quality JPEG: at 8 to 10 points a letter is 22 to 28 pixels, a tone mark two or three,
# and a threshold that thickens strokes merges it into its letter.
HARD_POINT_SIZES = (8.0, 10.0)
HARD_DPIS = (200,)
HARD_KINDS = (("binarised", 0.6), ("jpeg", 0.4))
# Thresholds for hard binarised lines reach further above the ink's mid-grey (thick
# strokes, closed counters, marks joined to letters) and the noise before them is stronger.
THRESHOLDS = (70, 150)
HARD_THRESHOLDS = (90, 175)
NOISE_SIGMAS = (4, 14)
HARD_NOISE_SIGMAS = (6, 20)


def size_px(rng, hard=False):
    """Pixel size of a random point size at a random scan resolution (the hard case's
    sizes and resolution when `hard`)."""
    dpis, points = (HARD_DPIS, HARD_POINT_SIZES) if hard else (DPIS, POINT_SIZES)
    dpi = dpis[int(rng.integers(len(dpis)))]
    return max(8, int(round(rng.uniform(*points) / 72.0 * dpi)))


def _draw(text, font, size, rng):
    """(grey float32 page strip, uint8 ink mask of the same shape): text on paper with a
    margin of one line height, possibly tilted by up to MAX_TILT_DEGREES."""
    left, top, right, bottom = font.getbbox(text)
    margin = size
    w, h = right - left + 2 * margin, bottom - top + 2 * margin
    mask_img = Image.new("L", (w, h), 0)
    ImageDraw.Draw(mask_img).text((margin - left, margin - top), text, fill=255, font=font)
    mask = np.asarray(mask_img)
    if rng.random() < 0.5:
        angle = rng.uniform(-MAX_TILT_DEGREES, MAX_TILT_DEGREES)
        m = cv2.getRotationMatrix2D((w / 2, h / 2), angle, 1.0)
        mask = cv2.warpAffine(mask, m, (w, h), flags=cv2.INTER_LINEAR, borderValue=0)
    paper = rng.uniform(215, 255)
    ink = rng.uniform(0, 70)
    alpha = mask.astype(np.float32) / 255.0
    return paper * (1 - alpha) + ink * alpha, mask


def _binarise(img, rng, hard=False):
    # A threshold below the ink's mid-grey breaks thin strokes; above it fills counters.
    img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.4, 1.1))
    img = img + rng.normal(0, rng.uniform(*(HARD_NOISE_SIGMAS if hard else NOISE_SIGMAS)), img.shape)
    return np.where(img < rng.uniform(*(HARD_THRESHOLDS if hard else THRESHOLDS)), 0.0, 255.0)


def _jpeg(img, rng):
    h, w = img.shape
    f = rng.uniform(0.55, 0.95)
    small = cv2.resize(img, (max(1, int(w * f)), max(1, int(h * f))), interpolation=cv2.INTER_AREA)
    img = cv2.resize(small, (w, h), interpolation=cv2.INTER_LINEAR)
    img = np.clip(img * rng.uniform(0.8, 1.0) + rng.uniform(0, 35), 0, 255)
    ok, buf = cv2.imencode(".jpg", img.astype(np.uint8), [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(10, 41))])
    if not ok:
        raise RuntimeError("JPEG encoding failed")
    return cv2.imdecode(buf, cv2.IMREAD_GRAYSCALE).astype(np.float32)


def _uneven(img, rng):
    h, w = img.shape
    ramp = np.linspace(1.0, rng.uniform(0.4, 0.75), w, dtype=np.float32)
    if rng.random() < 0.5:
        ramp = ramp[::-1]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    cx, cy = rng.uniform(0, w), rng.uniform(0, h)
    shadow = 1.0 - rng.uniform(0.1, 0.35) * np.exp(-(((xx - cx) / (rng.uniform(0.08, 0.3) * w)) ** 2
                                                      + ((yy - cy) / h) ** 2))
    return img * ramp[None, :] * shadow


def _grain(img, rng):
    return img * rng.uniform(0.82, 0.97) + rng.normal(0, rng.uniform(6, 22), img.shape)


def _blur(img, rng):
    return cv2.GaussianBlur(img, (0, 0), rng.uniform(0.5, 1.6))


def degrade(img, kind, rng, hard=False):
    """The grey float strip under one scan degradation (binarised at the hard case's
    thresholds when `hard`)."""
    if kind == "binarised":
        return _binarise(img, rng, hard)
    if kind == "jpeg":
        return _jpeg(img, rng)
    if kind == "uneven":
        return _uneven(img, rng)
    if kind == "blur":
        return _blur(img, rng)
    if kind == "grain":
        return _grain(img, rng)
    if kind == "mixed":  # a coarse, grainy, compressed scan under a shadow
        img = _blur(img, rng) if rng.random() < 0.5 else img
        img = _uneven(img, rng) if rng.random() < 0.5 else img
        return _jpeg(np.clip(_grain(img, rng), 0, 255), rng)
    if kind == "clean":
        return img
    raise ValueError(f"unknown scan degradation {kind!r}")


def _ink_box(mask, size):
    ys, xs = np.nonzero(mask > 40)
    if ys.size == 0:  # only spaces: a box a letter high in the middle
        h, w = mask.shape
        return w // 2 - size // 2, h // 2 - size // 2, w // 2 + size // 2, h // 2 + size // 2
    return xs.min(), ys.min(), xs.max() + 1, ys.max() + 1


def _detector_box(mask, size, rng):
    x0, y0, x1, y1 = _ink_box(mask, size)
    line_h = max(y1 - y0, int(0.7 * size))
    top, bottom = rng.uniform(*VERTICAL_MARGINS, 2) * line_h
    lft, rgt = rng.uniform(*SIDE_MARGINS, 2) * line_h
    h, w = mask.shape
    x0, x1 = max(0, int(round(x0 - lft))), min(w, int(round(x1 + rgt)))
    y0, y1 = max(0, int(round(y0 - top))), min(h, int(round(y1 + bottom)))
    return x0, y0, max(x1, x0 + 1), max(y1, y0 + 1)


def choose_kind(rng, hard=False):
    kinds = HARD_KINDS if hard else KINDS
    shares = np.array([s for _, s in kinds])
    return kinds[int(rng.choice(len(kinds), p=shares / shares.sum()))][0]


def render_scan_line(text, font_path, rng, kind=None, hard=False):
    """R,G,B uint8 crop of `text` in `font_path` as cut from a degraded scan (`kind` one of
    KINDS' names, random when None). `hard` draws the hard case: HARD_POINT_SIZES at
    HARD_DPIS, a kind of HARD_KINDS, binarised at HARD_THRESHOLDS."""
    size = size_px(rng, hard)
    font = render.load_font(font_path, size)
    grey, mask = _draw(text, font, size, rng)
    img = degrade(grey, kind or choose_kind(rng, hard), rng, hard)
    x0, y0, x1, y1 = _detector_box(mask, size, rng)
    crop = np.clip(img[y0:y1, x0:x1] + 0.5, 0, 255).astype(np.uint8)
    return np.repeat(crop[:, :, None], 3, axis=2)
