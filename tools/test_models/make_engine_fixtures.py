"""A complete synthetic weights directory for the engine and module tests.

engine/ holds all six files; each model gives a fixed, known answer so that tests can
check the pipeline's plumbing (order, lazy loading, result conversion) exactly:
  detection.onnx        dark pixels are text (same graph as detector/)
  classification.onnx   every line upright, scores (2, 1): nothing is turned
  recognition.onnx      every line reads "hi": "h" with confidence 0.5 (tied with a
                        later class), a blank step, "i" with confidence 1.0
  model_encoder.onnx    memory = per-channel mean of the line
  model_decoder.onnx    emits "x", "y", then the end token
  vocab.json            chars ["x", "y", "z"]
engine_fixed_detector/detection.onnx accepts only a 64 x 64 input, so that a test can
make a run fail on another page size and check that the model stays usable.
"""
import json
import shutil

import numpy as np
from onnx import TensorProto, helper

from onnx_util import const, float_input, float_output, save

EN_CLASSES = 97
H_INDEX = 1 + ord("h") - 0x30   # "h" in the CTC character set
I_INDEX = 1 + ord("i") - 0x30
VI_CHARS = ["x", "y", "z"]


def _detector(shape):
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["logit"]),
             helper.make_node("Sigmoid", ["logit"], ["output"])]
    inits = [const("w", np.full((1, 3, 1, 1), -8.0)), const("b", [-8.0])]
    return helper.make_graph(nodes, "dark_pixel_detector", [float_input("x", shape)],
                             [float_output("output", [1, 1, shape[2], shape[3]])], inits)


def _per_line_constant(name, input_shape, scores, output_shape):
    """A model whose output repeats `scores` (shape [1, ...]) once per input line."""
    nodes = [
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Slice", ["x_shape", "zero", "one"], ["batch"]),
        helper.make_node("Concat", ["batch", "rest"], ["out_shape"], axis=0),
        helper.make_node("Expand", ["scores", "out_shape"], ["output"]),
    ]
    inits = [const("zero", [0], np.int64), const("one", [1], np.int64),
             const("rest", list(scores.shape[1:]), np.int64), const("scores", scores)]
    return helper.make_graph(nodes, name, [float_input("x", input_shape)],
                             [float_output("output", output_shape)], inits)


def _recognizer_en():
    scores = np.full((1, 3, EN_CLASSES), -100.0, np.float32)
    scores[0, 0, H_INDEX] = 5.0
    scores[0, 0, H_INDEX + 3] = 5.0   # a tie: "h" wins as the first maximum, with p = 0.5
    scores[0, 1, 0] = 5.0             # blank
    scores[0, 2, I_INDEX] = 5.0       # p = 1.0 in single precision
    return _per_line_constant("constant_hi", [None, 3, 48, None], scores, [None, 3, EN_CLASSES])


def _encoder():
    node = helper.make_node("ReduceMean", ["image"], ["memory"], axes=[2, 3], keepdims=0)
    return helper.make_graph([node], "mean_encoder", [float_input("image", [1, 3, 32, None])],
                             [float_output("memory", [1, 3])])


def _decoder():
    vocab_size = 4 + len(VI_CHARS)
    steps = np.full((8, vocab_size), -20.0, np.float32)
    for position, token in enumerate([4, 5, 2, 2, 2, 2, 2, 2]):
        steps[position, token] = 20.0
    nodes = [
        helper.make_node("Shape", ["tgt_inp"], ["tgt_shape"]),
        helper.make_node("Slice", ["tgt_shape", "zero", "one"], ["length"]),
        helper.make_node("Squeeze", ["length", "zero"], ["length_scalar"]),
        helper.make_node("Range", ["zero_scalar", "length_scalar", "one_scalar"], ["positions"]),
        helper.make_node("Gather", ["steps", "positions"], ["rows"], axis=0),
        helper.make_node("Unsqueeze", ["rows", "one"], ["output"]),
    ]
    inits = [const("zero", [0], np.int64), const("one", [1], np.int64),
             const("zero_scalar", 0, np.int64), const("one_scalar", 1, np.int64),
             const("steps", steps)]
    inputs = [helper.make_tensor_value_info("tgt_inp", TensorProto.INT64, [None, 1]),
              float_input("memory", [1, 3])]
    return helper.make_graph(nodes, "fixed_decoder", inputs,
                             [float_output("output", [None, 1, vocab_size])], inits)


def build(out_dir):
    engine = out_dir / "engine"
    save(_detector([1, 3, None, None]), engine / "detection.onnx")
    classifier_scores = np.array([[2.0, 1.0]], np.float32)
    save(_per_line_constant("always_upright", [None, 3, 48, 192], classifier_scores, [None, 2]),
         engine / "classification.onnx")
    save(_recognizer_en(), engine / "recognition.onnx")
    save(_encoder(), engine / "model_encoder.onnx")
    save(_decoder(), engine / "model_decoder.onnx")
    (engine / "vocab.json").write_text(
        json.dumps({"chars": VI_CHARS, "total_vocab_size": 4 + len(VI_CHARS)}))
    fixed = out_dir / "engine_fixed_detector"
    save(_detector([1, 3, 64, 64]), fixed / "detection.onnx")
    for name in ["classification.onnx", "recognition.onnx"]:
        fixed.mkdir(parents=True, exist_ok=True)
        shutil.copy(engine / name, fixed / name)
