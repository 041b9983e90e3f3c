"""Renders the project's sample page: samples/sample_page.png and its text,
samples/sample_page.txt (one line of the page per line of the file).

    /usr/bin/python3 tools/sample_page/render.py [OUT_DIR]

Run once; its output is committed. Uses Debian's python3-pil and the fonts of
fonts-dejavu-core and fonts-liberation2. render_page() is also used to make the
end-to-end test pages (tests/data/make_pages.py).
"""
import pathlib
import sys

from PIL import Image, ImageDraw, ImageFont

FONT_DIRS = [pathlib.Path("/usr/share/fonts/truetype/dejavu"),
             pathlib.Path("/usr/share/fonts/truetype/liberation2"),
             pathlib.Path("/usr/share/fonts/truetype/freefont")]

SAMPLE_LINES = [
    ("LiberationSerif-Bold.ttf", "Lumo reads printed text from images"),
    ("DejaVuSans.ttf", "The quick brown fox jumps over the lazy dog."),
    ("DejaVuSans.ttf", "Invoice No. 2024-0917, due on 15 March 2025."),
    ("DejaVuSans.ttf", "Total amount: $1,284.50 (VAT 20% included)"),
    ("DejaVuSans.ttf", "Contact: support@example.com or +44 20 7946 0958"),
    ("DejaVuSans.ttf", "Meeting at 9:30 am in Room 4B, second floor."),
    ("DejaVuSans.ttf", "Pack my box with five dozen liquor jugs!"),
    ("DejaVuSans.ttf", "Version 3.10 runs on Debian 12 \"bookworm\"."),
    ("DejaVuSans.ttf", "Temperature range: -40 to +85 degrees C."),
    ("DejaVuSans.ttf", "Items: apples, pears & plums; 3 kg each."),
    ("DejaVuSans.ttf", "Is it 50/50? Yes, about half of them."),
    ("DejaVuSans.ttf", "Order #A-7731 shipped [tracking: ZX 88 12]."),
]


def font_path(name):
    for folder in FONT_DIRS:
        path = folder / name
        if path.is_file():
            return path
    raise SystemExit(f"font {name} not found in {', '.join(map(str, FONT_DIRS))}")


def render_page(lines, size_px, margin_px=48, line_gap=0.8, rotate_180=False):
    """A white page with one text line per (font file name, text) pair, black text,
    left-aligned, line_gap times the font size between lines."""
    # The basic layout draws one glyph per character: no "fi"/"ffi" ligatures, whose
    # single glyph would stand for several characters of the text file.
    fonts = [ImageFont.truetype(str(font_path(name)), size_px,
                                layout_engine=ImageFont.Layout.BASIC) for name, _ in lines]
    boxes = [font.getbbox(text) for font, (_, text) in zip(fonts, lines)]
    width = max(box[2] for box in boxes) + 2 * margin_px
    step = int(size_px * (1.0 + line_gap))
    height = step * len(lines) + 2 * margin_px
    page = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(page)
    for i, (font, (_, text)) in enumerate(zip(fonts, lines)):
        draw.text((margin_px, margin_px + i * step), text, font=font, fill=0)
    if rotate_180:
        page = page.rotate(180)
    return page


def write_page(lines, size_px, out_dir, stem, rotate_180=False, **options):
    """Writes STEM.png and STEM.txt, the text in the upright page's reading order: the
    engine reads a page turned by 180 degrees as the upright page, first line first."""
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    page = render_page(lines, size_px, rotate_180=rotate_180, **options)
    page.save(out_dir / f"{stem}.png", optimize=True)
    texts = [text for _, text in lines]
    (out_dir / f"{stem}.txt").write_text("".join(text + "\n" for text in texts),
                                         encoding="ascii")


def main():
    repo = pathlib.Path(__file__).resolve().parent.parent.parent
    out_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else repo / "samples"
    write_page(SAMPLE_LINES, 30, out_dir, "sample_page")
    return 0


if __name__ == "__main__":
    sys.exit(main())
