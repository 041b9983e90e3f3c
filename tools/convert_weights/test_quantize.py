"""The int8 quantiser on small networks built here: the float rewrites keep the function,
the int8 model stays close to the float one and runs on ONNX Runtime's integer kernels,
and ranges that do not name the model's tensors give no int8 model.

    /usr/bin/python3 -m unittest -v tools/convert_weights/test_quantize.py

The int8 Vietnamese encoder step (vi_int8.py) on a small encoder of the same shape: the
file it writes, and the ranges it refuses.

Needs python3-onnx, python3-numpy, g++ and ONNX Runtime in third_party/onnxruntime."""
import contextlib
import io
import json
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
import quantize  # noqa: E402
import test_convert  # noqa: E402
import vi_int8  # noqa: E402

ORT_ROOT = quantize.HERE.parent.parent / "third_party" / "onnxruntime"


def const(name, array):
    return helper.make_node("Constant", [], [name],
                            value=numpy_helper.from_array(np.asarray(array, np.float32), name))


def hardswish_nodes(x, out, tag):
    """x * clip(x + 3, 0, 6) / 6 written out, as the real networks' exporter does."""
    return [const(f"{tag}_3", 3.0), const(f"{tag}_0", 0.0), const(f"{tag}_6", 6.0),
            helper.make_node("Add", [x, f"{tag}_3"], [f"{tag}_a"]),
            helper.make_node("Clip", [f"{tag}_a", f"{tag}_0", f"{tag}_6"], [f"{tag}_c"]),
            helper.make_node("Mul", [x, f"{tag}_c"], [f"{tag}_m"]),
            helper.make_node("Div", [f"{tag}_m", f"{tag}_6"], [out])]


def affine_nodes(x, out, tag, scale, shift):
    """A learned scale and shift: Mul by a one-element constant, then Add one."""
    return [const(f"{tag}_s", [scale]), const(f"{tag}_b", [shift]),
            helper.make_node("Mul", [f"{tag}_s", x], [f"{tag}_y"]),
            helper.make_node("Add", [f"{tag}_y", f"{tag}_b"], [out])]


def time_steps_head(x, rng, channels=16, shortcut=False):
    """The end of each test network: a 1x1 convolution of the 8 channels of `x` (plus `x`
    itself with `shortcut`) -> Relu -> the rows averaged into time steps -> MatMul to 5
    scores per step, "output"."""
    nodes = [const("wh", rng.normal(0, 0.3, (channels, 8, 1, 1))),
             const("bh", rng.normal(0, 0.1, channels)),
             helper.make_node("Conv", [x, "wh", "bh"], ["ch"])]
    if shortcut:
        nodes.append(helper.make_node("Add", ["ch", x], ["sum"]))
    return nodes + [helper.make_node("Relu", ["sum" if shortcut else "ch"], ["rh"]),
                    helper.make_node("ReduceMean", ["rh"], ["rows"], axes=[2], keepdims=0),
                    helper.make_node("Transpose", ["rows"], ["steps"], perm=[0, 2, 1]),
                    const("wm", rng.normal(0, 0.3, (channels, 5))),
                    helper.make_node("MatMul", ["steps", "wm"], ["output"])]


def save_network(nodes, name, path, steps):
    """The graph of `nodes` from "x" [N, 3, 8, W] to "output" [N, steps, 5], opset 11."""
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 8, "W"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["N", steps, 5])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 7
    onnx.save(model, str(path))


