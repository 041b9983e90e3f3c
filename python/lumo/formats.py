"""Output formats of the command: text, json, jsonl, tsv and hocr.

Each writer gets the run's results in input order, page after page, as PageResult
objects, and writes each page as soon as it gets it. A writer writes one stream: the
standard output for the whole run, or one file per input (--output).
"""
import dataclasses
import html
import json
import re

from lumo import __version__

# Confidences are 0..1 in the engine, 0..100 in TSV and hOCR (as Tesseract gives them).
PERCENT = 100.0


@dataclasses.dataclass
class PageResult:
    """One page read, or one failure. `page` is None for an input that could not be
    opened at all; `reading` is extract_page's dict, None on failure."""
    source: object            # lumo.inputs.Source, or None for an input never opened
    name: str                 # the input as given on the command line
    page: int = None          # counted from 1
    reading: dict = None
    error: str = None
    index: int = 0            # the input's place among the run's inputs

    @property
    def paged(self):
        return self.source is not None and self.source.paged


# ---------------------------------------------------------------- geometry

def bounding_box(points):
    """(left, top, right, bottom) of a box's corners."""
    xs = [int(p[0]) for p in points]
    ys = [int(p[1]) for p in points]
    return min(xs), min(ys), max(xs), max(ys)


def line_words(line):
    """The words of a line as {"text", "confidence", "box"}: the engine's own word boxes
    when the line carries them, else split_words' estimate."""
    if "words" in line:
        return line["words"]
    return split_words(line)


def split_words(line):
    """Estimated word boxes: the line's text split at spaces, and the line's box cut
    along its length in proportion to the characters before, in and after each word.
    Each word gets the line's confidence."""
    text = line["text"]
    p0, p1, p2, p3 = [tuple(map(float, p)) for p in line["box"]]

    def along(start, end, fraction):
        return (round(start[0] + (end[0] - start[0]) * fraction),
                round(start[1] + (end[1] - start[1]) * fraction))

    words = []
    for match in re.finditer(r"\S+", text):
        a, b = match.start() / len(text), match.end() / len(text)
        words.append({"text": match.group(), "confidence": line["confidence"],
                      "box": [along(p0, p1, a), along(p0, p1, b), along(p3, p2, b),
                              along(p3, p2, a)]})
    return words


def layout_numbers(lines):
    """(block, paragraph, line) numbers of each line as Tesseract counts them: blocks
    from 1 in the page, paragraphs from 1 in their block, lines from 1 in their
    paragraph. The engine numbers blocks and paragraphs from 0 over the page, the
    lines of each consecutive."""
    numbers = []
    block = paragraph = None
    first_paragraph = line_number = 0
    for line in lines:
        if line["block"] != block:
            block, first_paragraph, paragraph = line["block"], line["paragraph"], None
        if line["paragraph"] != paragraph:
            paragraph, line_number = line["paragraph"], 0
        line_number += 1
        numbers.append((block + 1, paragraph - first_paragraph + 1, line_number))
    return numbers


# ---------------------------------------------------------------- writers

class Writer:
    """Base: `begin` before the first result, `result` for each, `end` after the last.
    show_names: several inputs share the stream."""
    extension = ""

    def __init__(self, out, show_names=False):
        self.out = out
        self.show_names = show_names

    def begin(self):
        pass

    def result(self, result):
        if result.error is None:
            self.page(result)
        else:
            self.failure(result)
        self.out.flush()

    def page(self, result):
        raise NotImplementedError

    def failure(self, result):
        """Failures are told on standard error; formats with room for them add them."""

    def end(self):
        self.out.flush()


