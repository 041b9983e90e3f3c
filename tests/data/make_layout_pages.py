"""Renders the page-layout test pages into tests/data/layout/: pages in one, two and
three columns with headings and captions, and a letter with its letterhead beside the
recipient's address. Each page STEM.png comes with

- STEM.txt: its text in the order a reader reads it, one printed line per line, a blank
  line between blocks;
- STEM.json: the same lines as a list of {"text", "box": [left, top, right, bottom],
  "block", "paragraph"} in reading order, box in page pixels around the ink of the
  line, so that a test can put recognised lines in the right order on its own; blocks
  and paragraphs are numbered from 0 over the page in reading order.

    /usr/bin/python3 tests/data/make_layout_pages.py

Run once; the pages are committed so that the tests need no imaging library. Uses
Debian's python3-pil and the fonts of fonts-dejavu-core, fonts-liberation2 and
fonts-freefont-ttf.
"""
import json
import pathlib
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools" / "sample_page"))

from render import font_path  # noqa: E402

OUT_DIR = HERE / "layout"

HARBOUR = [
    "The old harbour was rebuilt in the spring of 1998, after two winters of storms "
    "had broken the outer wall in three places. Work began in March and went on "
    "through the summer, six days a week.",
    "Engineers chose local granite for the new wall, cut into blocks of about four "
    "tonnes each. A crane on a barge set them in place at low tide, when the "
    "foundations could be checked by eye.",
    "By October the wall stood 9.5 metres above the sea bed. The fishing fleet, which "
    "had moored at Kilmore for two years, came home in time for the herring season.",
    "Today the harbour handles about 40 boats and a ferry to the islands twice a day. "
    "Visitors walk the length of the wall to the small light at its end, built "
    "from the stones of the old one.",
]

RAILWAY = [
    "The branch line to the valley opened in 1871 and carried slate, wool and "
    "passengers for almost ninety years. At its busiest it ran eleven trains a day "
    "in each direction.",
    "When the slate trade failed, the line lost most of its freight. The last "
    "passenger train left the valley station on 2 June 1962, with a brass band on the "
    "platform and every seat taken.",
    "A group of volunteers bought the track bed in 1979. They have since relaid four "
    "miles of rail, restored two engines and rebuilt the station at Pont Isaf from "
    "its original drawings.",
]

GARDEN = [
    "Bees visit the orchard from April, when the first pear blossom opens, until the "
    "ivy flowers late in autumn.",
    "The garden keeps twelve hives on the south wall. Each gives about 15 kg of "
    "honey in a good year and half that in a wet one.",
    "Visitors may watch the keepers at work on Saturday mornings; veils are lent at "
    "the gate.",
]

MARKET = [
    "Stalls open at 7:30 am and close at 2 pm. Cheese, bread, fish and vegetables "
    "come from farms within thirty miles of the town.",
    "A stall costs 18 pounds a day, or 60 pounds for a month of Saturdays. Traders "
    "must bring their own tables and take their rubbish home.",
    "Parking is free in the square after 10 am. The number 4 bus stops at the east "
    "gate every twenty minutes.",
]

LETTER = [
    "Thank you for your letter of 3 May about the repairs to the roof of the village "
    "hall. The committee met last week and agreed to your estimate of 4,250 pounds "
    "for the work, including the new gutters.",
    "We would like the work to start after the summer fair on 14 July and to be "
    "finished before the end of August, when the hall is booked for two weddings. "
    "Please let us know if these dates suit you.",
]


class Page:
    """A white page on which text is laid out; remembers every line in reading order."""

    def __init__(self, width, height):
        self.image = Image.new("L", (width, height), 255)
        self.draw = ImageDraw.Draw(self.image)
        self.lines = []
        self.block = -1
        self.paragraph = -1

    def new_block(self):
        self.block += 1

    def new_paragraph(self):
        self.paragraph += 1

    def font(self, name, size_px):
        # One glyph per character: no ligatures standing for several characters.
        return ImageFont.truetype(str(font_path(name)), size_px,
                                  layout_engine=ImageFont.Layout.BASIC)

    def line(self, font, x, y, text, paragraph=True):
        """One printed line; it starts a paragraph unless `paragraph` is False."""
        if paragraph:
            self.new_paragraph()
        self.draw.text((x, y), text, font=font, fill=0)
        left, top, right, bottom = self.draw.textbbox((x, y), text, font=font)
        self.lines.append({"text": text, "box": [left, top, right, bottom],
                           "block": self.block, "paragraph": self.paragraph})

    def wrap(self, font, text, width, first_indent=0):
        words = text.split()
        lines, current, limit = [], "", width - first_indent
        for word in words:
            candidate = f"{current} {word}" if current else word
            if current and font.getlength(candidate) > limit:
                lines.append(current)
                current, limit = word, width
            else:
                current = candidate
        lines.append(current)
        return lines

    def paragraphs(self, font, x, y, width, paragraphs, pitch, indent=0, gap=0):
        """Left-aligned paragraphs; returns the y below the last line."""
        for paragraph in paragraphs:
            for i, text in enumerate(self.wrap(font, paragraph, width, indent)):
                self.line(font, x + (indent if i == 0 else 0), y, text, paragraph=i == 0)
                y += pitch
            y += gap
        return y

    def centred(self, font, centre_x, y, text):
        self.line(font, centre_x - font.getlength(text) / 2, y, text)

    def save(self, stem):
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        # Sixteen grey levels keep the anti-aliased edges and make the files small.
        self.image.quantize(16).save(OUT_DIR / f"{stem}.png", optimize=True)
        text, previous = [], None
        for line in self.lines:
            if previous is not None and line["block"] != previous:
                text.append("")
            text.append(line["text"])
            previous = line["block"]
        (OUT_DIR / f"{stem}.txt").write_text("\n".join(text) + "\n", encoding="ascii")
        (OUT_DIR / f"{stem}.json").write_text(
            json.dumps(self.lines, indent=0) + "\n", encoding="ascii")


