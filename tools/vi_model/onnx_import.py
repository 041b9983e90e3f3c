"""Rebuilds a training checkpoint from the exported "model_encoder.onnx" and
"model_decoder.onnx", for when the checkpoint itself is gone (the ONNX files are what the
repository keeps).

The export changed the parameters in ways that this undoes:
- each convolution was fused with the batch norm that follows it; the fused weight and bias
  go back as the convolution's weight and a batch norm that only adds the bias (scale 1,
  mean 0, variance 1 - eps), which computes the same in evaluation mode;
- the weights of the plain matrix products (attention input projections, feed-forward
  layers, classifier) were stored transposed under generated names; they are matched to
  the network's linear layers in the order the graph uses them;
- in fast_graphs.py's layout (what export.py writes now) the decoder's parameters keep their
  names, but each cross-attention input projection is split between the two files.
The CTC head is taken from an encoder exported with the guide (export.py --ctc-guide);
a plain export does not hold it, and the checkpoint then goes without one
(fit_ctc_head.py fits it again).

  /usr/bin/python3 tools/vi_model/onnx_import.py models/vi train_runs/vi_onnx/last.pt [--step N]
"""
import argparse
import os
import sys

import onnx
import torch
from onnx import numpy_helper
from torch import nn

from model import Recogniser, exported_names
from vocab import VOCAB_SIZE


def _initializers(graph):
    return {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in graph.initializer}


def _linear_weights_in_graph_order(module):
    """The weights that the export turned into MatMul operands, in the order the forward
    pass uses them: per transformer layer the self-attention input projection and the two
    feed-forward layers, then a classifier if there is one. (The decoder's cross-attention
    input projection keeps its name, because the export splits it into query and key/value.)"""
    names = []
    for i in range(len(module.transformer.layers)):
        prefix = f"transformer.layers.{i}."
        names += [prefix + "self_attn.in_proj_weight", prefix + "linear1.weight", prefix + "linear2.weight"]
    if hasattr(module, "classifier"):
        names.append("classifier.weight")
    return names


def _conv_norm_pairs(encoder):
    """(conv, batch norm) pairs in the order the encoder's forward pass runs them."""
    convs = []

    def collect(seq):
        mods = list(seq)
        for a, b in zip(mods, mods[1:]):
            if isinstance(a, nn.Conv2d) and isinstance(b, nn.BatchNorm2d):
                convs.append((a, b))

    n = encoder.STAGE_MODULES
    if encoder.residual is None:
        collect(encoder.cnn)
        return convs
    collect(encoder.cnn[: (encoder.RESIDUAL_STAGES[0] - 1) * n])
    for stage, block in zip(encoder.RESIDUAL_STAGES, encoder.residual):
        collect(encoder.cnn[(stage - 1) * n: stage * n])
        collect(block.branch)
    collect(encoder.cnn[encoder.RESIDUAL_STAGES[-1] * n:])
    return convs


def _generated_operands(graph, op_type, index):
    """Input `index` of every `op_type` node whose operand is a generated initializer, in
    graph order."""
    inits = {i.name for i in graph.initializer}
    return [node.input[index] for node in graph.node
            if node.op_type == op_type and len(node.input) > index
            and node.input[index] in inits and node.input[index].startswith("onnx::")]


def load_half(module, prefix, graph, values):
    """Copies one exported half (the encoder or the decoder graph, whose initializers are
    `values`) into `module`."""
    state = module.state_dict()
    loaded = set()
    for name, value in values.items():
        if name.startswith(prefix) and name[len(prefix):] in state:
            key = name[len(prefix):]
            if state[key].shape != value.shape:
                raise ValueError(f"{prefix}{key}: shape {list(value.shape)} in the file, "
                                 f"{list(state[key].shape)} in the network")
            state[key] = value
            loaded.add(key)

    linear = _linear_weights_in_graph_order(module)
    operands = _generated_operands(graph, "MatMul", 1)
    if len(operands) != len(linear):
        raise ValueError(f"{prefix[:-1]}: {len(operands)} generated matrix operands, "
                         f"expected {len(linear)} for this network")
    for key, operand in zip(linear, operands):
        value = values[operand].t().contiguous()
        if state[key].shape != value.shape:
            raise ValueError(f"{prefix}{key}: shape {list(value.shape)} from {operand}, "
                             f"expected {list(state[key].shape)}")
        state[key] = value
        loaded.add(key)

    module.load_state_dict(state)
    if hasattr(module, "cnn"):
        weights = _generated_operands(graph, "Conv", 1)
        biases = _generated_operands(graph, "Conv", 2)
        pairs = _conv_norm_pairs(module)
        if len(weights) != len(pairs) or len(biases) != len(pairs):
            raise ValueError(f"{prefix[:-1]}: {len(weights)} fused convolutions, expected {len(pairs)}")
        with torch.no_grad():
            for (conv, norm), w, b in zip(pairs, weights, biases):
                if conv.weight.shape != values[w].shape:
                    raise ValueError(f"convolution {w}: shape {list(values[w].shape)}, "
                                     f"expected {list(conv.weight.shape)}")
                conv.weight.copy_(values[w])
                norm.weight.fill_(1.0)
                norm.bias.copy_(values[b])
                norm.running_mean.zero_()
                norm.running_var.fill_(1.0 - norm.eps)
        owners = {id(m): name for name, m in module.named_modules()}
        for conv, norm in pairs:
            loaded.add(owners[id(conv)] + ".weight")
            loaded.update(owners[id(norm)] + "." + k for k in norm.state_dict())
    missing = [k for k in state if k not in loaded]
    if missing:
        raise ValueError(f"{prefix[:-1]}: no value in the file for {missing}")


