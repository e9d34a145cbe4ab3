#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (the
# sanitizers preset: gcc, -O1 -g, every finding fatal) in its own folder and
# runs every test under CTest, the window tests on Qt's offscreen platform.
# Leaks are checked too; only the ones Qt and fontconfig keep on purpose
# until exit are suppressed (tests/sanitizers/lsan.supp). The Python
# package's tests load its extension, built with the sanitizers, into
# Debian's interpreter with their runtimes preloaded (tests/CMakeLists.txt
# sets that up); they look for every error but leaks, as the interpreter
# keeps much of what it allocates until exit.
#
# Builds in $BUILD_DIR (default build-asan/, the preset's folder).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}"

build=${BUILD_DIR:-build-asan}
cmake --preset sanitizers -B "$build" >/dev/null
cmake --build "$build"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j2
