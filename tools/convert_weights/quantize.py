"""int8 versions of float ONNX models, in the quantise/dequantise (QDQ) form that ONNX
Runtime's CPU provider turns into integer kernels (QLinearConv, MatMulIntegerToFloat).

Steps, each a function used by convert.py and vi_int8.py (which write the int8 files) and
by calibrate.py (which measures the activation ranges the int8 files are built with):

1. prepare(): ONNX Runtime's basic optimisations (batch normalisation folded into the
   convolutions, constants folded; quant_runner.cpp does it), then opset 13 (the first
   with per-channel QuantizeLinear), constants as initializers. The weights quantised are
   then the ones that run. For the models of GEMMS_AS_MATMULS (the Vietnamese encoder),
   each Gemm with constant weights written as MatMul + Add.
2. plan(): which nodes become int8 and which activation tensors need a range. Every Conv
   and every MatMul whose second input is a constant matrix. Conv takes its input and
   gives its output in uint8 (ONNX Runtime fuses DequantizeLinear -> Conv ->
   QuantizeLinear into QLinearConv); a Relu that is the only reader of a Conv's output is
   folded into that output's range (uint8 from 0, so the Relu becomes a no-op the
   runtime removes). MatMul takes its input in uint8 and gives float (MatMulIntegerToFloat):
   the transformer blocks around it keep their additions and normalisations in float.
3. quantize(): inserts the pairs, then (integer_hardswish) writes each hard-swish
   between two uint8 tensors as ONNX Runtime's uint8 addition and product. A learned
   scale and shift between a hard-swish and a quantiser goes into that quantiser
   (_fold_into_quantizer, _shift_into_reader), and the squeeze-and-excitation products
   and the average pools that read hard-swishes get ranges derived from the measured
   ones (gated_product_ranges, hardswish_pool_ranges), so that they too run on uint8.
   Activations: uint8, asymmetric, one range per tensor. Weights: int8, symmetric, one scale per output channel (axis 0 of a Conv weight,
   axis 1 of a MatMul matrix). Conv biases: int32 at the input scale times the weight
   scale, as the integer kernel adds them. For the models of POOLS_IN_UINT8, every
   max-pool on uint8 values (pooled_ranges, uint8_pools_after_float).

The 8-bit weights use the full int8 range: on processors with VNNI (AVX-512 or AVX) the
runtime's u8 x s8 products do not saturate. Older x86 processors without VNNI may
saturate on such weights (a known limit of the u8 x s8 instructions there).
"""
import hashlib
import pathlib
import subprocess

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, version_converter

HERE = pathlib.Path(__file__).resolve().parent
RANGES_FILE = HERE / "int8_ranges.json"
OPSET = 13
HARDSWISH_OPSET = 14             # HardSwish is an operator from opset 14 on
ACTIVATION_LEVELS = 255          # uint8
WEIGHT_LIMIT = 127               # int8, symmetric: -127..127
BIAS_LIMIT = 2.0 ** 30           # int32 biases kept well inside their range
SUFFIX_Q = "_lumo_q"
SUFFIX_DQ = "_lumo_dq"
MS_DOMAIN = "com.microsoft"      # ONNX Runtime's own operators (QLinearAdd, QLinearMul)


def to_opset13(model):
    """Converts a float model to opset 13 with its constants as initializers."""
    version = original_opset(model)
    del model.opset_import[:]
    model.opset_import.extend([helper.make_opsetid("", version)])
    # The converter needs the rank of every Softmax input (its axis semantics changed in
    # opset 13); a Softmax on the last axis computes the same in both.
    known = {v.name for v in list(model.graph.value_info) + list(model.graph.input)}
    for node in model.graph.node:
        if node.op_type == "Softmax" and node.input[0] not in known:
            axis = next((a.i for a in node.attribute if a.name == "axis"), 1)
            if axis >= 0:
                model.graph.value_info.append(helper.make_tensor_value_info(
                    node.input[0], TensorProto.FLOAT, [f"d{i}" for i in range(axis + 1)]))
    if model.opset_import[0].version < OPSET:
        model = version_converter.convert_version(model, OPSET)
    constants_to_initializers(model)
    return model


def original_opset(model):
    return max([o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] or [OPSET])


def constants_to_initializers(model):
    for node in list(model.graph.node):
        if node.op_type == "Constant" and len(node.attribute) == 1 and \
                node.attribute[0].name == "value":
            tensor = onnx.TensorProto()
            tensor.CopyFrom(node.attribute[0].t)
            tensor.name = node.output[0]
            model.graph.initializer.append(tensor)
            model.graph.node.remove(node)


def prepare(runner, source_path, work_path):
    """The float model as it will be quantised; `runner` is a QuantRunner."""
    runner.optimize(source_path, work_path)
    model = onnx.load(str(work_path))
    # The optimised file lists the runtime's own domains; only the standard one is used.
    used = {node.domain for node in model.graph.node}
    if used - {"", "ai.onnx"}:
        raise SystemExit(f"{source_path}: optimised model uses domains {sorted(used)}")
    model = to_opset13(model)
    simplify(model)
    if pathlib.Path(source_path).name in GEMMS_AS_MATMULS:
        gemms_as_matmuls(model)
    return model


def gemms_as_matmuls(model):
    """Gemm(x, B, C) with a constant B (alpha and beta 1, x not transposed) -> MatMul(x,
    B as [K, N]) -> Add(C): the form plan() makes int8 (MatMulIntegerToFloat; ONNX
    Runtime fuses the pair back into one Gemm, or QGemm, when it loads the file).
    Computes the same. Returns the number of Gemms rewritten."""
    inits = _initializers(model)
    nodes = []
    count = 0
    for node in model.graph.node:
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        if node.op_type != "Gemm" or node.input[1] not in inits or attrs.get("transA", 0) or \
                attrs.get("alpha", 1.0) != 1.0 or attrs.get("beta", 1.0) != 1.0:
            nodes.append(node)
            continue
        b = numpy_helper.to_array(inits[node.input[1]])
        if attrs.get("transB", 0):
            b = b.T
        matrix = node.input[1] + "_lumo_matrix"
        model.graph.initializer.append(numpy_helper.from_array(np.ascontiguousarray(b), matrix))
        has_bias = len(node.input) > 2 and node.input[2]
        product = node.output[0] + "_lumo_matmul" if has_bias else node.output[0]
        nodes.append(helper.make_node("MatMul", [node.input[0], matrix], [product],
                                      name=node.name + "_matmul"))
        if has_bias:
            nodes.append(helper.make_node("Add", [product, node.input[2]], [node.output[0]],
                                          name=node.name + "_bias"))
        count += 1
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    drop_unused_initializers(model)
    return count


