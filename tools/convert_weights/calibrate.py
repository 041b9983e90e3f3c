"""Measures the activation ranges that the int8 models are built with, on rendered pages
and lines fed to the float models as the engine feeds them.

    /usr/bin/python3 tools/convert_weights/calibrate.py WEIGHTS_DIR [--out FILE]
        [--models NAME,...]

WEIGHTS_DIR holds the float detection.onnx, classification.onnx and recognition.onnx as
converted, without the runtime's offline optimisations (`convert.py ASSETS WEIGHTS_DIR
--plain`; scripts/setup_weights.sh saves the detector optimised), and the Vietnamese
model_encoder.onnx (as shipped in models/vi/), and model_encoder_binarised.onnx where there is
one (measured on binarised scan lines). Writes FILE (default: int8_ranges.json
beside this script, which the converter and vi_int8.py read): for each model, the range
of every tensor that quantize.plan() picks, as [low, high]; the models not in --models
(default: all four) keep the ranges FILE already has. The English material is drawn from
a seed, in the fonts and texts of the evaluation set `dev` (tools/page_eval/render_docs.py);
the `test` set's fonts and texts stay held out for measuring the int8 models' accuracy.
The Vietnamese encoder's material is training lines (tools/vi_model: the training fonts
with the wider set, the training text generator, half of them cut from degraded scans),
never the validation or test lines' fonts; the sha256 of the encoder measured is kept
under "sha256", so that vi_int8.py builds no int8 file from another encoder's ranges.

A range spans the 0.01 % to 99.99 % points of each input's values, the widest over all
inputs: single outlying values do not stretch the 255 steps, values that recur on many
inputs do.

Needs Debian's python3-numpy, python3-onnx, python3-opencv, python3-pil, the fonts of
render_docs.py's `dev` set and of tools/vi_model's training (`install_deps.sh
--training`), g++ and ONNX Runtime in third_party/onnxruntime.
"""
import argparse
import json
import pathlib
import random
import sys
import tempfile

import cv2
import numpy as np
import onnx
from PIL import Image, ImageDraw, ImageFont

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(REPO / "tools" / "page_eval"))

import quantize  # noqa: E402
import render_docs  # noqa: E402

sys.path.insert(0, str(REPO / "tools" / "vi_model"))
import render as vi_render  # noqa: E402
import scan_render as vi_scan_render  # noqa: E402
import text_gen as vi_text_gen  # noqa: E402

RANGES_FILE = HERE / "int8_ranges.json"
SEED = 5150
FONTS = render_docs.FONTS[("en", "dev")]
DEGRADATIONS = render_docs.DEGRADATIONS

DETECTOR_MEAN = np.array([123.675, 116.28, 103.53], np.float32)
DETECTOR_INV_STD = np.array([0.0171247534, 0.0175070036, 0.0174291935], np.float32)
LINE_ROWS = 48
CLASSIFIER_COLS = 192
MODELS = ("recognition.onnx", "classification.onnx", "detection.onnx", "model_encoder.onnx",
          "model_encoder_binarised.onnx")
VI_ENCODER = "model_encoder.onnx"
# The encoder for black-and-white pages: measured on binarised scan lines only.
VI_BINARISED_ENCODER = "model_encoder_binarised.onnx"
VI_ENCODERS = (VI_ENCODER, VI_BINARISED_ENCODER)
VI_SEED = 4242
VI_LINES = 240
VI_FONT_SIZES_PX = (12, 44)     # tools/vi_model/data.py's training sizes


def line_input(grey):
    """[3, H, W] as the engine feeds the line models: /255, minus 0.5 on channel 0, x 2."""
    x = np.repeat(grey[None].astype(np.float32) / 255.0, 3, axis=0)
    x[0] -= 0.5
    return x * 2.0


def detector_input(grey):
    x = np.repeat(grey[None].astype(np.float32), 3, axis=0)
    return (x - DETECTOR_MEAN.reshape(3, 1, 1)) * DETECTOR_INV_STD.reshape(3, 1, 1)


