"""Exports a training checkpoint as the engine's "model_encoder.onnx", "model_decoder.onnx"
and "vocab.json", and checks the files against what the engine expects of them.

  /usr/bin/python3 tools/vi_model/export.py train_runs/vi/best.pt models/vi [--ctc-guide 2]

The files compute the network as fast_graphs.py arranges it for the engine's decoding loop
("memory" holds the decoder's cross-attention keys and values). The decoder reads a batch
of lines per run and computes only the newest position, carrying the self-attention keys
and values of the earlier ones between runs (ByLineDecoder: "tgt_inp" [T, B],
"memory_by_line" [B, C, S], each line's memory with its positions last and padded after
its own, "memory_lengths" [B], "past" [2 L, B, T - 1, D] -> "output" [1, B, V], "present"
[2 L, B, T, D]). With --memory-by-position it reads "memory" [S, B, C] instead
(IncrementalDecoder, the same scores; it transposes the memory at every run). With
--full-prefix-decoder it computes the whole prefix at every run instead (BatchDecoder, the
same inputs without "past", "output" [T, B, V]); with --single-line-decoder it reads one
line ("tgt_inp" [T, 1], "memory" [S, 1, C]), the contract every VietOCR-family decoder
meets. With --ctc-guide the
encoder file also runs the CTC head and appends the guide's targets to "memory", and the
decoder file adds the guide of model.ctc_guide, with that weight, to its scores; the
checkpoint must then have a trained CTC head (train.py fits one; fit_ctc_head.py fits one
for a checkpoint rebuilt from ONNX).
"""
import argparse
import os
import sys

import onnx
import torch

from fast_graphs import BatchDecoder, ByLineDecoder, FastDecoder, FastEncoder, IncrementalDecoder
from model import Recogniser, exported_names
from vocab import VOCAB_SIZE, write_vocab_json

OPSET = 17


def load_model(checkpoint, need_ctc_head=False):
    ckpt = torch.load(checkpoint, map_location="cpu")
    model = Recogniser(VOCAB_SIZE, **ckpt.get("arch", {}))
    missing, unexpected = model.load_state_dict(ckpt["model"], strict=False)
    # Only the CTC head may be absent (checkpoints older than it, or rebuilt from files
    # without it), unless the export carries the guide, which runs it.
    if unexpected or exported_names(missing) or (need_ctc_head and missing):
        raise ValueError(f"{checkpoint}: missing {missing}, unexpected {unexpected}")
    model.eval()
    return model, ckpt


def _dims(value_info):
    return [d.dim_param or d.dim_value for d in value_info.type.tensor_type.shape.dim]


