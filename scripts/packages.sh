# The Debian packages each command needs; sourced by the scripts beside it.
# Qt's offscreen platform draws button captions with the DejaVu fonts; the
# manual pages are written in scdoc; the install test checks the desktop
# entry with desktop-file-validate and the AppStream metadata with
# appstreamcli, the pages are rendered with man (man-db, groff-base), and the
# progress line is tested on a pseudo-terminal made by script (bsdutils). The
# Python package builds with Debian's python3-dev and pybind11-dev, and its
# tests need numpy, pytest and Dask's distributed; its vector environment
# spreads its worlds over threads with oneTBB. Builds without Qt write maps
# as PNGs with zlib.
# strace shows the test of durable image writes the order of their syncs.
# Gymnasium and PettingZoo (kept beside the project, not packaged by Debian)
# need cloudpickle and typing-extensions; the environments' "human" render
# mode draws with pygame, tested in a window on Xvfb; sweeps and the
# benchmark show their progress with tqdm, which the tests check.
# Stable-Baselines3 (kept beside the project too) trains on PyTorch and
# needs pandas and matplotlib; its tests run the vector environment under it.
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev qt6-base-dev fonts-dejavu-core
    desktop-file-utils scdoc appstream man-db groff-base bsdutils python3-dev pybind11-dev
    libtbb-dev zlib1g-dev python3-numpy python3-pytest python3-distributed strace
    python3-cloudpickle python3-typing-extensions python3-pygame xvfb xauth python3-tqdm
    python3-torch python3-pandas python3-matplotlib)
# The thread sanitizer's run builds oneTBB from Debian's source package,
# unpacked by dpkg-source.
THREADS_PACKAGES=(dpkg-dev)
# The pip install test: virtual environments, pip, the setuptools and wheel
# that build the package offline, and build for its source distribution.
PIP_PACKAGES=(python3-venv python3-pip python3-setuptools python3-wheel python3-build)
# The core without Qt in a fresh root: a compiler, CMake and Python, pip and
# a virtual environment, numpy and pytest, and zlib; test-core.sh installs
# pybind11-dev and libtbb-dev itself after checking the messages for them.
CORE_PACKAGES=(g++ cmake ninja-build python3-dev python3-venv python3-pip python3-setuptools
    python3-wheel python3-numpy python3-pytest zlib1g-dev)
# The web page: Debian's Emscripten builds the world into WebAssembly, and
# its tests drive Debian's Chromium, headless.
WEB_PACKAGES=(emscripten chromium)
# CPack's Debian package takes its library dependencies from dpkg-shlibdeps,
# which needs file to tell the programs apart.
PACKAGE_PACKAGES=(dpkg-dev file)
# The package test and the core's test work in fresh Debian roots made by
# debootstrap; the package test checks the package with lintian first.
DEB_ROOT_PACKAGES=(debootstrap)
DEB_TEST_PACKAGES=(lintian)
# The package check: lintian on the .deb, appstreamcli on its metadata,
# readelf (binutils) on its programs and extension module.
LINT_PACKAGES=(lintian appstream man-db groff-base binutils)
# A real window also needs an X server to talk to; the screenshot script
# brings its own.
SCREENSHOT_PACKAGES=(xvfb xauth x11-utils xdotool imagemagick)
# The benchmarks: Google Benchmark, Xvfb for the loop in a real window, GNU
# time for the driver's peak memory.
BENCH_PACKAGES=(libbenchmark-dev xvfb xauth time)
# The Python examples draw their charts with matplotlib; sweep shows its
# progress with tqdm where it is installed.
EXAMPLE_PACKAGES=(python3-matplotlib python3-tqdm)
# The robustness commands: clang and its libFuzzer runtime for the fuzzers,
# valgrind for the memory check of the headless driver.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
VALGRIND_PACKAGES=(valgrind)
