"""What a careless or hostile caller can hand the module: paths that are the input,
FIFOs, huge headers, bytes that are not UTF-8, NUL bytes, names os.listdir gives with
surrogate escapes, and Ctrl-C in the middle of a long call."""
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import _lumo_core
from pages import TWO_LINES, write_page

MODELS = pathlib.Path(os.environ["LUMO_TEST_MODELS_DIR"])
ENGINE_MODELS = MODELS / "engine"


def png_header(width, height):
    """A PNG that states width x height pixels and holds no pixel data."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    chunk = b"IHDR" + ihdr
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", len(ihdr)) + chunk +
            struct.pack(">I", zlib.crc32(chunk)))


class HostileTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="lumo_hostile_"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def weights(self, target=None):
        target = pathlib.Path(target) if target is not None else self.tmp / "weights"
        shutil.copytree(ENGINE_MODELS, target)
        return target

    def page(self, name="page.ppm", bars=TWO_LINES):
        return write_page(self.tmp / name, 320, 200, bars)


class AnnotatedImageTest(HostileTest):
    def test_input_is_never_overwritten(self):
        engine = _lumo_core.OcrEngine(str(self.weights()))
        page = self.page()
        before = pathlib.Path(page).read_bytes()
        link = self.tmp / "link.ppm"
        link.symlink_to(page)
        for target in [page, str(link)]:
            with self.assertRaises(RuntimeError) as caught:
                engine.extract(page, "en", True, target)
            self.assertEqual(str(caught.exception),
                             f"Cannot write annotated image: {target}: it is the input image {page}")
        self.assertEqual(pathlib.Path(page).read_bytes(), before)

    def test_blank_page_gets_its_unmarked_copy(self):
        engine = _lumo_core.OcrEngine(str(self.weights()))
        self.assertEqual(engine.extract(self.page(bars=()), "en", True), [])
        self.assertTrue((self.tmp / "page_annotated.png").is_file())

    def test_target_without_an_encoder_names_the_path(self):
        engine = _lumo_core.OcrEngine(str(self.weights()))
        for name, reason in [("out.xyz", 'no image format is known for the extension ".xyz"'),
                             ("out", "the file name has no extension to choose an image format")]:
            target = str(self.tmp / name)
            with self.assertRaises(RuntimeError) as caught:
                engine.extract(self.page(), "en", True, target)
            self.assertEqual(str(caught.exception),
                             f"Cannot write annotated image: {target}: {reason}")


class ReadingTest(HostileTest):
    def test_fifo_is_refused_without_waiting(self):
        fifo = self.tmp / "page.png"
        os.mkfifo(fifo)
        # In a child process: a call blocked on the FIFO holds the interpreter lock, and
        # only killing the process ends it.
        script = ("import sys, _lumo_core\n"
                  "try:\n"
                  "    _lumo_core.OcrEngine(sys.argv[2]).extract(sys.argv[1], 'en')\n"
                  "except RuntimeError as error:\n"
                  "    print(error)\n")
        try:
            result = subprocess.run([sys.executable, "-c", script, str(fifo), str(self.weights())],
                                    capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("extract blocked on a FIFO")
        self.assertEqual(result.stdout, f"Cannot read image: {fifo}\n")

    def test_pixel_cap_refuses_huge_headers_and_can_be_raised(self):
        huge = self.tmp / "huge.png"
        huge.write_bytes(png_header(32000, 32000))
        engine = _lumo_core.OcrEngine(str(self.weights()))
        self.assertEqual(engine.max_image_pixels, 200_000_000)
        with self.assertRaises(RuntimeError) as caught:
            engine.extract(str(huge), "en")
        self.assertEqual(str(caught.exception),
                         f"Cannot read image: {huge}: 32000 x 32000 pixels is above the limit "
                         "of 200000000 pixels (max_image_pixels)")
        # Raised past OpenCV's own limit (2^30 pixels), the error still names the path.
        huger = self.tmp / "huger.png"
        huger.write_bytes(png_header(40000, 40000))
        engine.max_image_pixels = 2_000_000_000
        with self.assertRaises(RuntimeError) as caught:
            engine.extract(str(huger), "en")
        self.assertTrue(str(caught.exception).startswith(
            f"Cannot read image: {huger}: 40000 x 40000 pixels is above OpenCV's decoder limit"))

        small = _lumo_core.OcrEngine(str(self.weights(self.tmp / "w2")), max_image_pixels=1000)
        with self.assertRaises(RuntimeError):
            small.extract(self.page(), "en")
        small.max_image_pixels = 320 * 200
        self.assertEqual(small.extract(self.page(), "en"), ["hi", "hi"])
        with self.assertRaises(ValueError):
            small.max_image_pixels = 0


class MessagesAndNamesTest(HostileTest):
    def test_messages_with_bytes_that_are_not_utf8_arrive_escaped(self):
        weights = self.weights()
        (weights / "vocab.json").write_bytes(b'{"chars": ["\xff"], "total_vocab_size": 5}')
        engine = _lumo_core.OcrEngine(str(weights))
        with self.assertRaises(RuntimeError) as caught:
            engine.extract(self.page(), "vi")
        self.assertIn("\\xff", str(caught.exception))
        self.assertIn("parse error", str(caught.exception))

        missing = os.fsencode(self.tmp) + b"/missing\xff.png"
        with self.assertRaises(RuntimeError) as caught:
            engine.extract(missing, "en")
        self.assertEqual(str(caught.exception),
                         f"Cannot read image: {self.tmp}/missing\\xff.png")

    def test_names_that_are_not_utf8_are_used_as_the_file_system_has_them(self):
        # As os.listdir gives them: undecodable bytes as surrogate escapes.
        base = os.fsencode(self.tmp)
        weights = os.fsdecode(base + b"/weights\xff")
        self.weights(weights)
        page = os.fsdecode(base + b"/page\xfe.ppm")
        write_page(page, 320, 200, TWO_LINES)
        annotated = os.fsdecode(base + b"/out\xfd.png")
        engine = _lumo_core.OcrEngine(weights)
        self.assertEqual(engine.extract(page, "en", True, annotated), ["hi", "hi"])
        self.assertIn(b"out\xfd.png", os.listdir(base))
        self.assertEqual(_lumo_core.extract_text_cpp(page, weights, lang="en"), ["hi", "hi"])
        # bytes and path-like objects name the same files.
        self.assertEqual(engine.extract(os.fsencode(page), "en"), ["hi", "hi"])
        self.assertEqual(engine.extract(pathlib.Path(page), "en"), ["hi", "hi"])

    def test_nul_in_a_path_is_refused(self):
        engine = _lumo_core.OcrEngine(str(self.weights()))
        page = self.page()
        with self.assertRaises(ValueError) as caught:
            engine.extract(page + "\0.txt", "en")
        self.assertEqual(str(caught.exception),
                         f"Cannot read image: {page}\\x00.txt: the path contains a NUL byte")
        target = str(self.tmp / "out.png")
        with self.assertRaises(ValueError):
            engine.extract(page, "en", True, target + "\0.txt")
        self.assertFalse(os.path.exists(target))
        with self.assertRaises(ValueError):
            _lumo_core.OcrEngine("weights\0x")

    def test_weights_directory_that_is_a_file(self):
        not_a_dir = self.tmp / "weights.txt"
        not_a_dir.write_text("not a directory")
        engine = _lumo_core.OcrEngine(str(not_a_dir))
        with self.assertRaises(RuntimeError) as caught:
            engine.extract(self.page(), "en")
        self.assertEqual(str(caught.exception),
                         f"Cannot open model file: {not_a_dir}/detection.onnx: "
                         f"the weights directory {not_a_dir} is not a directory")


class InterruptTest(HostileTest):
    def test_ctrl_c_ends_a_long_call_and_leaves_the_engine_usable(self):
        # The Vietnamese decoder that never ends runs 129 times per line: some 340 lines
        # take a couple of seconds.
        weights = self.tmp / "weights"
        weights.mkdir()
        for name in ["detection.onnx", "classification.onnx"]:
            shutil.copy(ENGINE_MODELS / name, weights / name)
        for name in ["model_encoder.onnx", "model_decoder.onnx", "vocab.json"]:
            shutil.copy(MODELS / "recognizer_vi_counter" / name, weights / name)
        bars = [(20 + 190 * c, 10 + 28 * i, 170, 14) for i in range(68) for c in range(5)]
        page = write_page(self.tmp / "long.ppm", 960, 1920, bars)
        annotated = self.tmp / "long_annotated.png"
        engine = _lumo_core.OcrEngine(str(weights))

        # The signal comes from another process; Python's own SIGINT handler turns it into
        # KeyboardInterrupt, run by the engine's interrupt check with the lock taken back.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        sender = subprocess.Popen(
            [sys.executable, "-c",
             f"import os, signal, time; time.sleep(0.3); os.kill({os.getpid()}, signal.SIGINT)"])
        try:
            with self.assertRaises(KeyboardInterrupt):
                engine.extract(page, "vi", True)
                sender.wait()  # a call that ignored the signal ends here, then raises
        finally:
            sender.wait()
            signal.signal(signal.SIGINT, previous)
        # Cut short before the end: the annotated image of a finished call is missing.
        self.assertFalse(annotated.exists())
        self.assertEqual(len(engine.extract(self.page(), "vi")), 2)


if __name__ == "__main__":
    unittest.main()