def network(path):
    """conv 3x3 -> affine -> hard-swish -> affine -> 3x3 depthwise (padded) -> affine ->
    hard-swish -> affine -> 1x1 conv -> Relu -> time steps -> MatMul: every pattern the
    quantiser rewrites."""
    rng = np.random.default_rng(3)
    nodes = [const("w1", rng.normal(0, 0.4, (8, 3, 3, 3))), const("b1", rng.normal(0, 0.1, 8)),
             helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1])]
    nodes += affine_nodes("c1", "l1", "l1", 1.3, 0.2)
    nodes += hardswish_nodes("l1", "h1", "h1")
    nodes += affine_nodes("h1", "m1", "m1", 0.8, 0.4)
    # A dead channel: weights 0, bias not; its bias must survive quantisation.
    w2 = rng.normal(0, 0.4, (8, 1, 3, 3))
    w2[5] = 0.0
    b2 = rng.normal(0, 0.1, 8)
    b2[5] = 0.7
    nodes += [const("w2", w2), const("b2", b2),
              helper.make_node("Conv", ["m1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1], group=8)]
    nodes += affine_nodes("c2", "l2", "l2", 0.9, -0.1)
    nodes += hardswish_nodes("l2", "h2", "h2")
    nodes += affine_nodes("h2", "m2", "m2", 1.1, 0.3)
    nodes += time_steps_head("m2", rng)
    save_network(nodes, "net", path, "W")


def gated_network(path):
    """conv 3x3 -> hard-swish -> affine = y; a squeeze-and-excitation gate on y (global
    average -> 1x1 conv -> Relu -> 1x1 conv -> HardSigmoid = g); y * g -> 1x1 conv -> Relu
    -> time steps -> MatMul."""
    rng = np.random.default_rng(7)
    nodes = [const("w1", rng.normal(0, 0.4, (8, 3, 3, 3))), const("b1", rng.normal(0, 0.1, 8)),
             helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1])]
    nodes += hardswish_nodes("c1", "h1", "h1")
    nodes += affine_nodes("h1", "y", "a1", 1.4, -0.4)
    nodes += [helper.make_node("GlobalAveragePool", ["y"], ["pooled"]),
              const("ws1", rng.normal(0, 0.5, (4, 8, 1, 1))), const("bs1", rng.normal(0, 0.1, 4)),
              helper.make_node("Conv", ["pooled", "ws1", "bs1"], ["s1"]),
              helper.make_node("Relu", ["s1"], ["r1"]),
              const("ws2", rng.normal(0, 0.5, (8, 4, 1, 1))), const("bs2", rng.normal(0, 0.1, 8)),
              helper.make_node("Conv", ["r1", "ws2", "bs2"], ["s2"]),
              helper.make_node("HardSigmoid", ["s2"], ["gate"], alpha=1.0 / 6.0, beta=0.5),
              helper.make_node("Mul", ["y", "gate"], ["z"])]
    nodes += time_steps_head("z", rng)
    save_network(nodes, "gated", path, "W")


def pooled_network(path, shift):
    """conv 3x3 -> hard-swish -> affine (scale 1.7, `shift`) -> 2x2 average pool -> 1x1
    conv, read also by an Add (a second reader, as the recogniser's shortcut) -> Relu ->
    time steps -> MatMul."""
    rng = np.random.default_rng(9)
    nodes = [const("w1", rng.normal(0, 0.4, (8, 3, 3, 3))), const("b1", rng.normal(0, 0.1, 8)),
             helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1])]
    nodes += hardswish_nodes("c1", "h1", "h1")
    nodes += affine_nodes("h1", "y", "a1", 1.7, shift)
    nodes.append(helper.make_node("AveragePool", ["y"], ["pooled"], kernel_shape=[2, 2],
                                  strides=[2, 2]))
    nodes += time_steps_head("pooled", rng, channels=8, shortcut=True)
    save_network(nodes, "pooled", path, "W2")


def cpu_has_vnni():
    """Whether this x86 CPU has the VNNI dot-product instructions (AVX-512 or AVX)."""
    try:
        flags = pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return False
    return any(flag in flags.split() for flag in ("avx512_vnni", "avx_vnni"))


def op_types(model):
    return sorted({node.op_type for node in model.graph.node})


class QuantiserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.work = pathlib.Path(cls.tmp.name)
        cls.runner = quantize.QuantRunner(cls.work, ORT_ROOT)
        cls.source = cls.work / "net.onnx"
        network(cls.source)
        rng = np.random.default_rng(11)
        cls.inputs = [rng.uniform(-1, 1, (1, 3, 8, w)).astype(np.float32) for w in (16, 24, 40)]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def save(self, model, name):
        path = self.work / name
        onnx.save(model, str(path))
        return path

    def prepared(self):
        return quantize.prepare(self.runner, self.source, self.work / "optimised.onnx")

    def calibrated(self, model):
        measured = self.save(quantize.with_outputs(model, quantize.plan(model).tensors), "m.onnx")
        stats = self.runner.ranges(measured, self.inputs)
        return {name: (min(v[0] for v in values), max(v[1] for v in values))
                for name, values in stats.items()}

    def test_float_rewrites_keep_the_function(self):
        model = self.prepared()
        # Two hard-swishes fused, two affines folded into the convolutions before them,
        # one into the unpadded 1x1 convolution after it; the one before the padded
        # depthwise convolution stays.
        self.assertEqual(sum(n.op_type == "HardSwish" for n in model.graph.node), 2)
        self.assertEqual(sum(n.op_type == "Mul" for n in model.graph.node), 1)
        self.assertNotIn("Clip", op_types(model))
        path = self.save(model, "prepared.onnx")
        for x in self.inputs:
            np.testing.assert_allclose(self.runner.run_once(path, x),
                                       self.runner.run_once(self.source, x), atol=2e-5)

    def test_int8_model_is_close_and_runs_integer_kernels(self):
        model = self.prepared()
        ranges = self.calibrated(model)
        path = self.save(quantize.quantize(model, ranges), "int8.onnx")
        # The affine before the padded convolution went into its quantiser's scale.
        self.assertNotIn("Mul", op_types(onnx.load(str(path))))
        # Without VNNI, ONNX Runtime's x86 u8s8 kernels add pairs of products in 16 bits
        # with saturation, so the same file computes less exactly (0.071 here on an AVX2
        # machine): the bound holds the quantiser to what exact integer kernels compute.
        if cpu_has_vnni():
            for x in self.inputs:
                expected = self.runner.run_once(self.source, x)
                got = self.runner.run_once(path, x)
                error = np.abs(got - expected).max() / np.abs(expected).max()
                self.assertLess(error, 0.05)
        _, profile = self.runner.time(path, self.inputs[0], 1, str(self.work / "profile"))
        kernels = {event["args"]["op_name"] for event in json.loads(pathlib.Path(profile).read_text())
                   if event.get("cat") == "Node" and "op_name" in event.get("args", {})}
        self.assertIn("QLinearConv", kernels)
        self.assertIn("MatMulIntegerToFloat", kernels)
        self.assertNotIn("Conv", kernels)

    @staticmethod
    def quantised_hardswish(x_scale, x_zero, y_scale, y_zero, zero_type=np.uint8):
        """x -> quantised -> hard-swish -> quantised, as the quantiser leaves it."""
        inits = [numpy_helper.from_array(np.array(v, t), n) for v, t, n in (
            (x_scale, np.float32, "xs"), (x_zero, zero_type, "xz"),
            (y_scale, np.float32, "ys"), (y_zero, zero_type, "yz"))]
        nodes = [helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
                 helper.make_node("DequantizeLinear", ["xq", "xs", "xz"], ["xd"]),
                 helper.make_node("HardSwish", ["xd"], ["h"]),
                 helper.make_node("QuantizeLinear", ["h", "ys", "yz"], ["hq"]),
                 helper.make_node("DequantizeLinear", ["hq", "ys", "yz"], ["output"])]
        graph = helper.make_graph(
            nodes, "hs", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 1, 256])],
            [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, 1, 256])], inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])
        model.ir_version = 7
        return model

    def test_hardswish_between_uint8_tensors_runs_in_uint8(self):
        # Signed tensors have no uint8 form: left as they are.
        signed = self.quantised_hardswish(0.05, -32, 0.04, -108, np.int8)
        self.assertEqual(quantize.integer_hardswish(signed), 0)
        self.assertIn("HardSwish", op_types(signed))
        # Zero points inside the range (x_zero 96, y_zero 20): every value of x, through
        # both saturations of clip(x + 3, 0, 6).
        x_scale, x_zero, y_scale, y_zero = 0.05, 96, 0.04, 20
        model = self.quantised_hardswish(x_scale, x_zero, y_scale, y_zero)
        self.assertEqual(quantize.integer_hardswish(model), 1)
        self.assertEqual(op_types(model), ["DequantizeLinear", "QLinearAdd", "QLinearMul",
                                           "QuantizeLinear"])
        path = self.save(model, "integer_hardswish.onnx")
        x = ((np.arange(256, dtype=np.float32) - x_zero) * x_scale).reshape(1, 1, 1, 256)
        hardswish = x * np.clip(x + 3, 0, 6) / 6
        expected = (np.clip(np.round(hardswish / y_scale) + y_zero, 0, 255) - y_zero) * y_scale
        got = self.runner.run_once(path, x)
        # t = clip(x + 3, 0, 6) in steps of 6/255 moves y by at most |x| / 510 before its
        # rounding (and the runtime may round a tie the other way): one step of y at most.
        np.testing.assert_allclose(got, expected, atol=y_scale * 1.001)
        self.assertGreater(np.mean(got == expected), 0.9)

    def test_int8_network_with_integer_hardswish_reads_as_without(self):
        model = self.prepared()
        ranges = self.calibrated(model)
        chained_model = onnx.ModelProto()
        chained_model.CopyFrom(model)
        with mock.patch.object(quantize, "integer_hardswish", return_value=0):
            chained = self.save(quantize.quantize(chained_model, ranges), "chained.onnx")
        fused_model = quantize.quantize(model, ranges)
        fused = self.save(fused_model, "fused.onnx")
        # Both hard-swishes sit between two quantised tensors (the learned scales and shifts
        # after them went into the quantisers): both run in uint8.
        ops = [n.op_type for n in fused_model.graph.node]
        self.assertEqual((ops.count("HardSwish"), ops.count("QLinearMul")), (0, 2))
        self.assertIn("QLinearMul", self.kernels(fused))
        for x in self.inputs:
            expected = self.runner.run_once(chained, x)
            error = np.abs(self.runner.run_once(fused, x) - expected).max() / np.abs(expected).max()
            self.assertLess(error, 0.02)

    def test_shift_short_of_whole_steps_goes_into_the_next_bias(self):
        # y = 0.5 h + b read by a 1x1 convolution, b a fraction of a step off a whole
        # number of y's steps (0.02), too few steps (under 4) to widen the scale by. The quantiser
        # takes the whole steps and the convolution's bias the rest: no float Mul or Add
        # is left. h on the grid of y's steps and weights that int8 holds exactly make
        # the integer run exact up to the output's rounding, so a rest that went missing
        # (0.4 steps of y, times the weights' sum of 4: about 5 output steps) shows.
        y_scale, channels, width = 0.02, 4, 11
        weights = np.array([[127, 127, 127, 127], [127, -64, 32, 100]], np.float32) / 127
        for steps in (2.4, -1.6, 3.3, 0.3):
            with self.subTest(steps=steps):
                b = steps * y_scale
                inits = [numpy_helper.from_array(np.array([0.5], np.float32), "a"),
                         numpy_helper.from_array(np.array([b], np.float32), "b"),
                         numpy_helper.from_array(weights.reshape(2, channels, 1, 1), "w"),
                         numpy_helper.from_array(np.array([0.1, -0.2], np.float32), "bias")]
                nodes = [helper.make_node("Mul", ["h", "a"], ["ah"]),
                         helper.make_node("Add", ["ah", "b"], ["y"]),
                         helper.make_node("Conv", ["y", "w", "bias"], ["c"]),
                         helper.make_node("Transpose", ["c"], ["output"], perm=[0, 1, 3, 2])]
                graph = helper.make_graph(
                    nodes, "shift",
                    [helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, channels, 1, width])],
                    [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 2, width, 1])],
                    inits)
                model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
                model.ir_version = 7
                reference = self.save(model, "shift_float.onnx")
                k = np.random.default_rng(2).integers(-5, 6, (1, channels, 1, width))
                h = (k * y_scale / 0.5).astype(np.float32)
                expected = self.runner.run_once(reference, h)
                low, high = float(expected.min()) - 0.05, float(expected.max()) + 0.05
                ranges = {"y": (-60 * y_scale, 195 * y_scale), "c": (low, high)}
                int8 = quantize.quantize(model, ranges)
                self.assertNotIn("Mul", op_types(int8))
                self.assertNotIn("Add", op_types(int8))
                got = self.runner.run_once(self.save(int8, "shift_int8.onnx"), h)
                out_step = (high - min(low, 0.0)) / quantize.ACTIVATION_LEVELS
                np.testing.assert_allclose(got, expected, atol=0.5 * out_step + 1e-4)

    def test_gated_products_run_in_uint8(self):
        source = self.work / "gated.onnx"
        gated_network(source)
        model = quantize.prepare(self.runner, source, self.work / "gated_prepared.onnx")
        derived = quantize.gated_product_ranges(model, self.calibrated(model))
        self.assertEqual(derived["gate"], (0.0, 1.0))
        # y = 1.4 hardswish(c1) - 0.4 over c1's measured range.
        low, high = self.calibrated(model)["c1"]
        swish = [v * min(max(v + 3, 0), 6) / 6 for v in np.linspace(low, high, 2001)]
        np.testing.assert_allclose(derived["y"], (1.4 * min(swish) - 0.4, 1.4 * max(swish) - 0.4),
                                   atol=1e-3)
        path = self.save(quantize.quantize(model, self.calibrated(model)), "gated_int8.onnx")
        kernels = self.kernels(path)
        self.assertIn("QLinearGlobalAveragePool", kernels)
        # The hard-swish (QLinearAdd and QLinearMul) and the gate's product in uint8: the
        # one float element-wise step left is the gate's HardSigmoid on 8 values.
        self.assertEqual(kernels.count("QLinearMul"), 2 * kernels.count("QLinearAdd"))
        self.assertNotIn("Mul", kernels)
        if cpu_has_vnni():
            for x in self.inputs:
                expected = self.runner.run_once(source, x)
                got = self.runner.run_once(path, x)
                self.assertLess(np.abs(got - expected).max() / np.abs(expected).max(), 0.05)

    def test_pool_of_a_hardswish_runs_in_uint8(self):
        # A shift of whole steps goes into the quantiser after the pool; one of a fifth of
        # a step cannot (two readers, too few steps to widen the scale by) and stays a
        # float scale and shift on the pool's output, which is quantised for the pool.
        for shift, float_affine in ((-0.03, False), (-0.002, True)):
            with self.subTest(shift=shift):
                source = self.work / "pooled.onnx"
                pooled_network(source, shift)
                model = quantize.prepare(self.runner, source, self.work / "pooled_prepared.onnx")
                # The pool reads the hard-swish; the scale and shift follow it, and the
                # pool's output tensor keeps its name.
                pool = next(n for n in model.graph.node if n.op_type == "AveragePool")
                producer = {o: n for n in model.graph.node for o in n.output}
                self.assertEqual(producer[pool.input[0]].op_type, "HardSwish")
                self.assertEqual(producer["pooled"].op_type, "Add")
                path = self.save(model, "pooled_simplified.onnx")
                for x in self.inputs:
                    np.testing.assert_allclose(self.runner.run_once(path, x),
                                               self.runner.run_once(source, x), atol=2e-5)
                int8_model = quantize.quantize(model, self.calibrated(model))
                self.assertEqual("Mul" in op_types(int8_model), float_affine)
                int8 = self.save(int8_model, "pooled_int8.onnx")
                kernels = self.kernels(int8)
                self.assertIn("QLinearAveragePool", kernels)
                self.assertNotIn("AveragePool", kernels)
                self.assertNotIn("HardSigmoid", kernels)
                if cpu_has_vnni():
                    for x in self.inputs:
                        expected = self.runner.run_once(source, x)
                        got = self.runner.run_once(int8, x)
                        self.assertLess(np.abs(got - expected).max() / np.abs(expected).max(),
                                        0.05)

    def kernels(self, path):
        _, profile = self.runner.time(path, self.inputs[0], 1, str(self.work / "profile"))
        # One event per node and run (its kernel time).
        return [event["args"]["op_name"] for event in json.loads(pathlib.Path(profile).read_text())
                if event.get("cat") == "Node" and event.get("name", "").endswith("_kernel_time")]

    def test_nodes_kept_in_float_by_file_name(self):
        ranges = self.calibrated(self.prepared())
        # The first convolution (output c1) stays float; the other two run in integers.
        with mock.patch.dict(quantize.FLOAT_NODES, {"net.onnx": ("c1",)}):
            model = quantize.int8_model(self.runner, self.source, self.work, ranges)
        path = self.save(model, "partly_int8.onnx")
        float_conv = next(n for n in model.graph.node if n.output[0] == "c1")
        self.assertEqual(float_conv.op_type, "Conv")
        self.assertFalse(any(i.endswith(quantize.SUFFIX_DQ) for i in float_conv.input[1:]))
        kernels = self.kernels(path)
        # Each run of the profile holds one float convolution for two integer ones.
        self.assertGreater(kernels.count("Conv"), 0)
        self.assertEqual(kernels.count("QLinearConv"), 2 * kernels.count("Conv"))
        for x in self.inputs:
            expected = self.runner.run_once(self.source, x)
            error = np.abs(self.runner.run_once(path, x) - expected).max() / np.abs(expected).max()
            self.assertLess(error, 0.05)
        # A name the model does not have is refused (the ranges are for another model).
        with mock.patch.dict(quantize.FLOAT_NODES, {"net.onnx": ("c1", "conv_9.tmp_0")}):
            with self.assertRaisesRegex(quantize.RangesMismatch, "conv_9.tmp_0"):
                quantize.int8_model(self.runner, self.source, self.work, ranges)

    def test_weights_per_channel_and_dead_channel_bias(self):
        cases = [
            ("channels of different sizes", np.array([[1.0, -0.5], [0.01, 0.002]]), None),
            ("a zero channel", np.array([[0.0, 0.0], [2.0, -2.0]]), None),
            ("a floor on the scale", np.array([[1e-6, 0.0], [1.0, 0.5]]),
             np.array([0.01, 0.0], np.float32)),
        ]
        for what, weight, floor in cases:
            with self.subTest(what):
                q, scale = quantize.weight_params(weight, 0, floor)
                self.assertEqual(q.dtype, np.int8)
                self.assertLessEqual(int(np.abs(q).max()), quantize.WEIGHT_LIMIT)
                np.testing.assert_allclose(q * scale[:, None], weight,
                                           atol=float(scale.max()) / 2 + 1e-12)
                if floor is not None:
                    self.assertTrue((scale >= floor).all())

    def test_ranges_that_do_not_fit_give_no_int8_files(self):
        converter = test_convert.ConverterTest("test_refusals")
        converter.setUp()
        self.addCleanup(converter.doCleanups)
        ranges = self.work / "ranges.json"
        ranges.write_text(json.dumps({"recognition.onnx": {"another": [0, 1]}}))
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            self.assertEqual(converter.convert("--ranges", str(ranges), int8=True), 0)
        self.assertIn("no int8 models", stderr.getvalue())
        self.assertTrue((converter.weights / "recognition.onnx").is_file())
        self.assertEqual(sorted(p.name for p in converter.weights.glob("*.int8.onnx")), [])



