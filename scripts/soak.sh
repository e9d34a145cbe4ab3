#!/usr/bin/env bash
# The window soak: builds trafficsim-soak and runs the real main form on Qt's
# offscreen platform for PASSES passes of the real tick loop (default 20000,
# over three minutes of real 10 ms pauses), pressing random controls between
# passes: every button, Run inside Run up to and past the nesting limit, Stop
# then Run, the track bar. The world's invariants are checked in every message
# step; any error box fails the soak; at the end the loops are stopped and
# the window closed, and the application must leave its message loop on it.
#
#   bash scripts/soak.sh [PASSES [SEED]]
#
# Builds in $BUILD_DIR (default build/, the release preset's folder).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}"

build=${BUILD_DIR:-build}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target trafficsim-soak

runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
export QT_QPA_PLATFORM=offscreen
status=0
time "$build"/bin/trafficsim-soak "${1:-20000}" "${2:-1}" || status=$?
echo "trafficsim-soak exit status: $status"
exit $status