class TextWriter(Writer):
    """One line of text per line, a blank line between blocks; "==> NAME <==" before
    each input when several share the stream, "--- page N ---" before each page of a
    PDF or a multi-page image."""
    extension = ".txt"

    def __init__(self, out, show_names=False):
        super().__init__(out, show_names)
        self.current = None     # the Source whose pages are being written
        self.written = False    # any page written for it yet

    def page(self, result):
        if result.source is not self.current:
            self.current, self.written = result.source, False
            if self.show_names:
                self.out.write(f"==> {result.name} <==\n")
        if result.paged:
            self.out.write(("\n" if self.written else "") + f"--- page {result.page} ---\n")
        lines = result.reading["lines"]
        for i, line in enumerate(lines):
            if i and line["block"] != lines[i - 1]["block"]:
                self.out.write("\n")
            self.out.write(line["text"] + "\n")
        self.written = True


def json_line(line):
    entry = {"text": line["text"], "confidence": line["confidence"],
             "box": [list(point) for point in line["box"]],
             "block": line["block"], "paragraph": line["paragraph"]}
    if "words" in line:
        entry["words"] = [{"text": w["text"], "confidence": w["confidence"],
                           "box": [list(p) for p in w["box"]]} for w in line["words"]]
    return entry


def page_header(result):
    """The fields of a page's JSON object before its lines."""
    reading = result.reading
    return {"image": result.name, "page": result.page, "rotation": reading["rotation"],
            "width": reading["width"], "height": reading["height"]}


def failure_object(result):
    entry = {"image": result.name}
    if result.page is not None:
        entry["page"] = result.page
    entry["error"] = result.error
    return entry


def dumps(value):
    return json.dumps(value, ensure_ascii=False)


class JsonWriter(Writer):
    """One JSON list with an object per page (and one per failure), laid out with one
    text line per output line."""
    extension = ".json"

    def begin(self):
        self.count = 0
        self.out.write("[")

    def separator(self):
        self.out.write(",\n " if self.count else "\n ")
        self.count += 1

    def page(self, result):
        self.separator()
        header = dumps(page_header(result))[:-1]
        lines = [json_line(line) for line in result.reading["lines"]]
        self.out.write(header + ", \"lines\": [")
        self.out.write(",".join("\n  " + dumps(line) for line in lines))
        self.out.write("\n ]}" if lines else "]}")

    def failure(self, result):
        self.separator()
        self.out.write(dumps(failure_object(result)))

    def end(self):
        self.out.write("\n]\n")
        super().end()


class JsonlWriter(Writer):
    """One JSON object per line: a page (or a failure), flushed as soon as it is read."""
    extension = ".jsonl"

    def page(self, result):
        entry = page_header(result)
        entry["lines"] = [json_line(line) for line in result.reading["lines"]]
        self.out.write(dumps(entry) + "\n")

    def failure(self, result):
        self.out.write(dumps(failure_object(result)) + "\n")


TSV_COLUMNS = ("level", "page_num", "block_num", "par_num", "line_num", "word_num",
               "left", "top", "width", "height", "conf", "text")
TSV_PAGE, TSV_LINE, TSV_WORD = 1, 4, 5


def tsv_text(text):
    return re.sub(r"[\t\r\n]", " ", text)


class TsvWriter(Writer):
    """Tesseract's TSV: a row per page (level 1), per line (4) and per word (5); blocks
    and paragraphs are numbered in the line and word rows but get no rows of their own.
    Page and line rows have confidence -1 and no text, as Tesseract writes them."""
    extension = ".tsv"

    def begin(self):
        self.out.write("\t".join(TSV_COLUMNS) + "\n")

    def row(self, *fields):
        self.out.write("\t".join(str(field) for field in fields) + "\n")

    def page(self, result):
        reading, page = result.reading, result.page
        self.row(TSV_PAGE, page, 0, 0, 0, 0, 0, 0, reading["width"], reading["height"], -1, "")
        lines = reading["lines"]
        for line, (block, paragraph, number) in zip(lines, layout_numbers(lines)):
            left, top, right, bottom = bounding_box(line["box"])
            self.row(TSV_LINE, page, block, paragraph, number, 0, left, top, right - left,
                     bottom - top, -1, "")
            for word_number, word in enumerate(line_words(line), start=1):
                left, top, right, bottom = bounding_box(word["box"])
                self.row(TSV_WORD, page, block, paragraph, number, word_number, left, top,
                         right - left, bottom - top,
                         f"{word['confidence'] * PERCENT:.2f}", tsv_text(word["text"]))


