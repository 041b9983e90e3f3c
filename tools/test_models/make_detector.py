"""Synthetic text detector: text probability high where the page is dark.

The input is normalised with the detector's per-channel mean and scale, so a pixel of
grey value g gives about (g - 117) / 57 per channel. A 1x1 convolution sums the three
channels and a sigmoid turns -sum * 8 - 8 into a probability: pixels darker than about
mid-grey read as text (> 0.8), white paper as background (< 0.01).

Writes:
  detector/detection.onnx          the dark-pixel detector, output named "output"
  detector_bad_output/detection.onnx   same but its output is named "probabilities"
  detector_rank3/detection.onnx    output of rank 3, outside the detector's contract
  detector_empty_output/detection.onnx  output [1, 0, H, W]: rank 4 but no values
  detector_two_channels/detection.onnx  output [1, 2, H, W]: the map twice, outside
                                        the contract
  detector_fixed_size/detection.onnx    accepts only a 32 x 32 page; other sizes fail
                                        inside the run
"""
import numpy as np
from onnx import helper

from onnx_util import const, float_input, float_output, save


def _graph(output_name, rank3=False, empty=False, two_channels=False, input_hw=("H", "W")):
    prob = "prob" if (rank3 or empty or two_channels) else output_name
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], [prob]),
    ]
    inits = [const("w", np.full((1, 3, 1, 1), -8.0)), const("b", [-8.0])]
    out_shape = [1, 1, *input_hw]
    if rank3:
        nodes.append(helper.make_node("Squeeze", ["prob", "axes"], [output_name]))
        inits.append(const("axes", [1], np.int64))
        out_shape = [1, *input_hw]
    if empty:
        # Channels 0 to 0 of the one-channel map: a tensor of rank 4 holding nothing.
        nodes.append(helper.make_node("Slice", ["prob", "starts", "ends", "axes"],
                                      [output_name]))
        inits += [const("starts", [0], np.int64), const("ends", [0], np.int64),
                  const("axes", [1], np.int64)]
        out_shape = [1, 0, *input_hw]
    if two_channels:
        nodes.append(helper.make_node("Concat", ["prob", "prob"], [output_name], axis=1))
        out_shape = [1, 2, *input_hw]
    return helper.make_graph(nodes, "dark_pixel_detector",
                             [float_input("x", [1, 3, *input_hw])],
                             [float_output(output_name, out_shape)], inits)


def build(out_dir):
    save(_graph("output"), out_dir / "detector" / "detection.onnx")
    save(_graph("probabilities"), out_dir / "detector_bad_output" / "detection.onnx")
    save(_graph("output", rank3=True), out_dir / "detector_rank3" / "detection.onnx")
    save(_graph("output", empty=True), out_dir / "detector_empty_output" / "detection.onnx")
    save(_graph("output", two_channels=True),
         out_dir / "detector_two_channels" / "detection.onnx")
    save(_graph("output", input_hw=(32, 32)), out_dir / "detector_fixed_size" / "detection.onnx")
