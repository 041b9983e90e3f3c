"""Synthetic orientation classifiers (input [n, 3, 48, 192], output "output").

Writes:
  classifier_<s0>_<s1>/classification.onnx   the same raw scores (s0, s1) for every line,
                                            output [n, 2]; (2, 1), (1, 1), (0, 3), (0, 5)
  classifier_three_scores/classification.onnx   three scores per line, output [n, 3]:
                                            outside the classifier's contract
  classifier_by_grey/classification.onnx    scores (0, 5 * v - 5) with v the brightest
                                            value of input plane 1. The classifier puts a
                                            grey level g there as 2 * g / 255 and pads with
                                            0, so a line of uniform grey g scores
                                            (0, 10 * g / 255 - 5), whatever its width:
                                            black reads "0", white is turned, g = 153
                                            reads "180" (p about 0.73) but is not turned.
"""
import numpy as np
from onnx import helper

from onnx_util import const, float_input, float_output, save

INPUT_SHAPE = ["n", 3, 48, 192]
CONSTANT_SCORES = [(2, 1), (1, 1), (0, 3), (0, 5)]


def _zero_per_line():
    """Nodes giving "zeros" of shape [n, 1], so that constants broadcast per line."""
    return [
        helper.make_node("ReduceMax", ["x"], ["x_max"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Flatten", ["x_max"], ["x_flat"], axis=1),
        helper.make_node("Mul", ["x_flat", "zero"], ["zeros"]),
    ], [const("zero", 0.0)]


def _constant(scores):
    nodes, inits = _zero_per_line()
    nodes.append(helper.make_node("Add", ["zeros", "scores"], ["output"]))
    inits.append(const("scores", [scores]))
    return helper.make_graph(nodes, "constant_orientation", [float_input("x", INPUT_SHAPE)],
                             [float_output("output", ["n", len(scores)])], inits)


def _by_grey():
    nodes, inits = _zero_per_line()
    nodes += [
        helper.make_node("Slice", ["x", "plane_1", "plane_2", "channel_axis"], ["green"]),
        helper.make_node("ReduceMax", ["green"], ["v"], axes=[2, 3], keepdims=0),
        helper.make_node("Mul", ["v", "five"], ["v5"]),
        helper.make_node("Sub", ["v5", "five"], ["turned"]),
        helper.make_node("Concat", ["zeros", "turned"], ["output"], axis=1),
    ]
    inits += [const("plane_1", [1], np.int64), const("plane_2", [2], np.int64),
              const("channel_axis", [1], np.int64), const("five", 5.0)]
    return helper.make_graph(nodes, "orientation_by_grey", [float_input("x", INPUT_SHAPE)],
                             [float_output("output", ["n", 2])], inits)


def build(out_dir):
    for s0, s1 in CONSTANT_SCORES:
        save(_constant([s0, s1]), out_dir / f"classifier_{s0}_{s1}" / "classification.onnx")
    save(_constant([0, 5, 0]), out_dir / "classifier_three_scores" / "classification.onnx")
    save(_by_grey(), out_dir / "classifier_by_grey" / "classification.onnx")
