"""Page-text error rate of the reading order on the rendered layout pages: the engine's
order, the lines sorted top to bottom only (the order used before columns were read
one after the other), the same lines put in the right order (recognition errors alone),
and Tesseract's page text when it is installed.

    PYTHONPATH=build/python:tests/e2e python3.10 benchmarks/layout/page_order_cer.py \
        [--weights DIR] [PAGE.png ...]

Pages default to tests/data/layout/*.png, each with its STEM.json of lines in reading
order. Tesseract runs as `OMP_THREAD_LIMIT=1 tesseract PAGE -`.
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys

from pages import character_error_rate, top_to_bottom, weights_dir
from test_layout import LAYOUT_DIR, centre, truth_line_of

def tesseract_text(page):
    if shutil.which("tesseract") is None:
        return None
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    result = subprocess.run(["tesseract", str(page), "-"], capture_output=True, text=True,
                            env=env, check=True)
    return result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--weights", type=pathlib.Path, default=weights_dir())
    parser.add_argument("pages", nargs="*", type=pathlib.Path)
    args = parser.parse_args()
    pages = args.pages or sorted(LAYOUT_DIR.glob("*.png"))

    import _lumo_core
    engine = _lumo_core.OcrEngine(str(args.weights))
    print(f"{'page':<18} {'lines':>5} {'blocks':>6} {'engine order':>12} "
          f"{'top to bottom':>13} {'right order':>11} {'tesseract':>9}")
    for page in pages:
        truth = json.loads(page.with_suffix(".json").read_text(encoding="ascii"))
        truth_text = "\n".join(item["text"] for item in truth)
        lines = engine.extract_page(str(page), "en")["lines"]

        def cer(ordered):
            return character_error_rate(truth_text, "\n".join(l["text"] for l in ordered))

        right = sorted(lines, key=lambda l: (truth_line_of(l, truth), centre(l["box"])[0]))
        tess = tesseract_text(page)
        tess_cer = f"{100 * character_error_rate(truth_text, tess):8.2f}%" if tess else "-"
        blocks = lines[-1]["block"] + 1 if lines else 0
        print(f"{page.stem:<18} {len(lines):>5} {blocks:>6} {100 * cer(lines):>11.2f}% "
              f"{100 * cer(top_to_bottom(lines)):>12.2f}% {100 * cer(right):>10.2f}% "
              f"{tess_cer:>9}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
