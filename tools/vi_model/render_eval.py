"""Renders the fixed held-out evaluation set (PIL is only available to /usr/bin/python3).

Writes to OUT_DIR, for line i of the set:
  line_iii.png  the line as the engine would crop it (for the recogniser alone),
  page_iii.png  the same line on a small page with a plain margin (for extract and tesseract),
and "truth.tsv" (file stem, tab, text, one line each) and "lines.bin" (the engine's encoder
inputs: int32 width then float32 [3][32][width] per line, for ort_greedy).

  /usr/bin/python3 tools/vi_model/render_eval.py train_runs/vi_eval [--count 200]
"""
import argparse
import os
import sys

import heldout
import render


def main():
    p = argparse.ArgumentParser(description="Render the held-out evaluation lines.")
    p.add_argument("out_dir")
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--seed", type=int, default=heldout.TEST_SEED)
    args = p.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    lines = heldout.held_out_lines(args.seed, args.count)
    with open(os.path.join(args.out_dir, "truth.tsv"), "w", encoding="utf-8") as truth, \
            open(os.path.join(args.out_dir, "lines.bin"), "wb") as tensors:
        for i, (text, font, size, crop) in enumerate(lines):
            stem = f"{i:03d}"
            render.save_png(os.path.join(args.out_dir, f"line_{stem}.png"), crop)
            render.save_png(os.path.join(args.out_dir, f"page_{stem}.png"), render.one_line_page(crop))
            truth.write(f"{stem}\t{text}\n")
            render.write_encoder_input(tensors, render.engine_input(crop))
    print(f"{len(lines)} lines in {', '.join(os.path.basename(f) for f in render.held_out_fonts())} "
          f"-> {args.out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
