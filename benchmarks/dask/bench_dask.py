"""Pages per second: one process with one engine against lumo.dask on a LocalCluster of
two worker processes (one thread each), the same pages, in alternating rounds; with
`tesseract IMAGE -` (OMP_THREAD_LIMIT=1, one process after the other) beside them.

    PYTHONPATH=build-system-python/python:python /usr/bin/python3 \
        benchmarks/dask/bench_dask.py [--weights DIR] [--lang en] [--rounds 3] \
        [--copies 2] [PAGE ...]

Default pages: the English documents of tests/data/documents. Every engine (the single
one and each worker's) reads every page once before the timed rounds, so the figures
leave out opening the models. Each round reads the pages `--copies` times over.
ONNX Runtime sizes its thread pool by the machine's cores in every process: on a
machine with few cores two workers share them with each other.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import time

import _lumo_core
import lumo.dask

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_PAGES = ["en300_0_binarised.png", "line_00_en.jpg", "line_02_en.png",
                 "page150_0_rot0.png", "page150_0_rot90.png", "page150_0_rot180.png",
                 "page150_0_rot270.png"]


def warm_worker(weights, pages, lang):
    engine = lumo.dask._engine(weights)
    for page in pages:
        engine.extract_page(page, lang)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pages", nargs="*")
    parser.add_argument("--weights", default=str(ROOT / "weights"))
    parser.add_argument("--lang", default="en")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--copies", type=int, default=2)
    args = parser.parse_args()
    pages = args.pages or [str(ROOT / "tests" / "data" / "documents" / p) for p in DEFAULT_PAGES]
    work = pages * args.copies

    from distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    client = Client(cluster)
    engine = _lumo_core.OcrEngine(args.weights)
    single_answers = [lumo.dask.read_source(engine, p, args.lang) for p in pages]
    client.run(warm_worker, args.weights, pages, args.lang)
    tesseract = shutil.which("tesseract")

    figures = {"one process": [], "local cluster, 2 workers": [], "tesseract, 1 process": []}
    for _ in range(args.rounds):
        start = time.perf_counter()
        for page in work:
            lumo.dask.read_source(engine, page, args.lang)
        figures["one process"].append(len(work) / (time.perf_counter() - start))

        start = time.perf_counter()
        answers = list(lumo.dask.read_files(client, work, args.weights, args.lang))
        figures["local cluster, 2 workers"].append(len(work) / (time.perf_counter() - start))
        if [json.loads(a) for a in answers[:len(pages)]] != json.loads(json.dumps(single_answers)):
            raise SystemExit("the cluster's answers differ from the single process's")

        if tesseract:
            start = time.perf_counter()
            for page in work:
                subprocess.run([tesseract, page, "-"], capture_output=True, check=True,
                               env=dict(os.environ, OMP_THREAD_LIMIT="1"))
            figures["tesseract, 1 process"].append(len(work) / (time.perf_counter() - start))

    client.close()
    cluster.close()
    print(f"{len(work)} pages per round ({len(pages)} files x {args.copies}), "
          f"{args.rounds} rounds, {os.cpu_count()} cores")
    for name, values in figures.items():
        if values:
            shown = ", ".join(f"{v:.2f}" for v in values)
            print(f"{name:28s} median {statistics.median(values):6.2f} pages/s  ({shown})")


if __name__ == "__main__":
    main()
