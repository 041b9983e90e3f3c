"""The command-line tool (python -m lumo, scripts/lumo) as a user runs it."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

from pages import SAMPLE_PAGE, PAGES_DIR, SOURCE_DIR, character_error_rate, require_en_weights

LAYOUT_DIR = SOURCE_DIR / "tests" / "data" / "layout"

EXIT_FAILED, EXIT_USAGE = 1, 2


def run_lumo(*args, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-m", "lumo", *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=300)


class UsageErrorsTest(unittest.TestCase):
    """Refused before any model is loaded; needs no weights."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = pathlib.Path(tmp.name)
        self.weights = self.tmp / "weights"
        self.weights.mkdir()
        for name in ("detection.onnx", "classification.onnx", "recognition.onnx"):
            (self.weights / name).write_bytes(b"")

    def test_refusals(self):
        cases = [
            ("missing image", [self.tmp / "nope.png", "--lang", "en", "--weights", self.weights],
             "image not found: " + str(self.tmp / "nope.png")),
            ("missing weights directory", [SAMPLE_PAGE, "--weights", self.tmp / "absent"],
             "weights directory not found: " + str(self.tmp / "absent")),
            ("weights lacking the language's files", [SAMPLE_PAGE, "--lang", "vi",
                                                      "--weights", self.weights],
             "lacks model_encoder.onnx, model_decoder.onnx, vocab.json needed for --lang vi"),
            ("annotate swallowing the image", ["--annotate", SAMPLE_PAGE],
             "--annotate took '" + str(SAMPLE_PAGE) + "' as its output path"),
            ("annotate file with several images", [SAMPLE_PAGE, SAMPLE_PAGE, "--lang", "en",
                                                   "--weights", self.weights,
                                                   "--annotate", self.tmp / "out.png"],
             "with several images PATH must be an existing directory"),
            ("page selection", [SAMPLE_PAGE, "--pages", "2-1"], "--pages: '2-1' in '2-1' ends"),
            ("no jobs", [SAMPLE_PAGE, "-j", "0"], "-j 0: give at least 1"),
            ("negative threads", [SAMPLE_PAGE, "--threads", "-1"],
             "--threads -1: give 0 (every processor) or more"),
            ("two formats", [SAMPLE_PAGE, "--json", "--format", "tsv"],
             "--json and --format tsv ask for two formats"),
            ("tsv of several inputs", [SAMPLE_PAGE, SAMPLE_PAGE, "--format", "tsv"],
             "with several inputs give --output DIR"),
            ("standard input twice", ["-", "-"], "- (standard input) can be given once"),
            ("output onto a file", [SAMPLE_PAGE, "--lang", "en", "--weights", self.weights,
                                    "--output", SAMPLE_PAGE], "not a directory"),
            ("empty folder", [self.weights.parent / "empty"], "holds no image or PDF file"),
        ]
        (self.tmp / "empty").mkdir()
        for name, args, message in cases:
            with self.subTest(name):
                result = run_lumo(*args)
                self.assertEqual(result.returncode, EXIT_USAGE, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_weights_default_to_environment_variable(self):
        result = run_lumo(SAMPLE_PAGE, env_extra={"LUMO_WEIGHTS": str(self.tmp / "env_weights")})
        self.assertEqual(result.returncode, EXIT_USAGE)
        self.assertIn("weights directory not found: " + str(self.tmp / "env_weights"),
                      result.stderr)
        # The refusal says how to get weights.
        for hint in ("scripts/setup_weights.sh", "lumo/weights", "--weights"):
            self.assertIn(hint, result.stderr)

    def test_launcher_finds_python_310(self):
        result = subprocess.run([str(SOURCE_DIR / "scripts" / "lumo"), "--version"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^lumo \d+\.\d+\.\d+")


class RealWeightsCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.weights = require_en_weights()

    def test_json_output_for_several_images_with_one_failure(self):
        page = PAGES_DIR / "sans_40.png"
        not_an_image = PAGES_DIR / "sans_40.txt"
        result = run_lumo(SAMPLE_PAGE, not_an_image, page, "--lang", "en", "--json",
                          "--weights", self.weights)
        self.assertEqual(result.returncode, EXIT_FAILED, result.stderr)
        self.assertIn("Cannot read image: " + str(not_an_image), result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1)  # no progress: not a terminal
        documents = json.loads(result.stdout)
        self.assertEqual([d["image"] for d in documents],
                         [str(SAMPLE_PAGE), str(not_an_image), str(page)])
        self.assertIn("error", documents[1])
        for document, image in ((documents[0], SAMPLE_PAGE), (documents[2], page)):
            lines = document["lines"]
            self.assertLessEqual({"block", "box", "confidence", "paragraph", "text"},
                                 set(lines[0]))
            self.assertEqual(len(lines[0]["box"]), 4)
            truth = image.with_suffix(".txt").read_text(encoding="ascii")
            # Same bound as the engine's own test (test_real_weights.MAX_PAGE_CER).
            self.assertLessEqual(character_error_rate(truth, " ".join(l["text"] for l in lines)),
                                 0.03)

    def test_json_reports_the_page_rotation(self):
        turned = PAGES_DIR / "sans_28_turned.png"
        result = run_lumo(turned, SAMPLE_PAGE, "--lang", "en", "--json", "--weights", self.weights)
        self.assertEqual(result.returncode, 0, result.stderr)
        documents = json.loads(result.stdout)
        self.assertEqual([d["rotation"] for d in documents], [180, 0])
        # The upright page's first line comes first (its space after "No." may be lost:
        # the page's CER bound in test_real_weights allows it).
        self.assertTrue(documents[0]["lines"][0]["text"].startswith("RECEIPT"), documents[0])

    def test_plain_output_and_annotation(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / "page.png"
            result = run_lumo(SAMPLE_PAGE, "--lang", "en", "--weights", self.weights,
                              f"--annotate={out}")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(out.is_file())
        truth = SAMPLE_PAGE.with_suffix(".txt").read_text(encoding="ascii").splitlines()
        printed = result.stdout.splitlines()
        self.assertEqual(len(printed), len(truth), result.stdout)
        self.assertEqual(result.stderr, "")  # one image: no progress

    def test_blocks_apart_in_text_and_numbered_in_json(self):
        page = LAYOUT_DIR / "two_columns.png"
        text = run_lumo(page, "--lang", "en", "--weights", self.weights)
        self.assertEqual(text.returncode, 0, text.stderr)
        # The printed text holds a blank line between blocks, none inside one.
        truth = page.with_suffix(".txt").read_text(encoding="ascii")
        printed_blocks = text.stdout.strip("\n").split("\n\n")
        truth_blocks = truth.strip("\n").split("\n\n")
        self.assertEqual([len(b.splitlines()) for b in printed_blocks],
                         [len(b.splitlines()) for b in truth_blocks], text.stdout)
        # Recognition errors aside, the same text in the same order (as test_layout).
        self.assertLessEqual(character_error_rate(truth, text.stdout), 0.03)

        as_json = run_lumo(page, "--lang", "en", "--weights", self.weights, "--json")
        self.assertEqual(as_json.returncode, 0, as_json.stderr)
        lines = json.loads(as_json.stdout)[0]["lines"]
        self.assertEqual([line["text"] for line in lines],
                         [l for l in text.stdout.splitlines() if l])
        blocks = [line["block"] for line in lines]
        self.assertEqual(sorted(set(blocks)), list(range(len(truth_blocks))))
        self.assertEqual(blocks, sorted(blocks))
        self.assertTrue(all(isinstance(line["paragraph"], int) for line in lines))


if __name__ == "__main__":
    unittest.main()
