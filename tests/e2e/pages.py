"""Shared by the end-to-end tests: where the real weights and the test pages are, and
the character error rate."""
import os
import pathlib
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("LUMO_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
SAMPLE_PAGE = SOURCE_DIR / "samples" / "sample_page.png"
PAGES_DIR = SOURCE_DIR / "tests" / "data" / "pages"
EN_FILES = ("detection.onnx", "classification.onnx", "recognition.onnx")


def weights_dir():
    from_env = os.environ.get("LUMO_WEIGHTS")
    return pathlib.Path(from_env) if from_env else SOURCE_DIR / "weights"


def require_weights(files):
    """Skips the whole test class when any of the weight files is not set up."""
    directory = weights_dir()
    missing = [name for name in files if not (directory / name).is_file()]
    if missing:
        raise unittest.SkipTest(f"real weights absent ({', '.join(missing)} not in "
                                f"{directory}); run scripts/setup_weights.sh")
    return directory


def require_en_weights():
    return require_weights(EN_FILES)


def all_pages():
    """(image, truth text) of the sample page and of every rendered test page."""
    pages = [SAMPLE_PAGE] + sorted(PAGES_DIR.glob("*.png"))
    return [(page, page.with_suffix(".txt").read_text(encoding="ascii")) for page in pages]


def normalise(text):
    """Whitespace runs become one space: a line split into two boxes, or a leading
    indent the recogniser cannot see, is not an error."""
    return " ".join(text.split())


def edit_distance(a, b):
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, start=1):
        current = [i]
        for j, cb in enumerate(b, start=1):
            current.append(min(previous[j] + 1, current[j - 1] + 1,
                               previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def character_error_rate(truth, recognised):
    truth, recognised = normalise(truth), normalise(recognised)
    return edit_distance(truth, recognised) / max(len(truth), 1)


SAME_LINE_DY = 10  # sort_polygon: top-left corners closer than this are on one line


def top_to_bottom(lines):
    """Result dicts in the order of sort_polygon: by the top-left corner's y, then one
    insertion pass moving a line left past neighbours on its line and further right."""
    ordered = sorted(lines, key=lambda line: line["box"][0][1])
    for i in range(len(ordered) - 1):
        j = i
        while j >= 0:
            upper, lower = ordered[j]["box"][0], ordered[j + 1]["box"][0]
            if abs(lower[1] - upper[1]) < SAME_LINE_DY and lower[0] < upper[0]:
                ordered[j], ordered[j + 1] = ordered[j + 1], ordered[j]
                j -= 1
            else:
                break
    return ordered
