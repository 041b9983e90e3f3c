"""Synthetic English (CTC) recognisers whose output shows what each run was given.

Every model reads input plane 1, where the recogniser puts a grey level g as
2 * g / 255 and pads with 0; v is the plane's brightest value, so a line of uniform grey
g gives v = 2 * g / 255 whatever its width. Each time step t scores class c as
-1000 * (c - target_t)^2, so the nearest class to the target wins with confidence 1.0
in single precision, and a target halfway between two classes makes the lower one win
a tie with confidence exactly 0.5.

  step 0: target 18 + 12.75 * v, that is 18 + g / 10: grey 10 * i reads "A" + i, conf 1.0
  step 1: target n + 1.5 for a run of n lines: the digit n, conf 0.5 ("6", then "1")
  step 2 (dynamic width only): target W / 16 for a batch W columns wide:
          320 reads "C", 384 "G", 480 "M", conf 1.0

Writes recognition.onnx into:
  recognizer_en/                   input [n, 3, 48, 320], output [n, 2, 97]
  recognizer_en_dynamic/           input [n, 3, 48, W], output [n, 3, 97]
  recognizer_en_96_classes/        output [n, 2, 96]: outside the contract
  recognizer_en_rank2/             output [n, 194]: outside the contract
  recognizer_en_one_line/          output [1, 2, 97] whatever n: outside the contract
"""
import numpy as np
from onnx import helper

from onnx_util import const, float_input, float_output, save

CLASSES = 97


def _graph(name, width=320, classes=CLASSES, reshape=None):
    dynamic = width is None
    nodes = [
        helper.make_node("Slice", ["x", "one", "two", "one"], ["green"]),
        helper.make_node("ReduceMax", ["green"], ["v"], axes=[2, 3], keepdims=1),
        helper.make_node("Flatten", ["v"], ["v_col"], axis=1),          # [n, 1]
        helper.make_node("Mul", ["v_col", "step0_scale"], ["v_scaled"]),
        helper.make_node("Add", ["v_scaled", "step0_offset"], ["target0"]),
        helper.make_node("Mul", ["v_col", "zero"], ["zeros"]),          # [n, 1]
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Slice", ["x_shape", "zero_i", "one"], ["n_i"]),
        helper.make_node("Cast", ["n_i"], ["n"], to=1),
        helper.make_node("Add", ["n", "half_past"], ["n_target"]),
        helper.make_node("Add", ["zeros", "n_target"], ["target1"]),
    ]
    targets = ["target0", "target1"]
    if dynamic:
        nodes += [
            helper.make_node("Slice", ["x_shape", "three", "four"], ["w_i"]),
            helper.make_node("Cast", ["w_i"], ["w"], to=1),
            helper.make_node("Div", ["w", "sixteen"], ["w_target"]),
            helper.make_node("Add", ["zeros", "w_target"], ["target2"]),
        ]
        targets.append("target2")
    steps = len(targets)
    nodes += [
        helper.make_node("Concat", targets, ["targets"], axis=1),       # [n, T]
        helper.make_node("Unsqueeze", ["targets", "two"], ["targets3"]),  # [n, T, 1]
        helper.make_node("Sub", ["class_ids", "targets3"], ["diff"]),    # [n, T, C]
        helper.make_node("Mul", ["diff", "diff"], ["squared"]),
        helper.make_node("Mul", ["squared", "sharpness"], ["scores"]),
    ]
    out_shape = ["n", steps, classes]
    if reshape == "rank2":
        nodes.append(helper.make_node("Flatten", ["scores"], ["output"], axis=1))
        out_shape = ["n", steps * classes]
    elif reshape == "one_line":
        nodes.append(helper.make_node("ReduceMax", ["scores"], ["output"], axes=[0], keepdims=1))
        out_shape = [1, steps, classes]
    else:
        nodes.append(helper.make_node("Identity", ["scores"], ["output"]))
    inits = [
        const("one", [1], np.int64), const("two", [2], np.int64),
        const("three", [3], np.int64), const("four", [4], np.int64),
        const("zero_i", [0], np.int64), const("zero", 0.0),
        const("step0_scale", 12.75), const("step0_offset", 18.0),
        const("half_past", [1.5]), const("sixteen", [16.0]),
        const("class_ids", np.arange(classes).reshape(1, 1, classes)),
        const("sharpness", -1000.0),
    ]
    return helper.make_graph(nodes, name, [float_input("x", ["n", 3, 48, width or "W"])],
                             [float_output("output", out_shape)], inits)


def build(out_dir):
    save(_graph("grey_reader"), out_dir / "recognizer_en" / "recognition.onnx")
    save(_graph("grey_reader_dynamic", width=None),
         out_dir / "recognizer_en_dynamic" / "recognition.onnx")
    save(_graph("grey_reader_96", classes=96),
         out_dir / "recognizer_en_96_classes" / "recognition.onnx")
    save(_graph("grey_reader_rank2", reshape="rank2"),
         out_dir / "recognizer_en_rank2" / "recognition.onnx")
    save(_graph("grey_reader_one_line", reshape="one_line"),
         out_dir / "recognizer_en_one_line" / "recognition.onnx")
