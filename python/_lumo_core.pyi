"""LUMO OCR engine with ONNX Runtime backend"""
import os
from typing import Any, List, Tuple, TypedDict, Union

# File names are passed to the file system as os.fsencode gives them: a str (names from
# os.listdir with surrogate escapes included), bytes, or a path-like object.
StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class Word(TypedDict):
    text: str  # the line's text between spaces
    confidence: float  # mean of its characters' confidences
    box: List[Tuple[int, int]]  # like its line's: four corners clockwise from the word's top-left

class Line(TypedDict):
    text: str
    confidence: float
    box: List[Tuple[int, int]]  # four corners, clockwise from the top-left
    words: List[Word]  # in reading order; their texts joined by spaces give the line's

class PageLine(TypedDict):
    text: str
    confidence: float
    box: List[Tuple[int, int]]  # image pixels, clockwise from the text's top-left
    words: List[Word]
    block: int  # 0, 1, ... in reading order: a column, a heading, a letterhead
    paragraph: int  # 0, 1, ... over the page in reading order, within one block

class Page(TypedDict):
    lines: List[PageLine]  # in the upright page's reading order
    rotation: int  # 0, 90, 180 or 270: how far the page was turned clockwise
    detection_scale: float  # model pixels per image pixel of the detection used
    border_added: bool  # text near the image edge: detected with a border added
    width: int  # the image's size in pixels
    height: int

class OcrEngine:
    # Largest image extract decodes, in pixels (width x height). An image whose header
    # states more is refused before it is decoded. Default 200_000_000 (an A0 page at
    # 300 dpi is 139.5 Mpx); setting 0 raises ValueError.
    max_image_pixels: int
    # True: NAME.int8.onnx is opened in place of NAME.onnx where the weights directory
    # has one (the int8 models scripts/setup_weights.sh makes); False: always NAME.onnx.
    @property
    def int8(self) -> bool: ...
    # Processors a call keeps busy: the threads given, or when 0 those this process
    # could run on (its affinity mask) when the engine was made.
    @property
    def threads(self) -> int: ...
    def __init__(self, weights_dir: StrOrBytesPath, max_image_pixels: int = 200_000_000,
                 int8: bool = True, threads: int = 0) -> None: ...
    def extract(
        self,
        filepath: StrOrBytesPath,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: StrOrBytesPath = "",
        return_dict: bool = False,
    ) -> Union[List[str], List[Line]]: ...
    # Pages of an image file: those of a multi-page TIFF, 1 for any other format.
    def page_count(self, filepath: StrOrBytesPath) -> int: ...
    # page: counted from 0, a page of a multi-page TIFF; IndexError past the last page.
    def extract_page(
        self,
        filepath: StrOrBytesPath,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: StrOrBytesPath = "",
        page: int = 0,
    ) -> Page: ...
    # extract_page for an image in memory (the image argument of extract_image).
    def extract_page_image(
        self,
        image: Any,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: StrOrBytesPath = "",
        bgr: bool = False,
    ) -> Page: ...
    # image: the encoded bytes of an image file (bytes, bytearray, memoryview), or any
    # object with the buffer protocol holding uint8 pixels of shape (H, W) grey,
    # (H, W, 3) R, G, B or (H, W, 4) R, G, B, A laid over white (B, G, R[, A] with
    # bgr=True, as OpenCV holds them), such as a numpy array. annotated_path is required
    # with save_annotated.
    def extract_image(
        self,
        image: Any,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: StrOrBytesPath = "",
        return_dict: bool = False,
        bgr: bool = False,
    ) -> Union[List[str], List[Line]]: ...

# Works on one engine kept by the module, with the default max_image_pixels.
def extract_text_cpp(
    filepath: StrOrBytesPath,
    weights_dir: StrOrBytesPath,
    save_annotated: bool = False,
    annotated_path: StrOrBytesPath = "",
    lang: str = "vi",
    return_dict: bool = False,
) -> Union[List[str], List[Line]]: ...
