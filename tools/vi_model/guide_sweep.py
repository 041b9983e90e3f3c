"""Reads an evaluation set with a checkpoint's decoder at several CTC guide weights (see
model.ctc_guide) and prints CER and exact lines for each, with the lines that a weight
reads differently from the unguided decoder. Meant for the validation sets only: the weight
that ships is chosen here, and the test lines are read once with it.

  /usr/bin/python3 tools/vi_model/guide_sweep.py train_runs/vi_val400_det \
      train_runs/vi_onnx/ctc.pt --weights 0 1 2 3 5
"""
import argparse
import os
import sys

import torch

import metrics
from evaluate_onnx import read_tensors
from export import load_model
from model import ctc_reading, greedy_decode, guided_halves
from vocab import decode


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("eval_dir")
    p.add_argument("checkpoint")
    p.add_argument("--weights", type=float, nargs="+", default=[0.0, 2.0, 3.0, 4.0, 5.0, 8.0])
    args = p.parse_args()
    torch.set_num_threads(1)
    model, _ = load_model(args.checkpoint, need_ctc_head=True)
    truths = [text for _, text in metrics.read_truth(args.eval_dir)]
    images = [torch.from_numpy(x.copy()) for x in read_tensors(os.path.join(args.eval_dir, "lines.bin"))]
    with torch.no_grad():
        ctc = [decode(ctc_reading(model.ctc_head(model.encoder(x))[:, 0].argmax(-1)).tolist()) for x in images]
    cer, exact = metrics.score(truths, ctc)
    print(f"CTC head alone: CER {cer * 100:.2f}%  exact {exact * 100:.1f}%", flush=True)
    plain = None
    for weight in args.weights:
        halves = guided_halves(model, weight)
        preds = [decode(greedy_decode(model, x, **halves)[1:]) for x in images]
        cer, exact = metrics.score(truths, preds)
        errors = sum(metrics.edit_distance(t, pr) for t, pr in zip(truths, preds))
        print(f"guide weight {weight:g}: CER {cer * 100:.2f}%  exact {exact * 100:.1f}%  "
              f"({errors} wrong characters)", flush=True)
        if plain is None:
            plain = preds
            continue
        for t, before, after, c in zip(truths, plain, preds, ctc):
            if before != after:
                print(f"    truth {t!r}\n    plain {before!r}\n    guide {after!r}  (ctc {c!r})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
