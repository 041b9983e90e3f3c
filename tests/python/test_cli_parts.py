"""The command-line tool's parts on hand-made results, without models: page selections,
the output formats, the ordered workers, the progress line and the --output names."""
import io
import json
import os
import pathlib
import pty
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

from lumo import cli, formats, inputs, progress, workers

XHTML = "{http://www.w3.org/1999/xhtml}"


def line(text, box, block, paragraph, confidence=0.9, **extra):
    return dict(text=text, confidence=confidence, box=box, block=block, paragraph=paragraph,
                **extra)


def rect(left, top, right, bottom):
    return [(left, top), (right, top), (right, bottom), (left, bottom)]


# A page of two blocks: a heading, then two paragraphs of two and one lines.
PAGE = {
    "rotation": 0, "width": 1000, "height": 800, "detection_scale": 1.0,
    "border_added": False,
    "lines": [
        line("A Title", rect(100, 50, 400, 90), 0, 0, 0.95),
        line("ab cdef", rect(100, 200, 800, 230), 1, 1, 0.5),
        line("x <&> y", rect(100, 240, 500, 270), 1, 1),
        line("last", rect(100, 400, 300, 430), 1, 2),
    ],
}


def paged_source(name="doc.pdf", count=3):
    return inputs.Source(name, "pdf", count)


def result(page=1, reading=PAGE, source=None, name="doc.pdf", error=None, index=0):
    source = source if source is not None else paged_source(name)
    return formats.PageResult(source, name, page, reading, error, index)


def write(fmt, results, show_names=False):
    out = io.StringIO()
    writer = formats.make_writer(fmt, out, show_names)
    writer.begin()
    for r in results:
        writer.result(r)
    writer.end()
    return out.getvalue()


class PageSelectionTest(unittest.TestCase):
    def test_pages_selected(self):
        cases = [
            ("1-3,7", 10, [1, 2, 3, 7], False),
            ("7,1-3,2", 10, [1, 2, 3, 7], False),   # document order, each page once
            ("5-", 7, [5, 6, 7], False),
            ("2-9", 4, [2, 3, 4], True),
            ("3", 2, [], True),
            (" 1 - 2 , 4 ", 4, [1, 2, 4], False),
        ]
        for text, count, pages, past in cases:
            with self.subTest(text):
                selection = inputs.PageSelection.parse(text)
                self.assertEqual(selection.pages(count), pages)
                self.assertEqual(selection.reaches_past(count), past)

    def test_refusals_name_the_part(self):
        for text, part in [("0", "'0'"), ("3-1", "'3-1'"), ("1,a", "'a'"), ("1-2-3", "'1-2-3'"),
                           ("", "''"), ("1,,2", "''"), ("-3", "'-3'")]:
            with self.subTest(text):
                with self.assertRaises(ValueError) as caught:
                    inputs.PageSelection.parse(text)
                self.assertIn(part, str(caught.exception))

    def test_huge_range_costs_only_the_document(self):
        self.assertEqual(inputs.PageSelection.parse("1-999999999999").pages(2), [1, 2])


class WordsTest(unittest.TestCase):
    def test_engine_words_are_used_as_given(self):
        words = [{"text": "ab", "confidence": 0.7, "box": rect(1, 2, 3, 4)}]
        self.assertIs(formats.line_words(line("ab", rect(0, 0, 9, 9), 0, 0, words=words)),
                      words)

    def test_split_divides_the_box_by_characters(self):
        # 10 characters over 100 pixels: "ab" is 0-20, "cdef" 30-70, "g" 90-100.
        split = formats.split_words(line("ab cdef  g", rect(0, 10, 100, 30), 0, 0, 0.4))
        self.assertEqual([w["text"] for w in split], ["ab", "cdef", "g"])
        self.assertEqual([formats.bounding_box(w["box"]) for w in split],
                         [(0, 10, 20, 30), (30, 10, 70, 30), (90, 10, 100, 30)])
        self.assertEqual({w["confidence"] for w in split}, {0.4})

    def test_split_follows_a_slanted_box(self):
        # A line running down to the right: the words step along both edges.
        split = formats.split_words(line("ab cd", [(0, 0), (50, 50), (40, 60), (-10, 10)], 0, 0))
        self.assertEqual(split[1]["box"], [(30, 30), (50, 50), (40, 60), (20, 40)])

    def test_layout_numbers_restart_as_tesseract_counts(self):
        self.assertEqual(formats.layout_numbers(PAGE["lines"]),
                         [(1, 1, 1), (2, 1, 1), (2, 1, 2), (2, 2, 1)])


