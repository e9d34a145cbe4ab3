#!/usr/bin/env bash
# Builds the tests of several worlds in threads with ThreadSanitizer (the
# threads preset: gcc, -O1 -g) in its own folder and runs them under CTest
# (label threads): worlds stepped side by side, scripts that trace and draw at
# once, vector steps from several threads, and the Python package's tests of
# threads (pytest's mark threads), its extension built with the sanitizer and
# loaded into Debian's interpreter with the sanitizer's runtime preloaded.
# Every report of a data race or a lock taken in two orders fails the run.
# oneTBB is built with the sanitizer too, from Debian's source of the
# installed version (scripts/tsan-onetbb.sh); the only reports suppressed come
# from inside the libraries Qt draws text with (tests/sanitizers/tsan.supp).
#
# Builds in $BUILD_DIR (default build-tsan/, the preset's folder).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${THREADS_PACKAGES[@]}"

build=${BUILD_DIR:-build-tsan}
tbb=$(bash scripts/tsan-onetbb.sh "$build/onetbb")
cmake --preset threads -B "$build" -DTBB_DIR="$tbb" >/dev/null
cmake --build "$build" --target world_tests worlds_tests threads_tests trafficsim_core

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/sanitizers/tsan.supp"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j2 -L threads
