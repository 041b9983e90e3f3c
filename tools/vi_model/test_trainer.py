"""Smoke test of the Vietnamese trainer: a couple of steps, a resume, an export that meets the
engine's model contract, and the vocabulary's coverage. Needs Debian's python3-torch and
python3-onnx, so it runs under /usr/bin/python3 and is skipped elsewhere:

  /usr/bin/python3 -m unittest tools/vi_model/test_trainer.py
"""
import itertools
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


@unittest.skipUnless(HAVE_TRAINING_DEPS, "needs python3-torch, python3-onnx, hunspell-vi (install_deps.sh --training)")
class CtcGuideTest(unittest.TestCase):
    A, B, C = 10, 11, 12  # three text token ids
    CLASSES = 16

    @staticmethod
    def targets(frames):
        """The guide's targets for the CTC head's best class per memory position (0 is blank)."""
        from model import guide_targets
        return guide_targets(torch.tensor(frames))

    def test_reading_merges_repeats_and_drops_blanks(self):
        from model import ctc_reading
        A, B = self.A, self.B
        cases = [([0, A, A, 0, A, B, B, 0], [A, A, B]),  # a blank separates a real repeat
                 ([A, A, A], [A]),
                 ([0, 0], []),
                 ([B, 0, 0, B, A], [B, B, A])]
        for frames, expected in cases:
            self.assertEqual(ctc_reading(torch.tensor(frames)).tolist(), expected, frames)

    def test_targets_end_the_reading_and_fit_the_memory(self):
        A, B = self.A, self.B
        cases = [([0, A, 0, B, 0], [A, B, 2, -1, -1]),
                 ([A, B], [A, B]),  # no room for <eos>: the end is left to the decoder
                 ([0, 0, 0], [2, -1, -1])]
        for frames, expected in cases:
            self.assertEqual(self.targets(frames).tolist(), expected, frames)

    def test_bonus_follows_the_reading_until_the_tokens_depart_from_it(self):
        from model import ctc_guide
        A, B, C = self.A, self.B, self.C
        ctc = self.targets([A, 0, A, B, 0, 0])  # reading A A B
        cases = [  # (tokens after <sos>, {row: class that gains the weight}, rows without bonus)
            ([], {0: A}, []),
            ([A, A], {0: A, 1: A, 2: B}, []),
            ([A, A, B], {0: A, 1: A, 2: B, 3: 2}, []),   # reading spelled out: <eos>
            ([A, C, B], {0: A, 1: A}, [2, 3]),           # departed at the second token
            ([A, A, B, C], {0: A, 1: A, 2: B, 3: 2}, [4]),  # past the reading's end
        ]
        for text, gains, plain in cases:
            tokens = torch.tensor([1] + text).unsqueeze(1)
            choice = torch.full((len(tokens),), C)  # the decoder never repeats here
            bonus = ctc_guide(tokens, ctc, choice, 2.5, self.CLASSES)
            self.assertEqual(list(bonus.shape), [len(text) + 1, 1, self.CLASSES])
            for row, cls in gains.items():
                self.assertEqual(bonus[row, 0, cls].item(), 2.5, (text, row))
                self.assertEqual(bonus[row, 0].sum().item(), 2.5, (text, row))
            for row in plain:
                self.assertEqual(bonus[row].abs().sum().item(), 0.0, (text, row))

    def test_a_repeat_the_reading_undercounts_is_left_to_the_decoder(self):
        from model import ctc_guide
        A, B = self.A, self.B
        ctc = self.targets([A, A, B])  # "AA" merged: the reading is A B
        tokens = torch.tensor([1, A]).unsqueeze(1)
        # Row 1: the decoder wants a second A, the reading B: no bonus against the repeat.
        bonus = ctc_guide(tokens, ctc, torch.tensor([A, A]), 2.5, self.CLASSES)
        self.assertEqual(bonus[1].abs().sum().item(), 0.0)
        # The reading still argues for a repeat the decoder would skip.
        ctc = self.targets([A, 0, A, B])
        bonus = ctc_guide(tokens, ctc, torch.tensor([A, B]), 2.5, self.CLASSES)
        self.assertEqual(bonus[1, 0, A].item(), 2.5)

    @staticmethod
    def trained_looking_model():
        from model import Recogniser
        torch.manual_seed(5)
        model = Recogniser(vocab.VOCAB_SIZE, encoder_layers=2, residual_convs=True)
        with torch.no_grad():  # no zero-initialised branches, no default statistics
            for param in model.parameters():
                param.uniform_(-0.1, 0.1)
            for name, buffer in model.named_buffers():
                if name.endswith("running_var"):
                    buffer.uniform_(0.5, 1.5)
        return model.eval()

    def test_export_layout_computes_the_training_network(self):
        from fast_graphs import FastDecoder, FastEncoder
        from model import GuidedDecoder, GuidedEncoder
        model = self.trained_looking_model()
        images = torch.rand(1, 3, 32, 120)
        tokens = torch.randint(4, vocab.VOCAB_SIZE, (7, 1))
        tokens[0] = 1
        with torch.no_grad():
            plain = model.decoder(tokens, model.encoder(images))
            fast = FastDecoder(model)(tokens, FastEncoder(model)(images))
            self.assertTrue(torch.allclose(plain, fast, atol=1e-5), float((plain - fast).abs().max()))
            guided = GuidedDecoder(model, 3.0)(tokens, GuidedEncoder(model)(images))
            fast_memory = FastEncoder(model, guide=True)(images)
            self.assertEqual(list(fast_memory.shape), [30, 1, 2 * 3 * 192 + 1])
            fast_guided = FastDecoder(model, 3.0)(tokens, fast_memory)
            self.assertTrue(torch.allclose(guided, fast_guided, atol=1e-5))

    def test_batch_decoder_scores_each_line_as_alone(self):
        """Lines of different widths decoded together, their memories padded to the widest,
        score as each line alone: the padding gets no attention and no guide target. At one
        token too, where the guide has no earlier token to compare."""
        from fast_graphs import BatchDecoder, FastDecoder, FastEncoder
        model = self.trained_looking_model()
        for guide in (0.0, 3.0):
            with torch.no_grad():
                memories, padded, lengths, tokens = self.three_lines(FastEncoder, model, guide, 7.0)
                for steps in (1, 6):
                    together = BatchDecoder(model, guide)(tokens[:steps], padded, lengths)
                    self.assertEqual(list(together.shape), [steps, 3, vocab.VOCAB_SIZE])
                    for line, memory in enumerate(memories):
                        alone = FastDecoder(model, guide)(tokens[:steps, line:line + 1], memory)[:, 0]
                        self.assertTrue(torch.allclose(together[:, line], alone, atol=1e-5),
                                        (guide, steps, line, float((together[:, line] - alone).abs().max())))

    @staticmethod
    def three_lines(encoder_class, model, guide, pad_value, widths=(120, 40, 200), steps=6):
        """Encoder memories of three lines of different widths, padded with `pad_value` into
        one [S, 3, C] batch, their lengths, and `steps` tokens per line starting at <sos>;
        with a guide, the first line's tokens follow its guide's reading (as far as it
        goes), so that the guide acts."""
        encoder = encoder_class(model, guide=bool(guide))
        memories = [encoder(torch.rand(1, 3, 32, width)) for width in widths]
        longest = max(m.shape[0] for m in memories)
        padded = torch.cat([torch.cat([m, torch.full((longest - m.shape[0], 1, m.shape[2]), pad_value)])
                            for m in memories], 1)
        lengths = torch.tensor([m.shape[0] for m in memories])
        tokens = torch.randint(4, vocab.VOCAB_SIZE, (steps, 3))
        tokens[0] = 1
        if guide:
            reading = memories[0][:, 0, -1].long()
            n = min(steps - 1, len(reading))
            tokens[1:1 + n, 0] = torch.where(reading[:n] >= 0, reading[:n], tokens[1:1 + n, 0])
        return memories, padded, lengths, tokens

    def test_incremental_decoder_scores_as_the_batch_decoders_last_row(self):
        """The decoder that carries its keys and values, run token by token with a line leaving
        the batch after the third (its rows dropped from every input), scores as the batch
        decoder's last row over the whole prefix, with the guide and without."""
        from fast_graphs import BatchDecoder, FastEncoder, IncrementalDecoder
        model = self.trained_looking_model()
        for guide in (0.0, 3.0):
            with torch.no_grad():
                _, padded, lengths, tokens = self.three_lines(FastEncoder, model, guide, 0.0)
                incremental = IncrementalDecoder(model, guide)
                past = torch.zeros(6, 3, 0, 192)
                rows = [0, 1, 2]
                for steps in range(1, 7):
                    if steps == 4:  # line 1 has ended
                        rows = [0, 2]
                        past, padded, lengths = past[:, [0, 2]], padded[:, [0, 2]], lengths[[0, 2]]
                    scores, past = incremental(tokens[:steps, rows], padded, lengths, past)
                    self.assertEqual(list(scores.shape), [1, len(rows), vocab.VOCAB_SIZE])
                    self.assertEqual(list(past.shape), [6, len(rows), steps, 192])
                    whole = BatchDecoder(model, guide)(tokens[:steps, rows], padded, lengths)[-1]
                    self.assertTrue(torch.allclose(scores[0], whole, atol=1e-5),
                                    (guide, steps, float((scores[0] - whole).abs().max())))

    def test_by_line_decoder_scores_as_the_incremental_decoder(self):
        """The decoder reading each line's memory with its positions last (the default export,
        written without per-run shape arithmetic) gives the scores and the carried state of
        the one reading it positions first, step by step, with the guide and without: with
        a padded line, with a line leaving the batch, and with a line narrower than its
        tokens (the guide has no target for the later positions). It hands the carried
        positions on as they came and appends the newest one."""
        from fast_graphs import ByLineDecoder, FastEncoder, IncrementalDecoder
        model = self.trained_looking_model()
        cases = [  # (widths of the three lines, tokens, the run after which line 1 leaves)
            ((120, 40, 200), 6, None),
            ((16, 120, 40), 9, 4),  # line 0: 4 memory positions, up to 9 tokens
        ]
        for (widths, steps, leaves), guide in itertools.product(cases, (0.0, 3.0)):
            with torch.no_grad():
                _, padded, lengths, tokens = self.three_lines(FastEncoder, model, guide, 0.0, widths, steps)
                by_position = IncrementalDecoder(model, guide)
                by_line = ByLineDecoder(model, guide)
                past = torch.zeros(6, 3, 0, 192)
                rows = [0, 1, 2]
                for t in range(1, steps + 1):
                    if t - 1 == leaves:
                        rows = [0, 2]
                        past, padded, lengths = past[:, rows], padded[:, rows], lengths[rows]
                    case = (widths, guide, t)
                    expected, carried = by_position(tokens[:t, rows], padded, lengths, past)
                    scores, present = by_line(tokens[:t, rows], padded.permute(1, 2, 0), lengths, past)
                    self.assertEqual(list(scores.shape), [1, len(rows), vocab.VOCAB_SIZE], case)
                    self.assertEqual(list(present.shape), [6, len(rows), t, 192], case)
                    self.assertTrue(torch.allclose(scores, expected, atol=1e-5),
                                    (case, float((scores - expected).abs().max())))
                    self.assertTrue(torch.allclose(present, carried, atol=1e-5), case)
                    self.assertTrue(torch.equal(present[:, :, :t - 1], past), case)
                    self.assertTrue(torch.equal(present[:2], carried[:2]), case)  # layer 0: same ops
                    past = carried

    def test_by_line_guide_adds_what_last_ctc_guide_adds(self):
        """ByLineDecoder's guide, written with a constant padding of the targets, gives
        last_ctc_guide's bonus: following the reading, against a repeat it undercounts, for
        a repeat it reads, after a departure, past the reading's end and past the line's
        own memory positions (none of them targets)."""
        from fast_graphs import ByLineDecoder, last_ctc_guide
        A, B, C = self.A, self.B, self.C
        decoder = ByLineDecoder(self.trained_looking_model(), 2.5)
        cases = [  # (CTC frames, memory positions of the line, tokens after <sos>, choice, class gaining)
            ([A, 0, A, B, 0, 0], 6, [], C, A),
            ([A, 0, A, B, 0, 0], 6, [A], A, A),        # the reading repeats A: the repeat is backed
            ([A, 0, A, B, 0, 0], 6, [A, A], C, B),
            ([A, 0, A, B, 0, 0], 6, [A, A], A, None),  # a third A, the reading's B: left to the decoder
            ([A, 0, A, B, 0, 0], 6, [A, C], C, None),  # departed
            ([A, 0, A, B, 0, 0], 6, [A, A, B], C, 2),  # spelled out: <eos>
            ([A, B], 2, [A], C, B),
            ([A, B], 2, [A, B], C, None),              # more tokens than memory positions
            ([A, B], 2, [A, B, C, C], C, None),
            ([A, B, 0], 1, [A], C, None),              # B lies past the line's own position
        ]
        for frames, length, text, choice, gaining in cases:
            reading = self.targets(frames).float().unsqueeze(0)          # [1, S]
            valid = torch.arange(reading.shape[1]).unsqueeze(0) < length
            tokens = torch.tensor([1] + text).unsqueeze(1)
            logits = torch.randn(1, vocab.VOCAB_SIZE)
            logits[0, choice] = 10.0
            with torch.no_grad():
                guided = decoder.guided(logits, tokens, tokens[-1], reading, valid)
            targets = torch.where(valid, reading.long(), -1)
            expected = logits + last_ctc_guide(tokens, targets, torch.tensor([choice]), 2.5, vocab.VOCAB_SIZE)
            case = (frames, length, text, choice)
            self.assertTrue(torch.equal(guided, expected), case)
            gained = (guided - logits).nonzero()[:, 1].tolist()
            self.assertEqual(gained, [] if gaining is None else [gaining], case)

    def test_default_export_computes_no_shapes(self):
        """Every reshape of the exported by-line decoder has a constant shape: no shape is
        computed from the inputs' at every run (a reshape written with the batch size or
        the number of positions would bring the Shape, Gather, Unsqueeze and Concat nodes
        back)."""
        import onnx
        from export import export
        model = self.trained_looking_model()
        for guide in (0.0, 3.0):
            with tempfile.TemporaryDirectory() as tmp:
                export(model, tmp, ctc_guide=guide)
                graph = onnx.load(os.path.join(tmp, "model_decoder.onnx")).graph
            constants = {i.name for i in graph.initializer}
            constants.update(n.output[0] for n in graph.node if n.op_type == "Constant")
            reshapes = [n for n in graph.node if n.op_type == "Reshape"]
            self.assertTrue(reshapes)
            for node in reshapes:
                self.assertIn(node.input[1], constants, (guide, node.name))

    def test_exports_rebuild_exactly(self):
        import numpy as np
        import onnx
        from onnx import numpy_helper
        from export import check_contract, export
        from onnx_import import import_model
        model = self.trained_looking_model()
        images = torch.rand(1, 3, 32, 80)
        tokens = torch.randint(4, vocab.VOCAB_SIZE, (5, 1))
        with tempfile.TemporaryDirectory() as tmp:
            # Files in the layout of torch's own layers, as the exporter wrote them before.
            legacy = os.path.join(tmp, "legacy")
            os.makedirs(legacy)
            encoder, decoder = torch.nn.Module(), torch.nn.Module()
            encoder.encoder, decoder.decoder = model.encoder, model.decoder  # parameter names as then
            encoder.forward = model.encoder.forward
            decoder.forward = model.decoder.forward
            with torch.no_grad():
                torch.onnx.export(encoder.eval(), (images,), os.path.join(legacy, "model_encoder.onnx"),
                                  opset_version=17, input_names=["image"], output_names=["memory"],
                                  dynamic_axes={"image": {3: "width"}, "memory": {0: "positions"}})
                torch.onnx.export(decoder.eval(), (tokens, model.encoder(images)),
                                  os.path.join(legacy, "model_decoder.onnx"), opset_version=17,
                                  input_names=["tgt_inp", "memory"], output_names=["output"],
                                  dynamic_axes={"tgt_inp": {0: "steps"}, "memory": {0: "positions"},
                                                "output": {0: "steps"}})
            for layout, guide in (("legacy", None), ("plain", 0.0), ("guided", 3.0)):
                out_dir = os.path.join(tmp, layout)
                if guide is not None:
                    export(model, out_dir, ctc_guide=guide)
                    check_contract(os.path.join(out_dir, "model_encoder.onnx"),
                                   os.path.join(out_dir, "model_decoder.onnx"))
                rebuilt, has_head = import_model(out_dir, encoder_layers=2, residual_convs=True)
                self.assertEqual(has_head, layout == "guided", layout)
                with torch.no_grad():
                    self.assertTrue(torch.allclose(model(images, tokens)[0], rebuilt(images, tokens)[0],
                                                   atol=1e-5), layout)
                if has_head:
                    self.assertTrue(torch.equal(rebuilt.ctc_head.weight, model.ctc_head.weight))
                    self.assertTrue(torch.equal(rebuilt.ctc_head.bias, model.ctc_head.bias))
                if layout == "legacy":
                    continue
                # Exporting the rebuilt network gives the same parameters again.
                again = os.path.join(tmp, layout + "_again")
                export(rebuilt, again, ctc_guide=guide)
                for name in ("model_encoder.onnx", "model_decoder.onnx"):
                    first = [numpy_helper.to_array(i) for i in onnx.load(os.path.join(out_dir, name)).graph.initializer]
                    second = [numpy_helper.to_array(i) for i in onnx.load(os.path.join(again, name)).graph.initializer]
                    self.assertEqual(len(first), len(second))
                    for a, b in zip(first, second):
                        np.testing.assert_allclose(a, b, atol=1e-6)


