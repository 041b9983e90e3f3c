"""Pages per second of the lumo command with -j 1 and -j 2 on a folder of pages, with
Tesseract on the same pages in the same run.

    python3.10 benchmarks/cli/bench_jobs.py [FOLDER] [--weights DIR] [--lang en]
        [--repeats 3] [--jobs 1 2] [--no-tesseract]

Without FOLDER, the rendered test pages (tests/data/pages, tests/data/documents and the
sample page, line images left out) are copied into a temporary folder. Each round runs
`lumo -j N --format jsonl --output DIR FOLDER` for every N, in alternation, then
`tesseract PAGE -` (OMP_THREAD_LIMIT=1) over every page, one at a time and two at a
time. Wall times include starting the command and loading the models, as a user sees
them. Prints the median pages per second of each.
"""
import argparse
import concurrent.futures
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".pdf"}


def default_pages(folder):
    sources = [ROOT / "samples" / "sample_page.png"]
    sources += sorted((ROOT / "tests" / "data" / "pages").glob("*.png"))
    sources += sorted(p for p in (ROOT / "tests" / "data" / "documents").iterdir()
                      if p.suffix in PAGE_SUFFIXES and not p.name.startswith("line_"))
    for source in sources:
        shutil.copy(source, folder / source.name)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def run_lumo(folder, jobs, weights, lang, out):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "build" / "python"), str(ROOT / "python"),
                                         env.get("PYTHONPATH", "")])
    command = [sys.executable, "-m", "lumo", "--lang", lang, "--format", "jsonl", "--output",
               str(out), "-j", str(jobs), str(folder)]
    if weights:
        command += ["--weights", str(weights)]
    subprocess.run(command, env=env, check=True, stdin=subprocess.DEVNULL)


def tesseract(page, lang):
    subprocess.run(["tesseract", str(page), "-", "-l", {"en": "eng", "vi": "vie"}[lang]],
                   env=dict(os.environ, OMP_THREAD_LIMIT="1"), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_tesseract(pages, lang, processes):
    with concurrent.futures.ThreadPoolExecutor(processes) as pool:
        list(pool.map(lambda page: tesseract(page, lang), pages))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", type=pathlib.Path)
    parser.add_argument("--weights", type=pathlib.Path)
    parser.add_argument("--lang", default="en", choices=["en", "vi"])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--no-tesseract", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="lumo_bench_jobs_") as tmp:
        tmp = pathlib.Path(tmp)
        folder = args.folder
        if folder is None:
            folder = tmp / "pages"
            folder.mkdir()
            default_pages(folder)
        pages = sorted(p for p in folder.iterdir() if p.suffix.lower() in PAGE_SUFFIXES)
        if any(p.suffix.lower() in {".pdf", ".tif", ".tiff"} for p in pages):
            print("note: PDFs and TIFFs count as one page each in the figures below")
        use_tesseract = not args.no_tesseract and shutil.which("tesseract")
        times = {}
        for _ in range(args.repeats):
            for jobs in args.jobs:
                times.setdefault(f"lumo -j {jobs}", []).append(
                    timed(lambda: run_lumo(folder, jobs, args.weights, args.lang,
                                           tmp / f"out{jobs}")))
            if use_tesseract:
                for processes in (1, 2):
                    times.setdefault(f"tesseract, {processes} at a time", []).append(
                        timed(lambda: run_tesseract(pages, args.lang, processes)))
        print(f"{len(pages)} pages from {folder}, {args.repeats} rounds, {os.cpu_count()} cores")
        for name, seconds in times.items():
            median = statistics.median(seconds)
            print(f"{name:24s} {median:7.2f} s  {len(pages) / median:6.2f} pages/s  "
                  f"(runs: {', '.join(f'{s:.2f}' for s in seconds)})")


if __name__ == "__main__":
    main()