def check_contract(encoder_path, decoder_path):
    """Raises ValueError naming the file and what was found when a graph does not fit."""
    float32, int64 = onnx.TensorProto.FLOAT, onnx.TensorProto.INT64
    enc = onnx.load(encoder_path)
    dec = onnx.load(decoder_path)
    onnx.checker.check_model(enc)
    onnx.checker.check_model(dec)
    enc_in = enc.graph.input[0]
    if enc_in.type.tensor_type.elem_type != float32 or len(_dims(enc_in)) != 4:
        raise ValueError(f"{encoder_path}: input {enc_in.name} is not a float32 rank-4 tensor")
    if [o.name for o in enc.graph.output] != ["memory"]:
        raise ValueError(f"{encoder_path}: outputs {[o.name for o in enc.graph.output]}, expected ['memory']")
    inputs = {i.name: i for i in dec.graph.input}
    if sorted(inputs) not in (["memory", "tgt_inp"], ["memory", "memory_lengths", "tgt_inp"],
                              ["memory", "memory_lengths", "past", "tgt_inp"],
                              ["memory_by_line", "memory_lengths", "past", "tgt_inp"]):
        raise ValueError(f"{decoder_path}: inputs {sorted(inputs)}, expected ['memory', 'tgt_inp']"
                         " and optionally 'memory_lengths', or both and 'past', or 'memory_by_line'"
                         " for 'memory' with both")
    if "memory_by_line" in inputs and len(_dims(inputs["memory_by_line"])) != 3:
        raise ValueError(f"{decoder_path}: memory_by_line is not a [B, C, S] tensor")
    if "memory_lengths" in inputs:
        lengths = inputs["memory_lengths"]
        if lengths.type.tensor_type.elem_type != int64 or len(_dims(lengths)) != 1:
            raise ValueError(f"{decoder_path}: memory_lengths is not an int64 [B] tensor")
    if inputs["tgt_inp"].type.tensor_type.elem_type != int64 or len(_dims(inputs["tgt_inp"])) != 2:
        raise ValueError(f"{decoder_path}: tgt_inp is not an int64 [T, B] tensor")
    outputs = {o.name: o for o in dec.graph.output}
    carried = "past" in inputs
    if list(outputs) != (["output", "present"] if carried else ["output"]):
        raise ValueError(f"{decoder_path}: outputs {list(outputs)}, expected ['output']"
                         + (" and 'present'" if carried else ""))
    out_dims = _dims(outputs["output"])
    if len(out_dims) != 3 or out_dims[2] != VOCAB_SIZE or (carried and out_dims[0] != 1):
        raise ValueError(f"{decoder_path}: output shape {out_dims}, expected "
                         f"[{1 if carried else 'T'}, B, {VOCAB_SIZE}]")
    if carried:
        past, present = _dims(inputs["past"]), _dims(outputs["present"])
        fixed = [past[0], past[3]] if len(past) == 4 else None
        if (inputs["past"].type.tensor_type.elem_type != float32 or len(past) != 4
                or len(present) != 4 or not all(isinstance(d, int) and d > 0 for d in fixed)
                or [present[0], present[3]] != fixed):
            raise ValueError(f"{decoder_path}: past {past}, present {present}, expected float32 "
                             "[2 L, B, P, D] and [2 L, B, P + 1, D] with the same 2 L and D")
    return _dims(enc_in), _dims(enc.graph.output[0]), _dims(inputs["tgt_inp"]), out_dims


CTC_READING_CHANNEL_KEY = "ctc_reading_channel"


def export(model, out_dir, ctc_guide=0.0, batch=True, carry_past=True, by_line=True):
    os.makedirs(out_dir, exist_ok=True)
    encoder_path = os.path.join(out_dir, "model_encoder.onnx")
    decoder_path = os.path.join(out_dir, "model_decoder.onnx")
    image = torch.rand(1, 3, 32, 200)
    with torch.no_grad():
        # The wrappers are put in evaluation mode: the exporter restores a wrapper's mode
        # afterwards, and a wrapper left in training mode would switch the model to it.
        encoder = FastEncoder(model, guide=bool(ctc_guide)).eval()
        torch.onnx.export(encoder, (image,), encoder_path, opset_version=OPSET,
                          input_names=["image"], output_names=["memory"],
                          dynamic_axes={"image": {3: "width"}, "memory": {0: "positions"}})
        memory = encoder(image)
        if batch and carry_past:
            # Two lines, the second padded, at the third position (two carried), so that no
            # dimension is traced as a constant.
            tgt = torch.tensor([[1, 1], [10, 11], [20, 21]], dtype=torch.long)
            memory = torch.cat([memory, memory], 1)
            lengths = torch.tensor([memory.shape[0], memory.shape[0] - 3], dtype=torch.long)
            layers = len(model.decoder.transformer.layers)
            past = torch.rand(2 * layers, 2, 2, model.decoder.embed.embedding_dim)
            if by_line:
                decoder = ByLineDecoder(model, ctc_guide).eval()
                memory_name, memory_axes = "memory_by_line", {0: "lines", 2: "positions"}
                memory = memory.permute(1, 2, 0).contiguous()
            else:
                decoder = IncrementalDecoder(model, ctc_guide).eval()
                memory_name, memory_axes = "memory", {0: "positions", 1: "lines"}
            torch.onnx.export(decoder, (tgt, memory, lengths, past), decoder_path,
                              opset_version=OPSET,
                              input_names=["tgt_inp", memory_name, "memory_lengths", "past"],
                              output_names=["output", "present"],
                              dynamic_axes={"tgt_inp": {0: "steps", 1: "lines"},
                                            memory_name: memory_axes,
                                            "memory_lengths": {0: "lines"},
                                            "past": {1: "lines", 2: "carried"},
                                            "output": {1: "lines"},
                                            "present": {1: "lines", 2: "steps"}})
        elif batch:
            # Two lines, the second padded, so that no dimension is traced as a constant.
            tgt = torch.tensor([[1, 1], [10, 11], [20, 21]], dtype=torch.long)
            memory = torch.cat([memory, memory], 1)
            lengths = torch.tensor([memory.shape[0], memory.shape[0] - 3], dtype=torch.long)
            decoder = BatchDecoder(model, ctc_guide).eval()
            torch.onnx.export(decoder, (tgt, memory, lengths), decoder_path, opset_version=OPSET,
                              input_names=["tgt_inp", "memory", "memory_lengths"],
                              output_names=["output"],
                              dynamic_axes={"tgt_inp": {0: "steps", 1: "lines"},
                                            "memory": {0: "positions", 1: "lines"},
                                            "memory_lengths": {0: "lines"},
                                            "output": {0: "steps", 1: "lines"}})
        else:
            tgt = torch.tensor([[1], [10], [20]], dtype=torch.long)
            decoder = FastDecoder(model, ctc_guide).eval()
            torch.onnx.export(decoder, (tgt, memory), decoder_path, opset_version=OPSET,
                              input_names=["tgt_inp", "memory"], output_names=["output"],
                              dynamic_axes={"tgt_inp": {0: "steps"}, "memory": {0: "positions"},
                                            "output": {0: "steps"}})
    if ctc_guide:
        # The guide's targets are the memory's last channel: the engine reads the CTC
        # reading from it to check the decoder's words against.
        mark_ctc_reading_channel(decoder_path, encoder(image).shape[2] - 1)
    write_vocab_json(os.path.join(out_dir, "vocab.json"))
    return encoder_path, decoder_path


