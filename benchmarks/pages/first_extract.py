"""Time of the first `extract` of a new engine (which opens the models) against warm calls.

    PYTHONPATH=build/python:python python3.10 benchmarks/pages/first_extract.py \
        [--weights DIR] [--lang en] [--warm 3] [--threads N] [PAGE]

Run it as a fresh process each time (the module keeps nothing between engines, but the
operating system's file cache warms up after the first run): it makes one engine, times its
first `extract` of PAGE (default samples/sample_page.png) and then `--warm` more, and prints
the first, the median of the warm ones and their ratio.
"""
import argparse
import os
import pathlib
import statistics
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("page", nargs="?", default=str(ROOT / "samples" / "sample_page.png"))
    parser.add_argument("--weights", default=os.environ.get("LUMO_WEIGHTS", str(ROOT / "weights")))
    parser.add_argument("--lang", default="en")
    parser.add_argument("--warm", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0,
                        help="the engine's threads (0: every processor this process may use)")
    args = parser.parse_args()
    if args.warm < 1:
        parser.error(f"--warm {args.warm}: need at least 1")

    import _lumo_core

    engine = _lumo_core.OcrEngine(args.weights, threads=args.threads)
    start = time.perf_counter()
    engine.extract(args.page, args.lang)
    first = (time.perf_counter() - start) * 1000.0
    warm = []
    for _ in range(args.warm):
        start = time.perf_counter()
        engine.extract(args.page, args.lang)
        warm.append((time.perf_counter() - start) * 1000.0)
    median = statistics.median(warm)
    print(f"first {first:.0f} ms, warm {median:.0f} ms (median of {args.warm}), "
          f"ratio {first / median:.2f}")


if __name__ == "__main__":
    main()
