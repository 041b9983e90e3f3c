"""lumo: read printed text from images, from the command line or from Python.

The OCR itself is the native module _lumo_core (OcrEngine, extract_text_cpp); this
package adds the command-line tool (python3.10 -m lumo, see lumo.cli) and finds the
default weights directory. It has no OCR logic of its own.
"""
import os
import pathlib

__version__ = "0.1.0"
__all__ = ["DEFAULT_LANG", "default_weights_dir", "__version__"]

# The native module's own default for extract(): Vietnamese.
DEFAULT_LANG = "vi"

# The repository's weights folder, filled by scripts/setup_weights.sh.
_REPO_WEIGHTS = pathlib.Path(__file__).resolve().parent.parent.parent / "weights"


def default_weights_dir():
    """$LUMO_WEIGHTS when set and not empty, else the repository's weights/ folder."""
    from_env = os.environ.get("LUMO_WEIGHTS")
    return pathlib.Path(from_env) if from_env else _REPO_WEIGHTS
