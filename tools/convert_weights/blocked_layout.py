"""Element-wise passes on convolutions' outputs rewritten so that ONNX Runtime keeps its
blocked channel layout (NCHWc) through them.

On processors with AVX2 or AVX-512 the runtime runs convolutions in a blocked layout and
converts a tensor out of it and back around every operation it cannot run blocked. It
runs blocked a convolution with a fused activation and an element-wise product or sum of
two blocked tensors of one shape; it does not run blocked an activation that reads a
tensor read by other nodes too, nor a product or sum with a constant. The detector (and the
float first layers of the int8 recogniser and classifier) has both kinds between its
convolutions:

- hard-swish, x * HardSigmoid(x): the HardSigmoid reads x, which the product reads too;
- a learned scalar scale and shift, a * x + b, where it sits before a padded convolution
  and so cannot be folded into one (the padding would not be shifted).

Each is written as a depthwise 1x1 convolution, which the runtime runs blocked: the
HardSigmoid reads a copy of x made by a convolution of weight 1 and bias 0 (the runtime
then fuses the HardSigmoid into it), and a * x + b becomes a convolution of weight a and
bias b. The arithmetic is the same up to float rounding; the copy costs one pass over x,
against two layout conversions saved.

The blocked layout holds channels in blocks of 16 (AVX-512; 8 with AVX2), and the
runtime keeps a Concat or a nearest Resize blocked only when every channel count is a
multiple of the block. The detector's head concatenates four tensors of 24 channels (three
of them upsampled 2, 4 and 8 times) before a 3x3 convolution: those Resize and Concat
ran unblocked, about a tenth of the detector's time on a 300-dpi page (two processors). Each such input
is padded to a multiple of 16 channels by a 1x1 convolution (weight 1 on the diagonal,
0 for the added channels) before its Resize, where there is one, and the convolutions
that read the Concat get weight 0 on the added channels (`pad_concat_channels`): the
same sums, a third more channels to move.
"""
import numpy as np
import onnx
from onnx import helper, numpy_helper

import quantize

import transposed_head


def _channel_counts(model):
    inferred = onnx.shape_inference.infer_shapes(model)
    counts = {}
    for value in (list(inferred.graph.value_info) + list(inferred.graph.input)
                  + list(inferred.graph.output)):
        dims = value.type.tensor_type.shape.dim
        if len(dims) == 4 and dims[1].HasField("dim_value"):
            counts[value.name] = dims[1].dim_value
    return counts


def _scalar_constants(model):
    scalars = {}
    for init in model.graph.initializer:
        array = numpy_helper.to_array(init)
        if array.size == 1 and array.dtype == np.float32:
            scalars[init.name] = float(array.reshape(-1)[0])
    for node in model.graph.node:
        value = node.attribute[0] if len(node.attribute) == 1 else None
        if node.op_type == "Constant" and value is not None and value.name == "value":
            array = numpy_helper.to_array(value.t)
            if array.size == 1 and array.dtype == np.float32:
                scalars[node.output[0]] = float(array.reshape(-1)[0])
    return scalars


def _depthwise(model, x, out, channels, weight, bias, name):
    """out = weight * x + bias per element, as a depthwise 1x1 convolution."""
    w_name, b_name = f"{name}_weight", f"{name}_bias"
    model.graph.initializer.extend([
        numpy_helper.from_array(np.full((channels, 1, 1, 1), weight, np.float32), w_name),
        numpy_helper.from_array(np.full(channels, bias, np.float32), b_name)])
    return helper.make_node("Conv", [x, w_name, b_name], [out], group=channels,
                            kernel_shape=[1, 1], name=name)


# Channel block of the runtime's blocked layout that serves both AVX-512 (16) and AVX2 (8).
CHANNEL_BLOCK = 16


def _pad_convolution(model, x, out, channels, padded, name):
    """out = x with channels .. padded - 1 added, all 0, as a 1x1 convolution."""
    weight = np.zeros((padded, channels, 1, 1), np.float32)
    weight[np.arange(channels), np.arange(channels), 0, 0] = 1.0
    w_name, b_name = f"{name}_weight", f"{name}_bias"
    model.graph.initializer.extend([numpy_helper.from_array(weight, w_name),
                                    numpy_helper.from_array(np.zeros(padded, np.float32),
                                                            b_name)])
    return helper.make_node("Conv", [x, w_name, b_name], [out], kernel_shape=[1, 1], name=name)


