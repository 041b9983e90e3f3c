"""The engine's `threads`: how many processors a call keeps busy."""
import os
import pathlib
import shutil
import tempfile
import unittest

import _lumo_core
from pages import TWO_LINES, write_page

ENGINE_MODELS = pathlib.Path(os.environ["LUMO_TEST_MODELS_DIR"]) / "engine"


class ThreadsTest(unittest.TestCase):
    def test_threads_given_found_and_refused(self):
        self.assertEqual(_lumo_core.OcrEngine("w").threads, len(os.sched_getaffinity(0)))
        self.assertEqual(_lumo_core.OcrEngine("w", threads=3).threads, 3)
        with self.assertRaises(ValueError) as caught:
            _lumo_core.OcrEngine("w", threads=-2)
        self.assertEqual(str(caught.exception), "threads must be 0 (all processors) or more, got -2")
        with self.assertRaises(TypeError):
            _lumo_core.OcrEngine("w", threads="2")

    def test_every_thread_count_reads_the_same(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="lumo_threads_"))
        self.addCleanup(shutil.rmtree, tmp, True)
        page = write_page(tmp / "page.ppm", 320, 200, TWO_LINES)
        readings = {n: _lumo_core.OcrEngine(str(ENGINE_MODELS), threads=n).extract(
            page, "en", return_dict=True) for n in (1, 2, 5)}
        self.assertEqual(readings[1], readings[2])
        self.assertEqual(readings[1], readings[5])


if __name__ == "__main__":
    unittest.main()
