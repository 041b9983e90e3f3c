"""Accuracy and time per kind of document, our engine beside Tesseract in the same run.

    PYTHONPATH=build/python:python python3.10 benchmarks/pages/bench_pages.py SET_DIR \
        [--weights DIR] [--only PREFIX] [--no-tesseract] [--show]

SET_DIR is made by tools/page_eval/render_docs.py (documents, their texts and a
manifest). "ratio" is lumo's time over Tesseract's for the document (category lines: the
median and the worst). For every document: `extract` on a warm engine (median of --repeats runs),
the page decisions of `extract_page` (rotation, detection scale, border), and
`tesseract IMAGE -` with OMP_THREAD_LIMIT=1 (its fastest setting on small machines;
--psm 7 for line images), each scored by CER over the page text and by word F1. Then
one summary row per category.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import doc_metrics  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESSERACT_LANG = {"en": "eng", "vi": "vie"}


def tesseract(path, lang, line):
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    cmd = ["tesseract", str(path), "-", "-l", TESSERACT_LANG[lang]]
    if line:
        cmd += ["--psm", "7"]
    start = time.perf_counter()
    out = subprocess.run(cmd, env=env, capture_output=True, check=True).stdout.decode("utf-8")
    return out, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("set_dir", type=pathlib.Path)
    parser.add_argument("--weights", default=os.environ.get("LUMO_WEIGHTS", str(ROOT / "weights")))
    parser.add_argument("--only", default="", help="documents whose name starts with one of these (comma-separated)")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--no-tesseract", action="store_true")
    parser.add_argument("--show", action="store_true", help="print every reading")
    parser.add_argument("--threads", type=int, default=0,
                        help="the engine's threads (0: every processor this process may use)")
    args = parser.parse_args()

    import _lumo_core
    engine = _lumo_core.OcrEngine(args.weights, threads=args.threads)
    print(f"engine threads: {engine.threads}")
    docs = [d for d in json.loads((args.set_dir / "manifest.json").read_text())
            if d["name"].startswith(tuple(args.only.split(",")))]
    has_page = hasattr(engine, "extract_page")
    for lang in sorted({d["lang"] for d in docs}):   # models opened before timing
        engine.extract(str(args.set_dir / docs[0]["file"]), lang)

    rows = []
    print(f"{'document':28} {'lumo ms':>8} {'CER':>7} {'F1':>6} | {'tess ms':>8} {'CER':>7} "
          f"{'F1':>6} {'ratio':>6} | decisions")
    for doc in docs:
        path = args.set_dir / doc["file"]
        truth = (args.set_dir / (doc["name"] + ".txt")).read_text(encoding="utf-8")
        times, page = [], None
        for _ in range(args.repeats):
            start = time.perf_counter()
            if has_page:
                page = engine.extract_page(str(path), doc["lang"])
                lines = [line["text"] for line in page["lines"]]
            else:
                lines = engine.extract(str(path), doc["lang"])
            times.append(time.perf_counter() - start)
        reading = "\n".join(lines)
        row = {"doc": doc, "ms": 1000 * statistics.median(times),
               "cer": doc_metrics.cer(truth, reading), "f1": doc_metrics.word_f1(truth, reading)}
        decisions = ""
        if page:
            decisions = " ".join(f"{k}={v}" for k, v in page.items() if k != "lines")
        if not args.no_tesseract:
            t_text, t_s = tesseract(path, doc["lang"], doc["category"] == "line")
            row.update(t_ms=1000 * t_s, t_cer=doc_metrics.cer(truth, t_text),
                       t_f1=doc_metrics.word_f1(truth, t_text))
        rows.append(row)
        tess = (f"{row['t_ms']:8.0f} {100 * row['t_cer']:6.2f}% {row['t_f1']:6.3f} "
                f"{row['ms'] / row['t_ms']:5.2f}x"
                if "t_ms" in row else f"{'-':>8} {'-':>7} {'-':>6} {'-':>6}")
        print(f"{doc['name']:28} {row['ms']:8.0f} {100 * row['cer']:6.2f}% {row['f1']:6.3f} | "
              f"{tess} | {decisions}", flush=True)
        if args.show:
            print("    " + "\n    ".join(lines))

    print("\nper category (CER over all characters of the category, F1 and time: medians)")
    groups = {}
    for row in rows:
        key = (row["doc"]["category"], row["doc"]["lang"])
        groups.setdefault(key, []).append(row)
    for (category, lang), group in sorted(groups.items()):
        line = (f"{category + ' ' + lang:16} n={len(group):3} lumo: CER {100 * statistics.mean(r['cer'] for r in group):6.2f}% "
                f"F1 {statistics.median(r['f1'] for r in group):.3f} "
                f"{statistics.median(r['ms'] for r in group):7.0f} ms")
        if "t_ms" in group[0]:
            line += (f" | tesseract: CER {100 * statistics.mean(r['t_cer'] for r in group):6.2f}% "
                     f"F1 {statistics.median(r['t_f1'] for r in group):.3f} "
                     f"{statistics.median(r['t_ms'] for r in group):7.0f} ms"
                     f" | time ratio median {statistics.median(r['ms'] / r['t_ms'] for r in group):.2f}"
                     f" worst {max(r['ms'] / r['t_ms'] for r in group):.2f}")
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
