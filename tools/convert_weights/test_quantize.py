"""The int8 quantiser on small networks built here: the float rewrites keep the function,
the int8 model stays close to the float one and runs on ONNX Runtime's integer kernels,
and ranges that do not name the model's tensors give no int8 model.

    /usr/bin/python3 -m unittest -v tools/convert_weights/test_quantize.py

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
    nodes += [const("w3", rng.normal(0, 0.3, (16, 8, 1, 1))), const("b3", rng.normal(0, 0.1, 16)),
              helper.make_node("Conv", ["m2", "w3", "b3"], ["c3"]),
              helper.make_node("Relu", ["c3"], ["r3"]),
              helper.make_node("ReduceMean", ["r3"], ["rows"], axes=[2], keepdims=0),
              helper.make_node("Transpose", ["rows"], ["steps"], perm=[0, 2, 1]),
              const("wm", rng.normal(0, 0.3, (16, 5))),
              helper.make_node("MatMul", ["steps", "wm"], ["output"])]
    graph = helper.make_graph(
        nodes, "net", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 8, "W"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["N", "W", 5])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 7
    onnx.save(model, str(path))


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


if __name__ == "__main__":
    unittest.main()
