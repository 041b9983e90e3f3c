"""Two transposed convolutions in a row, each with its kernel as large as its stride,
written as two 1x1 convolutions at the input's resolution and one DepthToSpace.

The detector's head ends ConvTranspose (24 -> 24 channels, kernel 2, stride 2), Relu,
ConvTranspose (24 -> 1, kernel 2, stride 2), Sigmoid. With the kernel equal to the stride
the windows of a transposed convolution do not overlap: every input pixel makes its own
s x s block of the output, so the pair makes a 4 x 4 block of the map from each pixel of
its input, through 4 x 24 values in between. ONNX Runtime runs ConvTranspose as a matrix
product and a scatter into the output on one thread: the first of the two took a
quarter of the detector's time on a 300-dpi page. Written as

    Conv 1x1 (C0 -> s1 s1 C1), Relu, Conv 1x1 (s1 s1 C1 -> s1 s2 s1 s2 C2), [Sigmoid],
    DepthToSpace (block s1 s2, DCR)

the two products run in the runtime's blocked layout with the activations fused into
them, and only the last, smallest tensor is reordered into the map. The first
convolution's output channel (a s1 + b) C1 + c holds the first transposed convolution's
channel c at position (a, b) of its block; the second one reads only the C1 channels of
its own position (the other weights are 0), so it does s1 s1 times the multiplications
the pair needs: cheap while C2 is small (the detector's 1). The sums are the same ones,
so the map is the same up to float rounding.
"""
import numpy as np
import onnx
from onnx import helper, numpy_helper

import quantize

# An element-wise activation the runtime fuses into a convolution: it may sit between
# the two transposed convolutions, or after the second (then before the DepthToSpace,
# which only moves values).
BETWEEN = {"Relu"}
AFTER = {"Sigmoid", "Relu"}


def _attribute(node, name, default):
    for attribute in node.attribute:
        if attribute.name == name:
            return helper.get_attribute_value(attribute)
    return default


def _non_overlapping(node, inits):
    """The stride of a ConvTranspose whose kernel is its stride (square, no padding,
    dilation or output padding, one group, constant weights and bias), else None."""
    if node.op_type != "ConvTranspose" or node.input[1] not in inits:
        return None
    if len(node.input) > 2 and node.input[2] and node.input[2] not in inits:
        return None
    weight = inits[node.input[1]]
    if len(weight.dims) != 4 or weight.dims[2] != weight.dims[3]:
        return None
    stride = weight.dims[2]
    if (list(_attribute(node, "strides", [1, 1])) != [stride, stride]
            or any(_attribute(node, "pads", [0, 0, 0, 0]))
            or any(_attribute(node, "output_padding", [0, 0]))
            or list(_attribute(node, "dilations", [1, 1])) != [1, 1]
            or _attribute(node, "group", 1) != 1
            or _attribute(node, "auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET")
            or _attribute(node, "output_shape", None) is not None):
        return None
    return stride


def _weights_and_bias(node, inits):
    weight = numpy_helper.to_array(inits[node.input[1]]).astype(np.float64)
    if len(node.input) > 2 and node.input[2]:
        bias = numpy_helper.to_array(inits[node.input[2]]).astype(np.float64)
    else:
        bias = np.zeros(weight.shape[1])
    return weight, bias


