"""The Python surface of _lumo_core: names, defaults, docstrings, conversion, errors and
the module-level engine, driven through synthetic models."""
import os
import pathlib
import shutil
import tempfile
import unittest

import _lumo_core
from pages import TWO_LINES, write_page

MODELS = pathlib.Path(os.environ["LUMO_TEST_MODELS_DIR"])
ENGINE_MODELS = MODELS / "engine"

PATH = "Union[str, bytes, os.PathLike]"
EXTRACT_SIGNATURE = (
    f"extract(self: _lumo_core.OcrEngine, filepath: {PATH}, lang: str = 'vi', "
    f"save_annotated: bool = False, annotated_path: {PATH} = '', return_dict: bool = False) "
    "-> object")
EXTRACT_DOC = (
    "Run the full OCR pipeline on an image file.\n"
    "\n"
    "Args:\n"
    "    filepath (str): path to input image.\n"
    "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
    "    save_annotated (bool): write annotated image alongside input.\n"
    "    annotated_path (str): custom path for annotated image.\n"
    "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; "
    "otherwise return list of strings.\n")
FUNCTION_SIGNATURE = (
    f"extract_text_cpp(filepath: {PATH}, weights_dir: {PATH}, save_annotated: bool = False, "
    f"annotated_path: {PATH} = '', lang: str = 'vi', return_dict: bool = False) -> object")
FUNCTION_DOC = (
    "Run OCR using the module-level singleton engine.\n"
    "\n"
    "Args:\n"
    "    filepath (str): path to input image.\n"
    "    weights_dir (str): directory containing model weights.\n"
    "    save_annotated (bool): write annotated image.\n"
    "    annotated_path (str): custom annotated image path.\n"
    "    lang (str): 'vi' or 'en'.\n"
    "    return_dict (bool): return structured dicts instead of plain strings.\n")
EXTRACT_PAGE_SIGNATURE = (
    f"extract_page(self: _lumo_core.OcrEngine, filepath: {PATH}, lang: str = 'vi', "
    f"save_annotated: bool = False, annotated_path: {PATH} = '', page: int = 0) -> dict")
CLASS_DOC = (
    "Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.\n"
    "\n"
    "Args:\n"
    "    weights_dir (str): directory containing all .onnx and vocab.json files.\n"
    "    max_image_pixels (int): largest image extract decodes, in pixels (width x height).\n"
    "    int8 (bool): open NAME.int8.onnx in place of NAME.onnx where the directory has one.\n"
    "    threads (int): processors a call keeps busy; 0 for all this process may run on.\n")


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="lumo_py_"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def weights(self, name="weights", files=None):
        """A private copy of the synthetic weights (all files, or the given ones)."""
        target = self.tmp / name
        target.mkdir()
        for path in ENGINE_MODELS.iterdir():
            if files is None or path.name in files:
                shutil.copy(path, target / path.name)
        return str(target)

    def page(self, bars=TWO_LINES, name="page.ppm"):
        return write_page(self.tmp / name, 320, 200, bars)


class SurfaceTest(unittest.TestCase):
    def test_docstrings(self):
        self.assertEqual(_lumo_core.__doc__,
                         "LUMO OCR engine with ONNX Runtime backend")
        self.assertEqual(_lumo_core.OcrEngine.__doc__, CLASS_DOC)
        # pybind11 shows a function's docstring under its signature and ends it with a
        # newline of its own.
        self.assertEqual(_lumo_core.OcrEngine.extract.__doc__,
                         EXTRACT_SIGNATURE + "\n\n" + EXTRACT_DOC + "\n")
        self.assertEqual(_lumo_core.extract_text_cpp.__doc__,
                         FUNCTION_SIGNATURE + "\n\n" + FUNCTION_DOC + "\n")
        self.assertTrue(_lumo_core.OcrEngine.extract_page.__doc__.startswith(
            EXTRACT_PAGE_SIGNATURE + "\n\nRead an image file and return its lines"))
        self.assertEqual(_lumo_core.OcrEngine.__init__.__doc__,
                         f"__init__(self: _lumo_core.OcrEngine, weights_dir: {PATH}, "
                         "max_image_pixels: int = 200000000, int8: bool = True, threads: int = 0) -> None\n")

    def test_wrong_argument_type_is_type_error(self):
        with self.assertRaises(TypeError):
            _lumo_core.OcrEngine(42)
        with self.assertRaises(TypeError):
            _lumo_core.OcrEngine("w").extract("page.png", lang=None)


