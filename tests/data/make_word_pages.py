"""Renders the word-box test pages into tests/data/words/: PNG pages of English and
Vietnamese lines in several fonts and sizes, one English page also turned by a quarter,
and words.json with every word's true box on each page.

    /usr/bin/python3 tests/data/make_word_pages.py

A word's true box spans its own ink from left to right and its line's ink from top to
bottom (the tallest and lowest glyphs of the line), as [left, top, right, bottom] in
the image's pixels: word boxes are cut from line boxes, so that is what they can match.
Run once (needs python3-pil, fonts-dejavu-core, fonts-liberation2 and fonts-noto-core);
the pages are committed so that the tests need no imaging library.
"""
import json
import pathlib
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools" / "sample_page"))

import render  # noqa: E402

OUT_DIR = HERE / "words"
MARGIN = 60

EN_LINES = [
    ("LiberationSerif-Bold.ttf", 40, "Quarterly Report on Water Quality"),
    ("DejaVuSans.ttf", 30, "Samples were taken at 14 sites along the river."),
    ("DejaVuSans.ttf", 30, "Nitrate levels fell by 12% since March, while"),
    ("LiberationSerif-Regular.ttf", 32, "phosphate stayed near 0.8 mg/l at most sites."),
    ("LiberationSans-Regular.ttf", 26, "Contact: lab@river.org or call 555-0147 today."),
    ("DejaVuSansMono.ttf", 24, "site_id = 7; depth = 2.5 m"),
    ("LiberationSerif-Regular.ttf", 36, "The next survey starts in June."),
]

VI_LINES = [
    ("DejaVuSans.ttf", 32, "Hôm nay trời đẹp, chúng tôi đi dạo."),
    ("LiberationSerif-Regular.ttf", 34, "Giá vé tàu: 125.000 đồng một người."),
    ("NotoSerif-Regular.ttf", 28, "Thư viện mở cửa từ 8 giờ đến 17 giờ."),
    # Wider than the recogniser reads at once: read in pieces cut at word gaps.
    ("DejaVuSans.ttf", 26, "Người dân trong làng đã cùng nhau sửa lại con đường dẫn ra cánh đồng lúa."),
    ("LiberationSans-Regular.ttf", 30, "Ngày 15 tháng 3 năm 2024, Hà Nội."),
]


def font(name, size):
    render.FONT_DIRS.append(pathlib.Path("/usr/share/fonts/truetype/noto"))
    return ImageFont.truetype(str(render.font_path(name)), size,
                              layout_engine=ImageFont.Layout.BASIC)


def render_lines(lines):
    """(page, [[text, [left, top, right, bottom]], ...]) for the lines, left-aligned."""
    fonts = [font(name, size) for name, size, _ in lines]
    width = max(f.getbbox(text)[2] for f, (_, _, text) in zip(fonts, lines)) + 2 * MARGIN
    steps = [int(size * 1.9) for _, size, _ in lines]
    page = Image.new("L", (width, sum(steps) + 2 * MARGIN), 255)
    draw = ImageDraw.Draw(page)
    words = []
    y = MARGIN
    for f, (_, _, text), step in zip(fonts, lines, steps):
        draw.text((MARGIN, y), text, font=f, fill=0)
        line_top, line_bottom = f.getbbox(text)[1], f.getbbox(text)[3]
        start = 0
        for word in text.split(" "):
            at = text.index(word, start)
            start = at + len(word)
            # Without kerning (the basic layout) a word's glyphs sit at the advance of
            # the text before it.
            offset = MARGIN + f.getlength(text[:at])
            left, _, right, _ = f.getbbox(word)
            words.append([word, [round(offset + left), y + line_top,
                                 round(offset + right), y + line_bottom]])
        y += step
    return page, words


def turned_quarter(page, words):
    """The page turned a quarter clockwise, and the boxes with it."""
    height = page.height
    turned = page.rotate(-90, expand=True)
    boxes = [[text, [height - bottom, left, height - top, right]]
             for text, (left, top, right, bottom) in words]
    return turned, boxes


def main():
    OUT_DIR.mkdir(exist_ok=True)
    pages = []
    en_page, en_words = render_lines(EN_LINES)
    vi_page, vi_words = render_lines(VI_LINES)
    for name, lang, (page, words) in [
            ("en_words", "en", (en_page, en_words)),
            ("en_words_rot90", "en", turned_quarter(en_page, en_words)),
            ("vi_words", "vi", (vi_page, vi_words))]:
        page.save(OUT_DIR / f"{name}.png", optimize=True)
        pages.append({"file": f"{name}.png", "lang": lang,
                      "words": [{"text": t, "box": b} for t, b in words]})
    # One word to a line of the file.
    text = json.dumps(pages, ensure_ascii=False, separators=(",", ":"))
    text = text.replace('{"text"', '\n {"text"').replace('{"file"', '\n{"file"')
    (OUT_DIR / "words.json").write_text(text + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
