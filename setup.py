"""The Python package's build for pip: pyproject.toml holds the metadata;
this builds the extension, trafficsim._core, with the project's own CMake
and puts it beside the package's Python modules.

    pip install .                          # with the package index
    pip install --no-build-isolation .     # offline, with Debian's setuptools
    pip wheel --no-build-isolation .       # a wheel

Qt is used when CMake finds it (plots and heatmaps); without it the core is
built alone. TRAFFICSIM_QT=ON or OFF decides instead, and
TRAFFICSIM_BUILD_JOBS sets how many compilers run at once (default: one per
core). A requirement that is missing stops the build with a message that
names it and the Debian package that provides it.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent

# What CMake needs before it can start, each with the Debian package that
# provides it; what it looks for itself (pybind11, oneTBB, zlib, Qt) it
# names the same way when missing.
OLDEST_CMAKE = (3, 25)


class MissingRequirement(Exception):
    pass


def project_version():
    """The version project() in CMakeLists.txt gives: the one place kept."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(trafficsim VERSION ([0-9][0-9.]*)", text, re.MULTILINE)
    if found is None:
        raise RuntimeError("CMakeLists.txt gives no version in project(trafficsim VERSION ...)")
    return found.group(1)


def find_cmake():
    cmake = shutil.which("cmake")
    if cmake is None:
        raise MissingRequirement("CMake is missing: apt-get install cmake (3.25 or later)")
    output = subprocess.run([cmake, "--version"], capture_output=True, text=True).stdout
    found = re.search(r"version (\d+)\.(\d+)", output)
    if found is None or tuple(map(int, found.groups())) < OLDEST_CMAKE:
        raise MissingRequirement(
            f"CMake {'.'.join(map(str, OLDEST_CMAKE))} or later is needed, found "
            f"{found.group(0) if found else 'an unknown version'} at {cmake}: "
            "apt-get install cmake (Debian 12 has 3.25)")
    return cmake


def check_compiler():
    named = os.environ.get("CXX")
    candidates = [named] if named else ["c++", "g++", "clang++"]
    if not any(shutil.which(candidate.split()[0]) for candidate in candidates):
        raise MissingRequirement(
            f"no C++ compiler ({named or 'c++, g++ or clang++'}) is installed: "
            "apt-get install g++")


def check_python_headers():
    include = sysconfig.get_paths()["include"]
    if not (Path(include) / "Python.h").is_file():
        version = f"{sys.version_info.major}.{sys.version_info.minor}"
        raise MissingRequirement(
            f"Python {version}'s headers are missing (no Python.h in {include}): "
            f"apt-get install python3-dev (or python{version}-dev)")


def pybind11_dir():
    """pybind11's CMake files from the pybind11 Python package (the index's
    build), or None to let CMake find Debian's (pybind11-dev)."""
    try:
        import pybind11
    except ImportError:
        return None
    return pybind11.get_cmake_dir()


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        try:
            cmake = find_cmake()
            check_compiler()
            check_python_headers()
        except MissingRequirement as missing:
            sys.exit(f"error: cannot build trafficsim: {missing}")
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            cmake, "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_TESTING=OFF",
            "-DTRAFFIC_PYTHON=ON",
            "-DTRAFFIC_PYTHON_REQUIRED=ON",
            "-DTRAFFIC_PACKAGING=OFF",
            f"-DTRAFFIC_QT={os.environ.get('TRAFFICSIM_QT', 'AUTO')}",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        found = pybind11_dir()
        if found:
            configure.append(f"-Dpybind11_DIR={found}")
        jobs = os.environ.get("TRAFFICSIM_BUILD_JOBS") or str(os.cpu_count() or 1)
        compile_ = [cmake, "--build", str(build), "--target", "trafficsim_core",
                    "--parallel", jobs]
        for command in (configure, compile_):
            if subprocess.run(command).returncode != 0:
                sys.exit("error: cannot build trafficsim: CMake failed; its messages above "
                         "say why")
        built = build / "python" / "trafficsim"
        modules = sorted(built.glob("_core.*.so")) or sorted(built.glob("_core*.so"))
        if len(modules) != 1:
            sys.exit(f"error: cannot build trafficsim: expected one _core module in {built}, "
                     f"found {[m.name for m in modules]}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(modules[0], target)


setup(
    version=project_version(),
    ext_modules=[Extension("trafficsim._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # The CMake build has build/ (the README's); setuptools keeps its own apart.
    options={"build": {"build_base": "build-pip"}},
)
