"""lumo: read printed text from images, from the command line or from Python.

The OCR itself is the native module _lumo_core (OcrEngine, extract_text_cpp); this
package adds the command-line tool (python3.10 -m lumo, see lumo.cli), reading on a
Dask cluster (lumo.dask, imported on its own) and finds the default weights directory.
It has no OCR logic of its own.
"""
import os
import pathlib

__version__ = "0.1.0"
__all__ = ["DEFAULT_LANG", "default_weights_dir", "user_weights_dir", "__version__"]

# The native module's own default for extract(): Vietnamese.
DEFAULT_LANG = "vi"

# The checkout this package sits in, when it runs from one (python/lumo in the source
# tree); an installed copy sits in site-packages and has none.
_CHECKOUT = pathlib.Path(__file__).resolve().parent.parent.parent


def checkout_weights_dir():
    """The checkout's weights/ folder (made by scripts/setup_weights.sh), or None when
    this package is not running from a checkout."""
    if (_CHECKOUT / "python" / "lumo_core.cpp").is_file():
        return _CHECKOUT / "weights"
    return None


def user_weights_dir():
    """The per-user weights directory: $XDG_DATA_HOME/lumo/weights, or
    ~/.local/share/lumo/weights when XDG_DATA_HOME is unset, empty or relative (the XDG
    base directory rules ignore relative paths)."""
    data_home = os.environ.get("XDG_DATA_HOME", "")
    base = pathlib.Path(data_home) if os.path.isabs(data_home) else (
        pathlib.Path.home() / ".local" / "share")
    return base / "lumo" / "weights"


def default_weights_dir():
    """The weights directory used without --weights.

    $LUMO_WEIGHTS when set and not empty (even if it does not exist: an explicit choice
    is never passed over); else the checkout's weights/ folder when running from a
    checkout that has one; else the per-user directory (user_weights_dir)."""
    from_env = os.environ.get("LUMO_WEIGHTS")
    if from_env:
        return pathlib.Path(from_env)
    checkout = checkout_weights_dir()
    if checkout is not None and checkout.is_dir():
        return checkout
    return user_weights_dir()
