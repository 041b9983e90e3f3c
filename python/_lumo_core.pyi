"""LUMO OCR engine with ONNX Runtime backend"""
from typing import List, Tuple, TypedDict, Union

class Line(TypedDict):
    text: str
    confidence: float
    box: List[Tuple[int, int]]  # four corners, clockwise from the top-left

class PageLine(TypedDict):
    text: str
    confidence: float
    box: List[Tuple[int, int]]  # four corners, clockwise from the top-left
    block: int  # 0, 1, ... in reading order: a column, a heading, a letterhead
    paragraph: int  # 0, 1, ... over the page in reading order, within one block

class Page(TypedDict):
    lines: List[PageLine]  # in reading order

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