class TsvTest(unittest.TestCase):
    def test_rows_of_a_page(self):
        rows = [r.split("\t") for r in write("tsv", [result(page=2)]).splitlines()]
        self.assertEqual(rows[0], list(formats.TSV_COLUMNS))
        self.assertTrue(all(len(r) == 12 for r in rows))
        self.assertEqual(rows[1], ["1", "2", "0", "0", "0", "0", "0", "0", "1000", "800", "-1", ""])
        lines = [r for r in rows[1:] if r[0] == "4"]
        self.assertEqual([r[2:6] for r in lines],
                         [["1", "1", "1", "0"], ["2", "1", "1", "0"], ["2", "1", "2", "0"],
                          ["2", "2", "1", "0"]])
        self.assertEqual(lines[1][6:], ["100", "200", "700", "30", "-1", ""])
        words = [r for r in rows[1:] if r[0] == "5"]
        self.assertEqual([(r[5], r[11]) for r in words],
                         [("1", "A"), ("2", "Title"), ("1", "ab"), ("2", "cdef"), ("1", "x"),
                          ("2", "<&>"), ("3", "y"), ("1", "last")])
        # "cdef": characters 3 to 7 of 7 over 700 pixels from x = 100.
        self.assertEqual(words[3][6:11], ["400", "200", "400", "30", "50.00"])
        # A word row follows its line row, with the same numbers.
        self.assertEqual(rows[rows.index(lines[2]) + 1][1:5], lines[2][1:5])

    def test_tabs_in_text_do_not_break_columns(self):
        words = [{"text": "a\tb", "confidence": 1.0, "box": rect(0, 0, 5, 5)}]
        page = dict(PAGE, lines=[line("a\tb", rect(0, 0, 5, 5), 0, 0, words=words)])
        rows = write("tsv", [result(reading=page)]).splitlines()
        self.assertEqual(rows[-1].split("\t")[-1], "a b")


class HocrTest(unittest.TestCase):
    def parse(self, text):
        return ET.fromstring(text.encode("utf-8"))

    def test_structure_boxes_and_confidences(self):
        root = self.parse(write("hocr", [result(page=1), result(page=3)]))
        pages = root.findall(f".//{XHTML}div[@class='ocr_page']")
        self.assertEqual(len(pages), 2)
        self.assertIn('image "doc.pdf"', pages[1].get("title"))
        self.assertIn("bbox 0 0 1000 800; ppageno 2", pages[1].get("title"))
        blocks = pages[0].findall(f"{XHTML}div[@class='ocr_carea']")
        self.assertEqual(len(blocks), 2)
        self.assertEqual(blocks[1].get("title"), "bbox 100 200 800 430")
        pars = blocks[1].findall(f"{XHTML}p[@class='ocr_par']")
        self.assertEqual([len(p.findall(f"{XHTML}span[@class='ocr_line']")) for p in pars], [2, 1])
        self.assertEqual(pars[0].get("title"), "bbox 100 200 800 270")
        words = pages[0].findall(f".//{XHTML}span[@class='ocrx_word']")
        self.assertEqual([w.text for w in words], ["A", "Title", "ab", "cdef", "x", "<&>", "y",
                                                   "last"])
        self.assertEqual(words[3].get("title"), "bbox 400 200 800 230; x_wconf 50")
        ids = [e.get("id") for e in root.iter() if e.get("id")]
        self.assertEqual(len(ids), len(set(ids)))

    def test_empty_page_and_no_page(self):
        empty = dict(PAGE, lines=[])
        root = self.parse(write("hocr", [result(reading=empty)]))
        page = root.find(f".//{XHTML}div[@class='ocr_page']")
        self.assertEqual(list(page), [])
        self.assertIsNone(self.parse(write("hocr", [])).find(f".//{XHTML}div"))

    def test_quotes_in_the_image_name(self):
        root = self.parse(write("hocr", [result(name='a "b" <c>.png')]))
        self.assertIn('image "a \\"b\\" <c>.png"',
                      root.find(f".//{XHTML}div[@class='ocr_page']").get("title"))


class FlushRecorder(io.StringIO):
    def __init__(self):
        super().__init__()
        self.at_flush = []

    def flush(self):
        self.at_flush.append(self.getvalue())


class JsonTest(unittest.TestCase):
    def test_jsonl_writes_each_page_when_it_comes(self):
        out = FlushRecorder()
        writer = formats.make_writer("jsonl", out)
        writer.begin()
        writer.result(result(page=1))
        self.assertEqual(len(out.at_flush[-1].splitlines()), 1)
        writer.result(result(page=None, source=None, error="Cannot open"))
        writer.result(result(page=2, error="Cannot read page 2"))
        writer.end()
        objects = [json.loads(l) for l in out.getvalue().splitlines()]
        self.assertEqual(objects[0]["page"], 1)
        self.assertEqual(objects[0]["lines"][2]["text"], "x <&> y")
        self.assertEqual(objects[1:], [{"image": "doc.pdf", "error": "Cannot open"},
                                       {"image": "doc.pdf", "page": 2,
                                        "error": "Cannot read page 2"}])

    def test_json_is_one_list_with_a_line_per_text_line(self):
        text = write("json", [result(page=1), result(page=2, error="bad")])
        pages = json.loads(text)
        self.assertEqual([p.get("page") for p in pages], [1, 2])
        self.assertEqual(sorted(pages[0]), ["height", "image", "lines", "page", "rotation",
                                            "width"])
        self.assertEqual(len(text.splitlines()), 2 + 1 + len(PAGE["lines"]) + 1 + 1)
        self.assertEqual(json.loads(write("json", [])), [])