# Element-wise rewrites. Each float pass over a large activation costs about as much as
# an int8 convolution, and these networks have eight of them per convolution (a learned
# scale and shift after the convolution, hard-swish written out as four operations, a
# learned scale and shift after it). Folded into the convolutions' weights and written as
# one HardSwish, they leave one pass (two before a padded convolution, whose zero padding
# a shift cannot be folded into). Each rewrite computes the same function up to float
# rounding; convert.py compares the result with the original.

def _scalar(inits, name):
    if name in inits:
        value = numpy_helper.to_array(inits[name])
        if value.size == 1:
            return float(value.reshape(()))
    return None


def _scalar_operand(node, inits):
    """(scalar, other input) of a two-input node with one scalar constant input."""
    for k in (0, 1):
        value = _scalar(inits, node.input[k])
        if value is not None and _scalar(inits, node.input[1 - k]) is None:
            return value, node.input[1 - k]
    return None, None


def _sole_reader(readers, name, op_type, graph_outputs):
    users = readers.get(name, [])
    if len(users) == 1 and users[0].op_type == op_type and name not in graph_outputs:
        return users[0]
    return None


def _set_array(inits, model, name, array):
    tensor = numpy_helper.from_array(array.astype(np.float32), name)
    if name in inits:
        inits[name].CopyFrom(tensor)
    else:
        model.graph.initializer.append(tensor)
        inits[name] = model.graph.initializer[-1]


def _conv_bias(model, inits, conv):
    """The Conv's bias initializer name, creating a zero bias if it has none."""
    if len(conv.input) > 2 and conv.input[2]:
        return conv.input[2]
    out_channels = inits[conv.input[1]].dims[0]
    name = conv.output[0] + "_lumo_bias"
    _set_array(inits, model, name, np.zeros(out_channels, np.float32))
    if len(conv.input) == 2:
        conv.input.append(name)
    else:
        conv.input[2] = name
    return name


def _replace_output(model, old, new):
    for node in model.graph.node:
        node.input[:] = [new if i == old else i for i in node.input]


def _private_weights(readers, conv):
    return all(len(readers.get(conv.input[k], [])) == 1 for k in range(1, len(conv.input))
               if conv.input[k])


def fold_affine_after_conv(model):
    """Conv -> Mul(s) -> Add(b), scalar s and b: W *= s, B = s B + b."""
    inits = _initializers(model)
    readers = _consumers(model)
    outputs = {o.name for o in model.graph.output}
    count = 0
    for conv in list(model.graph.node):
        if conv.op_type != "Conv" or conv.input[1] not in inits or \
                not _private_weights(readers, conv):
            continue
        mul = _sole_reader(readers, conv.output[0], "Mul", outputs)
        if mul is None:
            continue
        s, _ = _scalar_operand(mul, inits)
        if s is None:
            continue
        add = _sole_reader(readers, mul.output[0], "Add", outputs)
        b, _ = _scalar_operand(add, inits) if add is not None else (None, None)
        last = add if b is not None else mul
        bias = _conv_bias(model, inits, conv)
        w = numpy_helper.to_array(inits[conv.input[1]]).astype(np.float64)
        c = numpy_helper.to_array(inits[bias]).astype(np.float64)
        _set_array(inits, model, conv.input[1], w * s)
        _set_array(inits, model, bias, c * s + (b or 0.0))
        model.graph.node.remove(mul)
        if last is add:
            model.graph.node.remove(add)
        _replace_output(model, last.output[0], conv.output[0])
        if last.output[0] in outputs:
            raise SystemExit("internal: folded a graph output")
        readers = _consumers(model)
        count += 1
    return count


def fold_affine_before_conv(model):
    """Mul(s) -> Add(b) read only by an unpadded Conv: conv(s h + b) = conv_{W s}(h) + b
    sum(W) per output channel. Not done before padded convolutions: their zero border
    would become b."""
    inits = _initializers(model)
    readers = _consumers(model)
    outputs = {o.name for o in model.graph.output}
    count = 0
    for mul in list(model.graph.node):
        if mul.op_type != "Mul":
            continue
        s, h = _scalar_operand(mul, inits)
        if s is None:
            continue
        add = _sole_reader(readers, mul.output[0], "Add", outputs)
        b, _ = _scalar_operand(add, inits) if add is not None else (None, None)
        if b is None:
            continue
        conv = _sole_reader(readers, add.output[0], "Conv", outputs)
        if conv is None or conv.input[0] != add.output[0] or conv.input[1] not in inits or \
                not _private_weights(readers, conv):
            continue
        pads = next((list(a.ints) for a in conv.attribute if a.name == "pads"), [])
        auto_pad = next((a.s for a in conv.attribute if a.name == "auto_pad"), b"NOTSET")
        if any(pads) or auto_pad not in (b"NOTSET", b"VALID"):
            continue
        bias = _conv_bias(model, inits, conv)
        w = numpy_helper.to_array(inits[conv.input[1]]).astype(np.float64)
        c = numpy_helper.to_array(inits[bias]).astype(np.float64)
        _set_array(inits, model, conv.input[1], w * s)
        _set_array(inits, model, bias, c + b * w.reshape(w.shape[0], -1).sum(axis=1))
        conv.input[0] = h
        model.graph.node.remove(mul)
        model.graph.node.remove(add)
        readers = _consumers(model)
        count += 1
    return count