def mark_ctc_reading_channel(decoder_path, channel):
    """Names, in the decoder file's metadata ("ctc_reading_channel"), the channel of the
    memory that holds the encoder's CTC reading (the class ids of guide_targets)."""
    decoder = onnx.load(decoder_path)
    kept = [p for p in decoder.metadata_props if p.key != CTC_READING_CHANNEL_KEY]
    del decoder.metadata_props[:]
    decoder.metadata_props.extend(kept)
    decoder.metadata_props.add(key=CTC_READING_CHANNEL_KEY, value=str(int(channel)))
    onnx.save(decoder, decoder_path)


def main():
    p = argparse.ArgumentParser(description="Export a checkpoint to the engine's ONNX files.")
    p.add_argument("checkpoint")
    p.add_argument("out_dir")
    p.add_argument("--single-line-decoder", action="store_true",
                   help="export the decoder for one line at a time (tgt_inp [T, 1]) instead of "
                        "a batch of lines with padded memory")
    p.add_argument("--full-prefix-decoder", action="store_true",
                   help="export the batch decoder that computes every position of the prefix at "
                        "every run (no \"past\"/\"present\") instead of the one that carries the "
                        "self-attention keys and values between runs")
    p.add_argument("--memory-by-position", action="store_true",
                   help="export the carrying decoder that reads \"memory\" [S, B, C] (positions "
                        "first) instead of \"memory_by_line\" [B, C, S]")
    p.add_argument("--ctc-guide", type=float, default=0.0,
                   help="weight of the CTC head's reading in the decoder's scores (0: none)")
    args = p.parse_args()
    model, ckpt = load_model(args.checkpoint, need_ctc_head=args.ctc_guide > 0)
    encoder_path, decoder_path = export(model, args.out_dir, args.ctc_guide,
                                         batch=not args.single_line_decoder,
                                         carry_past=not args.full_prefix_decoder,
                                         by_line=not args.memory_by_position)
    shapes = check_contract(encoder_path, decoder_path)
    print(f"exported step {ckpt['step']} ({ckpt['minutes']:.1f} min trained) to {args.out_dir}"
          + (f", CTC guide weight {args.ctc_guide:g}" if args.ctc_guide else ""))
    print("encoder input {}, memory {}; decoder tgt_inp {}, output {}".format(*shapes))
    for path in (encoder_path, decoder_path):
        print(f"{os.path.basename(path)}: {os.path.getsize(path) / 1e6:.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