class TextTest(unittest.TestCase):
    def test_pages_and_inputs_headers(self):
        pdf = paged_source("a.pdf")
        image = inputs.Source("b.png", "image", 1)
        text = write("text", [result(1, source=pdf, name="a.pdf"),
                              result(2, source=pdf, name="a.pdf"),
                              result(1, source=image, name="b.png", index=1)],
                     show_names=True)
        self.assertEqual(text, "==> a.pdf <==\n--- page 1 ---\nA Title\n\nab cdef\nx <&> y\n"
                               "last\n\n--- page 2 ---\nA Title\n\nab cdef\nx <&> y\nlast\n"
                               "==> b.png <==\nA Title\n\nab cdef\nx <&> y\nlast\n")


class WorkersTest(unittest.TestCase):
    def test_order_failures_and_one_engine_per_thread(self):
        engines, used = [], {}
        lock = threading.Lock()

        def make_engine():
            with lock:
                engines.append(object())
                return engines[-1]

        def work(engine, task):
            with lock:
                used.setdefault(threading.get_ident(), set()).add(id(engine))
            time.sleep((task * 7 % 5) / 500)  # later tasks often finish first
            if task % 4 == 3:
                raise RuntimeError(f"task {task}")
            return task * 10

        got = list(workers.run_in_order(range(20), work, 3, make_engine, (RuntimeError,)))
        self.assertEqual([t for t, _, _ in got], list(range(20)))
        for task, value, error in got:
            if task % 4 == 3:
                self.assertEqual((value, str(error)), (None, f"task {task}"))
            else:
                self.assertEqual((value, error), (task * 10, None))
        self.assertLessEqual(len(engines), 3)
        self.assertTrue(all(len(ids) == 1 for ids in used.values()))
        self.assertEqual(len({i for ids in used.values() for i in ids}), len(used))

    def test_unexpected_errors_stop_the_run(self):
        def work(engine, task):
            if task == 2:
                raise KeyError(task)
            return task
        for jobs in (1, 2):
            with self.subTest(jobs=jobs), self.assertRaises(KeyError):
                list(workers.run_in_order(range(5), work, jobs, object, (RuntimeError,)))

    def test_tasks_are_taken_lazily(self):
        taken = []

        def tasks():
            for i in range(100):
                taken.append(i)
                yield i
        run = workers.run_in_order(tasks(), lambda engine, task: task, 2, object)
        next(run)
        self.assertLessEqual(len(taken), 2 * workers.AHEAD_PER_JOB + 1)
        run.close()


class ProgressTest(unittest.TestCase):
    def test_on_a_terminal(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        now = [100.0]
        with os.fdopen(slave, "w") as terminal:
            bar = progress.Progress(10, terminal, clock=lambda: now[0])
            bar.show()
            now[0] += 8
            bar.step()
            bar.step()  # 2 pages in 8 s: 0.25 pages/s, 8 pages left: 32 s
            bar.clear()
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        self.assertIn(b"lumo: 0/10 pages", shown)
        self.assertIn(b"lumo: 2/10 pages, 0.25 pages/s, 0:32 left", shown)
        self.assertTrue(shown.endswith(progress.CLEAR_LINE.encode()))

    def test_nothing_when_not_a_terminal(self):
        stream = io.StringIO()
        bar = progress.Progress(3, stream)
        bar.show()
        bar.step()
        bar.clear()
        self.assertEqual(stream.getvalue(), "")

    def test_durations(self):
        self.assertEqual([progress.duration(s) for s in (0, 59.6, 61, 3725)],
                         ["0:00", "1:00", "1:01", "1:02:05"])


class OutputNamesTest(unittest.TestCase):
    def test_clashes_get_numbers_in_input_order(self):
        names = ["a/page.png", "b/page.pdf", "page-2.tif", "-", "c/page.png"]
        self.assertEqual(cli.output_names(names, ".hocr"),
                         ["page.hocr", "page-2.hocr", "page-2-2.hocr", "stdin.hocr",
                          "page-3.hocr"])


    def test_output_files_only_for_inputs_with_a_page_read(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = pathlib.Path(tmp)
            names = ["a.tif", "b.png", "c.pdf"]
            a, b = inputs.Source("a.tif", "image", 2), inputs.Source("b.png", "image", 1)
            sink = cli.Sink("jsonl", None, folder, cli.output_names(names, ".jsonl"), True, "en")
            for r in [result(1, source=a, name="a.tif", error="bad page", index=0),
                      result(2, source=a, name="a.tif", index=0),
                      result(1, source=b, name="b.png", error="not an image", index=1),
                      formats.PageResult(None, "c.pdf", error="encrypted", index=2)]:
                sink.write(r)
            sink.close()
            self.assertEqual(sorted(p.name for p in folder.iterdir()), ["a.jsonl"])
            objects = [json.loads(l) for l in (folder / "a.jsonl").read_text().splitlines()]
            self.assertEqual([(o["page"], "error" in o) for o in objects], [(1, True), (2, False)])


if __name__ == "__main__":
    unittest.main()
