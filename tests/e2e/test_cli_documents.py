"""The command-line tool on documents, with the real English weights: PDFs, multi-page
TIFFs, standard input, the output formats, -j, --output, progress and failures."""
import json
import os
import pathlib
import pty
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

from made_documents import write_damaged_pdf, write_locked_pdf, write_pdf, write_tiff
from pages import PAGES_DIR, SAMPLE_PAGE, character_error_rate, require_en_weights

XHTML = "{http://www.w3.org/1999/xhtml}"
MAX_PAGE_CER = 0.03  # as test_real_weights
SERIF, SANS, MONO = (PAGES_DIR / f"{name}.png" for name in ("serif_24", "sans_40", "mono_20"))
EXIT_FAILED = 1


def truth(page):
    return page.with_suffix(".txt").read_text(encoding="ascii")


def lumo(*args, stdin=None, stderr_terminal=False):
    """Runs python -m lumo; with stderr_terminal its standard error is a pseudo-terminal,
    whose output is returned as text."""
    command = [sys.executable, "-m", "lumo", *map(str, args)]
    if not stderr_terminal:
        return subprocess.run(command, capture_output=True, text=True, timeout=600,
                              stdin=stdin if stdin is not None else subprocess.DEVNULL)
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=slave,
                                   stdin=subprocess.DEVNULL)
        os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            shown += chunk
        with process.stdout:
            out = process.stdout.read().decode()
        process.wait(timeout=600)
    finally:
        os.close(master)
    return subprocess.CompletedProcess(command, process.returncode, out,
                                       shown.decode("utf-8", "replace"))


class DocumentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.weights = require_en_weights()
        cls.tmp_dir = tempfile.TemporaryDirectory()
        cls.tmp = pathlib.Path(cls.tmp_dir.name)
        cls.pdf = write_pdf(cls.tmp / "two pages.pdf", [SERIF, SANS])
        cls.tiff = write_tiff(cls.tmp / "scan.tif", [SERIF, MONO])

    @classmethod
    def tearDownClass(cls):
        cls.tmp_dir.cleanup()

    def run_en(self, *args, **kwargs):
        return lumo(*args, "--lang", "en", "--weights", self.weights, **kwargs)

    def assert_reads(self, lines, page):
        text = " ".join(line["text"] for line in lines)
        self.assertLessEqual(character_error_rate(truth(page), text), MAX_PAGE_CER, text)

    def test_pdf_pages_in_jsonl_text_and_tsv(self):
        result = self.run_en(self.pdf, "--format", "jsonl")
        self.assertEqual(result.returncode, 0, result.stderr)
        pages = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([(p["image"], p["page"]) for p in pages],
                         [(str(self.pdf), 1), (str(self.pdf), 2)])
        for page, source in zip(pages, (SERIF, SANS)):
            self.assert_reads(page["lines"], source)

        text = self.run_en(self.pdf, "--pages", "2-5")
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertTrue(text.stdout.startswith("--- page 2 ---\n"), text.stdout)
        self.assertNotIn("--- page 1 ---", text.stdout)
        self.assertIn("has 2 pages", text.stderr)  # pages 3-5 do not exist: noted
        self.assertLessEqual(character_error_rate(truth(SANS), text.stdout.split("\n", 1)[1]),
                             MAX_PAGE_CER)

        tsv = self.run_en(self.pdf, "--format", "tsv", "--pages", "1")
        self.assertEqual(tsv.returncode, 0, tsv.stderr)
        rows = [row.split("\t") for row in tsv.stdout.splitlines()[1:]]
        self.assertEqual(rows[0][:2], ["1", "1"])
        words = " ".join(row[11] for row in rows if row[0] == "5")
        self.assertLessEqual(character_error_rate(truth(SERIF), words), MAX_PAGE_CER)

    def test_every_page_of_a_tiff(self):
        result = self.run_en(self.tiff, "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        pages = json.loads(result.stdout)
        self.assertEqual([p["page"] for p in pages], [1, 2])
        self.assertEqual([(p["width"], p["height"]) for p in pages], [(572, 354), (540, 276)])
        for page, source in zip(pages, (SERIF, MONO)):
            self.assert_reads(page["lines"], source)

    def test_standard_input(self):
        with open(SAMPLE_PAGE, "rb") as image:
            from_stdin = self.run_en("-", stdin=image)
        self.assertEqual(from_stdin.returncode, 0, from_stdin.stderr)
        from_file = self.run_en(SAMPLE_PAGE)
        self.assertEqual(from_stdin.stdout, from_file.stdout)
        self.assertGreater(len(from_stdin.stdout.splitlines()), 3)

    def test_failures_are_named_and_the_run_goes_on_in_order(self):
        locked = write_locked_pdf(self.tmp / "locked.pdf", SERIF)
        damaged = write_damaged_pdf(self.tmp / "damaged.pdf")
        not_an_image = PAGES_DIR / "sans_40.txt"
        result = self.run_en(locked, SANS, damaged, not_an_image, self.pdf, "-j", "2",
                             "--format", "jsonl")
        self.assertEqual(result.returncode, EXIT_FAILED, result.stderr)
        self.assertIn(f"lumo: error: {locked}: the PDF is encrypted", result.stderr)
        self.assertIn(f"lumo: error: {damaged}: the PDF is damaged", result.stderr)
        self.assertIn(f"lumo: error: {not_an_image}: Cannot read image", result.stderr)
        objects = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([(o["image"], o.get("page"), "error" in o) for o in objects],
                         [(str(locked), None, True), (str(SANS), 1, False),
                          (str(damaged), None, True), (str(not_an_image), 1, True),
                          (str(self.pdf), 1, False), (str(self.pdf), 2, False)])
        self.assert_reads(objects[1]["lines"], SANS)

    def test_folder_to_hocr_files_with_two_jobs_and_progress(self):
        folder = self.tmp / "mixed"
        folder.mkdir()
        write_pdf(folder / "a.pdf", [SANS, MONO])
        write_tiff(folder / "b.tiff", [SERIF, SANS])
        (folder / "c.png").write_bytes(MONO.read_bytes())
        (folder / "notes.txt").write_text("not a page")  # not taken from a folder
        out = self.tmp / "hocr"
        result = self.run_en(folder, "-j", "2", "--format", "hocr", "--output", out,
                             stderr_terminal=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn("lumo: 5/5 pages, ", result.stderr)
        self.assertIn(" pages/s, 0:00 left", result.stderr)
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["a.hocr", "b.hocr", "c.hocr"])
        expected = {"a.hocr": [SANS, MONO], "b.hocr": [SERIF, SANS], "c.hocr": [MONO]}
        for name, sources in expected.items():
            root = ET.parse(out / name).getroot()
            pages = root.findall(f".//{XHTML}div[@class='ocr_page']")
            self.assertEqual(len(pages), len(sources), name)
            for number, (page, source) in enumerate(zip(pages, sources)):
                self.assertIn(f"ppageno {number}", page.get("title"))
                words = page.findall(f".//{XHTML}span[@class='ocrx_word']")
                self.assertTrue(all("x_wconf" in w.get("title") for w in words))
                text = " ".join(w.text for w in words)
                self.assertLessEqual(character_error_rate(truth(source), text), MAX_PAGE_CER,
                                     f"{name} page {number + 1}: {text}")

        quiet = self.run_en(folder / "c.png", "--format", "hocr")
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        self.assertEqual(quiet.stderr, "")  # not a terminal: no progress


if __name__ == "__main__":
    unittest.main()
