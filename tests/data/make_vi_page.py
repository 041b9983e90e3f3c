"""Renders tests/data/vi/vi_serif_28.png: Vietnamese lines in Noto Serif, a font family
the Vietnamese model never saw in training, with the text in vi_serif_28.txt (UTF-8,
one line per printed line).

    /usr/bin/python3 tests/data/make_vi_page.py

Run once (needs python3-pil and fonts-noto-core); the page is committed so that the
tests need no imaging library.
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools" / "sample_page"))

import render  # noqa: E402

LINES = [
    "Hôm nay trời đẹp, chúng tôi đi dạo.",
    "Giá vé tàu: 125.000 đồng một người.",
    "Thư viện mở cửa từ 8 giờ đến 17 giờ.",
    "Ngày 15 tháng 3 năm 2024, Hà Nội.",
    "Quyển sách này rất hay và bổ ích!",
]
FONT = "NotoSerif-Regular.ttf"


def main():
    render.FONT_DIRS.append(pathlib.Path("/usr/share/fonts/truetype/noto"))
    page = render.render_page([(FONT, text) for text in LINES], 28)
    out_dir = HERE / "vi"
    out_dir.mkdir(exist_ok=True)
    page.save(out_dir / "vi_serif_28.png", optimize=True)
    (out_dir / "vi_serif_28.txt").write_text("".join(t + "\n" for t in LINES), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
