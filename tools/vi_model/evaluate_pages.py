"""Reads Vietnamese pages (render_vi_pages.py, or any set in render_docs.py's format)
through the engine's `extract` and, unless --no-tesseract, through `tesseract IMAGE - -l vie`
(OMP_THREAD_LIMIT=1), and reports per page and in total: CER over the page text, errors by
kind over the page (error_kinds.py: dropped, inserted and repeated words, doubled
characters, tone and other mark confusions), lines that ran to the decoder's token cap
(confidence 0 with text) and the time per character.

Runs under python3.10 with the engine module; standard library only.

  python3.10 tools/vi_model/evaluate_pages.py SET_DIR WEIGHTS_DIR [--module-dir build/python] \\
      [--no-tesseract] [--no-engine] [--repeats 1] [--json OUT.json]
"""
import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "benchmarks", "pages"))
import doc_metrics  # noqa: E402
import error_kinds  # noqa: E402
from evaluate import import_engine  # noqa: E402
from evaluate_long_lines import KINDS, tesseract_reading  # noqa: E402


def row_for(doc, truth, read, seconds, capped):
    counts = error_kinds.line_errors(truth, read)
    return {"doc": doc["name"], "truth": truth, "read": read, "seconds": seconds, "capped": capped,
            "cer": doc_metrics.cer(truth, read), "f1": doc_metrics.word_f1(truth, read), "counts": counts}


def summarise(title, rows):
    print(f"\n{title}")
    print(f"{'page':22} {'CER %':>7} {'F1':>6} {'capped':>6} " + " ".join(f"{k.split('_')[0]:>8}" for k in KINDS)
          + f" {'ms/char':>8}")
    for r in rows + [None]:
        if r is None:
            chars = sum(x["counts"]["chars"] for x in rows)
            errors = sum(x["counts"]["char_errors"] for x in rows)
            name, cer = "all pages", errors / max(chars, 1)
            f1 = statistics.median(x["f1"] for x in rows)
            capped = sum(x["capped"] for x in rows)
            counts = {k: sum(x["counts"][k] for x in rows) for k in KINDS}
            ms = 1000 * sum(x["seconds"] for x in rows) / max(chars, 1)
        else:
            name, cer, f1, capped, counts = r["doc"], r["cer"], r["f1"], r["capped"], r["counts"]
            ms = 1000 * r["seconds"] / max(r["counts"]["chars"], 1)
        print(f"{name:22} {100 * cer:7.2f} {f1:6.3f} {capped:6} " + " ".join(f"{counts[k]:8}" for k in KINDS)
              + f" {ms:8.2f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("set_dir")
    p.add_argument("weights_dir")
    p.add_argument("--module-dir", help="folder of _lumo_core*.so (default: build*/python)")
    p.add_argument("--no-tesseract", action="store_true")
    p.add_argument("--no-engine", action="store_true")
    p.add_argument("--repeats", type=int, default=1, help="engine runs per page (time: the median)")
    p.add_argument("--json", help="write every page's reading and counts here")
    args = p.parse_args()

    with open(os.path.join(args.set_dir, "manifest.json"), encoding="utf-8") as f:
        docs = [d for d in json.load(f) if d["lang"] == "vi"]
    if not docs:
        raise SystemExit(f"no Vietnamese documents in {args.set_dir}/manifest.json")
    paths = {d["name"]: os.path.join(args.set_dir, d["file"]) for d in docs}
    truths = {}
    for d in docs:
        with open(os.path.join(args.set_dir, d["name"] + ".txt"), encoding="utf-8") as f:
            truths[d["name"]] = f.read()
    results = {}

    if not args.no_engine:
        core, found_in = import_engine(args.module_dir)
        engine = core.OcrEngine(args.weights_dir)
        engine.extract(paths[docs[0]["name"]], lang="vi")  # opens the models outside the timed calls
        rows = []
        for d in docs:
            times = []
            for _ in range(args.repeats):
                start = time.perf_counter()
                lines = engine.extract(paths[d["name"]], lang="vi", return_dict=True)
                times.append(time.perf_counter() - start)
            read = "\n".join(line["text"] for line in lines)
            capped = sum(1 for line in lines if line["confidence"] == 0.0 and line["text"])
            rows.append(row_for(d, truths[d["name"]], read, statistics.median(times), capped))
            print(f"engine {d['name']}: CER {100 * rows[-1]['cer']:.2f} %", flush=True)
        summarise(f"engine ({found_in}, weights {args.weights_dir})", rows)
        results["engine"] = rows

    if not args.no_tesseract:
        rows = []
        for d in docs:
            out, seconds = tesseract_reading(paths[d["name"]])
            rows.append(row_for(d, truths[d["name"]], out, seconds, 0))
        summarise("tesseract -l vie (OMP_THREAD_LIMIT=1, whole process)", rows)
        results["tesseract"] = rows

    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
