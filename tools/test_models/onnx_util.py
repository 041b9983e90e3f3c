"""Small helpers shared by the test-model builders."""
import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


def const(name, array, dtype=np.float32):
    """An initializer from a numpy array."""
    return numpy_helper.from_array(np.asarray(array, dtype=dtype), name=name)


def save(graph, path, check=True, metadata=None):
    """Checks (unless told not to) and writes a model with the opset the runtime supports,
    and `metadata` (a dict of strings) in its metadata_props."""
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    if metadata:
        helper.set_model_props(model, metadata)
    if check:
        onnx.checker.check_model(model)
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))


def float_input(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def float_output(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)
