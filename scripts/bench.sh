#!/usr/bin/env bash
# Builds and runs every benchmark: the world, the drawing against a painter
# reference, and the real tick loop offscreen and under Xvfb. Each figure is
# set against its reference from the same run. Writes bench-results/*.txt.
# BENCH_BASELINE=<revision> also sets that revision's world pass against
# this tree's.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRAFFIC_BENCHMARKS=ON \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target world_bench draw_bench loop_bench headless_bench trafficsim-headless \
    trafficsim_core

out=bench-results
mkdir -p "$out"
run() { # name, command...
    local name=$1
    shift
    echo "== $name"
    "$@" 2>&1 | tee "$out/$name.txt"
}

# The world bench on one core: the cores of a shared machine drift apart in
# speed, and a run across both would measure that.
core=$(taskset -pc $$ | sed 's/.*: //; s/.*[,-]//')
run world taskset -c "$core" "$build"/bin/world_bench
# BENCH_BASELINE=<git revision>: that revision's world pass and Python
# package against this tree's, the two builds taking turns (the world bench
# on one core).
if [ -n "${BENCH_BASELINE:-}" ]; then
    baseline=$(mktemp -d)
    git worktree add --detach "$baseline" "$BENCH_BASELINE" >/dev/null
    cmake -S "$baseline" -B "$build-baseline" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTRAFFIC_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build-baseline" --target world_bench trafficsim_core
    git worktree remove --force "$baseline"
    run world-compare /usr/bin/python3 bench/compare_world.py \
        "$build-baseline"/bin/world_bench "$build"/bin/world_bench --rounds 9
    run python-compare /usr/bin/python3 bench/compare_python.py \
        "$build-baseline"/python "$build"/python --rounds 9
fi
run headless "$build"/bin/headless_bench
run headless-memory bash bench/headless_memory.sh "$build"/bin/trafficsim-headless
# Gymnasium's own vector environments are timed beside ours where the
# releases kept beside the project are there (../shared/pylibs).
pylibs=../shared/pylibs
PYTHONPATH="$build/python:bench:$pylibs/gymnasium-1.3.0:$pylibs/farama-notifications-0.0.4" \
    run python /usr/bin/python3 bench/python_bench.py \
    "$build"/bin/trafficsim-headless
run draw "$build"/bin/draw_bench
QT_QPA_PLATFORM=offscreen run loop-offscreen "$build"/bin/loop_bench

# The same loop in a real X window: Xvfb picks a free display itself.
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$displayfile"' EXIT
for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
DISPLAY=:$(cat "$displayfile") QT_QPA_PLATFORM=xcb run loop-xvfb "$build"/bin/loop_bench \
    --benchmark_filter='Pause|Period|PassWork'

echo
echo "== summary ($(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs))"
grep -h -E '^(world|draw|loop|memory|measures|python)( \([a-z]+\))?:' "$out"/*.txt
grep -h -E '^BM_Pass|^BM_GlobalFlip' "$out/world.txt"
