"""How much each quantised layer of the int8 recogniser changes its readings, one layer
at a time, on small printed lines (the kind the int8 model loses words on).

    /usr/bin/python3 tools/convert_weights/sensitivity.py WEIGHTS_DIR [--lines N]
        [--sizes 18,30] [--float-nodes A,B] [--out FILE]

WEIGHTS_DIR holds the float recognition.onnx. Lines are rendered as calibrate.py renders
them (the fonts and texts of the evaluation set `dev`, its damage kinds) at line heights
in --sizes (pixels, the text size; 150-dpi print of 10 to 12 points is 21 to 25), scaled
to 48 rows and run as one padded batch. For every Conv and MatMul that the quantiser
would make int8, a model with that node alone quantised (every other node float) is
compared with the float model: the mean KL divergence of the per-step class
probabilities (softmax of the logits), the steps whose best class changes, and the characters of the greedy CTC
reading that change (edit distance). A second pass does the opposite (every node int8
but that one) when --leave-one-out is given. Rows are printed most sensitive first and,
with --out, written as JSON.

--float-nodes leaves those nodes (output tensor names) float in every model compared,
so the next most sensitive layers can be found once the first are kept float.
"""
import argparse
import json
import pathlib
import random
import sys
import tempfile

import numpy as np
import onnx

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import calibrate  # noqa: E402
import quantize  # noqa: E402

SEED = 2718


def small_lines(count, sizes):
    """Grey line images rendered at text sizes in [sizes[0], sizes[1]] pixels."""
    rng = random.Random(SEED)
    words = calibrate.render_docs.english_words(calibrate.render_docs.EN_TEXTS["dev"])
    return [calibrate.render_line(rng, words, rng.randint(*sizes)) for _ in range(count)]


def batch_input(lines):
    """[N, 3, 48, W]: each line at 48 rows, zero padding on the right up to the widest."""
    planes = [calibrate.line_input(calibrate.resized_to_rows(g, calibrate.LINE_ROWS)) for g in lines]
    width = max(320, max(p.shape[2] for p in planes))
    x = np.zeros((len(planes), 3, calibrate.LINE_ROWS, width), np.float32)
    for i, p in enumerate(planes):
        x[i, :, :, :p.shape[2]] = p
    return x


def greedy(probs):
    """Greedy CTC reading of [T, C] probabilities as a list of class ids (0 is blank)."""
    best = probs.argmax(axis=1)
    out, previous = [], -1
    for c in best:
        if c != previous and c != 0:
            out.append(int(c))
        previous = c
    return out


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (x != y))
    return row[-1]


def log_softmax(logits):
    shifted = logits - logits.max(axis=-1, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=-1, keepdims=True))


def compare(reference, logits):
    """(mean KL divergence per step, steps whose best class changed, characters of the
    greedy readings that changed) of `logits` against the float model's `reference`,
    both [N, T, C] class scores (the recogniser gives logits)."""
    p, q = log_softmax(reference), log_softmax(logits)
    kl = float(np.mean(np.sum(np.exp(p) * (p - q), axis=2)))
    flips = int(np.sum(reference.argmax(axis=2) != logits.argmax(axis=2)))
    chars = sum(edit_distance(greedy(r), greedy(x)) for r, x in zip(reference, logits))
    return kl, flips, chars


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("weights", type=pathlib.Path)
    parser.add_argument("--lines", type=int, default=48)
    parser.add_argument("--sizes", default="18,30")
    parser.add_argument("--float-nodes", default="")
    parser.add_argument("--leave-one-out", action="store_true")
    parser.add_argument("--ranges", type=pathlib.Path, default=quantize.RANGES_FILE)
    parser.add_argument("--onnxruntime", type=pathlib.Path,
                        default=calibrate.REPO / "third_party" / "onnxruntime")
    parser.add_argument("--out", type=pathlib.Path)
    args = parser.parse_args(argv)

    sizes = tuple(int(s) for s in args.sizes.split(","))
    kept_float = {n for n in args.float_nodes.split(",") if n}
    ranges = json.loads(args.ranges.read_text())["recognition.onnx"]
    x = batch_input(small_lines(args.lines, sizes))
    rows = []
    with tempfile.TemporaryDirectory(prefix="lumo_sensitivity_") as tmp:
        work = pathlib.Path(tmp)
        runner = quantize.QuantRunner(work, args.onnxruntime)
        prepared = quantize.prepare(runner, args.weights / "recognition.onnx",
                                    work / "prepared.onnx")
        onnx.save(prepared, str(work / "float.onnx"))
        reference = runner.run_once(work / "float.onnx", x)
        p = quantize.plan(prepared)
        nodes = [out for _, out in p.convs] + [n.output[0] for n in p.matmuls]
        # plan() names a Conv by its own output; a Relu folded into it is named by the Relu's.
        conv_names = {out: node.output[0] for node, out in p.convs}
        all_names = [conv_names.get(n, n) for n in nodes]

        def measure(float_nodes):
            model = onnx.ModelProto()
            model.CopyFrom(prepared)
            model = quantize.quantize(model, ranges, float_nodes=float_nodes)
            onnx.save(model, str(work / "trial.onnx"))
            return compare(reference, runner.run_once(work / "trial.onnx", x))

        everything = measure(kept_float)
        total = sum(len(greedy(r)) for r in reference)
        print(f"float reading: {total} characters; all int8 (but {len(kept_float)} kept float): KL {everything[0]:.5f}, "
              f"{everything[1]} steps changed, {everything[2]} characters changed "
              f"over {len(x)} lines", flush=True)
        for i, name in enumerate(all_names):
            if name in kept_float:
                continue
            alone = measure(set(all_names) - {name})
            row = {"node": name, "kl_alone": alone[0], "steps_alone": alone[1],
                   "chars_alone": alone[2]}
            if args.leave_one_out:
                without = measure(kept_float | {name})
                row.update(kl_without=without[0], steps_without=without[1],
                           chars_without=without[2])
            rows.append(row)
            print(f"{i:3d} {name:60} KL {alone[0]:.5f} steps {alone[1]:4d} chars {alone[2]:3d}"
                  + (f" | without it: KL {row['kl_without']:.5f} chars {row['chars_without']}"
                     if args.leave_one_out else ""), flush=True)
    rows.sort(key=lambda r: -r["kl_alone"])
    print("\nmost sensitive:")
    for r in rows[:12]:
        print(f"  {r['node']:60} KL {r['kl_alone']:.5f} chars {r['chars_alone']}")
    if args.out:
        args.out.write_text(json.dumps({"all_int8": everything, "rows": rows}, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