def encoder(path, columns=None):
    """A small line encoder of the Vietnamese encoder's form: [1, 3, 32, W] -> three 3x3
    convolutions with Relu, each followed by a max-pool (2x2, 2x2, then the remaining 8
    rows), the positions as rows, then one Gemm with a bias: "memory" [W/4, 1, 24]."""
    rng = np.random.default_rng(5)
    nodes = []
    channels = [3, 8, 16, 16]
    pools = [([2, 2], [2, 2]), ([2, 2], [2, 2]), ([8, 1], [8, 1])]
    x = "image"
    for i, (kernel, strides) in enumerate(pools):
        w = rng.normal(0, 0.5 / np.sqrt(channels[i] * 9), (channels[i + 1], channels[i], 3, 3))
        nodes += [const(f"w{i}", w), const(f"b{i}", rng.normal(0.05, 0.05, channels[i + 1])),
                  helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"conv{i}"], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"conv{i}"], [f"relu{i}"]),
                  helper.make_node("MaxPool", [f"relu{i}"], [f"pool{i}"], kernel_shape=kernel,
                                   strides=strides)]
        x = f"pool{i}"
    nodes += [helper.make_node("Squeeze", [x, "two"], ["rows"]),
              helper.make_node("Transpose", ["rows"], ["positions"], perm=[2, 0, 1]),
              helper.make_node("Reshape", ["positions", "flat"], ["matrix"]),
              const("kv_w", rng.normal(0, 0.25, (24, 16))), const("kv_b", rng.normal(0, 0.1, 24)),
              helper.make_node("Gemm", ["matrix", "kv_w", "kv_b"], ["kv"], transB=1),
              helper.make_node("Reshape", ["kv", "by_line"], ["memory"])]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 32, columns or "W"])],
        [helper.make_tensor_value_info("memory", TensorProto.FLOAT, ["S", 1, 24])],
        [numpy_helper.from_array(np.array([2], np.int64), "two"),
         numpy_helper.from_array(np.array([-1, 16], np.int64), "flat"),
         numpy_helper.from_array(np.array([-1, 1, 24], np.int64), "by_line")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))


