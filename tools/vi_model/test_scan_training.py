"""Scan-like training lines (scan_render.py, LineGenerator.scan_line) and fine-tuning a
checkpoint rebuilt from the exported files with its batch norms frozen. Needs Debian's
python3-opencv, python3-pil and hunspell-vi (and python3-torch for the last test); skips
without them.

  /usr/bin/python3 -m unittest -v test_scan_training   (in tools/vi_model)
"""
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import cv2  # noqa: F401
    import numpy as np
    import PIL  # noqa: F401
    HAVE_RENDER_DEPS = os.path.exists("/usr/share/hunspell/vi_VN.dic")
except ImportError:
    HAVE_RENDER_DEPS = False
try:
    import torch
except ImportError:
    torch = None

NEEDS = "needs python3-opencv, python3-pil, hunspell-vi (install_deps.sh --training)"


@unittest.skipUnless(HAVE_RENDER_DEPS, NEEDS)
class ScanLineTextTest(unittest.TestCase):
    def test_lines_fit_a_piece_and_stay_in_the_vocabulary(self):
        from text_gen import MAX_LINE_CHARS, LineGenerator
        from vocab import CHARS
        gen = LineGenerator(random.Random(5))
        lines = [gen.scan_line() for _ in range(400)]
        allowed = set(CHARS)
        for line in lines:
            self.assertTrue(0 < len(line) <= MAX_LINE_CHARS, line)
            self.assertEqual(line, line.strip(), line)
            self.assertLessEqual(set(line), allowed, line)
        # What the pieces of page lines show and the older generator rarely drew.
        self.assertGreater(sum(line.endswith(".") for line in lines), 150)
        self.assertGreater(sum(("-" in line or "/" in line) for line in lines), 100)
        self.assertGreater(sum(len(line) > 30 for line in lines), 80)

    def test_lines_run_across_a_sentence_end_when_asked(self):
        # Page lines hold "thỏi. Gồi": a full stop, a space and a capital inside the line.
        # The pieces the engine cuts from them show it, so scan lines must too.
        import re
        from text_gen import MAX_LINE_CHARS, LineGenerator
        mid_end = re.compile(r"\w\. [^\W\d_]")
        for share, least, most in [(0.0, 0, 0), (0.5, 120, 280), (1.0, 300, 400)]:
            gen = LineGenerator(random.Random(5), sentence_end_share=share)
            lines = [gen.scan_line() for _ in range(400)]
            crossing = [line for line in lines if mid_end.search(line)]
            self.assertTrue(least <= len(crossing) <= most, (share, len(crossing), crossing[:5]))
            for line in lines:
                self.assertTrue(0 < len(line) <= MAX_LINE_CHARS, line)
                self.assertNotIn("..", line)
            for line in crossing:
                # The word after the full stop starts the next sentence.
                for m in mid_end.finditer(line):
                    self.assertTrue(m.group()[-1].isupper(), line)
        # Reproducible with the seed.
        again = LineGenerator(random.Random(5), sentence_end_share=0.5)
        first = LineGenerator(random.Random(5), sentence_end_share=0.5)
        self.assertEqual([first.scan_line() for _ in range(50)], [again.scan_line() for _ in range(50)])

    def test_without_sentence_ends_the_scan_lines_do_not_move(self):
        # The earlier fine-tunings and the held-out scan lines were drawn this way.
        from text_gen import LineGenerator
        gen = LineGenerator(random.Random(5))
        self.assertEqual([gen.scan_line() for _ in range(3)],
                         ["Ạnh rờn/30 giây khòm khươm.", "Đuỗn truồng bem giẻ huyết hãng.", "thủa vờn lẽn."])

    def test_the_default_lines_do_not_move(self):
        # Held-out sets and earlier runs draw from line(): scan_line must not change it.
        from text_gen import LineGenerator
        gen = LineGenerator(random.Random(2024))
        self.assertEqual([gen.line() for _ in range(3)],
                         ["Xâm khê. xóp rầm: xóp", "ầểvẾÍzÓ@ă[_ỖP@ẫầ>úS", "ì! 843454, 237.241 trước vụ đít;"])