@unittest.skipUnless(HAVE_TRAINING_DEPS, "needs python3-torch, python3-onnx, hunspell-vi (install_deps.sh --training)")
class HoldingTheStartTest(unittest.TestCase):
    """--teacher / --distill-weight and --freeze-decoder, which hold what the starting
    checkpoint reads while it is fine-tuned."""

    def test_distillation_counts_only_the_chosen_unpadded_positions(self):
        from train import distillation_loss
        torch.manual_seed(0)
        teacher = torch.randn(4, 3, 9)                       # [T, N, V]
        padding = torch.tensor([[False, False, False, True],  # line 0: 3 positions
                                [False, True, True, True],    # line 1: 1 position
                                [False, False, False, False]])
        lines = torch.tensor([True, False, True])
        self.assertEqual(float(distillation_loss(teacher.clone(), teacher, padding, lines)), 0.0)
        # A change where nothing counts leaves the term at zero: padding, a line not chosen.
        for t, n, chosen, counts in [(3, 0, lines, False), (1, 1, None, False), (0, 1, lines, False),
                                     (0, 1, None, True), (2, 2, lines, True), (0, 0, lines, True)]:
            student = teacher.clone()
            student[t, n] += torch.linspace(-2, 2, 9)
            student.requires_grad_(True)
            loss = distillation_loss(student, teacher, padding, chosen)
            self.assertEqual(float(loss) > 1e-4, counts, (t, n, chosen))
            loss.backward()
            moved = student.grad.abs().sum(-1) > 1e-6
            self.assertEqual(moved.nonzero().tolist(), [[t, n]] if counts else [], (t, n, chosen))
        # The mean is over the positions that count: two alike lines read as one.
        pair = distillation_loss(student[:, [2, 2]], teacher[:, [2, 2]], padding[[2, 2]])
        self.assertAlmostEqual(float(pair), float(distillation_loss(student[:, [2]], teacher[:, [2]],
                                                                    padding[[2]])), places=6)
        no_line = torch.tensor([False, False, False])
        self.assertEqual(float(distillation_loss(student, teacher, padding, no_line)), 0.0)

    def test_frozen_decoder_and_teacher_fine_tune_the_encoder_only(self):
        with tempfile.TemporaryDirectory() as tmp:
            run_dir = os.path.join(tmp, "run")
            TrainerSmokeTest.train(self, run_dir, "--max-steps", "1")
            start = os.path.join(tmp, "start.pt")
            with open(os.path.join(run_dir, "last.pt"), "rb") as src, open(start, "wb") as dst:
                dst.write(src.read())
            TrainerSmokeTest.train(self, run_dir, "--max-steps", "4", "--resume", "--lr", "1e-2",
                                   "--warmup-steps", "1", "--freeze-decoder", "--teacher", start,
                                   "--distill-weight", "1", "--distill-lines", "clean",
                                   "--scan-line-share", "0.5")
            before = torch.load(start)["model"]
            after = torch.load(os.path.join(run_dir, "last.pt"))["model"]
            with open(os.path.join(run_dir, "train.log"), encoding="utf-8") as f:
                self.assertIn("stopped at step 4", f.read())
        for name, value in before.items():
            if name.startswith("decoder."):
                self.assertTrue(torch.equal(value, after[name]), name)
        for part in ("encoder.cnn.0.weight", "encoder.transformer.layers.0.linear1.weight", "ctc_head.weight"):
            self.assertFalse(torch.equal(before[part], after[part]), part)

    def test_clean_marks_tell_rendered_lines_from_scan_lines(self):
        import data
        for share, expected in [(0.0, {True}), (1.0, {False}), (0.5, {True, False})]:
            marked = iter(data.BatchStream(seed=5, batch_size=8, pool_batches=2, scan_line_share=share,
                                           mark_clean=True))
            plain = iter(data.BatchStream(seed=5, batch_size=8, pool_batches=2, scan_line_share=share))
            seen = set()
            for _ in range(2):
                *batch, clean = next(marked)
                same = next(plain)
                # The marks change nothing else the stream draws.
                self.assertTrue(all(torch.equal(a, b) for a, b in zip(batch, same)), share)
                images = batch[0]
                grey = (images[:, 0] == images[:, 1]).flatten(1).all(1) & (images[:, 1] == images[:, 2]).flatten(1).all(1)
                # Scan lines are grey: every line marked as a scan line is.
                self.assertTrue(bool(grey[~clean].all()), share)
                seen.update(clean.tolist())
            self.assertEqual(seen, expected, share)


if __name__ == "__main__":
    unittest.main()