def title(**properties):
    return html.escape("; ".join(f"{key} {value}" for key, value in properties.items()))


def bbox(points):
    return " ".join(map(str, bounding_box(points)))


def union_box(lines):
    return [corner for line in lines for corner in line["box"]]


class HocrWriter(Writer):
    """hOCR: an XHTML document with an ocr_page per page, holding an ocr_carea per
    block, an ocr_par per paragraph, an ocr_line per line and an ocrx_word per word,
    each with its bbox (left top right bottom, image pixels), the words with their
    confidence as x_wconf (0..100)."""
    extension = ".hocr"

    def __init__(self, out, show_names=False, lang="en"):
        super().__init__(out, show_names)
        self.lang = lang

    def begin(self):
        self.pages = 0
        self.out.write(
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN"\n'
            '    "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">\n'
            f'<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="{self.lang}" '
            f'lang="{self.lang}">\n'
            ' <head>\n'
            '  <title></title>\n'
            '  <meta http-equiv="Content-Type" content="text/html;charset=utf-8"/>\n'
            f'  <meta name="ocr-system" content="lumo {__version__}"/>\n'
            '  <meta name="ocr-capabilities" content="ocr_page ocr_carea ocr_par ocr_line '
            'ocrx_word ocrp_wconf"/>\n'
            ' </head>\n'
            ' <body>\n')

    def page(self, result):
        self.pages += 1
        n = self.pages  # ids are unique over the document, whatever the inputs
        reading = result.reading
        write = self.out.write
        page_title = title(image=json.dumps(result.name, ensure_ascii=False),
                           bbox=f"0 0 {reading['width']} {reading['height']}",
                           ppageno=result.page - 1)
        write(f'  <div class="ocr_page" id="page_{n}" title="{page_title}">\n')
        lines = reading["lines"]
        numbers = layout_numbers(lines)
        counts = {"block": 0, "par": 0, "line": 0, "word": 0}

        def open_element(tag, kind, css, members, indent):
            counts[kind] += 1
            write(f'{" " * indent}<{tag} class="{css}" id="{kind}_{n}_{counts[kind]}" '
                  f'title="{title(bbox=bbox(union_box(members)))}">\n')

        for i, line in enumerate(lines):
            block, paragraph, _ = numbers[i]
            new_block = i == 0 or numbers[i - 1][0] != block
            new_par = new_block or numbers[i - 1][1] != paragraph
            if new_block:
                if i:
                    write('    </p>\n   </div>\n')
                open_element("div", "block", "ocr_carea",
                             [l for l, m in zip(lines, numbers) if m[0] == block], 3)
            elif new_par:
                write('    </p>\n')
            if new_par:
                open_element("p", "par", "ocr_par",
                             [l for l, m in zip(lines, numbers) if m[:2] == (block, paragraph)], 4)
            counts["line"] += 1
            line_title = title(bbox=bbox(line["box"]))
            write(f'     <span class="ocr_line" id="line_{n}_{counts["line"]}" '
                  f'title="{line_title}">')
            for word in line_words(line):
                counts["word"] += 1
                word_title = title(bbox=bbox(word["box"]),
                                   x_wconf=round(word["confidence"] * PERCENT))
                write(f'\n      <span class="ocrx_word" id="word_{n}_{counts["word"]}" '
                      f'title="{word_title}">{html.escape(word["text"], quote=False)}</span>')
            write('\n     </span>\n')
        if lines:
            write('    </p>\n   </div>\n')
        write('  </div>\n')

    def end(self):
        self.out.write(' </body>\n</html>\n')
        super().end()


WRITERS = {"text": TextWriter, "json": JsonWriter, "jsonl": JsonlWriter, "tsv": TsvWriter,
           "hocr": HocrWriter}


def make_writer(name, out, show_names=False, lang="en"):
    if name == "hocr":
        return HocrWriter(out, show_names, lang)
    return WRITERS[name](out, show_names)
