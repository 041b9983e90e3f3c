"""Reads the held-out set with the exported ONNX files through ONNX Runtime (the ort_greedy
program, which decodes as the engine does) and prints CER, exact-line rate and time per
line. With --checkpoint it also decodes every line with PyTorch and counts the lines whose
token sequences differ, which must be none for a faithful export.

  /usr/bin/python3 tools/vi_model/evaluate_onnx.py train_runs/vi_eval models/vi \
      --ort-greedy train_runs/tools/ort_greedy [--checkpoint train_runs/vi/best.pt]
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys

import metrics
from vocab import decode


def read_tensors(path):
    import numpy as np
    tensors = []
    with open(path, "rb") as f:
        while header := f.read(4):
            (width,) = struct.unpack("<i", header)
            tensors.append(np.frombuffer(f.read(3 * 32 * width * 4), "<f4").reshape(1, 3, 32, width))
    return tensors


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("eval_dir")
    p.add_argument("model_dir")
    p.add_argument("--ort-greedy", required=True, help="the compiled ort_greedy program")
    p.add_argument("--checkpoint", help="PyTorch checkpoint the files were exported from")
    p.add_argument("--ctc-guide", type=float, default=0.0, help="the guide weight they were exported with")
    args = p.parse_args()
    truths = [text for _, text in metrics.read_truth(args.eval_dir)]
    run = subprocess.run([args.ort_greedy, os.path.join(args.model_dir, "model_encoder.onnx"),
                          os.path.join(args.model_dir, "model_decoder.onnx"),
                          os.path.join(args.eval_dir, "lines.bin")],
                         check=True, capture_output=True, text=True)
    rows = [list(map(float, line.split())) for line in run.stdout.splitlines()]
    times = [r[0] for r in rows]
    ort_tokens = [[int(t) for t in r[1:]] for r in rows]
    preds = [decode(t) for t in ort_tokens]
    cer, exact = metrics.score(truths, preds)
    print(f"ONNX Runtime: CER {cer * 100:.2f}%  exact lines {exact * 100:.1f}%  ({len(truths)} lines)")
    print(f"time per line (encoder + decoder runs, default session options): mean {statistics.mean(times):.1f} ms, "
          f"median {statistics.median(times):.1f} ms, max {max(times):.1f} ms; "
          f"mean decoder runs {statistics.mean(len(t) for t in ort_tokens):.1f}")
    for t, pr in [(t, pr) for t, pr in zip(truths, preds) if t != pr][:15]:
        print(f"  truth {t!r}\n  read  {pr!r}")
    if args.checkpoint:
        import torch
        from export import load_model
        from model import greedy_decode, guided_halves
        torch.set_num_threads(1)
        model, _ = load_model(args.checkpoint, need_ctc_head=args.ctc_guide > 0)
        halves = guided_halves(model, args.ctc_guide)
        differ = 0
        for x, ort in zip(read_tensors(os.path.join(args.eval_dir, "lines.bin")), ort_tokens):
            if greedy_decode(model, torch.from_numpy(x.copy()), **halves)[1:] != ort:
                differ += 1
        print(f"PyTorch and ONNX Runtime token sequences differ on {differ} of {len(ort_tokens)} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
