"""The weight converter on tiny stand-ins for the three networks, with the real ones'
input and output names: the class mapping, the refusals, and the dilated detector map.

    /usr/bin/python3 -m unittest -v tools/convert_weights/test_convert.py

Needs what the converter needs: python3-onnx, python3-numpy, g++ and ONNX Runtime in
third_party/onnxruntime (the converter checks every model with it)."""
import contextlib
import io
import pathlib
import sys
import tempfile
import unittest
from unittest import mock

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import convert  # noqa: E402
import transposed_head  # noqa: E402

OPSET = 11
# A key file like the real one: the printable ASCII characters but the space, in an
# order of its own, among characters the engine cannot emit.
KEYS = ["的", "一"] + [chr(c) for c in range(0x7E, 0x20, -1)] + ["是", "了"]


def constant_node(name, array):
    """Weights as Constant nodes, as the exporter of the real networks writes them."""
    return helper.make_node("Constant", [], [name],
                            value=numpy_helper.from_array(np.asarray(array, np.float32), name))


def save(nodes, inputs, outputs, path):
    graph = helper.make_graph(nodes, "stand_in", inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.save(model, str(path))


def image_input():
    return helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, "H", "W"])


def hardswish_written_out(x, out):
    """x * clip(x + 3, 0, 6) / 6 in four operations, as the real detector's exporter
    writes hard-swish."""
    return [constant_node("three", 3.0), constant_node("zero", 0.0), constant_node("six", 6.0),
            helper.make_node("Add", [x, "three"], ["plus3"]),
            helper.make_node("Clip", ["plus3", "zero", "six"], ["clipped"]),
            helper.make_node("Mul", [x, "clipped"], ["product"]),
            helper.make_node("Div", ["product", "six"], [out])]


def scale_and_shift(x, out):
    """A learned scalar scale and shift."""
    return [constant_node("scale", 1.5), constant_node("shift", -0.2),
            helper.make_node("Mul", [x, "scale"], ["scaled"]),
            helper.make_node("Add", ["scaled", "shift"], [out])]


def save_detector(nodes, path):
    """`nodes` from the image "x" to "logit", then the map's sigmoid."""
    save(nodes + [helper.make_node("Sigmoid", ["logit"], ["sigmoid_0.tmp_0"])],
         [image_input()],
         [helper.make_tensor_value_info("sigmoid_0.tmp_0", TensorProto.FLOAT,
                                        ["N", 1, "H", "W"])], path)


def write_detector(path):
    """Sigmoid of the channel sum: a map with soft edges for the max filter to widen."""
    save_detector([constant_node("w", np.ones((1, 3, 1, 1))),
                   helper.make_node("Conv", ["x", "w"], ["logit"])], path)


def write_detector_with_hardswish(path):
    """A convolution, a learned scale and shift (scalars), and a hard-swish written out
    in four operations, as the real detector has them, before the map's sigmoid."""
    save_detector([constant_node("w", np.full((2, 3, 3, 3), 0.2)),
                   constant_node("b", [0.1, -0.3]),
                   helper.make_node("Conv", ["x", "w", "b"], ["conv"], pads=[1, 1, 1, 1]),
                   *scale_and_shift("conv", "affine"),
                   *hardswish_written_out("affine", "hswish"),
                   constant_node("w_out", np.ones((1, 2, 1, 1))),
                   helper.make_node("Conv", ["hswish", "w_out"], ["logit"])], path)


def write_detector_with_transposed_head(path):
    """A stride-2 convolution down, then a transposed one up (kernel 2, stride 2) with a
    per-channel addition and a batch normalisation after it, as the real detector's head
    has them, then Relu and a 1x1 convolution before the map's sigmoid."""
    rng = np.random.default_rng(4)
    save_detector([constant_node("w", rng.normal(0, 0.5, (4, 3, 2, 2))),
                   helper.make_node("Conv", ["x", "w"], ["down"], strides=[2, 2]),
                   constant_node("w_up", rng.normal(0, 0.5, (4, 2, 2, 2))),
                   helper.make_node("ConvTranspose", ["down", "w_up"], ["up"], strides=[2, 2],
                                    kernel_shape=[2, 2]),
                   constant_node("b_up", rng.normal(0, 0.3, (1, 2, 1, 1))),
                   helper.make_node("Add", ["up", "b_up"], ["biased"]),
                   constant_node("gamma", [1.3, 0.7]), constant_node("beta", [0.1, -0.2]),
                   constant_node("mean", [0.2, -0.1]), constant_node("var", [0.5, 2.0]),
                   helper.make_node("BatchNormalization", ["biased", "gamma", "beta", "mean",
                                                           "var"], ["normal"]),
                   helper.make_node("Relu", ["normal"], ["relu"]),
                   constant_node("w_out", np.ones((1, 2, 1, 1))),
                   helper.make_node("Conv", ["relu", "w_out"], ["logit"])], path)


