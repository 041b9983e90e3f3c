"""What the command reads: image files, multi-page TIFFs, PDFs and standard input, each
turned into the list of its pages to read.

PDF pages are rendered at 300 dpi by poppler's pdftoppm (Debian's poppler-utils), one
page at a time as it is read, into a temporary folder; pdfinfo counts them first. The
pages of an image file are counted and read by the native module (a TIFF may hold
several). Page numbers count from 1 here, as in --pages and in the output.
"""
import dataclasses
import itertools
import os
import pathlib
import re
import subprocess

PDF_DPI = 300
PDF_SUFFIX = ".pdf"
# What a folder given as an input is searched for (its files, not its subfolders).
DOCUMENT_SUFFIXES = frozenset({
    ".pdf", ".tif", ".tiff", ".png", ".jpg", ".jpeg", ".jpe", ".jp2", ".j2k", ".bmp",
    ".dib", ".webp", ".pbm", ".pgm", ".ppm", ".pnm", ".pam", ".sr", ".ras",
})
STDIN = "-"
# Names of rendered pages, unique within the run's folder (next() is atomic under the GIL).
_render_numbers = itertools.count()


class InputError(Exception):
    """An input, or a page of it, that cannot be read; the message names no file (the
    caller names it)."""


# ---------------------------------------------------------------- page selection

class PageSelection:
    """Pages picked by --pages: "1-3,7" (ranges and single pages, counted from 1) and
    "5-" (page 5 to the last one). Pages are read in the document's order, each once,
    whatever order the selection names them in."""

    def __init__(self, ranges):
        self.ranges = ranges  # [(first, last or None for the document's end)]

    @classmethod
    def parse(cls, text):
        ranges = []
        for part in text.split(","):
            match = re.fullmatch(r"\s*(\d+)\s*(?:(-)\s*(\d*)\s*)?", part)
            if not match:
                raise ValueError(f"--pages: '{part}' in '{text}' is not a page (7), a range "
                                 "(1-3) or an open range (5-)")
            first = int(match.group(1))
            last = first if not match.group(2) else (int(match.group(3))
                                                     if match.group(3) else None)
            if first < 1:
                raise ValueError(f"--pages: '{part}' in '{text}': pages count from 1")
            if last is not None and last < first:
                raise ValueError(f"--pages: '{part}' in '{text}' ends before it starts")
            ranges.append((first, last))
        return cls(ranges)

    def pages(self, count):
        """The selected pages of a document of `count` pages, in order."""
        chosen = set()
        for first, last in self.ranges:
            end = count if last is None else min(last, count)
            chosen.update(range(first, end + 1))
        return sorted(chosen)

    def reaches_past(self, count):
        """Whether the selection names a page after the last of `count` pages."""
        return any(first > count or (last is not None and last > count)
                   for first, last in self.ranges)


ALL_PAGES = PageSelection([(1, None)])


# ---------------------------------------------------------------- sources

@dataclasses.dataclass
class Source:
    name: str                 # as given on the command line; "-" for standard input
    kind: str                 # "image", "pdf" or "stdin"
    page_count: int
    data: bytes = None        # the image read from standard input

    @property
    def paged(self):
        """Whether its output names its pages: a PDF, or an image file with several."""
        return self.kind == "pdf" or self.page_count > 1

    @property
    def stem(self):
        return "stdin" if self.kind == "stdin" else pathlib.Path(self.name).stem


def expand_inputs(names):
    """The command-line inputs with each folder replaced by its image and PDF files in
    name order. Raises InputError for a folder that holds none."""
    files = []
    for name in names:
        if name != STDIN and os.path.isdir(name):
            found = sorted(entry.path for entry in os.scandir(name)
                           if entry.is_file() and not entry.name.startswith(".")
                           and pathlib.Path(entry.name).suffix.lower() in DOCUMENT_SUFFIXES)
            if not found:
                raise InputError(f"folder {name} holds no image or PDF file")
            files.extend(found)
        else:
            files.append(name)
    return files