def pad_concat_channels(model):
    """Rewrites `model` in place (see the module's text); returns how many inputs of
    Concat nodes it padded. A Concat is taken only along channels, with every channel
    count known and every reader a convolution of one group and constant weights; an
    input is padded before its Resize only when the Concat is all that reads it."""
    channels = _channel_counts(model)
    inits, readers, graph_outputs, producer = quantize._graph_index(model)
    count = 0
    for concat in list(model.graph.node):
        axis = next((helper.get_attribute_value(a) for a in concat.attribute
                     if a.name == "axis"), None)
        after = readers.get(concat.output[0], [])
        counts = [channels.get(name) for name in concat.input]
        if (concat.op_type != "Concat" or axis not in (1, -3) or not after
                or concat.output[0] in graph_outputs or None in counts
                or all(c % CHANNEL_BLOCK == 0 for c in counts)):
            continue
        if not all(conv.op_type == "Conv" and conv.input[0] == concat.output[0]
                   and conv.input[1] in inits and inits[conv.input[1]].dims[1] == sum(counts)
                   and next((a.i for a in conv.attribute if a.name == "group"), 1) == 1
                   for conv in after):
            continue
        padded = [-(-c // CHANNEL_BLOCK) * CHANNEL_BLOCK for c in counts]
        widened = {concat.output[0]}
        for k, name in enumerate(list(concat.input)):
            if padded[k] == counts[k]:
                continue
            tag = f"lumo_padded_{count}"
            source = producer.get(name)
            # A Resize to given sizes (its fourth input) would keep the old channel count.
            if (source is not None and source.op_type == "Resize"
                    and (len(source.input) < 4 or not source.input[3])
                    and readers[name] == [concat] and name not in graph_outputs):
                pad = _pad_convolution(model, source.input[0], f"{tag}_in", counts[k],
                                       padded[k], tag)
                model.graph.node.insert(list(model.graph.node).index(source), pad)
                source.input[0] = pad.output[0]
                widened.add(name)
            else:
                pad = _pad_convolution(model, name, f"{tag}_in", counts[k], padded[k], tag)
                model.graph.node.insert(list(model.graph.node).index(concat), pad)
                concat.input[k] = pad.output[0]
            count += 1
        # Each reader's weights spread over the padded channels, 0 on the added ones.
        starts = np.cumsum([0] + padded[:-1])
        for conv in after:
            weight = numpy_helper.to_array(inits[conv.input[1]])
            wide = np.zeros((weight.shape[0], sum(padded)) + weight.shape[2:], weight.dtype)
            offset = 0
            for start, c in zip(starts, counts):
                wide[:, start:start + c] = weight[:, offset:offset + c]
                offset += c
            name = conv.input[1] + "_padded"
            model.graph.initializer.append(numpy_helper.from_array(wide, name))
            conv.input[1] = name
        # Shapes recorded for the tensors that now have more channels would contradict them.
        quantize.drop_value_info(model, widened)
    if count:
        quantize.drop_unused_initializers(model)
        onnx.checker.check_model(model)
    return count


def keep_blocked(model):
    """Rewrites `model` in place (see the module's text and transposed_head.py); returns
    how many pairs of transposed convolutions, padded Concat inputs, hard-swishes and
    scalar scale-and-shifts it rewrote. A pass on a tensor whose channel count shape
    inference cannot tell is left as it is, and so is a pass on anything but a
    convolution's output or a rewritten pass's (in an int8 graph, one on a dequantised
    tensor sits outside the blocked layout anyway, and a convolution there would only add
    conversions)."""
    pairs = transposed_head.to_depth_to_space(model)
    padded = pad_concat_channels(model)
    channels = _channel_counts(model)
    scalars = _scalar_constants(model)
    readers = {}
    for node in model.graph.node:
        for name in node.input:
            readers.setdefault(name, []).append(node)
    position = {out: index for index, node in enumerate(model.graph.node) for out in node.output}
    graph_outputs = {o.name for o in model.graph.output}
    # Tensors the runtime holds in its blocked layout: convolutions' outputs and what the
    # rewrites below make of them.
    blocked = {out for node in model.graph.node if node.op_type == "Conv" for out in node.output}
    nodes, dropped = [], set()
    counts = {"transposed_pair": pairs, "padded_concat_input": padded, "hardswish": 0,
              "scale_shift": 0}
    for index, node in enumerate(model.graph.node):
        if index in dropped:
            continue
        tag = f"lumo_blocked_{index}"
        if (node.op_type == "HardSwish" and channels.get(node.input[0])
                and node.input[0] in blocked):
            x = node.input[0]
            copy, gate = f"{tag}_copy", f"{tag}_gate"
            nodes.append(_depthwise(model, x, copy, channels[x], 1.0, 0.0, f"{tag}_conv"))
            nodes.append(helper.make_node("HardSigmoid", [copy], [gate], alpha=1.0 / 6.0,
                                          beta=0.5, name=f"{tag}_hardsigmoid"))
            nodes.append(helper.make_node("Mul", [x, gate], list(node.output), name=f"{tag}_mul"))
            blocked.update(node.output)
            counts["hardswish"] += 1
            continue
        if node.op_type == "Mul":
            constant = [name for name in node.input if name in scalars]
            tensor = [name for name in node.input if name not in scalars]
            if (len(constant) == 1 and len(tensor) == 1 and channels.get(tensor[0])
                    and tensor[0] in blocked):
                scale, shift, out = scalars[constant[0]], 0.0, node.output[0]
                after = readers.get(out, [])
                if (len(after) == 1 and after[0].op_type == "Add" and out not in graph_outputs
                        and sum(name in scalars for name in after[0].input) == 1):
                    add = after[0]
                    shift = scalars[next(name for name in add.input if name in scalars)]
                    out = add.output[0]
                    dropped.add(position[add.output[0]])
                nodes.append(_depthwise(model, tensor[0], out, channels[tensor[0]], scale, shift,
                                        f"{tag}_scale_shift"))
                blocked.add(out)
                counts["scale_shift"] += 1
                continue
        nodes.append(node)
    # The scalars the rewritten passes read are left unread.
    read = {name for node in nodes for name in node.input}
    read.update(o.name for o in model.graph.output)
    nodes = [node for node in nodes
             if node.op_type != "Constant" or any(out in read for out in node.output)]
    unread = [init for init in model.graph.initializer if init.name not in read]
    for init in unread:
        model.graph.initializer.remove(init)
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    onnx.checker.check_model(model)
    return counts