def load_fast_decoder(decoder, encoder_values, decoder_values):
    """Copies the decoder out of files in fast_graphs.py's layout, where every parameter keeps
    its name except the cross-attention input projections: their query part is "cross_q.L"
    in the decoder file and their key and value parts are rows of "cross_kv" in the encoder
    file."""
    dim = decoder.embed.embedding_dim
    state = decoder.state_dict()
    for key in state:
        if ".multihead_attn.in_proj_" in key:
            layer = int(key.split(".")[2])
            kind = "weight" if key.endswith("weight") else "bias"
            rows = slice(2 * layer * dim, (2 * layer + 2) * dim)
            value = torch.cat([decoder_values[f"cross_q.{layer}.{kind}"], encoder_values[f"cross_kv.{kind}"][rows]])
        elif "decoder." + key in decoder_values:
            value = decoder_values["decoder." + key]
        else:
            raise ValueError(f"decoder: no value in the file for {key}")
        if value.shape != state[key].shape:
            raise ValueError(f"decoder.{key}: shape {list(value.shape)} in the file, expected {list(state[key].shape)}")
        state[key] = value
    decoder.load_state_dict(state)


def import_model(model_dir, encoder_layers, residual_convs):
    """(model, whether the files held the CTC head)."""
    model = Recogniser(VOCAB_SIZE, encoder_layers=encoder_layers, residual_convs=residual_convs)
    encoder = onnx.load(os.path.join(model_dir, "model_encoder.onnx")).graph
    decoder = onnx.load(os.path.join(model_dir, "model_decoder.onnx")).graph
    encoder_values, decoder_values = _initializers(encoder), _initializers(decoder)
    load_half(model.encoder, "encoder.", encoder, encoder_values)
    if "cross_kv.weight" in encoder_values:
        load_fast_decoder(model.decoder, encoder_values, decoder_values)
    else:  # the plain layout of torch's own transformer layers
        load_half(model.decoder, "decoder.", decoder, decoder_values)
    model.eval()
    return model, load_ctc_head(model, encoder_values)


def load_ctc_head(model, values):
    """Copies the CTC head out of the initializers of an encoder exported with the guide
    (export.py --ctc-guide); False when the file has none."""
    if "ctc_head.weight" not in values:
        return False
    weight = values["ctc_head.weight"]
    if weight.shape != model.ctc_head.weight.shape:
        raise ValueError(f"CTC head: shape {list(weight.shape)}, expected {list(model.ctc_head.weight.shape)}")
    with torch.no_grad():
        model.ctc_head.weight.copy_(weight)
        model.ctc_head.bias.copy_(values["ctc_head.bias"])
    return True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("model_dir")
    p.add_argument("checkpoint")
    p.add_argument("--encoder-layers", type=int, default=2)
    p.add_argument("--no-residual-convs", dest="residual_convs", action="store_false")
    p.add_argument("--step", type=int, default=0, help="training step the files were exported at (for the record)")
    args = p.parse_args()
    model, has_head = import_model(args.model_dir, args.encoder_layers, args.residual_convs)
    os.makedirs(os.path.dirname(os.path.abspath(args.checkpoint)), exist_ok=True)
    state = model.state_dict()
    if not has_head:
        # Left out, so that an export that needs the head refuses the checkpoint until
        # fit_ctc_head.py has fitted one.
        state = {k: state[k] for k in exported_names(state)}
    torch.save({"model": state, "arch": model.arch, "step": args.step, "minutes": 0.0,
                "source": os.path.abspath(args.model_dir)}, args.checkpoint)
    print(f"{args.model_dir} -> {args.checkpoint}" + (" (with its CTC head)" if has_head else " (no CTC head)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
