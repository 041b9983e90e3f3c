"""Renders tests/data/vi/long_line_*.png: full-width Vietnamese lines (90 to 100 characters,
as an A4 page holds at 11 points) in Noto Serif and Noto Sans Display, families the
Vietnamese model never saw in training, each on an image with a roomy margin, with its text
in the .txt beside it. One is clean at about 300 dpi, one a binarised scan at about 200 dpi.

    /usr/bin/python3 tests/data/make_vi_long_lines.py

Run once (needs python3-pil, python3-opencv and fonts-noto-core); the images are committed
so that the tests need no imaging library.
"""
import pathlib
import sys

import numpy as np
from PIL import Image

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools" / "vi_model"))

from render_long_lines import FONT_DIR, degrade, draw_line  # noqa: E402

LINES = [
    # (file stem, font, pixel size, degradation, text)
    ("long_line_serif_300dpi", "NotoSerif-Regular.ttf", 44, "clean",
     "Hôm nay trời đẹp, chúng tôi đi dạo quanh hồ Gươm rồi ghé thăm thư viện quốc gia lúc 9 giờ sáng."),
    ("long_line_sans_200dpi", "NotoSansDisplay-Regular.ttf", 31, "binarised",
     "Giá vé tàu từ Hà Nội vào Thành phố Hồ Chí Minh năm 2024 là 1.250.000 đồng cho một người lớn."),
]


def main():
    rng = np.random.default_rng(24)
    out_dir = HERE / "vi"
    out_dir.mkdir(exist_ok=True)
    for stem, font, size_px, kind, text in LINES:
        image = degrade(draw_line(text, f"{FONT_DIR}/{font}", size_px), kind, rng)
        Image.fromarray(image[:, :, 0]).save(out_dir / f"{stem}.png", optimize=True)
        (out_dir / f"{stem}.txt").write_text(text + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