def fuse_hardswish(model):
    """x * clip(x + 3, 0, 6) / 6 written out (Add, Clip, Mul, Div) -> HardSwish(x)."""
    inits = _initializers(model)
    readers = _consumers(model)
    outputs = {o.name for o in model.graph.output}
    count = 0
    for add in list(model.graph.node):
        if add.op_type != "Add":
            continue
        three, x = _scalar_operand(add, inits)
        if three != 3.0:
            continue
        clip = _sole_reader(readers, add.output[0], "Clip", outputs)
        if clip is None or len(clip.input) != 3 or _scalar(inits, clip.input[1]) != 0.0 or \
                _scalar(inits, clip.input[2]) != 6.0:
            continue
        mul = _sole_reader(readers, clip.output[0], "Mul", outputs)
        if mul is None or sorted(mul.input) != sorted([x, clip.output[0]]):
            continue
        div = _sole_reader(readers, mul.output[0], "Div", outputs)
        if div is None or div.input[0] != mul.output[0] or _scalar(inits, div.input[1]) != 6.0:
            continue
        index = list(model.graph.node).index(add)
        for node in (add, clip, mul, div):
            model.graph.node.remove(node)
        model.graph.node.insert(index, helper.make_node("HardSwish", [x], [div.output[0]]))
        readers = _consumers(model)
        count += 1
    if count:
        model.opset_import[0].version = max(model.opset_import[0].version, HARDSWISH_OPSET)
    return count


def affine_after_pool(model):
    """Mul(a) -> Add(b), scalar a and b, read only by an unpadded AveragePool -> the pool
    first, then the scale and shift: the mean of a h + b is a mean(h) + b. The Add then
    gives the pool's output tensor (so its name, and its measured range, stay), and the
    pool reads h: a pool that reads a hard-swish's output can run on uint8 values
    (hardswish_pool_ranges)."""
    inits, readers, outputs, producer = _graph_index(model)
    count = 0
    for pool in list(model.graph.node):
        attrs = {a.name: helper.get_attribute_value(a) for a in pool.attribute}
        if pool.op_type != "AveragePool" or any(attrs.get("pads", [])) or \
                attrs.get("auto_pad", b"NOTSET") not in (b"NOTSET", b"VALID"):
            continue
        add = producer.get(pool.input[0])
        if add is None or add.op_type != "Add" or len(readers.get(add.output[0], [])) != 1 or \
                add.output[0] in outputs:
            continue
        b, m = _scalar_operand(add, inits)
        mul = producer.get(m) if b is not None else None
        if mul is None or mul.op_type != "Mul" or len(readers.get(m, [])) != 1 or m in outputs:
            continue
        a, h = _scalar_operand(mul, inits)
        if a is None:
            continue
        pooled = pool.output[0]
        pool.input[0] = h
        pool.output[0] = pooled + "_lumo_pooled"
        mul.input[:] = [pool.output[0] if i == h else i for i in mul.input]
        add.output[0] = pooled
        # The scale's output now has the pool's shape: its recorded shape goes.
        drop_value_info(model, {m})
        inits, readers, outputs, producer = _graph_index(model)
        count += 1
    if count:
        # The scale and shift now follow the pool: the nodes are put back in order once.
        nodes = topological(list(model.graph.node), model)
        del model.graph.node[:]
        model.graph.node.extend(nodes)
    return count


def simplify(model):
    fused = fuse_hardswish(model)
    after = fold_affine_after_conv(model)
    before = fold_affine_before_conv(model)
    pools = affine_after_pool(model)
    drop_unused_initializers(model)
    onnx.checker.check_model(model)
    return {"hardswish": fused, "affine_after_conv": after, "affine_before_conv": before,
            "affine_after_pool": pools}


def _graph_index(model):
    """(initializers by name, readers of each tensor, graph output names, producer of
    each tensor) of `model` as it is now."""
    producer = {out: node for node in model.graph.node for out in node.output}
    return (_initializers(model), _consumers(model), {o.name for o in model.graph.output},
            producer)


def _initializers(model):
    return {init.name: init for init in model.graph.initializer}


def _consumers(model):
    readers = {}
    for node in model.graph.node:
        for name in node.input:
            readers.setdefault(name, []).append(node)
    return readers


class Plan:
    """Nodes to quantise and the activation tensors whose range they need."""

    def __init__(self):
        self.convs = []          # (node, output tensor that gets the uint8 range)
        self.matmuls = []        # nodes
        self.tensors = []        # activation tensors to measure, in graph order


def plan(model, float_nodes=()):
    """`float_nodes`: output names of Conv or MatMul nodes to leave in float."""
    inits = _initializers(model)
    readers = _consumers(model)
    graph_outputs = {o.name for o in model.graph.output}
    result = Plan()
    seen = set()

    def want(name):
        if name not in seen:
            seen.add(name)
            result.tensors.append(name)

    for node in model.graph.node:
        if node.output[0] in float_nodes:
            continue
        if node.op_type == "Conv" and node.input[1] in inits and \
                (len(node.input) < 3 or node.input[2] in inits):
            out = node.output[0]
            users = readers.get(out, [])
            if len(users) == 1 and users[0].op_type == "Relu" and out not in graph_outputs:
                out = users[0].output[0]
            if out in graph_outputs:
                continue
            want(node.input[0])
            want(out)
            result.convs.append((node, out))
        elif node.op_type == "MatMul" and node.input[1] in inits and \
                len(inits[node.input[1]].dims) == 2:
            want(node.input[0])
            result.matmuls.append(node)
    return result


def with_outputs(model, names):
    """A copy of `model` that also outputs the tensors `names` (for measuring them)."""
    copy = onnx.ModelProto()
    copy.CopyFrom(model)
    present = {o.name for o in copy.graph.output}
    for name in names:
        if name not in present:
            copy.graph.output.append(helper.make_empty_tensor_value_info(name))
    return copy


