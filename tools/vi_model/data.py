"""Endless stream of training batches, rendered on the fly.

Lines are rendered in pools; a pool is sorted by encoder width and cut into batches so
that little padding is needed. Padding (right side) repeats each line's own background
colour, and the memory positions that only see padding are masked out."""
import os
import random

import cv2
import numpy as np
import torch

import metrics
import render
import scan_render
from text_gen import RANDOM_LINE_SHARE, LineGenerator, load_words
from vocab import EOS, PAD, SOS, encode

FONT_SIZES_PX = (12, 44)


def line_source(seed, random_line_share, repeat_line_share, wide_fonts, sentence_end_share=0.0):
    """(text generator, training fonts, numpy Generator) that `draw_line` draws from;
    `sentence_end_share`: that share of the scan lines runs across a sentence's end."""
    gen = LineGenerator(random.Random(seed), load_words(), random_line_share, repeat_line_share,
                        sentence_end_share)
    return gen, render.train_fonts(wide_fonts), np.random.default_rng(seed)


def draw_line(gen, fonts, rng, augment=True, wide_margins=False):
    """(text, R,G,B crop) of one training line in a random font and size."""
    text = gen.line()
    font = fonts[int(rng.integers(len(fonts)))]
    size = int(rng.integers(FONT_SIZES_PX[0], FONT_SIZES_PX[1] + 1))
    return text, render.render_line(text, font, size, rng, augment, wide_margins)


def render_sample(gen, fonts, rng, augment=True, wide_margins=False):
    text, crop = draw_line(gen, fonts, rng, augment, wide_margins)
    return text, render.engine_input(crop)


def is_bold(font_path):
    """Whether a font file is a bold or heavier face, by its name (Bold, SemiBold,
    ExtraBold, Black, in any case)."""
    name = os.path.basename(font_path).lower()
    return "bold" in name or "black" in name


def draw_scan_line(gen, fonts, rng, hard=False, bold_share=0.0, kinds=()):
    """(text, R,G,B crop) of one stretch of a sentence cut from a degraded scan; `hard`:
    the hard case of scan_render, in a bold face with probability `bold_share` (otherwise
    in any face, bold ones included); `kinds`: the degradations to draw from (scan_render's
    names), all of them at their shares when empty."""
    text = gen.scan_line()
    if hard and bold_share and rng.random() < bold_share:
        fonts = [f for f in fonts if is_bold(f)] or fonts
    font = fonts[int(rng.integers(len(fonts)))]
    # One kind draws no number, so a run of one kind differs from the default only in it.
    kind = (kinds[0] if len(kinds) == 1 else kinds[int(rng.integers(len(kinds)))]) if kinds else None
    return text, scan_render.render_scan_line(text, font, rng, kind=kind, hard=hard)


def load_detector_crops(dirs):
    """[(text, crop PNG path)] of the crop sets that detector_crops.py --images wrote."""
    items = []
    for d in dirs:
        for stem, text in metrics.read_truth(d):
            items.append((text, os.path.join(d, f"crop_{stem}.png")))
    if dirs and not items:
        raise ValueError(f"no detector crops in {dirs}")
    return items


def crop_sample(item):
    text, path = item
    bgr = cv2.imread(path, cv2.IMREAD_COLOR)
    if bgr is None:
        raise ValueError(f"cannot read detector crop {path}")
    return text, render.engine_input(np.ascontiguousarray(bgr[:, :, ::-1]))