def write_detector_with_the_real_heads_end(path):
    """The end of the real detector's head: 24-channel maps at a quarter and an eighth of
    the input's size, the smaller one upsampled twice (nearest), concatenated and read by
    a 3x3 convolution, then a transposed convolution (kernel 2, stride 2), Relu and a
    second one down to the map's one channel."""
    rng = np.random.default_rng(6)
    save_detector([constant_node("w_quarter", rng.normal(0, 0.3, (24, 3, 4, 4))),
                   helper.make_node("Conv", ["x", "w_quarter"], ["quarter"], strides=[4, 4]),
                   constant_node("w_eighth", rng.normal(0, 0.3, (24, 3, 8, 8))),
                   helper.make_node("Conv", ["x", "w_eighth"], ["eighth"], strides=[8, 8]),
                   constant_node("roi", np.zeros(0)), constant_node("twice", [1, 1, 2, 2]),
                   helper.make_node("Resize", ["eighth", "roi", "twice"], ["upsampled"],
                                    mode="nearest"),
                   helper.make_node("Concat", ["upsampled", "quarter"], ["joined"], axis=1),
                   constant_node("w_head", rng.normal(0, 0.2, (8, 48, 3, 3))),
                   helper.make_node("Conv", ["joined", "w_head"], ["head"], pads=[1, 1, 1, 1]),
                   constant_node("w_up1", rng.normal(0, 0.5, (8, 6, 2, 2))),
                   constant_node("b_up1", rng.normal(0, 0.3, 6)),
                   helper.make_node("ConvTranspose", ["head", "w_up1", "b_up1"], ["up1"],
                                    strides=[2, 2], kernel_shape=[2, 2]),
                   helper.make_node("Relu", ["up1"], ["up1_relu"]),
                   constant_node("w_up2", rng.normal(0, 0.5, (6, 1, 2, 2))),
                   constant_node("b_up2", [0.2]),
                   helper.make_node("ConvTranspose", ["up1_relu", "w_up2", "b_up2"], ["logit"],
                                    strides=[2, 2], kernel_shape=[2, 2])], path)


def transposed_convolution(x, weight, bias):
    """numpy ConvTranspose of [C0, H, W] with kernel = stride (weight [C0, C1, s, s])."""
    c1, s = weight.shape[1], weight.shape[2]
    out = np.einsum("ihw,ioab->ohawb", x, weight).reshape(c1, x.shape[1] * s, x.shape[2] * s)
    return out + bias[:, None, None]


def write_detector_with_scale_before_padding(path):
    """Hard-swish, then a learned scalar scale and shift before a padded convolution (so
    that neither folds into a convolution), with channel counts the runtime's blocked
    layout takes on processors with AVX2 and with AVX-512."""
    channels = 32
    save_detector([constant_node("w", np.full((channels, 3, 3, 3), 0.05)),
                   helper.make_node("Conv", ["x", "w"], ["conv"], pads=[1, 1, 1, 1]),
                   *hardswish_written_out("conv", "hswish"),
                   *scale_and_shift("hswish", "affine"),
                   constant_node("w_mid", np.full((channels, channels, 3, 3), 0.01)),
                   helper.make_node("Conv", ["affine", "w_mid"], ["mid"], pads=[1, 1, 1, 1]),
                   constant_node("w_out", np.full((1, channels, 1, 1), 0.1)),
                   helper.make_node("Conv", ["mid", "w_out"], ["logit"])], path)


def write_classifier(path):
    save([helper.make_node("ReduceMean", ["x"], ["pooled"], axes=[2, 3], keepdims=0),
          constant_node("fc_w", [[1.0, -1.0], [0.5, 0.0], [0.0, 2.0]]),
          constant_node("fc_b", [0.1, -0.2]),
          helper.make_node("MatMul", ["pooled", "fc_w"], ["mm"]),
          helper.make_node("Add", ["mm", "fc_b"], ["logits"]),
          helper.make_node("Softmax", ["logits"], ["softmax_0.tmp_0"], axis=1)],
         [image_input()],
         [helper.make_tensor_value_info("softmax_0.tmp_0", TensorProto.FLOAT, ["N", 2])], path)