def activation_params(low, high):
    """uint8 scale and zero point covering [low, high] (widened to hold 0 exactly)."""
    low, high = min(float(low), 0.0), max(float(high), 0.0)
    scale = (high - low) / ACTIVATION_LEVELS
    if scale <= 0.0:
        scale = 1.0
    zero = int(np.clip(round(-low / scale), 0, ACTIVATION_LEVELS))
    return np.float32(scale), np.uint8(zero)


def weight_params(weight, axis, min_scale=None):
    """Per-channel symmetric int8: the int8 weights and one scale per channel (at least
    `min_scale` per channel when given)."""
    w = np.moveaxis(weight.astype(np.float32), axis, 0)
    peak = np.abs(w.reshape(w.shape[0], -1)).max(axis=1)
    scale = np.where(peak > 0, peak / WEIGHT_LIMIT, 1.0).astype(np.float32)
    if min_scale is not None:
        scale = np.maximum(scale, min_scale).astype(np.float32)
    shape = [-1] + [1] * (w.ndim - 1)
    q = np.clip(np.round(w / scale.reshape(shape)), -WEIGHT_LIMIT, WEIGHT_LIMIT).astype(np.int8)
    return np.moveaxis(q, 0, axis), scale


class RangesMismatch(Exception):
    """The calibrated ranges do not name the model's tensors."""


def file_sha256(path):
    """The sha256 of a file, as int8_ranges.json records it with the ranges of a model."""
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def int8_name(name):
    """"recognition.onnx" -> "recognition.int8.onnx"."""
    return name[:-len(".onnx")] + ".int8.onnx"


def quantize(model, ranges, float_nodes=(), pools_keep_range=False):
    """The QDQ model. `ranges` maps each tensor of plan(model).tensors to (low, high);
    with `pools_keep_range`, see pooled_ranges()."""
    p = plan(model, float_nodes)
    missing = [t for t in p.tensors if t not in ranges]
    if missing:
        raise RangesMismatch(f"no calibrated range for {len(missing)} of {len(p.tensors)} "
                             f"tensors, e.g. {missing[0]}")
    if pools_keep_range:
        ranges = pooled_ranges(model, ranges)
    inits = _initializers(model)
    graph_outputs = {o.name for o in model.graph.output}
    added_nodes = []
    added_inits = []
    scales = {}

    # One QuantizeLinear -> DequantizeLinear pair per activation tensor; every reader
    # takes the dequantised copy.
    renamed = {}
    readers = _consumers(model)
    planned_convs = {id(node) for node, _ in p.convs}
    # The tensors of gated products and pools get ranges derived from the measured ones.
    gated = gated_product_ranges(model, ranges)
    pool_inputs, pool_outputs = hardswish_pool_ranges(model, ranges)
    derived = {**gated, **pool_inputs}
    ranges = {**derived, **pool_outputs, **ranges}
    removed = []
    # A pool's own output is quantised last, and only where its scale and shift could
    # not go into the next quantiser (and still read it): the pool then runs in uint8 and
    # only its (smaller) output is scaled in float.
    for name in p.tensors + [t for t in derived if t not in p.tensors] + list(pool_outputs):
        if name in graph_outputs:
            continue
        if name in pool_outputs and any(r in removed for r in readers.get(name, [])):
            continue
        scale, zero = activation_params(*ranges[name])
        s, z = name + "_lumo_scale", name + "_lumo_zero"
        quantizer = helper.make_node("QuantizeLinear", [name, s, z], [name + SUFFIX_Q])
        fold = _affine_before(model, readers, inits, graph_outputs, name)
        if fold is not None:
            mul, add, h, a, b = fold
            folded = _fold_into_quantizer(a, b, scale, zero, *ranges[name])
            if folded is None:
                folded = _shift_into_reader(model, readers, inits, planned_convs, name, a, b,
                                            scale, zero)
            if folded is not None:
                scale, zero, q_scale, q_zero = folded
                qs, qz = name + "_lumo_qscale", name + "_lumo_qzero"
                added_inits += [numpy_helper.from_array(np.array(q_scale, np.float32), qs),
                                numpy_helper.from_array(np.array(q_zero, np.uint8), qz)]
                quantizer = helper.make_node("QuantizeLinear", [h, qs, qz], [name + SUFFIX_Q])
                removed += [mul, add]
        scales[name] = scale
        added_inits += [numpy_helper.from_array(np.array(scale, np.float32), s),
                        numpy_helper.from_array(np.array(zero, np.uint8), z)]
        added_nodes.append(quantizer)
        added_nodes.append(helper.make_node("DequantizeLinear", [name + SUFFIX_Q, s, z],
                                            [name + SUFFIX_DQ]))
        renamed[name] = name + SUFFIX_DQ
    for node in removed:
        model.graph.node.remove(node)
    for node in model.graph.node:
        node.input[:] = [renamed.get(i, i) for i in node.input]

    def dequantized_weight(name, axis, min_scale=None):
        w = numpy_helper.to_array(inits[name])
        q, scale = weight_params(w, axis, min_scale)
        qn, sn, zn = name + "_lumo_int8", name + "_lumo_wscale", name + "_lumo_wzero"
        added_inits.extend([numpy_helper.from_array(q, qn), numpy_helper.from_array(scale, sn),
                            numpy_helper.from_array(np.zeros(scale.shape, np.int8), zn)])
        added_nodes.append(helper.make_node("DequantizeLinear", [qn, sn, zn], [name + SUFFIX_DQ],
                                            axis=axis))
        return name + SUFFIX_DQ, scale

    used_weights = set()
    for node, _ in p.convs:
        wname = node.input[1]
        if wname in used_weights:
            raise SystemExit(f"weight {wname} is shared by two nodes")
        used_weights.add(wname)
        x_scale = np.float64(scales[node.input[0][:-len(SUFFIX_DQ)]])
        has_bias = len(node.input) > 2 and node.input[2]
        min_scale = None
        if has_bias:
            # A channel whose weights are all near 0 but whose bias is not (a dead
            # channel turned into a constant) gets a coarser weight scale, so that the
            # bias fits int32 at input scale x weight scale.
            b = numpy_helper.to_array(inits[node.input[2]]).astype(np.float64)
            min_scale = (np.abs(b) / (x_scale * BIAS_LIMIT)).astype(np.float32)
        dq_w, w_scale = dequantized_weight(wname, 0, min_scale)
        node.input[1] = dq_w
        if has_bias:
            bname = node.input[2]
            b_scale = (x_scale * w_scale.astype(np.float64)).astype(np.float32)
            qb = np.round(b / b_scale).astype(np.int64)
            if np.abs(qb).max(initial=0) >= 2 ** 31:
                raise SystemExit(f"bias {bname} does not fit int32 at its scale")
            qn, sn, zn = bname + "_lumo_int32", bname + "_lumo_bscale", bname + "_lumo_bzero"
            added_inits.extend([numpy_helper.from_array(qb.astype(np.int32), qn),
                                numpy_helper.from_array(b_scale, sn),
                                numpy_helper.from_array(np.zeros(b_scale.shape, np.int32), zn)])
            added_nodes.append(helper.make_node("DequantizeLinear", [qn, sn, zn],
                                                [bname + SUFFIX_DQ], axis=0))
            node.input[2] = bname + SUFFIX_DQ
    for node in p.matmuls:
        wname = node.input[1]
        if wname in used_weights:
            raise SystemExit(f"weight {wname} is shared by two nodes")
        used_weights.add(wname)
        node.input[1], _ = dequantized_weight(wname, 1)

    # The quantisers still read the original tensors (they were not in the graph when
    # its readers were renamed); the graph is sorted again with the new nodes in it.
    model.graph.initializer.extend(added_inits)
    nodes = added_nodes + list(model.graph.node)
    del model.graph.node[:]
    model.graph.node.extend(topological(nodes, model))
    integer_hardswish(model)
    drop_unused_initializers(model)
    onnx.checker.check_model(model)
    return model


