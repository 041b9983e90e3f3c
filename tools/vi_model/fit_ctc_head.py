"""Fits the CTC head of a checkpoint on its frozen encoder.

The head is a single linear layer on the encoder's memory. Training always fitted it beside
the rest of the network, but files exported without the CTC guide do not hold it, so a
checkpoint rebuilt from such files (onnx_import.py) comes without it. Because the encoder learnt under that loss, its
memory is already aligned with the characters, and a linear head on the frozen memory
recovers a CTC reading within minutes. Everything else in the checkpoint is left as it was.

  tools/vi_model/train.sh fit_ctc_head.py train_runs/vi_onnx/last.pt train_runs/vi_onnx/ctc.pt \
      --minutes 15 --seed 31
"""
import argparse
import sys
import time

import torch

import data
import heldout
import metrics
import render
from model import Recogniser, ctc_reading
from train import ctc_loss
from vocab import VOCAB_SIZE, decode


def ctc_cer(model, lines):
    """CER of the head's greedy CTC reading of rendered lines."""
    preds = []
    with torch.no_grad():
        for text, _, _, rgb in lines:
            memory = model.encoder(torch.from_numpy(render.engine_input(rgb)).unsqueeze(0))
            preds.append(decode(ctc_reading(model.ctc_head(memory)[:, 0].argmax(-1)).tolist()))
    return metrics.score([t for t, *_ in lines], preds)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("checkpoint")
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=20.0)
    p.add_argument("--seed", type=int, default=31)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--batch-size", type=int, default=32)
    p.add_argument("--eval-lines", type=int, default=200)
    p.add_argument("--random-line-share", type=float, default=0.2)
    p.add_argument("--repeat-line-share", type=float, default=0.1)
    args = p.parse_args()

    ckpt = torch.load(args.checkpoint, map_location="cpu")
    model = Recogniser(VOCAB_SIZE, **ckpt.get("arch", {}))
    model.load_state_dict(ckpt["model"], strict=False)
    model.eval()  # batch norm statistics and dropout of the frozen network stay as trained
    for param in model.parameters():
        param.requires_grad_(False)
    head = model.ctc_head
    for param in head.parameters():
        param.requires_grad_(True)
    optimizer = torch.optim.AdamW(head.parameters(), lr=args.lr, weight_decay=0.0)

    validation = heldout.held_out_lines(heldout.VALIDATION_SEED, args.eval_lines)
    cer, exact = ctc_cer(model, validation)
    print(f"before: CTC reading CER {cer * 100:.2f}% exact {exact * 100:.1f}%", flush=True)
    stream = data.BatchStream(seed=args.seed, batch_size=args.batch_size,
                              random_line_share=args.random_line_share,
                              repeat_line_share=args.repeat_line_share, wide_fonts=True)
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=1, prefetch_factor=6,
                                         persistent_workers=True)
    start = time.monotonic()
    step, window = 0, []
    for images, memory_pad, _, tgt_out, _ in loader:
        minutes = (time.monotonic() - start) / 60
        if minutes >= args.minutes:
            break
        for group in optimizer.param_groups:  # linear decay to zero over the budget
            group["lr"] = args.lr * (1 - minutes / args.minutes)
        with torch.no_grad():
            memory = model.encoder(images, memory_pad)
        loss = ctc_loss(head(memory), memory_pad, tgt_out)
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        optimizer.step()
        step += 1
        window.append(loss.item())
        if step % 100 == 0:
            print(f"step {step} min {minutes:.1f} CTC loss {sum(window) / len(window):.4f}", flush=True)
            window = []
    cer, exact = ctc_cer(model, validation)
    print(f"after {step} steps: CTC reading CER {cer * 100:.2f}% exact {exact * 100:.1f}%", flush=True)
    ckpt["model"] = model.state_dict()
    torch.save(ckpt, args.out)
    print(f"-> {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
