#!/usr/bin/env bash
# valgrind memcheck on the headless driver over a long script: Setup, 240
# entries from every edge, every crossroads flipped, 20,000 passes, a trace,
# an approaches file, frames and plots, then dump, stats, summary, png and a
# heatmap. Fails on any memory error and
# on any definite or indirect leak.
#
# Builds in $BUILD_DIR (default build/, the release preset's folder).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${VALGRIND_PACKAGES[@]}"

build=${BUILD_DIR:-build}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target trafficsim-headless

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
script=$work/long.txt
{
    echo "setup"
    for _ in $(seq 60); do
        printf 'add east\nadd west\nadd north\nadd south\ntick 3\n'
    done
    for crossroads in NW N NE W C E SW S SE; do
        echo "toggle $crossroads"
    done
    echo "trace $work/trace.csv"
    echo "approaches $work/approaches.csv"
    echo "tick 500"
    echo "frames $work/frames 3"
    echo "trace off"
    echo "approaches off"
    echo "plot $work/plot.png"
    echo "plot $work/columns.png queued mean_wait max_wait"
    echo "tick 20000"
    echo "dump"
    echo "stats"
    echo "summary"
    echo "png $work/map.png"
    echo "heatmap $work/heatmap.png"
} >"$script"

# The plot starts Qt's GUI on the offscreen platform for its text.
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$work
valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    "$build"/bin/trafficsim-headless "$script" >"$work/out.txt"

grep -q '^end$' "$work/out.txt"
grep '^tick=' "$work/out.txt"
for file in trace.csv approaches.csv frames/frame-000003.png plot.png columns.png map.png \
    heatmap.png; do
    [ -s "$work/$file" ] || { echo "missing $file" >&2; exit 1; }
done
echo "valgrind: no memory errors, no definite or indirect leaks"