@unittest.skipUnless(HAVE_RENDER_DEPS, NEEDS)
class ScanRenderTest(unittest.TestCase):
    FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

    def test_every_kind_gives_a_line_crop_with_ink(self):
        import scan_render
        for kind, _ in scan_render.KINDS:
            rng = np.random.default_rng(3)
            crop = scan_render.render_scan_line("Hà Nội, 12/3 - năm 2020.", self.FONT, rng, kind=kind)
            h, w, channels = crop.shape
            self.assertEqual((crop.dtype, channels), (np.uint8, 3), kind)
            # A line: much wider than high, about one text line high at 8 to 14 points.
            self.assertGreater(w, 5 * h, kind)
            self.assertTrue(14 <= h <= 120, (kind, h))
            grey = crop[:, :, 0].astype(np.float32)
            self.assertGreater(np.percentile(grey, 95) - np.percentile(grey, 2), 60, kind)

    def test_binarised_lines_are_black_and_white(self):
        import scan_render
        crop = scan_render.render_scan_line("đường", self.FONT, np.random.default_rng(1), kind="binarised")
        self.assertLessEqual(set(np.unique(crop).tolist()), {0, 255})

    def test_crops_are_sometimes_tight_and_sometimes_loose(self):
        # The detector's boxes: some cut into the ink, some leave half a line above or below.
        import scan_render
        rng = np.random.default_rng(7)
        tops = []
        for _ in range(60):
            crop = scan_render.render_scan_line("Tháng", self.FONT, rng, kind="clean")
            ink_rows = np.nonzero((crop[:, :, 0] < 128).any(axis=1))[0]
            tops.append(ink_rows[0] / crop.shape[0])
        self.assertLess(min(tops), 0.02)
        self.assertGreater(max(tops), 0.2)

    def test_an_unknown_kind_is_refused(self):
        import scan_render
        with self.assertRaisesRegex(ValueError, "'smudged'"):
            scan_render.render_scan_line("a", self.FONT, np.random.default_rng(0), kind="smudged")

    def test_held_out_scan_lines_use_only_held_out_fonts(self):
        import heldout
        import render
        lines = heldout.held_out_scan_lines(heldout.VALIDATION_SEED, 8)
        self.assertEqual(len(lines), 8)
        for text, font, _, crop in lines:
            self.assertTrue(os.path.basename(font).startswith(render.HELD_OUT_PREFIXES), font)
            self.assertEqual(crop.ndim, 3)
        self.assertIn("NotoSerif-Italic.ttf", {os.path.basename(f) for _, f, _, _ in lines})
        again = heldout.held_out_scan_lines(heldout.VALIDATION_SEED, 8)
        self.assertEqual([t for t, *_ in lines], [t for t, *_ in again])
        self.assertTrue(all(np.array_equal(a[3], b[3]) for a, b in zip(lines, again)))

    def test_the_stream_mixes_in_scan_lines(self):
        import data
        stream = data.BatchStream(seed=4, batch_size=4, pool_batches=2, scan_line_share=1.0)
        images, _, tgt_inp, _, _ = next(iter(stream))
        self.assertEqual(images.shape[:3], (4, 3, 32))
        # Scan lines are grey: the three planes are equal.
        self.assertTrue(bool((images[:, 0] == images[:, 1]).all()) and bool((images[:, 1] == images[:, 2]).all()))

    def test_the_stream_hands_the_sentence_end_share_to_its_scan_lines(self):
        # The trainer's --scan-sentence-end-share reaches the lines only through the
        # stream's worker, which builds its own generator.
        import re
        import data
        from vocab import decode
        mid_end = re.compile(r"\w\. [^\W\d_]")
        for share, crossing in [(0.0, False), (1.0, True)]:
            stream = data.BatchStream(seed=4, batch_size=16, pool_batches=1, scan_line_share=1.0,
                                      scan_sentence_end_share=share)
            _, _, _, tgt_out, _ = next(iter(stream))
            texts = [decode(row.tolist()) for row in tgt_out]
            self.assertEqual(any(mid_end.search(t) for t in texts), crossing, (share, texts))


