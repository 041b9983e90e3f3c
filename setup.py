"""Builds the native module _lumo_core with CMake for the interpreter running pip.

    pip install --no-build-isolation .

CMake builds only the _lumo_core target, Release, with libonnxruntime copied beside the
module (LUMO_BUNDLE_ONNXRUNTIME). The build folder is build-pip/ in the checkout, kept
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
        subprocess.run(["cmake", "--build", str(build_dir), "--target", MODULE,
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


setup(
    packages=["lumo"],
    package_dir={"": "python"},
    ext_modules=[CMakeExtension(MODULE)],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(BUILD_DIR / "setuptools")}},
)
