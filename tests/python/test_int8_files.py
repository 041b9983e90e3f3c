"""Which model file the engine opens: NAME.int8.onnx beside NAME.onnx when there is one
and the engine prefers int8 (the default), NAME.onnx otherwise."""
import os
import pathlib
import shutil
import tempfile
import unittest

import _lumo_core
from pages import TWO_LINES, write_page

ENGINE_MODELS = pathlib.Path(os.environ["LUMO_TEST_MODELS_DIR"]) / "engine"


class Int8FileTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="lumo_int8_"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.weights = self.tmp / "weights"
        shutil.copytree(ENGINE_MODELS, self.weights)
        self.page = write_page(self.tmp / "page.ppm", 320, 200, TWO_LINES)

    def test_int8_file_is_opened_in_place_of_the_float_one(self):
        # A broken int8 file shows which file the engine opened: its error names it.
        for name in ["detection", "classification", "recognition"]:
            with self.subTest(name):
                broken = self.weights / f"{name}.int8.onnx"
                broken.write_bytes(b"not a model")
                with self.assertRaises(RuntimeError) as caught:
                    _lumo_core.OcrEngine(str(self.weights)).extract(self.page, "en")
                self.assertIn(f"{name}.int8.onnx", str(caught.exception))
                float_only = _lumo_core.OcrEngine(str(self.weights), int8=False)
                self.assertFalse(float_only.int8)
                self.assertEqual(float_only.extract(self.page, "en"), ["hi", "hi"])
                broken.unlink()

    def test_what_counts_as_an_int8_file(self):
        cases = [
            ("a copy of the float model", lambda p: shutil.copy(self.weights / "detection.onnx", p)),
            ("a link to the float model", lambda p: p.symlink_to(self.weights / "detection.onnx")),
            ("a directory, ignored", lambda p: p.mkdir()),
            ("a dangling link, ignored", lambda p: p.symlink_to(self.tmp / "missing.onnx")),
        ]
        for what, make in cases:
            with self.subTest(what):
                path = self.weights / "detection.int8.onnx"
                make(path)
                engine = _lumo_core.OcrEngine(str(self.weights))
                self.assertTrue(engine.int8)
                self.assertEqual(engine.extract(self.page, "en"), ["hi", "hi"])
                if path.is_dir() and not path.is_symlink():
                    path.rmdir()
                else:
                    path.unlink()


if __name__ == "__main__":
    unittest.main()
