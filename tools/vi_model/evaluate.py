"""CER and exact-line rate of the shipped Vietnamese model on the held-out evaluation set,
read end to end by the engine (`extract`, detection included), and the same for
`tesseract -l vie --psm 7` on the same pages when tesseract is installed.

Runs under python3.10 with the engine module; standard library only. Render the set
first with render_eval.py (/usr/bin/python3, which has PIL).

  python3.10 tools/vi_model/evaluate.py train_runs/vi_eval WEIGHTS_DIR \
      [--module-dir build/python] [--no-tesseract] [--boxes-out BOXES.json]

WEIGHTS_DIR holds "detection.onnx", "classification.onnx" and the three files of models/vi.
A page where the detector finds several boxes is read as their texts joined by spaces.
--boxes-out writes the detector's boxes of every page ({stem: [box, ...]}), from which
detector_crops.py cuts the same lines for the recogniser alone.
"""
import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import metrics  # noqa: E402


def import_engine(module_dir):
    candidates = [module_dir] if module_dir else sorted(glob.glob(
        os.path.join(os.path.dirname(__file__), "..", "..", "build*", "python")))
    for d in candidates:
        if glob.glob(os.path.join(d, "_lumo_core*.so")):
            sys.path.insert(0, os.path.abspath(d))
            import _lumo_core
            return _lumo_core, d
    raise SystemExit(f"no _lumo_core module in {candidates}")


def boxes_of(lines):
    """The boxes of `extract(..., return_dict=True)` lines as JSON-ready lists of 4 corners."""
    return [[list(corner) for corner in line["box"]] for line in lines]


def report(name, truths, preds, seconds):
    cer, exact = metrics.score(truths, preds)
    print(f"{name}: CER {cer * 100:.2f}%  exact lines {exact * 100:.1f}%  "
          f"({len(truths)} lines; per page mean {statistics.mean(seconds) * 1000:.1f} ms, "
          f"median {statistics.median(seconds) * 1000:.1f} ms)")
    for t, p in [(t, p) for t, p in zip(truths, preds) if t != p][:10]:
        print(f"  truth {t!r}\n  read  {p!r}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("eval_dir")
    p.add_argument("weights_dir")
    p.add_argument("--module-dir", help="folder of _lumo_core*.so (default: build*/python)")
    p.add_argument("--no-tesseract", action="store_true")
    p.add_argument("--no-engine", action="store_true")
    p.add_argument("--boxes-out", help="write the engine's boxes of every page to this JSON file")
    args = p.parse_args()
    items = metrics.read_truth(args.eval_dir)
    truths = [t for _, t in items]
    pages = [os.path.join(args.eval_dir, f"page_{stem}.png") for stem, _ in items]

    if not args.no_engine:
        core, found_in = import_engine(args.module_dir)
        engine = core.OcrEngine(args.weights_dir)
        engine.extract(pages[0], lang="vi")  # creates the models outside the timed calls
        preds, seconds, boxes = [], [], {}
        for (stem, _), page in zip(items, pages):
            start = time.perf_counter()
            lines = engine.extract(page, lang="vi", return_dict=True)
            seconds.append(time.perf_counter() - start)
            preds.append(" ".join(line["text"] for line in lines))
            boxes[stem] = boxes_of(lines)
        report(f"engine ({found_in})", truths, preds, seconds)
        if args.boxes_out:
            with open(args.boxes_out, "w", encoding="utf-8") as f:
                json.dump(boxes, f)

    if args.no_tesseract:
        return 0
    if shutil.which("tesseract") is None:
        print("tesseract: not installed, skipped")
        return 0
    preds, seconds = [], []
    for page in pages:
        start = time.perf_counter()
        out = subprocess.run(["tesseract", page, "stdout", "-l", "vie", "--psm", "7"],
                             capture_output=True, text=True, check=True).stdout
        seconds.append(time.perf_counter() - start)
        preds.append(" ".join(out.split()))
    report("tesseract -l vie --psm 7", truths, preds, seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
