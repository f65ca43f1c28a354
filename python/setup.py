"""Builds the Python package `vantrel` with pip, from a checkout of the source tree.

    /usr/bin/python3 -m venv --system-site-packages env
    env/bin/pip install --no-build-isolation ./python     (or the repository root)
    env/bin/pip wheel --no-build-isolation ./python

setuptools drives the project's own CMake build: it configures the tree with
the options of the `install` preset (no tests, benchmarks or examples) in its
build directory, builds the target `_vantrel`, which also assembles the
package in <cmake build>/python/vantrel, and takes that directory as it is
(the pure-Python files, the type stubs, py.typed and the extension), so the
package's files are listed in one place only, python/CMakeLists.txt. Nothing
is downloaded: the compiler, CMake, pybind11 and numpy come from Debian.

The core's sources sit beside python/, so the build needs the whole tree:
pip builds a local directory in place (pip 21.3 and later), which finds them.
The repository root's setup.py runs this file, for `pip install .` there.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version() -> str:
    """The version in the top-level CMakeLists.txt, the one `vantrel.__version__` reports."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(vantrel\s+VERSION\s+([0-9.]+)", text)
    if found is None:
        raise SystemExit(f"vantrel: no 'project(vantrel VERSION ...)' in {ROOT / 'CMakeLists.txt'}")
    return found.group(1)


if not (ROOT / "vantrel-core").is_dir() or not (ROOT / "CMakeLists.txt").is_file():
    raise SystemExit(
        f"vantrel: the source tree is not beside {HERE} (no vantrel-core/ in {ROOT}): "
        "this pip copied python/ alone to build it; install from the repository root instead "
        "(pip install --no-build-isolation /path/to/vantrel)")


class CMakeBuild(build_ext):
    """Builds the package with CMake and copies what it assembled into the build directory."""

    def build_extension(self, ext: Extension) -> None:
        cmake = shutil.which("cmake")
        if cmake is None:
            raise SystemExit("vantrel: cmake is needed to build the package (Debian's cmake)")
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [cmake, "-S", str(ROOT), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release",
                     "-DVANTREL_BUILD_TESTS=OFF", "-DVANTREL_BUILD_BENCH=OFF", "-DVANTREL_BUILD_EXAMPLES=OFF",
                     f"-DVANTREL_PYTHON={sys.executable}"]
        if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", str(build_dir), "--target", "_vantrel", "-j", jobs], check=True)

        assembled = build_dir / "python" / "vantrel"
        if not any(assembled.glob("_vantrel*.so")):
            raise SystemExit(f"vantrel: the CMake build left no extension in {assembled} "
                             "(is Debian's pybind11-dev installed?)")
        package = Path(self.get_ext_fullpath(ext.name)).parent
        if self.inplace:
            # An editable install keeps the sources where they are and takes only the extension.
            for extension in assembled.glob("_vantrel*.so"):
                shutil.copy2(extension, package)
            return
        if package.exists():
            shutil.rmtree(package)
        shutil.copytree(assembled, package, ignore=shutil.ignore_patterns("__pycache__"))


setup(
    name="vantrel",
    version=project_version(),
    description="An embedded vector index in one memory-mapped file",
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"cluster": ["dask", "distributed"]},
    # The package's files come from the CMake build (CMakeBuild), not from a
    # list here: one extension stands for all of them.
    packages=[],
    ext_modules=[Extension("vantrel._vantrel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
