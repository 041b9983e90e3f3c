"""Smoke test of the Vietnamese trainer: a couple of steps, a resume, an export that meets the
engine's model contract, and the vocabulary's coverage. Needs Debian's python3-torch and
python3-onnx, so it runs under /usr/bin/python3 and is skipped elsewhere:

  /usr/bin/python3 -m unittest tools/vi_model/test_trainer.py
"""
import json
import os
import subprocess
import sys
import tempfile
import unicodedata
import unittest

TOOLS = os.path.dirname(os.path.abspath(__file__))

try:
    import onnx  # noqa: F401
    import torch  # noqa: F401
    sys.path.insert(0, TOOLS)
    import vocab
    from text_gen import load_words
    HAVE_TRAINING_DEPS = os.path.exists("/usr/share/hunspell/vi_VN.dic")
except ImportError:
    HAVE_TRAINING_DEPS = False


@unittest.skipUnless(HAVE_TRAINING_DEPS, "needs python3-torch, python3-onnx, hunspell-vi (install_deps.sh --training)")
class TrainerSmokeTest(unittest.TestCase):
    def train(self, run_dir, *extra):
        subprocess.run([sys.executable, os.path.join(TOOLS, "train.py"), "--run-dir", run_dir,
                        "--batch-size", "4", "--eval-lines", "2", "--threads", "1", *extra],
                       check=True, capture_output=True, text=True)

    def test_train_resume_export(self):
        with tempfile.TemporaryDirectory() as tmp:
            run_dir = os.path.join(tmp, "run")
            self.train(run_dir, "--max-steps", "2")
            self.train(run_dir, "--max-steps", "3", "--resume")
            with open(os.path.join(run_dir, "train.log"), encoding="utf-8") as f:
                log = f.read()
            self.assertIn("resumed from", log)
            self.assertIn("stopped at step 3", log)

            out_dir = os.path.join(tmp, "export")
            subprocess.run([sys.executable, os.path.join(TOOLS, "export.py"),
                            os.path.join(run_dir, "last.pt"), out_dir],
                           check=True, capture_output=True, text=True)
            from export import check_contract
            check_contract(os.path.join(out_dir, "model_encoder.onnx"), os.path.join(out_dir, "model_decoder.onnx"))
            with open(os.path.join(out_dir, "vocab.json"), encoding="utf-8") as f:
                table = json.load(f)
            self.assertEqual(table["chars"], vocab.CHARS)
            self.assertEqual(table["total_vocab_size"], 4 + len(vocab.CHARS))

    def test_widen_then_resume_and_export(self):
        with tempfile.TemporaryDirectory() as tmp:
            run_dir = os.path.join(tmp, "run")
            self.train(run_dir, "--max-steps", "2")
            wide = ("--encoder-layers", "2", "--residual-convs")
            self.train(run_dir, "--max-steps", "3", "--resume", "--new-cycle", *wide)
            self.train(run_dir, "--max-steps", "4", "--resume", *wide)
            with open(os.path.join(run_dir, "train.log"), encoding="utf-8") as f:
                log = f.read()
            self.assertEqual(log.count("optimizer state starts fresh"), 1)
            self.assertIn("stopped at step 4", log)
            # A widened checkpoint cannot be resumed into the smaller network by mistake.
            with self.assertRaises(subprocess.CalledProcessError) as refused:
                self.train(run_dir, "--max-steps", "5", "--resume")
            self.assertIn("--encoder-layers", refused.exception.stderr)

            # The exporter rebuilds the widened network from the checkpoint alone.
            out_dir = os.path.join(tmp, "export")
            subprocess.run([sys.executable, os.path.join(TOOLS, "export.py"),
                            os.path.join(run_dir, "last.pt"), out_dir],
                           check=True, capture_output=True, text=True)


@unittest.skipUnless(HAVE_TRAINING_DEPS, "needs python3-torch, python3-onnx, hunspell-vi (install_deps.sh --training)")
class WideningTest(unittest.TestCase):
    def test_new_blocks_start_as_the_identity(self):
        from model import Recogniser
        torch.manual_seed(3)
        plain = Recogniser(vocab.VOCAB_SIZE)
        for name, buffer in plain.named_buffers():  # trained statistics, not the defaults
            if name.endswith("running_var"):
                buffer.uniform_(0.5, 1.5)
            elif name.endswith("running_mean"):
                buffer.uniform_(-0.1, 0.1)
        wide = Recogniser(vocab.VOCAB_SIZE, encoder_layers=3, residual_convs=True)
        missing, unexpected = wide.load_state_dict(plain.state_dict(), strict=False)
        self.assertTrue(missing)
        self.assertEqual(unexpected, [])
        plain.eval()
        wide.eval()
        images = torch.rand(2, 3, 32, 96)
        tokens = torch.randint(4, vocab.VOCAB_SIZE, (6, 2))
        with torch.no_grad():
            self.assertTrue(torch.equal(plain(images, tokens)[0], wide(images, tokens)[0]))


