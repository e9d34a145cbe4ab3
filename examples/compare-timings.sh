#!/usr/bin/env bash
# Compares two signal timings with the headless driver and prints both
# summaries side by side:
#   standard  every signal flips with the clock, every 40 passes;
#   offset    the centre crossroads C flips 20 passes out of phase with the
#             other eight (flipped by hand half-way through each cycle, and
#             flipped back right after each flip of the clock).
# Both start from the same traffic: Setup, then 120 vehicles added at the
# four edges. Writes a heatmap of each run into FOLDER (default: the current
# folder; docs for the picture in the README). Exits with the driver's
# status when either run fails.
#
#   examples/compare-timings.sh [FOLDER]      DRIVER=... picks the driver
set -euo pipefail
driver=${DRIVER:-build/bin/trafficsim-headless}
folder=${1:-.}
passes=4000

# The same start for both: 30 rounds of one Add at each edge and three
# passes, then passes up to the next flip of the clock (120 in all).
start() {
    echo setup
    for _ in $(seq 30); do
        printf 'add east\nadd west\nadd north\nadd south\ntick 3\n'
    done
    echo 'tick 30'
}

standard() {
    start
    echo "tick $passes"
    echo summary
    echo "heatmap $folder/timing-standard.png"
}

offset() {
    start
    for _ in $(seq $((passes / 40))); do
        printf 'tick 20\ntoggle C\ntick 20\ntoggle C\n'
    done
    echo summary
    echo "heatmap $folder/timing-offset.png"
}

# The two runs at once, each into a file of its own, so that a driver that
# fails ends the script with its status (inside paste's <(...) it would go
# unseen); the summaries are pasted side by side only when both ran.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
standard | "$driver" >"$work/standard" &
first=$!
offset | "$driver" >"$work/offset" &
second=$!
status=0
wait "$first" || status=$?
wait "$second" || status=$?
if [ "$status" -ne 0 ]; then
    echo "compare-timings.sh: the driver $driver failed (status $status)" >&2
    exit "$status"
fi
paste <(echo standard; cat "$work/standard") <(echo "C offset by 20"; cat "$work/offset") |
    expand -t 80
