"""LUMO OCR engine with ONNX Runtime backend"""
from typing import List, Tuple, TypedDict, Union

class Line(TypedDict):
    text: str
    confidence: float
    box: List[Tuple[int, int]]  # four corners, clockwise from the top-left

class PageLine(TypedDict):
    text: str
    confidence: float
    box: List[Tuple[int, int]]  # image pixels, clockwise from the text's top-left
    block: int  # 0, 1, ... in reading order: a column, a heading, a letterhead
    paragraph: int  # 0, 1, ... over the page in reading order, within one block

class Page(TypedDict):
    lines: List[PageLine]  # in the upright page's reading order
    rotation: int  # 0, 90, 180 or 270: how far the page was turned clockwise
    detection_scale: float  # model pixels per image pixel of the detection used
    border_added: bool  # text near the image edge: detected with a border added

class OcrEngine:
    def __init__(self, weights_dir: str) -> None: ...
    def extract(
        self,
        filepath: str,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: str = "",
        return_dict: bool = False,
    ) -> Union[List[str], List[Line]]: ...
    def extract_page(
        self,
        filepath: str,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: str = "",
    ) -> Page: ...

def extract_text_cpp(
    filepath: str,
    weights_dir: str,
    save_annotated: bool = False,
    annotated_path: str = "",
    lang: str = "vi",
    return_dict: bool = False,
) -> Union[List[str], List[Line]]: ...
