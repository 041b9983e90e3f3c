"""Cuts the held-out lines out of their pages along the engine's own detector boxes, the way
the engine crops a line, and writes them as an evaluation set for the recogniser alone
(`truth.tsv` and `lines.bin`, read by evaluate_onnx.py). Comparing the figures on these crops
with those on the rendered crops separates what the recogniser loses to the detector's boxes.

  python3.10 tools/vi_model/evaluate.py train_runs/vi_val400 weights --no-tesseract \
      --boxes-out train_runs/vi_val400_boxes.json
  /usr/bin/python3 tools/vi_model/detector_crops.py train_runs/vi_val400 \
      train_runs/vi_val400_boxes.json train_runs/vi_val400_det [--grow 0.1]

--grow scales each box's height about its centre (0.1: 10 % taller) to measure how much the
recogniser depends on the vertical extent of its crops. Pages with other than one box are
left out (and counted). --images writes each crop as "crop_STEM.png" (R,G,B, before the
encoder's resize) instead of "lines.bin": training material for train.py --detector-crops,
from the pages of training_pages.py and the boxes of detect_boxes.py.
"""
import argparse
import json
import os
import sys

import cv2
import numpy as np

import metrics
import render

TALL_CROP_RATIO = 1.5  # the engine turns crops at least this much taller than wide


def engine_crop(page_bgr, box):
    """The line under `box` (4 corners, clockwise from top-left) as the engine warps it."""
    b = np.asarray(box, np.float32)
    width = max(1, int(max(np.linalg.norm(b[0] - b[1]), np.linalg.norm(b[2] - b[3]))))
    height = max(1, int(max(np.linalg.norm(b[0] - b[3]), np.linalg.norm(b[1] - b[2]))))
    target = np.float32([[0, 0], [width, 0], [width, height], [0, height]])
    line = cv2.warpPerspective(page_bgr, cv2.getPerspectiveTransform(b, target), (width, height),
                               flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)
    if line.shape[0] / line.shape[1] >= TALL_CROP_RATIO:
        line = cv2.rotate(line, cv2.ROTATE_90_COUNTERCLOCKWISE)
    return line


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("eval_dir")
    p.add_argument("boxes_json")
    p.add_argument("out_dir")
    p.add_argument("--grow", type=float, default=0.0, help="relative change of each box's height")
    p.add_argument("--images", action="store_true", help="write crop PNGs instead of lines.bin")
    args = p.parse_args()
    with open(args.boxes_json, encoding="utf-8") as f:
        boxes = json.load(f)
    os.makedirs(args.out_dir, exist_ok=True)
    kept = skipped = 0
    with open(os.path.join(args.out_dir, "truth.tsv"), "w", encoding="utf-8") as truth, \
            open(os.devnull if args.images else os.path.join(args.out_dir, "lines.bin"), "wb") as tensors:
        for stem, text in metrics.read_truth(args.eval_dir):
            if len(boxes.get(stem, [])) != 1:
                skipped += 1
                continue
            box = np.asarray(boxes[stem][0], np.float32)
            if args.grow:
                centre_y = box[:, 1].mean()
                box[:, 1] = centre_y + (box[:, 1] - centre_y) * (1 + args.grow)
            page = cv2.imread(os.path.join(args.eval_dir, f"page_{stem}.png"), cv2.IMREAD_COLOR)
            rgb = engine_crop(page, box)[:, :, ::-1]  # cv2 reads B,G,R
            if args.images:
                render.save_png(os.path.join(args.out_dir, f"crop_{stem}.png"), np.ascontiguousarray(rgb))
            else:
                render.write_encoder_input(tensors, render.engine_input(rgb))
            truth.write(f"{stem}\t{text}\n")
            kept += 1
    print(f"{kept} lines cut along the detector's boxes -> {args.out_dir}"
          + (f" ({skipped} pages without exactly one box left out)" if skipped else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
