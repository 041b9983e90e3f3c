"""Two builds of the module timed on the same pages in paired, interleaved calls.

    python3.10 benchmarks/pages/paired_builds.py MODULE_DIR_A MODULE_DIR_B PAGE... \
        [--weights DIR] [--weights-b DIR] [--rounds 7] [--lang-of PREFIX=LANG ...] [--tesseract]

On a machine whose speed drifts from one minute to the next, two runs of a benchmark
taken minutes apart differ by more than most changes do. Here each build is loaded in
a worker process of its own (the module's name is the same in both, so one process
cannot hold both); every round sends each page to A, then B (or B, then A: the order
alternates), so the two calls of a pair are seconds apart and see the same load. With
--tesseract, `tesseract PAGE -` (OMP_THREAD_LIMIT=1) is timed in the same rounds.
B reads the weights of --weights-b where given (a change of model files), else those of
--weights as A does.

For each page it prints the median warm `extract` time of each build, the median of
the paired ratios B / A with their spread (lowest and highest), and whether the two
builds read the page the same (texts, confidences, boxes, words). A page is read once
by each worker before the rounds start. A page's language is "vi" when its file name
starts with "vi" or holds "_vi", else "en"; --lang-of overrides it by name prefix.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The worker: reads one JSON request per line, answers one JSON line.
WORKER = r"""
import json, sys, time
import _lumo_core
engine = _lumo_core.OcrEngine(sys.argv[1])
for request in sys.stdin:
    page, lang = json.loads(request)
    start = time.perf_counter()
    lines = engine.extract(page, lang, return_dict=True)
    elapsed = (time.perf_counter() - start) * 1000.0
    print(json.dumps([elapsed, lines]), flush=True)
"""


class Worker:
    def __init__(self, module_dir, weights):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(module_dir), str(ROOT / "python")])
        self.process = subprocess.Popen([sys.executable, "-c", WORKER, str(weights)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env, text=True)

    def extract(self, page, lang):
        self.process.stdin.write(json.dumps([page, lang]) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError(f"the worker stopped on {page}")
        elapsed, lines = json.loads(answer)
        return elapsed, lines

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def page_lang(page, overrides):
    name = pathlib.Path(page).name
    for prefix, lang in overrides:
        if name.startswith(prefix):
            return lang
    return "vi" if name.startswith("vi") or "_vi" in name else "en"


def tesseract_ms(page, lang):
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    command = ["tesseract", page, "-", "-l", {"en": "eng", "vi": "vie"}[lang]]
    start = time.perf_counter()
    subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_a")
    parser.add_argument("build_b")
    parser.add_argument("pages", nargs="+")
    parser.add_argument("--weights", default=os.environ.get("LUMO_WEIGHTS", str(ROOT / "weights")))
    parser.add_argument("--weights-b", help="B's weights directory (default: --weights)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--lang-of", action="append", default=[], metavar="PREFIX=LANG")
    parser.add_argument("--tesseract", action="store_true")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error(f"--rounds {args.rounds}: need at least 1")
    overrides = []
    for item in args.lang_of:
        prefix, _, lang = item.partition("=")
        if lang not in ("en", "vi"):
            parser.error(f"--lang-of {item}: LANG must be en or vi")
        overrides.append((prefix, lang))

    workers = [Worker(args.build_a, args.weights),
               Worker(args.build_b, args.weights_b or args.weights)]
    try:
        langs = {page: page_lang(page, overrides) for page in args.pages}
        same = {}
        for page in args.pages:
            readings = [worker.extract(page, langs[page])[1] for worker in workers]
            same[page] = readings[0] == readings[1]
        times = {page: ([], [], []) for page in args.pages}
        for r in range(args.rounds):
            for page in args.pages:
                order = (0, 1) if r % 2 == 0 else (1, 0)
                for k in order:
                    times[page][k].append(workers[k].extract(page, langs[page])[0])
                if args.tesseract:
                    times[page][2].append(tesseract_ms(page, langs[page]))
    finally:
        for worker in workers:
            worker.close()

    print(f"A: {args.build_a}, weights {args.weights}\n"
          f"B: {args.build_b}, weights {args.weights_b or args.weights}\n"
          f"{args.rounds} rounds, medians in ms")
    header = f"{'page':28} {'lang':4} {'A':>8} {'B':>8} {'B/A':>6} {'lowest':>7} {'highest':>7}"
    if args.tesseract:
        header += f" {'tess.':>8} {'A/t':>6} {'B/t':>6}"
    print(header + "  readings")
    for page in args.pages:
        a, b, t = times[page]
        ratios = [y / x for x, y in zip(a, b)]
        row = (f"{pathlib.Path(page).name[:28]:28} {langs[page]:4} {statistics.median(a):8.1f} "
               f"{statistics.median(b):8.1f} {statistics.median(ratios):6.3f} "
               f"{min(ratios):7.3f} {max(ratios):7.3f}")
        if args.tesseract:
            a_t = [x / y for x, y in zip(a, t)]
            b_t = [x / y for x, y in zip(b, t)]
            row += (f" {statistics.median(t):8.1f} {statistics.median(a_t):6.3f} "
                    f"{statistics.median(b_t):6.3f}")
        print(row + ("  same" if same[page] else "  DIFFER"))


if __name__ == "__main__":
    main()
