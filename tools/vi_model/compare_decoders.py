"""python3.10: reads a set of images through the engine with two weights directories (two
Vietnamese decoders, say) and compares what they read: line and word texts must be equal,
confidences are compared to their largest difference. Both engines are open in the one
process and each image is read by both in turn (A B, then B A for the next image), so the
times compare under the same load.

  /root/.pyenv/versions/3.10.13/bin/python3.10 tools/vi_model/compare_decoders.py SET \
      WEIGHTS_A WEIGHTS_B [--module-dir build/python]

SET is a folder of render_vi_pages.py (manifest.json), render_long_lines.py (truth.tsv and
line_NNN.png) or render_eval.py (truth.tsv and page_NNN.png). Exits with 1 when a text
differs.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from evaluate import import_engine  # noqa: E402


def set_images(set_dir):
    manifest = os.path.join(set_dir, "manifest.json")
    if os.path.exists(manifest):
        with open(manifest, encoding="utf-8") as f:
            return [os.path.join(set_dir, d["file"]) for d in json.load(f) if d["lang"] == "vi"]
    with open(os.path.join(set_dir, "truth.tsv"), encoding="utf-8") as f:
        stems = [line.split("\t", 1)[0] for line in f if line.strip()]
    images = []
    for stem in stems:
        page = os.path.join(set_dir, f"page_{stem}.png")
        images.append(page if os.path.exists(page) else os.path.join(set_dir, f"line_{stem}.png"))
    return images


def main():
    p = argparse.ArgumentParser(description="Compare the readings of two weights directories.")
    p.add_argument("set_dir")
    p.add_argument("weights_a")
    p.add_argument("weights_b")
    p.add_argument("--module-dir", help="folder of _lumo_core*.so (default: build*/python)")
    args = p.parse_args()

    core, found_in = import_engine(args.module_dir)
    images = set_images(args.set_dir)
    engines = [core.OcrEngine(args.weights_a), core.OcrEngine(args.weights_b)]
    for engine in engines:
        engine.extract(images[0], lang="vi")  # opens the models outside the timed calls
    seconds = [0.0, 0.0]
    lines = words = characters = 0
    line_diff = word_diff = 0.0
    differing = []
    for i, image in enumerate(images):
        readings = [None, None]
        for k in ((0, 1) if i % 2 == 0 else (1, 0)):
            start = time.perf_counter()
            readings[k] = engines[k].extract(image, lang="vi", return_dict=True)
            seconds[k] += time.perf_counter() - start
        a, b = readings
        texts_a = [line["text"] for line in a]
        if texts_a != [line["text"] for line in b] or \
                [[w["text"] for w in line["words"]] for line in a] != \
                [[w["text"] for w in line["words"]] for line in b]:
            differing.append(image)
            continue
        for la, lb in zip(a, b):
            lines += 1
            characters += len(la["text"])
            line_diff = max(line_diff, abs(la["confidence"] - lb["confidence"]))
            for wa, wb in zip(la["words"], lb["words"]):
                words += 1
                word_diff = max(word_diff, abs(wa["confidence"] - wb["confidence"]))
    print(f"{args.set_dir}: {len(images)} images, {lines} lines, {words} words, "
          f"{characters} characters read alike ({found_in})")
    print(f"images read differently: {len(differing)}" + "".join(f"\n  {d}" for d in differing))
    print(f"largest confidence difference: lines {line_diff:.3g}, words {word_diff:.3g}")
    for name, s in zip((args.weights_a, args.weights_b), seconds):
        print(f"{name}: {s:.2f} s in all" + (f", {1000 * s / characters:.2f} ms per character"
                                             if characters else ""))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