def one_column():
    page = Page(860, 620)
    page.new_block()
    page.line(page.font("LiberationSans-Bold.ttf", 32), 48, 40, "The Harbour Wall")
    body = page.font("LiberationSerif-Regular.ttf", 22)
    page.paragraphs(body, 48, 100, 764, HARBOUR[:3], pitch=32, indent=30, gap=10)
    page.save("one_column")


def two_columns():
    page = Page(1080, 760)
    page.new_block()
    page.line(page.font("DejaVuSans-Bold.ttf", 30), 48, 36, "A Railway Comes Back to the Valley")
    page.line(page.font("DejaVuSans.ttf", 18), 48, 84, "Volunteers have spent forty years on "
              "four miles of track, and the first trains run this summer")
    body = page.font("DejaVuSerif.ttf", 17)
    column_width, gutter, top, pitch = 470, 44, 140, 26
    page.new_block()
    y = page.paragraphs(body, 48, top, column_width, RAILWAY[:2], pitch, indent=24)
    page.line(page.font("DejaVuSerif-Bold.ttf", 17), 48, y + 8, "Rebuilding the line")
    page.paragraphs(body, 48, y + 8 + pitch, column_width, RAILWAY[2:], pitch, indent=24)
    page.new_block()
    page.paragraphs(body, 48 + column_width + gutter, top, column_width, HARBOUR[3:] + GARDEN[:2],
                    pitch, indent=24)
    # A photograph across the page, its caption under it.
    page.draw.rectangle([48, 500, 1032, 684], fill=200)
    page.new_block()
    page.line(page.font("DejaVuSans-Oblique.ttf", 16), 48, 700,
              "Photograph: the restored engine at Pont Isaf station, with the valley "
              "and the old slate quarry behind it.")
    page.save("two_columns")


def dense_two_columns():
    """The scale of a 300-dpi scan: 2480 pixels wide (A4), 38-pixel text (9 points),
    the columns parted by a gutter of one em."""
    page = Page(2480, 720)
    page.new_block()
    page.centred(page.font("LiberationSerif-Bold.ttf", 64), 1240, 80,
                 "Notes from the Coast and the Valley")
    body = page.font("LiberationSerif-Regular.ttf", 38)
    gutter = 38
    column_width = (2480 - 300 - gutter) // 2
    page.new_block()
    page.paragraphs(body, 150, 210, column_width, HARBOUR[:3], 47, indent=38)
    page.new_block()
    page.paragraphs(body, 150 + column_width + gutter, 210, column_width, RAILWAY, 47, indent=38)
    page.save("dense_two_columns")


def three_columns():
    page = Page(1160, 490)
    page.new_block()
    page.centred(page.font("FreeSerifBold.ttf", 36), 580, 30, "Saturday in the Town")
    body = page.font("FreeSans.ttf", 17)
    column_width, gutter, top, pitch = 340, 36, 100, 25
    xs = [48 + i * (column_width + gutter) for i in range(3)]
    page.new_block()
    page.paragraphs(body, xs[0], top, column_width, MARKET, pitch, gap=12)
    page.new_block()
    # A figure at the top of the middle column, its caption under it.
    page.draw.rectangle([xs[1], top, xs[1] + column_width, top + 150], fill=215)
    page.line(page.font("FreeSansOblique.ttf", 15), xs[1], top + 160,
              "The square on a market day.")
    page.paragraphs(body, xs[1], top + 200, column_width, GARDEN[2:] + RAILWAY[:1], pitch, gap=12)
    page.new_block()
    page.paragraphs(body, xs[2], top, column_width, GARDEN[:2], pitch, gap=12)
    page.save("three_columns")


def letter():
    page = Page(900, 720)
    head_bold = page.font("LiberationSans-Bold.ttf", 24)
    small = page.font("LiberationSans-Regular.ttf", 18)
    body = page.font("LiberationSerif-Regular.ttf", 20)
    # The recipient's address on the left, the sender's letterhead on the right and a
    # little higher: left to right, the address is read first. Each is one paragraph:
    # the detector's boxes of the 24-pixel name and of the 18-pixel lines differ in
    # height by less than a paragraph break by size needs.
    page.new_block()
    for i, text in enumerate(["Ms Anna Patel", "Patel & Sons Roofing", "14 Mill Lane",
                              "Bristol BS3 2QT"]):
        page.line(small, 60, 90 + 28 * i, text, paragraph=i == 0)
    page.new_block()
    page.line(head_bold, 560, 40, "Westbury Village Hall")
    for i, text in enumerate(["Church Road, Westbury", "Bristol BS9 3EF",
                              "Tel. 0117 496 0321"]):
        page.line(small, 560, 76 + 28 * i, text, paragraph=False)
    page.new_block()
    page.line(body, 60, 250, "20 May 2024")
    page.line(body, 60, 300, "Dear Ms Patel,")
    y = page.paragraphs(body, 60, 340, 780, LETTER, pitch=30, gap=14)
    page.line(body, 60, y + 10, "Yours sincerely,")
    page.line(body, 60, y + 90, "Thomas Reed, Secretary")
    page.save("letter")


def main():
    one_column()
    two_columns()
    dense_two_columns()
    three_columns()
    letter()
    return 0


if __name__ == "__main__":
    sys.exit(main())