def recogniser_weights(classes, peaks):
    """Projection from the 3 channels: channel k raises the class peaks[k] far above
    the others; a small random part gives every class some probability."""
    rng = np.random.default_rng(7)
    weight = rng.normal(0.0, 0.3, size=(3, classes))
    for channel, model_class in enumerate(peaks):
        weight[channel, model_class] += 12.0
    return weight, rng.normal(0.0, 0.3, size=classes)


def write_recogniser(path, classes, peaks):
    """One time step per input column: its mean over the rows, projected to classes."""
    weight, bias = recogniser_weights(classes, peaks)
    save([helper.make_node("ReduceMean", ["x"], ["rows_mean"], axes=[2], keepdims=0),
          helper.make_node("Transpose", ["rows_mean"], ["steps"], perm=[0, 2, 1]),
          constant_node("linear_w", weight),
          constant_node("linear_b", bias),
          helper.make_node("MatMul", ["steps", "linear_w"], ["mm"]),
          helper.make_node("Add", ["mm", "linear_b"], ["logits"]),
          helper.make_node("Softmax", ["logits"], ["softmax_11.tmp_0"], axis=2)],
         [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 48, "W"])],
         [helper.make_tensor_value_info("softmax_11.tmp_0", TensorProto.FLOAT,
                                        ["N", "T", classes])], path)


def model_class(char):
    """Class of `char` in the stand-in networks: blank 0, keys from 1, space last."""
    return len(KEYS) + 1 if char == " " else KEYS.index(char) + 1


class ConverterTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.assets = pathlib.Path(tmp.name) / "assets"
        self.weights = pathlib.Path(tmp.name) / "weights"
        self.assets.mkdir()
        self.work = pathlib.Path(tmp.name)
        (self.assets / convert.KEYS_FILE).write_text("\n".join(KEYS) + "\n", encoding="utf-8")
        write_detector(self.assets / convert.DETECTOR_FILE)
        write_classifier(self.assets / convert.CLASSIFIER_FILE)
        self.peaks = [model_class("A"), model_class("!"), model_class(" ")]
        write_recogniser(self.assets / convert.RECOGNISER_FILE, len(KEYS) + 2, self.peaks)

    def convert(self, *options, int8=False):
        # The int8 step has its own tests (test_quantize.py).
        options = options if int8 else options + ("--no-int8",)
        with contextlib.redirect_stdout(io.StringIO()):
            return convert.main([str(self.assets), str(self.weights), *options])

    def run_model(self, name, x):
        runner = convert.Runner(self.work, convert.REPO / "third_party" / "onnxruntime")
        return runner.run(self.weights / name, x, convert.OUTPUT_NAME)

    def test_recogniser_classes_follow_the_engine_charset(self):
        # Columns lit in channel 0, 1, 2 mean "A", "!" and space; the engine's classes
        # for them are 18, 80 and 95 (0x30-0x7E from 1, 0x21-0x2F from 80, space 95).
        x = np.zeros((1, 3, 48, 3), np.float32)
        for column in range(3):
            x[0, column, :, column] = 1.0
        for options in ((), ("--full-projection",)):
            with self.subTest(options=options):
                self.assertEqual(self.convert(*options), 0)
                scores = self.run_model("recognition.onnx", x)
                self.assertEqual(scores.shape, (1, 3, 97))
                self.assertEqual(list(scores[0].argmax(axis=1)), [18, 80, 95])
                # Class 96, the space's second entry, takes no probability.
                probabilities = convert.softmax(scores)
                self.assertEqual(float(probabilities[..., 96].max()), 0.0)
                self.assertAlmostEqual(float(probabilities.sum(axis=-1).max()), 1.0, places=6)

    def test_detector_map_is_widened_by_the_dilation(self):
        self.assertEqual(self.convert(), 0)
        x = np.full((1, 3, 32, 32), -10.0, np.float32)
        x[0, :, 16, 16] = 10.0  # one text pixel
        text = self.run_model("detection.onnx", x)[0, 0] > 0.5
        rows, cols = np.nonzero(text)
        radius = convert.DETECTOR_DILATION_PX
        self.assertEqual((rows.min(), rows.max(), cols.min(), cols.max()),
                         (16 - radius, 16 + radius, 16 - radius, 16 + radius))

    def test_detector_elementwise_passes_are_folded(self):
        # The converter's own check against the original (to float rounding) runs inside.
        write_detector_with_hardswish(self.assets / convert.DETECTOR_FILE)
        self.assertEqual(self.convert("--plain"), 0)
        ops = [node.op_type for node in onnx.load(str(self.weights / "detection.onnx")).graph.node]
        self.assertEqual(ops.count("HardSwish"), 1)
        for folded in ("Clip", "Div", "Mul"):
            self.assertNotIn(folded, ops)
        x = np.random.default_rng(3).normal(0.0, 1.0, (1, 3, 16, 24)).astype(np.float32)
        self.assertEqual(self.run_model("detection.onnx", x).shape, (1, 1, 16, 24))

    def test_detector_head_normalisation_goes_into_the_transposed_convolution(self):
        # The converter's own check against the original (to float rounding) runs inside.
        write_detector_with_transposed_head(self.assets / convert.DETECTOR_FILE)
        self.assertEqual(self.convert("--plain"), 0)
        ops = [node.op_type for node in onnx.load(str(self.weights / "detection.onnx")).graph.node]
        self.assertEqual(ops.count("ConvTranspose"), 1)
        self.assertNotIn("BatchNormalization", ops)
        self.assertNotIn("Add", ops)
        x = np.random.default_rng(3).normal(0.0, 1.0, (1, 3, 16, 24)).astype(np.float32)
        self.assertEqual(self.run_model("detection.onnx", x).shape, (1, 1, 16, 24))

    def test_detector_head_runs_as_convolutions_and_depth_to_space(self):
        # The file the engine opens has no transposed convolution left, and the Concat
        # reads 32-channel inputs; it answers as the plain file (the converter falls
        # back to the plain graph when a rewrite does not, which this would catch too).
        write_detector_with_the_real_heads_end(self.assets / convert.DETECTOR_FILE)
        x = np.random.default_rng(8).normal(0.0, 1.0, (1, 3, 32, 48))
        self.assertEqual(self.convert("--plain"), 0)
        plain = self.run_model("detection.onnx", x)
        self.assertEqual(self.convert(), 0)
        model = onnx.load(str(self.weights / "detection.onnx"))
        ops = [node.op_type for node in model.graph.node]
        self.assertNotIn("ConvTranspose", ops)
        self.assertEqual(ops.count("DepthToSpace"), 1)
        weights = {init.name: init for init in model.graph.initializer}
        concat = next(node for node in model.graph.node if node.op_type == "Concat")
        reader = next(node for node in model.graph.node if concat.output[0] in node.input)
        self.assertEqual(weights[reader.input[1]].dims[1], 64)
        np.testing.assert_allclose(self.run_model("detection.onnx", x), plain,
                                   atol=convert.OPTIMIZED_TOLERANCE)

    def test_transposed_pair_weights_follow_the_depth_to_space_order(self):
        # Two transposed convolutions against the two 1x1 convolutions and DepthToSpace
        # (DCR) that stand for them, for strides and channel counts the detector's head
        # does not have.
        rng = np.random.default_rng(9)
        for s1, s2, c0, c1, c2 in ((2, 2, 5, 3, 1), (3, 2, 4, 2, 3), (2, 3, 2, 4, 2)):
            with self.subTest(strides=(s1, s2), channels=c2):
                x = rng.normal(0, 1, (c0, 3, 4))
                first, first_bias = rng.normal(0, 1, (c0, c1, s1, s1)), rng.normal(0, 1, c1)
                second, second_bias = rng.normal(0, 1, (c1, c2, s2, s2)), rng.normal(0, 1, c2)
                expected = transposed_convolution(
                    np.maximum(transposed_convolution(x, first, first_bias), 0),
                    second, second_bias)
                w1, b1, w2, b2 = transposed_head.pair_weights(first, first_bias, second,
                                                              second_bias)
                middle = np.maximum(np.einsum("oi,ihw->ohw", w1[:, :, 0, 0], x)
                                    + b1[:, None, None], 0)
                deep = np.einsum("oi,ihw->ohw", w2[:, :, 0, 0], middle) + b2[:, None, None]
                block = s1 * s2
                got = deep.reshape(block, block, c2, 3, 4).transpose(2, 3, 0, 4, 1).reshape(
                    c2, 3 * block, 4 * block)
                np.testing.assert_allclose(got, expected, atol=1e-9)

    def test_optimised_files_answer_as_the_plain_ones(self):
        write_detector_with_hardswish(self.assets / convert.DETECTOR_FILE)
        rng = np.random.default_rng(11)
        inputs = {"detection.onnx": rng.normal(0.0, 1.0, (1, 3, 16, 24)),
                  "classification.onnx": rng.normal(0.0, 1.0, (2, 3, 48, 192)),
                  "recognition.onnx": rng.normal(0.0, 1.0, (1, 3, 48, 7))}
        answers = {}
        for options in (("--plain",), ()):
            self.assertEqual(self.convert(*options), 0)
            for name, x in inputs.items():
                answers.setdefault(name, []).append(
                    (self.run_model(name, x), (self.weights / name).read_bytes()))
        for name, ((plain, plain_bytes), (optimised, optimised_bytes)) in answers.items():
            with self.subTest(name):
                self.assertNotEqual(plain_bytes, optimised_bytes)
                np.testing.assert_allclose(optimised, plain, atol=convert.OPTIMIZED_TOLERANCE)

    def test_detector_stays_in_the_blocked_layout(self):
        # As the runtime runs it, the plain file converts its tensors out of the blocked
        # layout and back around the hard-swish and the scale and shift; the file the
        # engine opens converts only at its input and its output, if at all.
        write_detector_with_scale_before_padding(self.assets / convert.DETECTOR_FILE)
        runner = convert.Runner(self.work, convert.REPO / "third_party" / "onnxruntime")
        conversions = {}
        for options in (("--plain",), ()):
            self.assertEqual(self.convert(*options), 0)
            as_run = self.work / "as_run.onnx"
            runner.optimize(self.weights / "detection.onnx", as_run, as_run=True)
            ops = [node.op_type for node in onnx.load(str(as_run)).graph.node]
            conversions[options] = ops.count("ReorderInput") + ops.count("ReorderOutput")
        if conversions[("--plain",)] == 0:
            self.skipTest("the runtime uses no blocked layout on this processor")
        self.assertGreater(conversions[("--plain",)], 2, conversions)
        self.assertLessEqual(conversions[()], 2, conversions)

    def test_a_rewrite_that_changes_the_answers_is_left_out(self):
        write_detector_with_scale_before_padding(self.assets / convert.DETECTOR_FILE)
        x = np.random.default_rng(5).normal(0.0, 1.0, (1, 3, 16, 24))
        self.assertEqual(self.convert("--plain"), 0)
        plain = self.run_model("detection.onnx", x)
        real = convert.blocked_layout.keep_blocked

        def off_by_a_tenth(model):
            counts = real(model)
            for init in model.graph.initializer:
                if init.name.endswith("_scale_shift_weight"):
                    init.CopyFrom(numpy_helper.from_array(
                        numpy_helper.to_array(init) * 1.1, init.name))
            return counts

        out = io.StringIO()
        with mock.patch.object(convert.blocked_layout, "keep_blocked", off_by_a_tenth), \
                contextlib.redirect_stdout(out):
            self.assertEqual(convert.main([str(self.assets), str(self.weights), "--no-int8"]), 0)
        self.assertIn("detection.onnx: the blocked-layout rewrite answers differently",
                      out.getvalue())
        np.testing.assert_allclose(self.run_model("detection.onnx", x), plain,
                                   atol=convert.OPTIMIZED_TOLERANCE)

    def test_classifier_scores_give_back_the_probabilities(self):
        self.assertEqual(self.convert(), 0)
        scores = self.run_model("classification.onnx", np.ones((2, 3, 48, 192), np.float32))
        pooled = np.ones(3)
        logits = pooled @ np.array([[1.0, -1.0], [0.5, 0.0], [0.0, 2.0]]) + [0.1, -0.2]
        # Single-precision network against the same sums in double: rounding only.
        np.testing.assert_allclose(convert.softmax(scores)[0], convert.softmax(logits),
                                   atol=1e-6)

    def test_prebuilt_runner_checks_the_models(self):
        # An installed lumo has no compiler step: it hands over the runner it ships.
        prebuilt = convert.Runner(self.work, convert.REPO / "third_party" / "onnxruntime").binary
        self.assertEqual(self.convert("--runner", str(prebuilt)), 0)
        self.assertTrue((self.weights / "recognition.onnx").is_file())
        absent = self.work / "absent_runner"
        with self.assertRaises(SystemExit) as raised:
            self.convert("--runner", str(absent))
        self.assertIn(f"model runner not found or not executable: {absent}", str(raised.exception))

    def test_refusals(self):
        cases = [
            ("key file without a character", lambda: (self.assets / convert.KEYS_FILE)
             .write_text("\n".join(k for k in KEYS if k != "~"), encoding="utf-8"),
             "character '~' (0x7E) is missing"),
            ("class count that does not fit the keys", lambda: write_recogniser(
                self.assets / convert.RECOGNISER_FILE, len(KEYS) + 3, self.peaks),
             f"output has {len(KEYS) + 3} classes, expected {len(KEYS) + 2}"),
        ]
        for name, damage, message in cases:
            with self.subTest(name):
                self.setUp()
                damage()
                with self.assertRaises(SystemExit) as raised:
                    self.convert()
                self.assertIn(message, str(raised.exception))
                self.assertFalse((self.weights / "recognition.onnx").exists())


if __name__ == "__main__":
    unittest.main()