def integer_hardswish(model):
    """DequantizeLinear -> HardSwish -> QuantizeLinear between two uint8 tensors (a
    convolution's output and the next one's input) -> two uint8 operations of ONNX
    Runtime's com.microsoft domain, which its CPU provider runs without leaving uint8:

        t = QLinearAdd(x, 3) at scale 6/255, zero point 0: clip(x + 3, 0, 6), the clip
            being the saturation of uint8;
        y = QLinearMul(x, t) at 6 times the quantiser's scale: x * t / 6.

    In float, the hard-swish reads and writes every element four times (dequantise, the
    runtime's HardSigmoid and Mul, quantise): about a third of the int8 recogniser's
    time. t is held in steps of 6/255, so y differs from the float chain by at most
    |x| / 510 before its own rounding. Returns the number of hard-swishes rewritten."""
    inits, readers, graph_outputs, producer = _graph_index(model)
    rewrites = {}   # id of each HardSwish rewritten -> its two uint8 operators
    removed = set()  # ids of the DequantizeLinear and QuantizeLinear around them
    for node in model.graph.node:
        if node.op_type != "HardSwish":
            continue
        dq = producer.get(node.input[0])
        quantizer = _sole_reader(readers, node.output[0], "QuantizeLinear", graph_outputs)
        if dq is None or dq.op_type != "DequantizeLinear" or quantizer is None or \
                _sole_reader(readers, dq.output[0], "HardSwish", graph_outputs) is None:
            continue
        # Both ends uint8 with one scale each: the two operators take no other form here.
        y_scale = _scalar(inits, quantizer.input[1])
        if y_scale is None or _scalar(inits, dq.input[1]) is None or \
                not all(len(n.input) == 3 and n.input[2] in inits and
                        inits[n.input[2]].data_type == TensorProto.UINT8 for n in (dq, quantizer)):
            continue
        x, x_scale, x_zero = dq.input
        tag = node.output[0] + "_lumo_hs"
        names = {"three": tag + "_three", "three_scale": tag + "_three_scale",
                 "zero": tag + "_zero", "t_scale": tag + "_t_scale", "y_scale": tag + "_y_scale"}
        model.graph.initializer.extend([
            # 3 exactly: 255 steps of 3/255.
            numpy_helper.from_array(np.array(ACTIVATION_LEVELS, np.uint8), names["three"]),
            numpy_helper.from_array(np.array(3.0 / ACTIVATION_LEVELS, np.float32),
                                    names["three_scale"]),
            numpy_helper.from_array(np.array(0, np.uint8), names["zero"]),
            numpy_helper.from_array(np.array(6.0 / ACTIVATION_LEVELS, np.float32), names["t_scale"]),
            numpy_helper.from_array(np.array(6.0 * y_scale, np.float32), names["y_scale"])])
        t = tag + "_t"
        add = helper.make_node("QLinearAdd", [x, x_scale, x_zero, names["three"],
                                              names["three_scale"], names["zero"],
                                              names["t_scale"], names["zero"]], [t],
                               domain=MS_DOMAIN)
        mul = helper.make_node("QLinearMul", [x, x_scale, x_zero, t, names["t_scale"],
                                              names["zero"], names["y_scale"], quantizer.input[2]],
                               [quantizer.output[0]], domain=MS_DOMAIN)
        rewrites[id(node)] = [add, mul]
        removed.update((id(dq), id(quantizer)))
    return splice_rewrites(model, rewrites, removed)


def pooled_ranges(model, ranges):
    """`ranges` with each MaxPool's output given its input's range (when both have one).
    A max-pool's outputs are some of its inputs, so the input's range holds them; with
    one scale on both sides ONNX Runtime runs the pool on the uint8 values (it drops the
    DequantizeLinear and QuantizeLinear around it) instead of dequantising, pooling in
    float and quantising again, which also rounds the values twice."""
    result = dict(ranges)
    for node in model.graph.node:
        if node.op_type == "MaxPool" and node.input[0] in result and node.output[0] in result:
            result[node.output[0]] = result[node.input[0]]
    return result


