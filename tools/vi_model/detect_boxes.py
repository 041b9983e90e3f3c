"""Writes the engine's detector boxes of every page of a set ({stem: [box, ...]}, box = 4
corners) for detector_crops.py. Runs under python3.10 with the engine module.

  python3.10 tools/vi_model/detect_boxes.py train_runs/vi_pages_s1 WEIGHTS_DIR \
      train_runs/vi_pages_s1/boxes.json [--module-dir build/python]

The boxes do not depend on the language, so the pages are read with the faster English
recogniser; WEIGHTS_DIR needs "detection.onnx", "classification.onnx" and "recognition.onnx".
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import metrics  # noqa: E402
from evaluate import boxes_of, import_engine  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("pages_dir")
    p.add_argument("weights_dir")
    p.add_argument("boxes_json")
    p.add_argument("--module-dir", help="folder of _lumo_core*.so (default: build*/python)")
    args = p.parse_args()
    core, _ = import_engine(args.module_dir)
    engine = core.OcrEngine(args.weights_dir)
    boxes = {}
    for stem, _ in metrics.read_truth(args.pages_dir):
        lines = engine.extract(os.path.join(args.pages_dir, f"page_{stem}.png"), lang="en",
                               return_dict=True)
        boxes[stem] = boxes_of(lines)
    with open(args.boxes_json, "w", encoding="utf-8") as f:
        json.dump(boxes, f)
    one = sum(len(b) == 1 for b in boxes.values())
    print(f"{len(boxes)} pages, {one} with exactly one box -> {args.boxes_json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
