"""LUMO OCR engine with ONNX Runtime backend"""
import os
from typing import List, Tuple, TypedDict, Union

# File names are passed to the file system as os.fsencode gives them: a str (names from
# os.listdir with surrogate escapes included), bytes, or a path-like object.
StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class Line(TypedDict):
    text: str
    confidence: float
    box: List[Tuple[int, int]]  # four corners, clockwise from the top-left

class OcrEngine:
    # Largest image extract decodes, in pixels (width x height). An image whose header
    # states more is refused before it is decoded. Default 200_000_000 (an A0 page at
    # 300 dpi is 139.5 Mpx); setting 0 raises ValueError.
    max_image_pixels: int
    def __init__(self, weights_dir: StrOrBytesPath, max_image_pixels: int = 200_000_000) -> None: ...
    def extract(
        self,
        filepath: StrOrBytesPath,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: StrOrBytesPath = "",
        return_dict: bool = False,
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
