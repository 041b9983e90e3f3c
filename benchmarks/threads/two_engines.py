"""Two engines on two threads against the same calls one after the other, and the pace of
a Python thread that counts while a page is read.

    PYTHONPATH=build/python:python python3.10 benchmarks/threads/two_engines.py \
        [--weights DIR] [--lang en] [--repeats 3] [--threads N] [PAGE ...]

Each engine reads every page once to open its models, then the timed rounds run: every
page read by engine A then engine B on the calling thread (serial), and A and B on one
thread each (threads). Prints the medians and their ratio, and checks that the threaded
results equal the serial ones. --threads is each engine's (0: every processor the process
may use): `--threads 1` on two processors is two pages at once, one thread each, against
`--threads 2`'s serial figure, one page at a time on both.
"""
import argparse
import os
import pathlib
import statistics
import sys
import threading
import time

import _lumo_core

ROOT = pathlib.Path(__file__).resolve().parents[2]


def serial(engines, pages, lang):
    return [[engine.extract(page, lang) for page in pages] for engine in engines]


def threaded(engines, pages, lang):
    results = [None] * len(engines)

    def run(k):
        results[k] = [engines[k].extract(page, lang) for page in pages]

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(engines))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def timed(function, *args):
    """(wall seconds, process CPU seconds, result) of one call."""
    start, cpu_start = time.perf_counter(), time.process_time()
    result = function(*args)
    return time.perf_counter() - start, time.process_time() - cpu_start, result


def counting_pace(engine, page, lang):
    """Counts of a Python loop per second alone and while `engine` reads `page`."""
    stop = threading.Event()
    counts = []

    def count():
        n = 0
        while not stop.is_set():
            n += 1
        counts.append(n)

    def rate(work):
        stop.clear()
        counter = threading.Thread(target=count)
        start = time.perf_counter()
        counter.start()
        work()
        stop.set()
        counter.join()
        return counts.pop() / (time.perf_counter() - start)

    return rate(lambda: time.sleep(1.0)), rate(lambda: engine.extract(page, lang))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pages", nargs="*", default=[str(ROOT / "samples" / "sample_page.png")])
    parser.add_argument("--weights", default=str(ROOT / "weights"))
    parser.add_argument("--lang", default="en")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0)
    args = parser.parse_args()

    engines = [_lumo_core.OcrEngine(args.weights, threads=args.threads) for _ in range(2)]
    warm = serial(engines, args.pages, args.lang)

    serial_times, thread_times, serial_cpu, thread_cpu = [], [], [], []
    for _ in range(args.repeats):
        seconds, cpu, result = timed(serial, engines, args.pages, args.lang)
        serial_times.append(seconds)
        serial_cpu.append(cpu / seconds)
        if result != warm:
            sys.exit("serial results changed between rounds")
        seconds, cpu, result = timed(threaded, engines, args.pages, args.lang)
        thread_times.append(seconds)
        thread_cpu.append(cpu / seconds)
        if result != warm:
            sys.exit("threaded results differ from serial ones")

    s, t = statistics.median(serial_times), statistics.median(thread_times)
    load = os.getloadavg()[0]
    calls = 2 * len(args.pages)
    print(f"{calls} calls ({len(args.pages)} page(s) x 2 engines), lang {args.lang}, "
          f"median of {args.repeats}")
    # Cores busy on average (process CPU time / wall time): above 1 only when both
    # engines, or ONNX Runtime's own pool, ran at once.
    print(f"  serial:             {s:7.3f} s   {statistics.median(serial_cpu):.2f} cores busy")
    print(f"  two threads:        {t:7.3f} s   {statistics.median(thread_cpu):.2f} cores busy "
          f"({s / t:.2f}x serial speed)")
    print(f"  machine:            {os.cpu_count()} cores, load average {load:.2f} "
          "(other processes share them)")
    print("  results identical:  yes")
    alone, during = counting_pace(engines[0], args.pages[0], args.lang)
    print(f"  counting thread:    {alone:,.0f}/s alone, {during:,.0f}/s during an extract "
          f"({100 * during / alone:.0f} %)")


if __name__ == "__main__":
    main()