def uint8_pools_after_float(model):
    """MaxPool -> QuantizeLinear where the pool reads a float tensor (a float layer's
    output) -> QuantizeLinear, then the pool on uint8 in channels-last order (ONNX
    Runtime's com.microsoft NhwcMaxPool between two Transposes), which computes the same
    values: quantising is monotonic, so it commutes with a max. ONNX Runtime moves such a
    quantiser in front of the pool by itself but then runs the pool on uint8 in
    channels-first order, a slow kernel (on the Vietnamese encoder's second pool, 32 x 400
    columns, about a sixth of the int8 file's time); channels-last, the Transposes fold
    into the next integer convolution, which runs channels-last anyway. Pools with
    ceil_mode, dilations, storage_order or auto_pad other than the defaults are left as
    they are. Returns the number of pools rewritten."""
    readers = _consumers(model)
    producer = {out: node for node in model.graph.node for out in node.output}
    graph_outputs = {o.name for o in model.graph.output}
    rewrites, removed = {}, set()
    for node in model.graph.node:
        if node.op_type != "MaxPool" or len(node.output) != 1:
            continue
        source = producer.get(node.input[0])
        if source is not None and source.op_type == "DequantizeLinear":
            continue  # already a uint8 tensor: the runtime drops the pair itself
        quantizer = _sole_reader(readers, node.output[0], "QuantizeLinear", graph_outputs)
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        kernel = list(attrs.get("kernel_shape", []))
        if quantizer is None or len(kernel) != 2 or attrs.get("ceil_mode", 0) or \
                attrs.get("storage_order", 0) or attrs.get("auto_pad", b"NOTSET") != b"NOTSET" or \
                any(d != 1 for d in attrs.get("dilations", [1, 1])):
            continue
        tag = node.output[0] + "_lumo_u8"
        pool = helper.make_node("NhwcMaxPool", [tag + "_nhwc"], [tag + "_pooled"],
                                domain=MS_DOMAIN, kernel_shape=kernel,
                                strides=list(attrs.get("strides", [1, 1])),
                                pads=list(attrs.get("pads", [0, 0, 0, 0])))
        rewrites[id(node)] = [
            helper.make_node("QuantizeLinear", [node.input[0], *quantizer.input[1:]], [tag + "_q"]),
            helper.make_node("Transpose", [tag + "_q"], [tag + "_nhwc"], perm=[0, 2, 3, 1]),
            pool,
            helper.make_node("Transpose", [tag + "_pooled"], [quantizer.output[0]],
                             perm=[0, 3, 1, 2])]
        removed.add(id(quantizer))
    return splice_rewrites(model, rewrites, removed, reorder=True)


def _affine_before(model, readers, inits, graph_outputs, name):
    """(Mul, Add, h, a, b) when `name` is a h + b computed by Mul(a) -> Add(b) with
    scalar a > 0 and b, read by nothing but the Add; None otherwise."""
    add = next((n for n in model.graph.node if name in n.output), None)
    if add is None or add.op_type != "Add":
        return None
    b, y = _scalar_operand(add, inits)
    mul = next((n for n in model.graph.node if y in n.output), None) if b is not None else None
    if mul is None or mul.op_type != "Mul" or len(readers.get(y, [])) != 1 or y in graph_outputs:
        return None
    a, h = _scalar_operand(mul, inits)
    if a is None or not a > 0.0:
        return None
    return mul, add, h, a, b


def _fold_into_quantizer(a, b, scale, zero, low, high, least_steps=4):
    """Quantising y = a h + b straight from h: q = round(h / (scale / a)) + zero + b / scale,
    exact when b / scale is a whole number. The scale is widened a little to make it one
    (at most 1 / least_steps when b is at least that many steps); a shift below that
    which is not within 5 % of a whole step is left to the caller (_shift_into_reader,
    or the Mul and Add). Returns (scale, zero, quantiser's scale, quantiser's zero point)
    or None. On the recogniser's small print, widening by up to a quarter read better
    than putting the rest of the shift into the next bias (whose padded border then
    reads 0 instead of it); widening its one shift of 1.6 steps into 1 (a scale 1.6 times
    coarser) read worse."""
    steps = b / float(scale)
    whole = round(steps)
    if abs(steps - whole) > 0.05:
        if abs(steps) < least_steps:
            return None
        whole = int(np.trunc(steps))
        scale = np.float32(b / whole)
        zero = np.uint8(np.clip(round(-min(float(low), 0.0) / float(scale)), 0, ACTIVATION_LEVELS))
        if float(scale) * (ACTIVATION_LEVELS - int(zero)) < float(high):
            return None
    q_zero = int(zero) + int(whole)
    if not 0 <= q_zero <= ACTIVATION_LEVELS:
        return None
    return scale, zero, np.float32(float(scale) / a), np.uint8(q_zero)


def _hardswish_range(low, high):
    """The least and greatest value of HardSwish over [low, high] (its least, -3/8, at
    -3/2)."""
    def hardswish(v):
        return v * min(max(v + 3.0, 0.0), 6.0) / 6.0
    values = [hardswish(low), hardswish(high)]
    if low <= -1.5 <= high:
        values.append(-0.375)
    return min(values), max(values)


def gated_product_ranges(model, ranges):
    """Ranges for the inputs of each squeeze-and-excitation product z = y * g whose z has a
    range, with y = a HardSwish(x) + b (scalar a > 0 and b, x with a range) read by that
    product and a GlobalAveragePool alone, and g a HardSigmoid's output read by the
    product alone: y's from x's range through the hard-swish and the affine, g's [0, 1].
    Quantised, the product runs in uint8 (ONNX Runtime's QLinearMul), the hard-swish too
    (integer_hardswish) and the average (QLinearGlobalAveragePool), where in float each
    of them read and wrote every element of y in float besides dequantising it. Returns
    {tensor: (low, high)} for the tensors that have no range yet."""
    inits, readers, graph_outputs, producer = _graph_index(model)
    derived = {}
    for node in model.graph.node:
        if node.op_type != "Mul" or node.output[0] not in ranges or len(node.input) != 2 or \
                any(i in inits for i in node.input):
            continue
        kinds = {i: getattr(producer.get(i), "op_type", None) for i in node.input}
        gate = next((i for i, kind in kinds.items() if kind == "HardSigmoid"), None)
        y = next((i for i in node.input if i != gate), None)
        if gate is None or y is None or len(readers.get(gate, [])) != 1:
            continue
        fold = _affine_before(model, readers, inits, graph_outputs, y)
        if fold is None or sorted(r.op_type for r in readers.get(y, [])) != \
                ["GlobalAveragePool", "Mul"]:
            continue
        _, _, h, a, b = fold
        swish = producer.get(h)
        if swish is None or swish.op_type != "HardSwish" or swish.input[0] not in ranges:
            continue
        low, high = _hardswish_range(*ranges[swish.input[0]])
        derived.setdefault(y, (a * low + b, a * high + b))
        derived.setdefault(gate, (0.0, 1.0))
    return {name: r for name, r in derived.items() if name not in ranges}