def is_pdf(path):
    if pathlib.Path(path).suffix.lower() == PDF_SUFFIX:
        return True
    if not os.path.isfile(path):
        return False  # a pipe or a device: never read here, the engine refuses it
    try:
        with open(path, "rb") as file:
            return file.read(5) == b"%PDF-"
    except OSError:
        return False


def open_source(name, engine, stdin=None):
    """The Source of an input, its pages counted. Raises InputError when it cannot be
    read at all (an encrypted or damaged PDF, a file that is not a regular file)."""
    if name == STDIN:
        data = (stdin or os.fdopen(0, "rb", closefd=False)).read()
        if not data:
            raise InputError("standard input is empty")
        return Source(name, "stdin", 1, data)
    if is_pdf(name):
        return Source(name, "pdf", pdf_page_count(name))
    try:
        return Source(name, "image", engine.page_count(name))
    except (RuntimeError, ValueError) as error:
        raise InputError(str(error)) from None


# ---------------------------------------------------------------- PDF through poppler

def run_poppler(command):
    try:
        return subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL)
    except FileNotFoundError:
        raise InputError(f"cannot read PDFs: {command[0]} not found (install Debian's "
                         "poppler-utils, scripts/install_deps.sh does)") from None


def poppler_message(result, tool):
    lines = [line.strip() for line in result.stderr.decode("utf-8", "replace").splitlines()
             if line.strip()]
    return f"{tool}: {lines[-1]}" if lines else f"{tool} exit status {result.returncode}"


def pdf_page_count(path):
    result = run_poppler(["pdfinfo", os.path.abspath(path)])
    if result.returncode != 0:
        message = poppler_message(result, "pdfinfo")
        if "password" in message.lower():
            raise InputError(f"the PDF is encrypted: it cannot be opened without its "
                             f"password ({message})")
        raise InputError(f"the PDF is damaged or not a PDF ({message})")
    match = re.search(rb"^Pages:\s*(\d+)", result.stdout, re.MULTILINE)
    if not match:
        raise InputError("the PDF is damaged: pdfinfo gives no page count")
    count = int(match.group(1))
    if count == 0:
        raise InputError("the PDF has no page")
    return count


def render_pdf_page(path, page, folder):
    """Renders page `page` (from 1) of the PDF at PDF_DPI into `folder`; returns the
    image file's path (PPM: no compression to spend time on)."""
    prefix = os.path.join(folder, f"page-{next(_render_numbers)}")
    result = run_poppler(["pdftoppm", "-r", str(PDF_DPI), "-f", str(page), "-l", str(page),
                          "-singlefile", os.path.abspath(path), prefix])
    image = prefix + ".ppm"
    if result.returncode != 0 or not os.path.isfile(image):
        if os.path.exists(image):
            os.unlink(image)
        raise InputError(f"cannot render page {page} of the PDF "
                         f"({poppler_message(result, 'pdftoppm')})")
    return image


# ---------------------------------------------------------------- reading a page

def read_page(engine, source, page, lang, annotated_path, folder):
    """extract_page's dict for page `page` (from 1) of `source`. annotated_path is None
    (no annotated copy), "" (beside the image file) or a path. PDF pages are rendered
    into `folder` and removed once read; messages name the PDF's page, not the file
    rendered."""
    save = annotated_path is not None
    target = annotated_path or ""
    if source.kind == "stdin":
        return engine.extract_page_image(source.data, lang, save, target)
    if source.kind == "image":
        return engine.extract_page(source.name, lang, save, target, page - 1)
    image = render_pdf_page(source.name, page, folder)
    try:
        return engine.extract_page(image, lang, save, target)
    except (RuntimeError, ValueError) as error:
        raise type(error)(str(error).replace(image, f"{source.name} page {page}")) from None
    finally:
        os.unlink(image)