def pair_weights(first, first_bias, second, second_bias):
    """The two 1x1 convolutions' weights and biases ([out, in, 1, 1], [out]) for
    transposed convolutions of weights `first` [C0, C1, s1, s1] and `second`
    [C1, C2, s2, s2], laid out for DepthToSpace of block s1 s2 in DCR order (output
    channel (y B + x) C2 + c for the map's pixel (y, x) of its B x B block)."""
    c0, c1, s1 = first.shape[0], first.shape[1], first.shape[2]
    c2, s2 = second.shape[1], second.shape[2]
    block = s1 * s2
    w1 = np.zeros((s1 * s1 * c1, c0, 1, 1))
    b1 = np.zeros(s1 * s1 * c1)
    w2 = np.zeros((block * block * c2, s1 * s1 * c1, 1, 1))
    b2 = np.zeros(block * block * c2)
    for a in range(s1):
        for b in range(s1):
            mid = (a * s1 + b) * c1
            w1[mid:mid + c1, :, 0, 0] = first[:, :, a, b].T
            b1[mid:mid + c1] = first_bias
            for c in range(s2):
                for d in range(s2):
                    out = ((a * s2 + c) * block + (b * s2 + d)) * c2
                    w2[out:out + c2, mid:mid + c1, 0, 0] = second[:, :, c, d].T
                    b2[out:out + c2] = second_bias
    return w1, b1, w2, b2


def _find_pair(model):
    """(first, between, second, last or None) of the first pair in `model`, or None."""
    inits, readers, outputs, _ = quantize._graph_index(model)

    def only_reader(tensor):
        after = readers.get(tensor, [])
        return after[0] if len(after) == 1 and tensor not in outputs else None

    for first in model.graph.node:
        between = only_reader(first.output[0]) if _non_overlapping(first, inits) else None
        if between is None or between.op_type not in BETWEEN:
            continue
        second = only_reader(between.output[0])
        if second is None or not _non_overlapping(second, inits):
            continue
        if inits[second.input[1]].dims[0] != inits[first.input[1]].dims[1]:
            continue
        after = only_reader(second.output[0])
        return first, between, second, (after if after is not None and
                                        after.op_type in AFTER else None)
    return None


def _rewrite(model, first, between, second, last, tag):
    inits = {init.name: init for init in model.graph.initializer}
    s1, s2 = _non_overlapping(first, inits), _non_overlapping(second, inits)
    w1, b1 = _weights_and_bias(first, inits)
    w2, b2 = _weights_and_bias(second, inits)
    for key, array in zip(("w1", "b1", "w2", "b2"), pair_weights(w1, b1, w2, b2)):
        model.graph.initializer.append(
            numpy_helper.from_array(array.astype(np.float32), f"{tag}_{key}"))
    end = (last or second).output[0]
    nodes = [
        helper.make_node("Conv", [first.input[0], f"{tag}_w1", f"{tag}_b1"], [f"{tag}_1"],
                         kernel_shape=[1, 1], name=f"{tag}_conv1"),
        helper.make_node(between.op_type, [f"{tag}_1"], [f"{tag}_1a"],
                         name=f"{tag}_{between.op_type.lower()}"),
        helper.make_node("Conv", [f"{tag}_1a", f"{tag}_w2", f"{tag}_b2"], [f"{tag}_2"],
                         kernel_shape=[1, 1], name=f"{tag}_conv2"),
    ]
    if last is not None:
        nodes.append(helper.make_node(last.op_type, [f"{tag}_2"], [f"{tag}_2a"],
                                      name=f"{tag}_{last.op_type.lower()}"))
    nodes.append(helper.make_node("DepthToSpace", [nodes[-1].output[0]], [end],
                                  blocksize=s1 * s2, mode="DCR", name=f"{tag}_to_space"))
    index = list(model.graph.node).index(first)
    for node in (first, between, second) + ((last,) if last is not None else ()):
        model.graph.node.remove(node)
    for offset, node in enumerate(nodes):
        model.graph.node.insert(index + offset, node)


def to_depth_to_space(model):
    """Rewrites `model` in place (see the module's text); returns how many pairs it
    rewrote. The tensors between are private to the pair (read by nothing else, no
    graph output); the pair's last tensor keeps its name."""
    count = 0
    while True:
        pair = _find_pair(model)
        if pair is None:
            break
        _rewrite(model, *pair, tag=f"lumo_head_{count}")
        count += 1
    if count:
        quantize.drop_unused_initializers(model)
        onnx.checker.check_model(model)
    return count
