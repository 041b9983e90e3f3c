"""Renders augmented training lines as one-line pages, for the engine's detector to box.

The recogniser reads at run time what the detector cuts out, whose boxes differ from the
rendered crops in height, tilt and margins. These pages go through detect_boxes.py
(python3.10, the engine) and detector_crops.py --images, and the crops come back into
training with train.py --detector-crops. Lines come from the training generator and fonts
(never the held-out ones), with the same options as the trainer's.

  /usr/bin/python3 tools/vi_model/training_pages.py train_runs/vi_pages_s1 --seed 1 \
      --count 20000 --wide-fonts --random-line-share 0.2 --repeat-line-share 0.1

With --scan-line-share, that share of the pages holds a stretch of a sentence cut from a
degraded scan instead (data.draw_scan_line, the trainer's option of the same name), so that
the detector boxes scan-like lines too; --scan-hard-share and --scan-hard-bold-share as in
train.py.
"""
import argparse
import os
import sys

import data
import heldout
import render
from text_gen import RANDOM_LINE_SHARE


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("out_dir")
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--count", type=int, default=20000)
    p.add_argument("--random-line-share", type=float, default=RANDOM_LINE_SHARE)
    p.add_argument("--repeat-line-share", type=float, default=0.0)
    p.add_argument("--wide-fonts", action="store_true")
    p.add_argument("--scan-line-share", type=float, default=0.0)
    p.add_argument("--scan-hard-share", type=float, default=0.0)
    p.add_argument("--scan-hard-bold-share", type=float, default=0.0)
    p.add_argument("--scan-sentence-end-share", type=float, default=0.0)
    args = p.parse_args()
    if args.seed in (heldout.VALIDATION_SEED, heldout.TEST_SEED):
        raise SystemExit(f"seed {args.seed} draws the held-out lines; choose another")
    os.makedirs(args.out_dir, exist_ok=True)
    gen, fonts, rng = data.line_source(args.seed, args.random_line_share, args.repeat_line_share,
                                       args.wide_fonts, args.scan_sentence_end_share)
    with open(os.path.join(args.out_dir, "truth.tsv"), "w", encoding="utf-8") as truth:
        for i in range(args.count):
            # No draw for the choice unless asked, so that earlier seeds give the same pages.
            if args.scan_line_share and rng.random() < args.scan_line_share:
                hard = bool(args.scan_hard_share) and rng.random() < args.scan_hard_share
                text, crop = data.draw_scan_line(gen, fonts, rng, hard, args.scan_hard_bold_share)
            else:
                text, crop = data.draw_line(gen, fonts, rng)
            stem = f"{i:06d}"
            render.save_png(os.path.join(args.out_dir, f"page_{stem}.png"), render.one_line_page(crop))
            truth.write(f"{stem}\t{text}\n")
    print(f"{args.count} training pages -> {args.out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
