"""Writes the int8 Vietnamese encoder, model_encoder.int8.onnx, beside the float
model_encoder.onnx of a weights directory (the engine opens it in place of the float file
unless made with int8=False), and model_encoder_binarised.int8.onnx beside the encoder for
black-and-white pages where there is one. scripts/setup_weights.sh runs it after copying
models/vi/.

    /usr/bin/python3 tools/convert_weights/vi_int8.py WEIGHTS_DIR [--ranges FILE]
        [--onnxruntime DIR]

Made by quantize.py from the activation ranges that calibrate.py measured on Vietnamese
training lines (int8_ranges.json, "model_encoder.onnx"): every convolution but the first
two and every product with constant weights but the two that read the last layer (the
decoder's cross-attention keys and values and the CTC head) in int8, the max-pools on
uint8 (quantize.FLOAT_NODES, POOLS_IN_UINT8). The ranges hold for the encoder they were
measured on: when the float file's sha256 is not the one recorded with them (a retrained
encoder), or they do not name its tensors as this ONNX Runtime optimises it, no int8 file
is written and an old one is removed, with a warning; the float encoder serves.

Before it replaces the old file, the new one must have the float file's inputs and
outputs (names, element types, ranks), run on an encoder input and answer in the float
file's shape with finite values, its keys and values within MAX_RELATIVE_DIFFERENCE of
the float file's (mean |difference| over mean |value|).

Needs python3-onnx, python3-numpy, g++ and ONNX Runtime in third_party/onnxruntime.
"""
import argparse
import json
import os
import pathlib
import sys
import tempfile

import numpy as np
import onnx

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import quantize  # noqa: E402

ENCODER = "model_encoder.onnx"
# The encoder for black-and-white pages (the engine reads such pages with it when it is
# there): the same network, trained on binarised scans, with ranges of its own.
BINARISED_ENCODER = "model_encoder_binarised.onnx"
ENCODERS = (ENCODER, BINARISED_ENCODER)
# Of the encoder output's 1153 channels, the first 1152 are the decoder layers' keys and
# values; the last is the CTC guide's reading (class numbers).
KEYS_AND_VALUES = 1152
# The shipped encoder's int8 file differs from the float one by about 1.3 % on rendered
# lines; a file far beyond that was built from ranges that do not fit.
MAX_RELATIVE_DIFFERENCE = 0.05
CHECK_COLUMNS = 200


def check_input(columns=CHECK_COLUMNS):
    """An encoder input of the engine's kind: [1, 3, 32, W], x/255 of a line of dark
    strokes on a light background (a random input has no text for the CTC head)."""
    rng = np.random.default_rng(7)
    pixels = np.full((32, columns), 235.0)
    for x in range(4, columns - 8, 11):
        width = int(rng.integers(2, 5))
        top, bottom = sorted(rng.integers(6, 27, size=2))
        pixels[top:bottom + 4, x:x + width] = 30.0
    pixels += rng.normal(0.0, 6.0, pixels.shape)
    grey = np.clip(np.round(pixels), 0, 255) / 255.0
    return np.repeat(grey[None, None], 3, axis=1).astype(np.float32)


def interface(model):
    """(name, element type, rank) of each input and output: what the engine relies on."""
    def described(values):
        return [(v.name, v.type.tensor_type.elem_type, len(v.type.tensor_type.shape.dim))
                for v in values]
    return described(model.graph.input), described(model.graph.output)


def relative_difference(got, expected):
    got, expected = got[..., :KEYS_AND_VALUES], expected[..., :KEYS_AND_VALUES]
    return float(np.abs(got - expected).mean() / max(np.abs(expected).mean(), 1e-12))


def write_int8_encoder(weights, ranges_file, ort_root, say=print, encoder=ENCODER):
    """Writes WEIGHTS/model_encoder.int8.onnx (or the int8 file of `encoder`, one of
    ENCODERS); returns its path, or None (with a warning on stderr, an old int8 file
    removed) when the ranges are not the float encoder's."""
    weights = pathlib.Path(weights)
    source = weights / encoder
    target = weights / quantize.int8_name(encoder)
    everything = json.loads(pathlib.Path(ranges_file).read_text())
    recorded = everything.get("sha256", {}).get(encoder)
    with tempfile.TemporaryDirectory(prefix="lumo_vi_int8_") as work:
        work = pathlib.Path(work)
        try:
            if encoder not in everything:
                raise quantize.RangesMismatch(f"{pathlib.Path(ranges_file).name} has no ranges "
                                              f"for {encoder}")
            if recorded != quantize.file_sha256(source):
                raise quantize.RangesMismatch(f"the ranges were measured on another {encoder} "
                                              "(sha256 differs); run calibrate.py --models "
                                              f"{encoder}")
            runner = quantize.QuantRunner(work, ort_root)
            model = quantize.int8_model(runner, source, work, everything[encoder])
        except quantize.RangesMismatch as error:
            target.unlink(missing_ok=True)
            print(f"warning: no {target.name}: {error}; the float encoder serves",
                  file=sys.stderr)
            return None
        partial = target.with_name(target.name + ".partial")
        try:
            if interface(model) != interface(onnx.load(str(source), load_external_data=False)):
                raise SystemExit(f"{target.name}: inputs and outputs {interface(model)}, not "
                                 f"those of {encoder}")
            onnx.save(model, str(partial))
            x = check_input()
            expected = runner.run_once(source, x)
            got = runner.run_once(partial, x)
            if got.shape != expected.shape or not np.isfinite(got).all():
                raise SystemExit(f"{target.name}: output of shape {got.shape} (float encoder: "
                                 f"{expected.shape}) or not finite")
            difference = relative_difference(got, expected)
            if difference > MAX_RELATIVE_DIFFERENCE:
                raise SystemExit(f"{target.name}: keys and values {difference:.1%} from the "
                                 f"float encoder's (at most {MAX_RELATIVE_DIFFERENCE:.0%})")
        except BaseException:
            partial.unlink(missing_ok=True)
            raise
        os.replace(partial, target)
    say(f"wrote {target} (keys and values {difference:.2%} from the float encoder's "
        f"on a {CHECK_COLUMNS}-column input)")
    return target


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("weights", type=pathlib.Path)
    parser.add_argument("--ranges", type=pathlib.Path, default=quantize.RANGES_FILE)
    parser.add_argument("--onnxruntime", type=pathlib.Path,
                        default=HERE.parent.parent / "third_party" / "onnxruntime")
    args = parser.parse_args(argv)
    if not (args.weights / ENCODER).is_file():
        raise SystemExit(f"no {ENCODER} in {args.weights}")
    for encoder in ENCODERS:
        if (args.weights / encoder).is_file():
            write_int8_encoder(args.weights, args.ranges, args.onnxruntime, encoder=encoder)
        else:  # an int8 file left without its float encoder would be read in its place
            (args.weights / quantize.int8_name(encoder)).unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