def render_line(rng, words, size=None):
    """A printed line with the margins a detector box leaves around it; its text `size`
    pixels (drawn from 14 to 64 when not given)."""
    if size is None:
        size = rng.randint(14, 64)
    font = ImageFont.truetype(render_docs.font_path(rng.choice(FONTS)), size)
    start = rng.randrange(len(words) - 14)
    text = " ".join(words[start:start + rng.randint(1, 12)])
    width = int(font.getlength(text)) + 2 * size
    canvas = Image.new("L", (width, 3 * size), 255)
    ImageDraw.Draw(canvas).text((size, size), text, font=font, fill=rng.randint(0, 60))
    grey = np.array(canvas)
    ys, xs = np.nonzero(grey < 128)
    pad_y = int(size * rng.uniform(0.05, 0.45))
    pad_x = int(size * rng.uniform(0.05, 0.6))
    grey = grey[max(ys.min() - pad_y, 0):ys.max() + 1 + pad_y,
                max(xs.min() - pad_x, 0):xs.max() + 1 + pad_x]
    kind = rng.choice(DEGRADATIONS)
    grey = render_docs.degrade(grey, kind, np.random.default_rng(rng.randrange(1 << 30)))
    if kind == "jpeg":
        grey = cv2.imdecode(cv2.imencode(".jpg", grey, [cv2.IMWRITE_JPEG_QUALITY, 25])[1], 0)
    return grey


def resized_to_rows(grey, rows, max_cols=None):
    cols = max(1, round(grey.shape[1] * rows / grey.shape[0]))
    if max_cols:
        cols = min(cols, max_cols)
    return cv2.resize(grey, (cols, rows), interpolation=cv2.INTER_LINEAR)


def recogniser_inputs(rng, lines):
    inputs = []
    for i, grey in enumerate(lines):
        x = line_input(resized_to_rows(grey, LINE_ROWS))
        if i % 4 == 0:
            # In a batch a line is padded with zeros up to the widest line's width.
            pad = np.zeros((3, LINE_ROWS, x.shape[2] + rng.randint(8, 160)), np.float32)
            pad[:, :, :x.shape[2]] = x
            x = pad
        inputs.append(x[None])
    return inputs


def classifier_inputs(lines):
    inputs = []
    for i, grey in enumerate(lines):
        if i % 2:
            grey = cv2.rotate(grey, cv2.ROTATE_180)
        resized = resized_to_rows(grey, LINE_ROWS, CLASSIFIER_COLS)
        x = np.zeros((3, LINE_ROWS, CLASSIFIER_COLS), np.float32)
        x[:, :, :resized.shape[1]] = line_input(resized)
        inputs.append(x[None])
    return inputs


def scaled_page(grey, longest):
    ratio = min(1.0, longest / max(grey.shape))
    h = max(32, int(round(grey.shape[0] * ratio / 32)) * 32)
    w = max(32, int(round(grey.shape[1] * ratio / 32)) * 32)
    return cv2.resize(grey, (w, h), interpolation=cv2.INTER_AREA)


