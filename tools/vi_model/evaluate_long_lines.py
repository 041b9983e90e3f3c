"""Reads the lines of render_long_lines.py through the engine (`OcrEngine.extract`,
detection included) and, unless --no-tesseract, through `tesseract -l vie --psm 7`, and
reports per degradation kind: CER, exact lines, errors by kind (dropped, inserted and
repeated words, doubled characters, tone and other mark confusions), lines that ran to
the decoder's token cap, and the time per character.

Runs under python3.10 with the engine module; standard library only.

  python3.10 tools/vi_model/evaluate_long_lines.py LINES_DIR WEIGHTS_DIR \\
      [--module-dir build/python] [--no-tesseract] [--no-engine] [--show 5] \\
      [--by-aspect] [--json OUT.json]

A line where the detector finds several boxes is read as their texts joined by spaces. A
line counts as run to the token cap when the engine gives it confidence 0 with text (the
engine's mark for such a line) or when its text holds 129 characters or more (what a
single decoding that never ended produces, one character per token). --by-aspect also
groups the engine's CER by the width of the detector's box in box heights, which is what
chose the width at which the recogniser cuts a line into pieces.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import error_kinds  # noqa: E402
from evaluate import import_engine  # noqa: E402

# One character per token: a decoding that stops at the cap of 129 tokens without an end
# token gives this many characters.
CAP_CHARS = 129
def tesseract_reading(image, *options):
    """`tesseract IMAGE - -l vie OPTIONS` with OMP_THREAD_LIMIT=1, its fastest setting here:
    (its text, the seconds of the whole process)."""
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    start = time.perf_counter()
    out = subprocess.run(["tesseract", image, "-", "-l", "vie", *options],
                         capture_output=True, text=True, env=env, check=True).stdout
    return out, time.perf_counter() - start


KINDS = ("dropped_words", "merged_words", "inserted_words", "split_words", "repeated_words",
         "doubled_chars", "tone_confusions", "mark_confusions")


def read_table(path, columns):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t", columns - 1) for line in f if line.strip()]


def box_aspect(box):
    """Width / height of a box given as four (x, y) corners, top-left first."""
    (x0, y0), (x1, y1), (x2, y2), (x3, y3) = box
    width = ((x1 - x0) ** 2 + (y1 - y0) ** 2) ** 0.5
    height = ((x3 - x0) ** 2 + (y3 - y0) ** 2) ** 0.5
    return width / max(height, 1.0)


def summarise(name, rows, show):
    """Prints one table of a reader's results: rows are dicts per line."""
    print(f"\n{name}")
    print(f"{'kind':>10} {'lines':>5} {'CER %':>7} {'exact':>6} {'capped':>6} "
          + " ".join(f"{k.split('_')[0][:7]:>7}" for k in KINDS) + f" {'ms/char':>8}")
    groups = {}
    for row in rows:
        groups.setdefault(row["kind"], []).append(row)
    for kind, group in list(groups.items()) + [("all", rows)]:
        chars = sum(r["counts"]["chars"] for r in group)
        errors = sum(r["counts"]["char_errors"] for r in group)
        exact = sum(r["counts"]["char_errors"] == 0 for r in group)
        capped = sum(r["capped"] for r in group)
        per_kind = [sum(r["counts"][k] for r in group) for k in KINDS]
        ms_per_char = 1000.0 * sum(r["seconds"] for r in group) / max(chars, 1)
        print(f"{kind:>10} {len(group):>5} {100.0 * errors / max(chars, 1):>7.2f} "
              f"{100.0 * exact / len(group):>5.0f}% {capped:>6} "
              + " ".join(f"{n:>7}" for n in per_kind) + f" {ms_per_char:>8.2f}")
    wrong = [r for r in rows if r["counts"]["char_errors"]]
    for r in sorted(wrong, key=lambda r: -r["counts"]["char_errors"])[:show]:
        print(f"  [{r['stem']} {r['kind']}] truth {r['truth']!r}\n  {' ' * (len(r['stem']) + len(r['kind']) + 3)} read  {r['read']!r}")


def by_aspect(rows):
    print("\nengine CER by the detector box's width in box heights")
    bins = {}
    for row in rows:
        if row.get("aspect") is None:
            continue
        bins.setdefault(int(row["aspect"] // 2) * 2, []).append(row)
    for low in sorted(bins):
        group = bins[low]
        chars = sum(r["counts"]["chars"] for r in group)
        errors = sum(r["counts"]["char_errors"] for r in group)
        capped = sum(r["capped"] for r in group)
        print(f"  {low:>3}-{low + 2:<3} {len(group):>4} lines  CER {100.0 * errors / max(chars, 1):6.2f} %"
              f"  capped {capped}  chars/line {chars / len(group):.0f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("lines_dir")
    p.add_argument("weights_dir")
    p.add_argument("--module-dir", help="folder of _lumo_core*.so (default: build*/python)")
    p.add_argument("--no-tesseract", action="store_true")
    p.add_argument("--no-engine", action="store_true")
    p.add_argument("--show", type=int, default=5, help="worst lines to print per reader")
    p.add_argument("--by-aspect", action="store_true")
    p.add_argument("--json", help="write every line's reading and counts here")
    args = p.parse_args()

    truths = dict(read_table(os.path.join(args.lines_dir, "truth.tsv"), 2))
    meta = {row[0]: row for row in read_table(os.path.join(args.lines_dir, "meta.tsv"), 5)}
    stems = sorted(truths)
    images = {s: os.path.join(args.lines_dir, f"line_{s}.png") for s in stems}
    results = {}

    if not args.no_engine:
        core, found_in = import_engine(args.module_dir)
        engine = core.OcrEngine(args.weights_dir)
        engine.extract(images[stems[0]], lang="vi")  # opens the models outside the timed calls
        rows = []
        for s in stems:
            start = time.perf_counter()
            lines = engine.extract(images[s], lang="vi", return_dict=True)
            seconds = time.perf_counter() - start
            read = " ".join(line["text"] for line in lines)
            capped = any(line["confidence"] == 0.0 and line["text"] for line in lines) or \
                any(len(line["text"]) >= CAP_CHARS for line in lines)
            widest = max(lines, key=lambda line: box_aspect(line["box"]), default=None)
            rows.append({"stem": s, "kind": meta[s][1], "truth": truths[s], "read": read,
                         "boxes": len(lines), "capped": capped, "seconds": seconds,
                         "aspect": box_aspect(widest["box"]) if widest else None,
                         "counts": error_kinds.line_errors(truths[s], read)})
        summarise(f"engine ({found_in})", rows, args.show)
        if args.by_aspect:
            by_aspect(rows)
        results["engine"] = rows

    if not args.no_tesseract:
        rows = []
        for s in stems:
            out, seconds = tesseract_reading(images[s], "--psm", "7")
            read = " ".join(out.split())
            rows.append({"stem": s, "kind": meta[s][1], "truth": truths[s], "read": read,
                         "capped": False, "seconds": seconds,
                         "counts": error_kinds.line_errors(truths[s], read)})
        summarise("tesseract -l vie --psm 7 (OMP_THREAD_LIMIT=1)", rows, args.show)
        results["tesseract"] = rows

    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