def hardswish_pool_ranges(model, ranges):
    """Ranges for the hard-swish outputs that only an AveragePool reads, the pool's output
    having a range itself (directly, or through the scale and shift that
    affine_after_pool put after it): derived from the hard-swish input's range. Quantised,
    the hard-swish runs in uint8 (integer_hardswish) and so does the pool (ONNX
    Runtime's QLinearAveragePool). Returns ({tensor: (low, high)} for the pools' inputs,
    the same for their outputs) for the tensors that have no range yet; quantize() uses
    an output's only where a float scale and shift still reads it."""
    inits, readers, graph_outputs, producer = _graph_index(model)
    inputs, outputs = {}, {}
    for pool in model.graph.node:
        if pool.op_type != "AveragePool":
            continue
        swish = producer.get(pool.input[0])
        if swish is None or swish.op_type != "HardSwish" or swish.input[0] not in ranges or \
                len(readers.get(pool.input[0], [])) != 1:
            continue
        quantised = pool.output[0] in ranges
        mul = _sole_reader(readers, pool.output[0], "Mul", graph_outputs)
        if not quantised and mul is not None:
            add = _sole_reader(readers, mul.output[0], "Add", graph_outputs)
            quantised = add is not None and add.output[0] in ranges and \
                _affine_before(model, readers, inits, graph_outputs, add.output[0]) is not None
        if not quantised:
            continue
        swish_range = _hardswish_range(*ranges[swish.input[0]])
        for tensor, derived in ((pool.input[0], inputs), (pool.output[0], outputs)):
            if tensor not in ranges:
                derived[tensor] = swish_range  # means stay within the values' range
    return inputs, outputs


def _shift_into_reader(model, readers, inits, planned_convs, name, a, b, scale, zero):
    """Quantising y = a h + b straight from h when b / scale is not a whole number of steps
    and y is read by one integer convolution alone: the quantiser shifts by the nearest
    whole number of steps, and the rest of b, d = b - whole * scale (at most half a step),
    goes into that convolution's bias as d * sum(W) per output channel. That is exact
    wherever the kernel lies inside the tensor; at a padded border the taps outside it
    read 0 instead of d, an error of at most half a step per tap (on a line crop's top
    and bottom rows: the recogniser's small print read a little worse this way than
    with a widened scale, so _fold_into_quantizer() goes first). Returns what
    _fold_into_quantizer() does, or None."""
    users = readers.get(name, [])
    if len(users) != 1:
        return None
    conv = users[0]
    if id(conv) not in planned_convs or conv.input[0] != name or \
            not _private_weights(readers, conv):
        return None
    whole = int(round(b / float(scale)))
    q_zero = int(zero) + whole
    if not 0 <= q_zero <= ACTIVATION_LEVELS:
        return None
    shift = float(b) - whole * float(scale)
    bias = _conv_bias(model, inits, conv)
    w = numpy_helper.to_array(inits[conv.input[1]]).astype(np.float64)
    c = numpy_helper.to_array(inits[bias]).astype(np.float64)
    _set_array(inits, model, bias, c + shift * w.reshape(w.shape[0], -1).sum(axis=1))
    return scale, zero, np.float32(float(scale) / a), np.uint8(q_zero)


def splice_rewrites(model, rewrites, removed, reorder=False):
    """Puts each rewritten node's replacements (rewrites[id(node)]) in its place, drops the
    nodes of `removed` (ids), and declares the com.microsoft domain the replacements use;
    with `reorder`, the nodes are then sorted so that every node follows the producers of
    its inputs. Returns how many nodes were rewritten."""
    if not rewrites:
        return 0
    nodes = []
    for node in model.graph.node:
        if id(node) not in removed:
            nodes.extend(rewrites.get(id(node), [node]))
    del model.graph.node[:]
    model.graph.node.extend(topological(nodes, model) if reorder else nodes)
    if not any(o.domain == MS_DOMAIN for o in model.opset_import):
        model.opset_import.append(helper.make_opsetid(MS_DOMAIN, 1))
    return len(rewrites)


def topological(nodes, model):
    available = {i.name for i in model.graph.input} | {i.name for i in model.graph.initializer}
    available.add("")
    pending = list(nodes)
    ordered = []
    while pending:
        rest = []
        for node in pending:
            if all(i in available for i in node.input):
                ordered.append(node)
                available.update(node.output)
            else:
                rest.append(node)
        if len(rest) == len(pending):
            raise SystemExit(f"graph has a cycle or a missing tensor at {rest[0].name or rest[0].op_type}"
                             f" (inputs {list(rest[0].input)})")
        pending = rest
    return ordered


def drop_value_info(model, names):
    """Forgets the recorded shapes of the tensors `names`, which a rewrite changed."""
    kept = [v for v in model.graph.value_info if v.name not in names]
    del model.graph.value_info[:]
    model.graph.value_info.extend(kept)


def drop_unused_initializers(model):
    used = {i for node in model.graph.node for i in node.input}
    used |= {o.name for o in model.graph.output}
    keep = [init for init in model.graph.initializer if init.name in used]
    del model.graph.initializer[:]
    model.graph.initializer.extend(keep)