def detector_inputs(rng, words):
    inputs = []
    for i, kind in enumerate(DEGRADATIONS * 2):
        size_pt = rng.choice([9, 10, 11, 12, 14, 18])
        grey, _, _ = render_docs.page_300(rng, "en", FONTS, words, size_pt, render_docs.LETTER_300,
                                          kind, word_start=rng.randrange(len(words) // 2))
        # The whole page at the detector's first scale, and a piece of it near the scale
        # the engine picks for small print (text about 48 model pixels high).
        inputs.append(detector_input(scaled_page(grey, 960))[None])
        factor = 48.0 / (size_pt * 300 / 72 * 1.2)
        piece = cv2.resize(grey, None, fx=factor, fy=factor, interpolation=cv2.INTER_AREA)
        y = rng.randrange(0, max(1, piece.shape[0] - 736))
        piece = piece[y:y + 736, :960]
        inputs.append(detector_input(scaled_page(piece, 960))[None])
    return inputs


def vi_encoder_inputs(seed=VI_SEED, count=VI_LINES, binarised=False):
    """[1, 3, 32, W] encoder inputs of Vietnamese training lines, as tools/vi_model/data.py
    draws them (its generator with 20 % random-character and 10 % repeated-character
    lines, the 120 training fonts): every other line cut from a degraded scan (every
    third of those the hard case), the others rendered lines with their augmentations.
    With `binarised`, the scan lines are all binarised and make four lines in five (the
    encoder for black-and-white pages was trained so)."""
    gen = vi_text_gen.LineGenerator(random.Random(seed), vi_text_gen.load_words(), 0.2, 0.1, 0.0)
    fonts = vi_render.train_fonts(True)
    rng = np.random.default_rng(seed)
    inputs = []
    for i in range(count):
        if (i % 5 != 0) if binarised else (i % 2 == 0):
            text = gen.scan_line()
            font = fonts[int(rng.integers(len(fonts)))]
            if binarised:  # half of them the hard case
                crop = vi_scan_render.render_scan_line(text, font, rng, kind="binarised",
                                                       hard=i % 5 <= 2)
            else:
                crop = vi_scan_render.render_scan_line(text, font, rng, hard=(i % 6 == 0))
        else:
            text = gen.line()
            font = fonts[int(rng.integers(len(fonts)))]
            size = int(rng.integers(VI_FONT_SIZES_PX[0], VI_FONT_SIZES_PX[1] + 1))
            crop = vi_render.render_line(text, font, size, rng)
        inputs.append(vi_render.engine_input(crop)[None])
    return inputs


def measure(runner, work, model_path, inputs):
    model = quantize.prepare(runner, model_path, work / "prepared.onnx")
    wanted = quantize.plan(model).tensors
    onnx.save(quantize.with_outputs(model, wanted), str(work / "measured.onnx"))
    stats = runner.ranges(work / "measured.onnx", inputs, chunk=16)
    missing = [t for t in wanted if t not in stats]
    if missing:
        raise SystemExit(f"{model_path.name}: no values measured for {missing[:3]}")
    ranges = {}
    for name in wanted:
        values = np.array(stats[name])
        ranges[name] = [float(values[:, 2].min()), float(values[:, 3].max())]
    print(f"  {model_path.name}: {len(wanted)} tensors on {len(inputs)} inputs")
    return ranges


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("weights", type=pathlib.Path)
    parser.add_argument("--out", type=pathlib.Path, default=RANGES_FILE)
    parser.add_argument("--lines", type=int, default=160)
    parser.add_argument("--models", default=",".join(MODELS),
                        help="comma-separated models to measure (default: %(default)s)")
    parser.add_argument("--onnxruntime", type=pathlib.Path,
                        default=REPO / "third_party" / "onnxruntime")
    args = parser.parse_args(argv)
    wanted = [m for m in args.models.split(",") if m]
    unknown = sorted(set(wanted) - set(MODELS))
    if unknown:
        raise SystemExit(f"--models: no model called {unknown[0]} (choose among {', '.join(MODELS)})")

    result = json.loads(args.out.read_text()) if args.out.is_file() else {}
    with tempfile.TemporaryDirectory(prefix="lumo_calibrate_") as tmp:
        work = pathlib.Path(tmp)
        runner = quantize.QuantRunner(work, args.onnxruntime)
        if set(wanted) - set(VI_ENCODERS):
            # All three English sets are drawn, in this order, whichever are measured: the
            # same seed gives every model the same material.
            rng = random.Random(SEED)
            words = render_docs.english_words(render_docs.EN_TEXTS["dev"])
            lines = [render_line(rng, words) for _ in range(args.lines)]
            english = {"recognition.onnx": recogniser_inputs(rng, lines),
                       "classification.onnx": classifier_inputs(lines),
                       "detection.onnx": detector_inputs(rng, words)}
            for name, inputs in english.items():
                if name in wanted:
                    result[name] = measure(runner, work, args.weights / name, inputs)
        for encoder in VI_ENCODERS:
            # The encoder for black-and-white pages is optional in a weights directory.
            optional_and_absent = encoder != VI_ENCODER and not (args.weights / encoder).is_file()
            if encoder not in wanted or optional_and_absent:
                continue
            result[encoder] = measure(runner, work, args.weights / encoder,
                                      vi_encoder_inputs(binarised=encoder == VI_BINARISED_ENCODER))
            result.setdefault("sha256", {})[encoder] = quantize.file_sha256(args.weights / encoder)
    args.out.write_text(json.dumps(result, indent=1, sort_keys=True) + "\n")
    print("wrote", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