@unittest.skipUnless(HAVE_TRAINING_DEPS, "needs python3-torch, python3-onnx, hunspell-vi (install_deps.sh --training)")
class VocabularyTest(unittest.TestCase):
    def test_every_letter_once_precomposed(self):
        self.assertEqual(len(set(vocab.CHARS)), len(vocab.CHARS))
        for c in vocab.CHARS:
            self.assertEqual(len(c), 1, c)
            self.assertEqual(unicodedata.normalize("NFC", c), c)
        # 95 printable ASCII (space included) + 12 vowels x 6 forms - 6 plain + d-stroke, twice.
        self.assertEqual(len(vocab.CHARS), 95 + 2 * (12 * 6 - 6 + 1))

    def test_word_list_is_covered(self):
        missing = {c for w in load_words() for c in w if c not in vocab.CHAR_TO_ID}
        self.assertEqual(missing, set())


@unittest.skipUnless(HAVE_TRAINING_DEPS, "needs python3-torch, python3-onnx, hunspell-vi (install_deps.sh --training)")
class DetectorCropStreamTest(unittest.TestCase):
    def write_crop_set(self, directory, texts):
        import numpy as np
        import render
        font = render.train_fonts()[0]
        rng = np.random.default_rng(0)
        with open(os.path.join(directory, "truth.tsv"), "w", encoding="utf-8") as truth:
            for i, text in enumerate(texts):
                render.save_png(os.path.join(directory, f"crop_{i:06d}.png"),
                                render.render_line(text, font, 24, rng, augment=False))
                truth.write(f"{i:06d}\t{text}\n")

    def targets(self, stream, batches):
        it = iter(stream)
        texts = set()
        for _ in range(batches):
            _, _, _, tgt_out, _ = next(it)
            texts.update(vocab.decode(tgt_out[:, i].tolist()) for i in range(tgt_out.shape[1]))
        return texts

    def test_share_one_draws_only_the_crops(self):
        import data
        texts = ["Đường 12/05", "ngày mới", "Ảnh: 3.000đ"]
        with tempfile.TemporaryDirectory() as tmp:
            self.write_crop_set(tmp, texts)
            stream = data.BatchStream(seed=1, batch_size=4, pool_batches=2, detector_crops=[tmp],
                                      detector_crop_share=1.0)
            self.assertEqual(self.targets(stream, 2), set(texts))

    def test_an_empty_crop_set_is_refused(self):
        import data
        with tempfile.TemporaryDirectory() as tmp:
            self.write_crop_set(tmp, [])
            with self.assertRaisesRegex(ValueError, "no detector crops"):
                data.BatchStream(seed=1, detector_crops=[tmp], detector_crop_share=0.5)


@unittest.skipUnless(HAVE_TRAINING_DEPS, "needs python3-torch, python3-onnx, hunspell-vi (install_deps.sh --training)")
class HeldOutDataTest(unittest.TestCase):
    def test_test_lines_do_not_move(self):
        # The model notes' figures are measured on these lines: options added to the
        # generator must leave its default output alone.
        import random
        from text_gen import LineGenerator
        gen = LineGenerator(random.Random(2024))
        self.assertEqual([gen.line() for _ in range(3)],
                         ["Xâm khê. xóp rầm: xóp", "ầểvẾÍzÓ@ă[_ỖP@ẫầ>úS", "ì! 843454, 237.241 trước vụ đít;"])

    def test_training_fonts_exclude_held_out_families_and_cover_vocabulary(self):
        import render
        try:
            import fontTools  # noqa: F401
        except ImportError:
            self.skipTest("needs python3-fonttools")
        for wide in (False, True):
            for path in render.train_fonts(wide):
                name = os.path.basename(path)
                self.assertFalse(name.startswith(render.HELD_OUT_PREFIXES), name)
                self.assertTrue(render.covers_vocabulary(path), name)


if __name__ == "__main__":
    unittest.main()