@unittest.skipUnless(HAVE_RENDER_DEPS, NEEDS)
class HardScanLineTest(unittest.TestCase):
    """--scan-hard-share: small print of 200-dpi binarised or JPEG scans, often bold."""

    def test_the_hard_case_draws_small_print_at_200_dpi_binarised_or_jpeg(self):
        import scan_render
        for hard, sizes, kinds in [
                # 8-10 points at 200 dpi are 22-28 px; nothing else.
                (True, lambda s: s <= {22, 23, 24, 25, 26, 27, 28}, lambda k: k == {"binarised", "jpeg"}),
                # The default still reaches 14 points at 300 dpi and every kind.
                (False, lambda s: max(s) > 50 and min(s) < 25, lambda k: k == {n for n, _ in scan_render.KINDS})]:
            rng = np.random.default_rng(11)
            drawn_sizes = {scan_render.size_px(rng, hard) for _ in range(300)}
            drawn_kinds = {scan_render.choose_kind(rng, hard) for _ in range(300)}
            self.assertTrue(sizes(drawn_sizes), (hard, sorted(drawn_sizes)))
            self.assertTrue(kinds(drawn_kinds), (hard, drawn_kinds))

    def test_bold_faces_are_told_by_name(self):
        from data import is_bold
        for name, bold in [("/f/NotoSerif-Bold.ttf", True), ("OpenSans-SemiboldItalic.ttf", True),
                           ("texgyretermes-bold.otf", True), ("FreeSerifBold.ttf", True),
                           ("Roboto-Black.ttf", True), ("NotoSerif-Regular.ttf", False),
                           ("DejaVuSans-Oblique.ttf", False), ("Roboto-Light.ttf", False)]:
            self.assertEqual(is_bold(name), bold, name)

    def test_hard_lines_with_bold_share_one_are_all_bold(self):
        import data
        import scan_render
        chosen = []
        real = scan_render.render_scan_line
        scan_render.render_scan_line = lambda text, font, rng, kind=None, hard=False: chosen.append((font, hard))
        try:
            gen, fonts, rng = data.line_source(3, 0.0, 0.0, False)
            for _ in range(20):
                data.draw_scan_line(gen, fonts, rng, hard=True, bold_share=1.0)
        finally:
            scan_render.render_scan_line = real
        self.assertTrue(all(hard and data.is_bold(font) for font, hard in chosen), chosen)
        self.assertGreater(len({font for font, _ in chosen}), 3)

    def test_scan_kinds_limit_the_degradations_and_unknown_ones_are_refused(self):
        import data
        import scan_render
        kinds = []
        real = scan_render.render_scan_line
        scan_render.render_scan_line = lambda text, font, rng, kind=None, hard=False: kinds.append(kind)
        try:
            gen, fonts, rng = data.line_source(3, 0.0, 0.0, False)
            for hard in (False, True):
                data.draw_scan_line(gen, fonts, rng, hard=hard, kinds=("binarised",))
            data.draw_scan_line(gen, fonts, rng)
        finally:
            scan_render.render_scan_line = real
        # None: the kind is drawn at the shares of scan_render.KINDS (or HARD_KINDS).
        self.assertEqual(kinds, ["binarised", "binarised", None])
        with self.assertRaisesRegex(ValueError, "unknown scan degradations.*'binarized'"):
            data.BatchStream(seed=1, scan_line_share=1.0, scan_kinds=["binarized"])

    def test_without_the_hard_share_the_stream_draws_the_lines_it_drew_before(self):
        # Earlier runs are reproduced from their seeds: the hard case must not draw a random
        # number when it is off (the texts here are those drawn before it existed).
        import data
        stream = data.BatchStream(seed=4, scan_line_share=0.5)
        gen, fonts, rng = data.line_source(4, 0.2, 0.1, False)
        texts = [stream._sample(gen, fonts, rng)[0] for _ in range(8)]
        self.assertEqual(texts[4:], ["Bảng, 94% miễn 13:55 chề nậm thọt buốt.", "nơ / chã / ghi - bịt - huơ - hẹp",
                                     "Khác nhẹ.", "Thin 810.734 hăng giặt ẹp nhỏ vách."])


@unittest.skipUnless(HAVE_RENDER_DEPS and torch is not None, NEEDS + " and python3-torch")
class FrozenBatchNormTest(unittest.TestCase):
    def test_training_mode_keeps_the_norms_statistics(self):
        from model import Recogniser
        from train import set_training
        from vocab import VOCAB_SIZE
        model = Recogniser(VOCAB_SIZE)
        norms = [m for m in model.modules() if isinstance(m, torch.nn.BatchNorm2d)]
        before = [m.running_mean.clone() for m in norms]
        images = torch.rand(2, 3, 32, 64) * 5
        tokens = torch.randint(4, VOCAB_SIZE, (3, 2))
        set_training(model, frozen_batch_norms=True)
        model(images, tokens)
        self.assertTrue(model.training)
        self.assertTrue(all(not m.training for m in norms))
        self.assertTrue(all(torch.equal(a, m.running_mean) for a, m in zip(before, norms)))
        set_training(model, frozen_batch_norms=False)
        model(images, tokens)
        self.assertFalse(all(torch.equal(a, m.running_mean) for a, m in zip(before, norms)))


if __name__ == "__main__":
    unittest.main()