class ExtractTest(TempDirTest):
    def test_strings_in_reading_order_by_default(self):
        engine = _lumo_core.OcrEngine(self.weights())
        # Default lang is "vi": the Vietnamese test decoder says "xy" for every line.
        self.assertEqual(engine.extract(self.page()), ["xy", "xy"])

    def test_dicts_keys_types_and_box(self):
        engine = _lumo_core.OcrEngine(self.weights())
        lines = engine.extract(self.page(), "en", return_dict=True)
        self.assertEqual(len(lines), 2)
        for line in lines:
            self.assertEqual(list(line), ["text", "confidence", "box", "words"])
            self.assertEqual(line["text"], "hi")
            self.assertIsInstance(line["confidence"], float)
            self.assertEqual(len(line["box"]), 4)
            for point in line["box"]:
                self.assertIsInstance(point, tuple)
                self.assertEqual(len(point), 2)
                self.assertTrue(all(type(v) is int for v in point))
            # One word, with the line's confidence (the same characters) and a box of the
            # same form inside the line's.
            self.assertEqual([list(word) for word in line["words"]],
                             [["text", "confidence", "box"]])
            word = line["words"][0]
            self.assertEqual((word["text"], word["confidence"]), ("hi", line["confidence"]))
            self.assertEqual(len(word["box"]), 4)
            for point in word["box"]:
                self.assertIsInstance(point, tuple)
                self.assertTrue(all(type(v) is int for v in point))
            line_xs = [p[0] for p in line["box"]]
            line_ys = [p[1] for p in line["box"]]
            for x, y in word["box"]:
                self.assertTrue(min(line_xs) <= x <= max(line_xs), (word["box"], line["box"]))
                self.assertTrue(min(line_ys) <= y <= max(line_ys), (word["box"], line["box"]))
        # The upper bar (y 40..63) comes first; its box encloses the bar.
        xs = [p[0] for p in lines[0]["box"]]
        ys = [p[1] for p in lines[0]["box"]]
        self.assertLessEqual(min(xs), 40)
        self.assertGreaterEqual(max(xs), 299)
        self.assertLessEqual(min(ys), 40)
        self.assertGreaterEqual(max(ys), 63)
        self.assertLess(max(ys), 120)

    def test_page_reads_columns_one_after_the_other(self):
        # Two columns of three bars, rows at the same heights: read by rows, they would
        # alternate between the columns. The detector widens each bar by about 6 pixels
        # on every side: the 80-pixel gap stays a gutter, and the lines stay over four
        # times as wide as high (narrower ones beside each other are read as table rows).
        left = [(10, 30 + 40 * i, 100, 10) for i in range(3)]
        right = [(190, 30 + 40 * i, 110, 10) for i in range(3)]
        page = self.page(bars=right + left, name="columns.ppm")
        engine = _lumo_core.OcrEngine(self.weights())
        result = engine.extract_page(page, "en")
        self.assertEqual(list(result), ["lines", "rotation", "detection_scale", "border_added",
                                        "width", "height"])
        self.assertEqual((result["width"], result["height"]), (320, 200))
        lines = result["lines"]
        self.assertEqual([list(line) for line in lines],
                         [["text", "confidence", "box", "words", "block", "paragraph"]] * 6)
        self.assertEqual([line["box"][0][0] < 160 for line in lines], [True] * 3 + [False] * 3)
        self.assertEqual([line["block"] for line in lines], [0, 0, 0, 1, 1, 1])
        self.assertEqual([line["paragraph"] for line in lines], [0, 0, 0, 1, 1, 1])
        # extract keeps its list, in the same order, with its four keys.
        self.assertEqual([{k: line[k] for k in ("text", "confidence", "box", "words")}
                          for line in lines],
                         engine.extract(page, "en", return_dict=True))
        self.assertEqual(engine.extract_page(self.page(bars=(), name="blank.ppm"), "en")["lines"],
                         [])

    def test_confidence_keeps_single_precision(self):
        engine = _lumo_core.OcrEngine(self.weights())
        line = engine.extract(self.page(), "en", return_dict=True)[0]
        # "h" at 0.5 and "i" at 1.0: the engine's mean is 0.75, exact in single precision.
        self.assertEqual(line["confidence"], 0.75)

    def test_positional_orders_differ_between_method_and_function(self):
        weights = self.weights()
        page = self.page()
        annotated = str(self.tmp / "positional.png")
        by_method = _lumo_core.OcrEngine(weights).extract(page, "en", True, annotated, True)
        self.assertTrue(os.path.exists(annotated))
        os.remove(annotated)
        by_function = _lumo_core.extract_text_cpp(page, weights, True, annotated, "en", True)
        self.assertTrue(os.path.exists(annotated))
        self.assertEqual(by_method, by_function)

    def test_blank_page_gives_empty_list(self):
        engine = _lumo_core.OcrEngine(self.weights())
        blank = self.page(bars=())
        for lang in ["vi", "en"]:
            self.assertEqual(engine.extract(blank, lang), [])
            self.assertEqual(engine.extract(blank, lang, return_dict=True), [])

    def test_unsupported_language_on_a_blank_page(self):
        # Checked before any work: a typo never passes for an empty page.
        engine = _lumo_core.OcrEngine(self.weights())
        with self.assertRaises(RuntimeError) as caught:
            engine.extract(self.page(bars=()), "fr")
        self.assertEqual(str(caught.exception), "Unsupported language: fr")

    def test_unsupported_language(self):
        engine = _lumo_core.OcrEngine(self.weights())
        for lang in ["fr", "EN", "Vi", ""]:
            with self.assertRaises(RuntimeError) as caught:
                engine.extract(self.page(), lang)
            self.assertEqual(str(caught.exception), "Unsupported language: " + lang)

    def test_unreadable_image(self):
        text_file = self.tmp / "notes.txt"
        text_file.write_text("not an image")
        empty_file = self.tmp / "empty.png"
        empty_file.write_bytes(b"")
        # The weights directory does not exist: reading fails before any model opens.
        engine = _lumo_core.OcrEngine(str(self.tmp / "no_such_dir"))
        for path in [str(self.tmp / "missing.png"), str(text_file), str(empty_file)]:
            with self.assertRaises(RuntimeError) as caught:
                engine.extract(path)
            self.assertEqual(str(caught.exception), "Cannot read image: " + path)


