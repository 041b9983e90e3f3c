"""Builds the native module _lumo_core with CMake for the interpreter running pip.

    pip install --no-build-isolation .

CMake builds only the _lumo_core target, Release, with libonnxruntime copied beside the
module (LUMO_BUNDLE_ONNXRUNTIME), and the weight converter's model runner: with the
converter and the Vietnamese models it goes into lumo/_weights_kit/, for
`lumo --setup-weights`. The build folder is build-pip/ in the checkout, kept
between installs so that a second install, for any interpreter, rebuilds at most the
module; set LUMO_PIP_BUILD_DIR to put it elsewhere and LUMO_JOBS for the compile jobs.
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
MODULE = "_lumo_core"
RUNNER = "lumo_run_model"


# CMake's folder, shared by every interpreter: the engine library does not depend on
# Python, so a switch of interpreter only rebuilds the module (named per interpreter).
# setuptools' own staging goes inside it too, away from the checkout's build/.
BUILD_DIR = pathlib.Path(os.environ.get("LUMO_PIP_BUILD_DIR") or ROOT / "build-pip")


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = BUILD_DIR
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir),
                        "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}",
                        # Forget what FindPython found for the previous interpreter
                        # (another venv, maybe another Python version).
                        "-U_Python_*",
                        "-DLUMO_BUNDLE_ONNXRUNTIME=ON",
                        "-DLUMO_BUILD_TESTS=OFF", "-DLUMO_BUILD_BENCHMARKS=OFF"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", MODULE, RUNNER,
                        "-j", os.environ.get("LUMO_JOBS", "2")], check=True)

        # CMake names the module with this interpreter's suffix, as setuptools does.
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        built = build_dir / "python" / target.name
        if not built.is_file():
            raise RuntimeError(f"CMake did not produce {built}")
        shutil.copy2(built, target)
        # The module's RPATH is $ORIGIN: the runtime library goes beside it, and the
        # type stub too, where type checkers look for it.
        for companion in sorted((build_dir / "python").glob("libonnxruntime.so.*")):
            shutil.copy2(companion, target.parent / companion.name)
        shutil.copy2(ROOT / "python" / f"{MODULE}.pyi", target.parent / f"{MODULE}.pyi")
        self.copy_weights_kit(build_dir, target.parent / "lumo" / "_weights_kit")

    @staticmethod
    def copy_weights_kit(build_dir, kit):
        """What `lumo --setup-weights` needs without a checkout: the converter, its model
        runner built against the bundled ONNX Runtime, and the Vietnamese models."""
        (kit / "vi").mkdir(parents=True, exist_ok=True)
        for name in ("convert.py", "run_model.cpp", "quantize.py", "blocked_layout.py",
                     "transposed_head.py", "quant_runner.cpp", "raw_tensor_io.h",
                     "int8_ranges.json"):
            shutil.copy2(ROOT / "tools" / "convert_weights" / name, kit / name)
        shutil.copy2(build_dir / "tools" / RUNNER, kit / "run_model")
        for name in ("model_encoder.onnx", "model_decoder.onnx", "vocab.json",
                     "model_encoder_binarised.onnx"):
            source = ROOT / "models" / "vi" / name
            if source.is_file():
                shutil.copy2(source, kit / "vi" / name)


setup(
    packages=["lumo"],
    package_dir={"": "python"},
    ext_modules=[CMakeExtension(MODULE)],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(BUILD_DIR / "setuptools")}},
)