class QuantRunner:
    """quant_runner.cpp, compiled once into `work_dir`."""

    def __init__(self, work_dir, ort_root):
        include = ort_root / "include" / "onnxruntime"
        if not include.is_dir():
            include = ort_root / "include"
        lib = ort_root / "lib"
        self.binary = work_dir / "quant_runner"
        self.work_dir = work_dir
        command = ["g++", "-std=c++17", "-O2", f"-I{include}", str(HERE / "quant_runner.cpp"),
                   "-o", str(self.binary), f"-L{lib}", "-lonnxruntime", f"-Wl,-rpath,{lib}"]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            raise SystemExit("cannot compile quant_runner:\n" + result.stderr)

    def _call(self, *args):
        result = subprocess.run([str(self.binary), *map(str, args)], capture_output=True,
                                text=True)
        if result.returncode != 0:
            raise SystemExit(f"quant_runner {args[0]} {args[1]}: {result.stderr.strip()}")
        return result.stdout

    def optimize(self, model_path, out_path):
        self._call("optimize", model_path, out_path)

    def ranges(self, model_path, arrays, chunk=64):
        """Per tensor: the lists of per-input (min, max, low, high) over `arrays`."""
        lines = []
        for i, array in enumerate(arrays):
            path = self.work_dir / f"calibration_{i}.bin"
            np.ascontiguousarray(array, dtype=np.float32).tofile(path)
            lines.append(f"{path} {','.join(str(d) for d in array.shape)}")
        listing = self.work_dir / "calibration.txt"
        listing.write_text("\n".join(lines) + "\n")
        out = self.work_dir / "ranges.txt"
        self._call("ranges", model_path, listing, out, chunk)
        stats = {}
        for line in out.read_text().splitlines():
            _, name, *values = line.split()
            stats.setdefault(name, []).append([float(v) for v in values])
        for i in range(len(arrays)):
            (self.work_dir / f"calibration_{i}.bin").unlink()
        return stats

    def run_once(self, model_path, array):
        """The first output of one run."""
        path, out = self.work_dir / "check_in.bin", self.work_dir / "check_out.bin"
        np.ascontiguousarray(array, dtype=np.float32).tofile(path)
        shape = self._call("run", model_path, path, ",".join(str(d) for d in array.shape), out)
        return np.fromfile(out, dtype=np.float32).reshape(
            tuple(int(d) for d in shape.split(",")))

    def time(self, model_path, array, runs, profile_prefix=None):
        """Median milliseconds of `runs` runs (and the profile's path when asked)."""
        path = self.work_dir / "timing.bin"
        np.ascontiguousarray(array, dtype=np.float32).tofile(path)
        args = ["time", model_path, path, ",".join(str(d) for d in array.shape), runs]
        if profile_prefix:
            args.append(profile_prefix)
        out = self._call(*args).split()
        return (float(out[0]), out[1]) if profile_prefix else float(out[0])


# Nodes (output names of the prepared model) left in float in the int8 file, per model.
# The recogniser's first eight convolutions (the stem and the first three depthwise
# blocks, at full line resolution) changed its reading most on small print when
# quantised one at a time (sensitivity.py); kept in float they bring the int8
# recogniser within the accuracy bar on 150-dpi pages. They have few channels, so the
# time is that of the all-int8 model (a 1600-column line: float 144 to 176 ms, all int8
# 78 to 87, these eight float 76 to 89).
FLOAT_NODES = {
    "recognition.onnx": ("batch_norm_2.tmp_2", "depthwise_conv2d_0.tmp_0", "conv2d_186.tmp_0",
                         "depthwise_conv2d_1.tmp_0", "conv2d_187.tmp_0",
                         "depthwise_conv2d_2.tmp_0", "conv2d_188.tmp_0",
                         "depthwise_conv2d_3.tmp_0"),
    # The Vietnamese encoder: its first two convolutions (at full and half line height),
    # and the two products that read its last layer's output, the decoder layers'
    # cross-attention keys and values and the CTC head (whose readings guide the
    # decoder). Quantised one at a time on rendered lines, the first convolution moved
    # the keys and values by 1.8 % (mean |difference| over mean |value|), the uint8 copy
    # of the last layer's output that the two products read by 1.3 %, the second
    # convolution by 1.0 %, every other layer by 0.8 % or less; the all-int8 encoder
    # misread long clean validation lines (CER 0.19 -> 0.57 %), this one keeps every
    # validation and held-out category within the bar, at about half the float
    # encoder's time (models/vi/README.md, "int8 encoder").
    "model_encoder.onnx": ("/encoder/cnn.0/Conv_output_0", "/encoder/cnn.4/Conv_output_0",
                           "/Gemm_output_0_lumo_matmul", "/Gemm_1_output_0_lumo_matmul"),
}
# The encoder for black-and-white pages is the same network with other weights.
FLOAT_NODES["model_encoder_binarised.onnx"] = FLOAT_NODES["model_encoder.onnx"]
# Models whose Gemms prepare() writes as MatMul + Add (so that plan() sees them) and
# whose int8 file runs its max-pools on uint8 (pooled_ranges, uint8_pools_after_float).
# The English files are made as before: their ranges name the tensors of that form.
GEMMS_AS_MATMULS = frozenset({"model_encoder.onnx", "model_encoder_binarised.onnx"})
POOLS_IN_UINT8 = GEMMS_AS_MATMULS


def int8_model(runner, float_path, work_dir, ranges):
    """The int8 model of the float model at `float_path`, from calibrated `ranges`, with
    the nodes of FLOAT_NODES for its file name left in float."""
    model = prepare(runner, float_path, work_dir / (float_path.stem + ".prepared.onnx"))
    float_nodes = set(FLOAT_NODES.get(float_path.name, ()))
    missing = float_nodes - {node.output[0] for node in model.graph.node}
    if missing:
        raise RangesMismatch(f"{float_path.name} has no node {sorted(missing)[0]} to keep in float")
    pools = float_path.name in POOLS_IN_UINT8
    model = quantize(model, ranges, float_nodes, pools_keep_range=pools)
    if pools:
        uint8_pools_after_float(model)
        onnx.checker.check_model(model)
    return model
