"""Models whose external data (tensors kept in a side file) lies in various places.

Each folder under external_data/ holds a detection.onnx that is the engine set's
dark-pixel detector with its weight tensor "w" stored outside the model file:
  inside/      "w.bin" beside the model: a sound model
  parent/      "../outside.bin": climbs out of the weights directory
  absolute/    the absolute path of external_data/outside.bin
  link/        "link.bin", a symbolic link to ../outside.bin
  memory/      ONNX Runtime's in-memory address tag instead of a file name
outside.bin holds the same weights, so that a loader that follows any of these paths
gets a model that works.
"""
import os

import numpy as np
from onnx import TensorProto, helper

from onnx_util import const, float_input, float_output, save

WEIGHTS = np.full((1, 3, 1, 1), -8.0, np.float32)


def _detector(location):
    weight = const("w", WEIGHTS)
    weight.ClearField("raw_data")
    weight.ClearField("float_data")
    weight.data_location = TensorProto.EXTERNAL
    for key, value in [("location", location), ("offset", "0"),
                       ("length", str(WEIGHTS.nbytes))]:
        entry = weight.external_data.add()
        entry.key = key
        entry.value = value
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["logit"]),
             helper.make_node("Sigmoid", ["logit"], ["output"])]
    return helper.make_graph(nodes, "external_weight_detector",
                             [float_input("x", [1, 3, None, None])],
                             [float_output("output", [1, 1, None, None])],
                             [weight, const("b", [-8.0])])


def build(out_dir):
    root = out_dir / "external_data"
    root.mkdir(parents=True, exist_ok=True)
    outside = root / "outside.bin"
    outside.write_bytes(WEIGHTS.tobytes())
    cases = {"inside": "w.bin", "parent": "../outside.bin", "absolute": str(outside.resolve()),
             "link": "link.bin", "memory": "*/_ORT_MEM_ADDR_/*"}
    for folder, location in cases.items():
        # The checker would open the side files; the models are saved unchecked.
        save(_detector(location), root / folder / "detection.onnx", check=False)
    (root / "inside" / "w.bin").write_bytes(WEIGHTS.tobytes())
    link = root / "link" / "link.bin"
    if link.is_symlink() or link.exists():
        link.unlink()
    os.symlink("../outside.bin", link)