class ModelLoadingTest(TempDirTest):
    def test_missing_model_reaches_python_with_runtime_message(self):
        engine = _lumo_core.OcrEngine(str(self.tmp / "no_such_dir"))
        with self.assertRaises(RuntimeError) as caught:
            engine.extract(self.page())
        self.assertIn("detection.onnx", str(caught.exception))

    def test_failed_model_creation_is_retried(self):
        weights = self.weights(files=["classification.onnx", "recognition.onnx"])
        engine = _lumo_core.OcrEngine(weights)
        with self.assertRaises(RuntimeError):
            engine.extract(self.page(), "en")
        shutil.copy(ENGINE_MODELS / "detection.onnx", weights)
        self.assertEqual(engine.extract(self.page(), "en"), ["hi", "hi"])

    def test_models_stay_loaded(self):
        weights = self.weights()
        engine = _lumo_core.OcrEngine(weights)
        self.assertEqual(engine.extract(self.page(), "en"), ["hi", "hi"])
        for name in ["detection.onnx", "classification.onnx", "recognition.onnx"]:
            os.remove(os.path.join(weights, name))
        self.assertEqual(engine.extract(self.page(), "en"), ["hi", "hi"])

    def test_failed_run_leaves_model_usable(self):
        engine = _lumo_core.OcrEngine(str(MODELS / "engine_fixed_detector"))
        fits = write_page(self.tmp / "fits.ppm", 64, 64, [(8, 20, 48, 16)])
        other = write_page(self.tmp / "other.ppm", 128, 96, [(8, 20, 48, 16)])
        self.assertEqual(len(engine.extract(fits, "en")), 1)
        with self.assertRaises(RuntimeError):
            engine.extract(other, "en")
        self.assertEqual(len(engine.extract(fits, "en")), 1)


class ModuleEngineTest(TempDirTest):
    def test_engine_kept_for_same_string_and_replaced_for_another_spelling(self):
        weights = self.weights()
        page = self.page()
        self.assertEqual(_lumo_core.extract_text_cpp(page, weights, lang="en"), ["hi", "hi"])
        for name in ["detection.onnx", "classification.onnx", "recognition.onnx"]:
            os.remove(os.path.join(weights, name))
        # Same string: the loaded models are reused although the files are gone.
        self.assertEqual(_lumo_core.extract_text_cpp(page, weights, lang="en"), ["hi", "hi"])
        # Same directory spelled with a trailing slash: a new engine, which must reload.
        with self.assertRaises(RuntimeError) as caught:
            _lumo_core.extract_text_cpp(page, weights + "/", lang="en")
        self.assertIn("detection.onnx", str(caught.exception))

    def test_defaults_are_vi_strings_without_annotation(self):
        page = self.page()
        self.assertEqual(_lumo_core.extract_text_cpp(page, self.weights()), ["xy", "xy"])
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["page.ppm", "weights"])


if __name__ == "__main__":
    unittest.main()
