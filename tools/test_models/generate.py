"""Writes the tiny ONNX models the tests run, into the directory given as argument.

Every module named make_*.py beside this file contributes: its build(out_dir) writes
its models (each model family into subfolders of out_dir that tests use as weights
directories). Run by /usr/bin/python3 with Debian's python3-onnx and python3-numpy.
"""
import importlib
import pathlib
import sys


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: generate.py OUT_DIR", file=sys.stderr)
        return 2
    out_dir = pathlib.Path(sys.argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    for path in sorted(here.glob("make_*.py")):
        importlib.import_module(path.stem).build(out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