def kernels_run(runner, path, x, work):
    """The kernels ONNX Runtime ran for the model at `path`, by name, with their counts."""
    _, profile = runner.time(path, x, 1, str(work / "profile"))
    counts = {}
    for event in json.loads(pathlib.Path(profile).read_text()):
        if event.get("cat") == "Node" and "op_name" in event.get("args", {}) and \
                event["name"].endswith("_kernel_time"):
            counts[event["args"]["op_name"]] = counts.get(event["args"]["op_name"], 0) + 1
    return {name: n // 2 for name, n in counts.items()}  # a warm-up run and a timed one


class ViEncoderInt8Test(unittest.TestCase):
    """vi_int8.py with the small encoder as WEIGHTS/model_encoder.onnx and its first
    convolution kept float, as the real encoder keeps its first two."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.work = pathlib.Path(cls.tmp.name)
        cls.runner = quantize.QuantRunner(cls.work, ORT_ROOT)
        cls.weights = cls.work / "weights"
        cls.weights.mkdir()
        cls.source = cls.weights / vi_int8.ENCODER
        encoder(cls.source)
        cls.inputs = [vi_int8.check_input(w) for w in (64, 120, 200)]
        cls.float_nodes = mock.patch.dict(quantize.FLOAT_NODES, {vi_int8.ENCODER: ("conv0",)})
        cls.float_nodes.start()
        model = quantize.prepare(cls.runner, cls.source, cls.work / "prepared.onnx")
        cls.prepared = model
        measured = cls.work / "measured.onnx"
        onnx.save(quantize.with_outputs(model, quantize.plan(model).tensors), str(measured))
        stats = cls.runner.ranges(measured, cls.inputs)
        cls.ranges = {name: [min(v[2] for v in values), max(v[3] for v in values)]
                      for name, values in stats.items()}
        cls.ranges_file = cls.work / "ranges.json"
        cls.ranges_file.write_text(json.dumps({
            vi_int8.ENCODER: cls.ranges, "sha256": {vi_int8.ENCODER: quantize.file_sha256(cls.source)}}))

    @classmethod
    def tearDownClass(cls):
        cls.float_nodes.stop()
        cls.tmp.cleanup()

    def write(self, ranges_file):
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr), contextlib.redirect_stdout(io.StringIO()):
            written = vi_int8.write_int8_encoder(self.weights, ranges_file, ORT_ROOT)
        return written, stderr.getvalue()

    def test_gemms_as_matmuls_keep_the_function(self):
        rng = np.random.default_rng(2)
        x = rng.normal(0, 1, (5, 6)).astype(np.float32)
        cases = [
            # (name, B's shape, transB, with a bias)
            ("B transposed, bias", (4, 6), 1, True),
            ("B as [K, N], bias", (6, 4), 0, True),
            ("B transposed, no bias", (4, 6), 1, False),
        ]
        for name, shape, trans_b, bias in cases:
            with self.subTest(name):
                inputs = ["x", "B"] + (["C"] if bias else [])
                inits = [numpy_helper.from_array(rng.normal(0, 1, shape).astype(np.float32), "B"),
                         numpy_helper.from_array(rng.normal(0, 1, 4).astype(np.float32), "C")]
                graph = helper.make_graph(
                    [helper.make_node("Gemm", inputs, ["y"], transB=trans_b)], "g",
                    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [5, 6])],
                    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [5, 4])], inits[:len(inputs) - 1])
                model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
                model.ir_version = 7
                before = self.work / "gemm.onnx"
                onnx.save(model, str(before))
                self.assertEqual(quantize.gemms_as_matmuls(model), 1)
                self.assertNotIn("Gemm", op_types(model))
                self.assertEqual(len(quantize.plan(model).matmuls), 1)
                after = self.work / "matmul.onnx"
                onnx.save(model, str(after))
                np.testing.assert_allclose(self.runner.run_once(after, x),
                                           self.runner.run_once(before, x), atol=1e-5)

    def test_writes_an_int8_encoder_that_reads_like_the_float_one(self):
        written, warnings = self.write(self.ranges_file)
        self.assertEqual(written, self.weights / "model_encoder.int8.onnx")
        self.assertEqual(warnings, "")
        model = onnx.load(str(written))
        self.assertEqual(vi_int8.interface(model), vi_int8.interface(onnx.load(str(self.source))))
        for x in self.inputs:
            expected = self.runner.run_once(self.source, x)
            got = self.runner.run_once(written, x)
            self.assertEqual(got.shape, expected.shape)
            self.assertLess(vi_int8.relative_difference(got, expected), 0.05)
        # What runs: the kept convolution in float, the other two and the Gemm on integer
        # kernels, the two pools before them on uint8 values channels-last (the one after
        # the float convolution included: left to the runtime it pools uint8
        # channels-first, a slow kernel). The last pool, read by the float reshapes
        # before the Gemm's quantiser, stays float.
        kernels = kernels_run(self.runner, written, self.inputs[1], self.work)
        self.assertEqual(kernels.get("Conv"), 1, kernels)
        self.assertEqual(kernels.get("QLinearConv"), 2, kernels)
        self.assertEqual(kernels.get("NhwcMaxPool"), 2, kernels)
        self.assertEqual(kernels.get("MaxPool"), 1, kernels)
        self.assertTrue({"QGemm", "MatMulIntegerToFloat"} & set(kernels), kernels)
        self.assertNotIn("Gemm", kernels)

    def test_uint8_pools_compute_what_the_float_pools_did(self):
        quantised = quantize.quantize(self._prepared_copy(), self.ranges, {"conv0"},
                                      pools_keep_range=True)
        plain = self.work / "pools_as_quantised.onnx"
        onnx.save(quantised, str(plain))
        self.assertEqual(quantize.uint8_pools_after_float(quantised), 1)
        rewritten = self.work / "pools_on_uint8.onnx"
        onnx.save(quantised, str(rewritten))
        for x in self.inputs:
            np.testing.assert_array_equal(self.runner.run_once(rewritten, x),
                                          self.runner.run_once(plain, x))

    def _prepared_copy(self):
        model = onnx.ModelProto()
        model.CopyFrom(self.prepared)
        return model

    def test_ranges_of_another_encoder_or_runtime_give_no_int8_file(self):
        other_sha = {vi_int8.ENCODER: self.ranges, "sha256": {vi_int8.ENCODER: "0" * 64}}
        other_names = {vi_int8.ENCODER: {"conv_9": [0, 1]},
                       "sha256": {vi_int8.ENCODER: quantize.file_sha256(self.source)}}
        cases = [
            # (name, ranges file content, warning)
            ("measured on another encoder", other_sha, "measured on another model_encoder.onnx"),
            ("tensors another runtime named", other_names, "no calibrated range for"),
            ("no ranges for the encoder", {"recognition.onnx": {}}, "has no ranges for"),
        ]
        for name, content, warning in cases:
            with self.subTest(name):
                stale = self.weights / "model_encoder.int8.onnx"
                stale.write_bytes(b"an int8 file made from other ranges")
                ranges_file = self.work / "other_ranges.json"
                ranges_file.write_text(json.dumps(content))
                written, warnings = self.write(ranges_file)
                self.assertIsNone(written)
                self.assertIn(warning, warnings)
                self.assertIn("the float encoder serves", warnings)
                self.assertFalse(stale.exists(), "an int8 file of other ranges was left")

if __name__ == "__main__":
    unittest.main()