def collate(samples):
    """(images [N,3,32,Wmax], memory_pad [N,Wmax/4], tgt_inp [L,N], tgt_out [L,N], tgt_pad [N,L])."""
    n = len(samples)
    w_max = max(x.shape[2] for _, x in samples)
    images = np.empty((n, 3, render.TARGET_HEIGHT, w_max), np.float32)
    mem_len = w_max // 4
    memory_pad = np.zeros((n, mem_len), bool)
    lengths = [len(t) + 1 for t, _ in samples]
    seq_len = max(lengths)
    tgt_inp = np.full((seq_len, n), PAD, np.int64)
    tgt_out = np.full((seq_len, n), PAD, np.int64)
    for i, (text, x) in enumerate(samples):
        w = x.shape[2]
        images[i, :, :, :w] = x
        if w < w_max:
            # The right-most column of a crop is margin, so it carries the background colour.
            images[i, :, :, w:] = np.median(x[:, :, -2:], axis=(1, 2))[:, None, None]
            memory_pad[i, w // 4:] = True  # the CNN keeps floor(w/4) columns
        ids = encode(text)
        tgt_inp[: len(ids) + 1, i] = [SOS] + ids
        tgt_out[: len(ids) + 1, i] = ids + [EOS]
    tgt_pad = (tgt_inp == PAD).T.copy()
    return (torch.from_numpy(images), torch.from_numpy(memory_pad), torch.from_numpy(tgt_inp),
            torch.from_numpy(tgt_out), torch.from_numpy(tgt_pad))


class BatchStream(torch.utils.data.IterableDataset):
    """Batches of `collate`; with `mark_clean`, each batch also carries a bool [N] tensor that
    tells the lines rendered plainly (`render_sample`) from scan lines and detector crops."""

    def __init__(self, seed, batch_size=32, pool_batches=8, random_line_share=RANDOM_LINE_SHARE,
                 repeat_line_share=0.0, wide_fonts=False, wide_margins=False, detector_crops=(),
                 detector_crop_share=0.0, scan_line_share=0.0, scan_hard_share=0.0, scan_hard_bold_share=0.0,
                 scan_sentence_end_share=0.0, scan_kinds=(), mark_clean=False):
        super().__init__()
        unknown = [k for k in scan_kinds if k not in scan_render.KIND_NAMES]
        if unknown:
            raise ValueError(f"unknown scan degradations {unknown}; known: {scan_render.KIND_NAMES}")
        self.scan_kinds = tuple(scan_kinds)
        self.mark_clean = mark_clean
        self.scan_line_share = scan_line_share
        self.scan_hard_share = scan_hard_share
        self.scan_hard_bold_share = scan_hard_bold_share
        self.scan_sentence_end_share = scan_sentence_end_share
        self.detector_crops = load_detector_crops(detector_crops)
        self.detector_crop_share = detector_crop_share if self.detector_crops else 0.0
        self.seed = seed
        self.random_line_share = random_line_share
        self.repeat_line_share = repeat_line_share
        self.wide_fonts = wide_fonts
        self.wide_margins = wide_margins
        self.batch_size = batch_size
        self.pool_batches = pool_batches

    def __iter__(self):
        torch.set_num_threads(1)
        cv2.setNumThreads(1)
        gen, fonts, rng = line_source(self.seed, self.random_line_share, self.repeat_line_share,
                                      self.wide_fonts, self.scan_sentence_end_share)
        while True:
            pool = [self._kind_and_sample(gen, fonts, rng) for _ in range(self.batch_size * self.pool_batches)]
            pool.sort(key=lambda s: s[1][1].shape[2])
            batches = [pool[i:i + self.batch_size] for i in range(0, len(pool), self.batch_size)]
            random.Random(int(rng.integers(1 << 31))).shuffle(batches)
            for b in batches:
                batch = collate([sample for _, sample in b])
                if self.mark_clean:
                    batch += (torch.tensor([clean for clean, _ in b]),)
                yield batch

    def _sample(self, gen, fonts, rng):
        return self._kind_and_sample(gen, fonts, rng)[1]

    def _kind_and_sample(self, gen, fonts, rng):
        """(whether the line is rendered plainly, (text, encoder input))."""
        # Draws no random number for the choice when no detector crops are given, so that
        # earlier seeds still render the same lines.
        if self.detector_crop_share and rng.random() < self.detector_crop_share:
            return False, crop_sample(self.detector_crops[int(rng.integers(len(self.detector_crops)))])
        if self.scan_line_share and rng.random() < self.scan_line_share:
            # No draw for the hard case unless asked, as above.
            hard = bool(self.scan_hard_share) and rng.random() < self.scan_hard_share
            text, crop = draw_scan_line(gen, fonts, rng, hard, self.scan_hard_bold_share, self.scan_kinds)
            return False, (text, render.engine_input(crop))
        return True, render_sample(gen, fonts, rng, wide_margins=self.wide_margins)
