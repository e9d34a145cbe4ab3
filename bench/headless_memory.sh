#!/usr/bin/env bash
# Peak resident size of whole driver runs, each the median of three, beside
# its reference from the same run: traced runs ten times longer than each
# other, and a script's own size. Usage: headless_memory.sh DRIVER
set -euo pipefail
driver=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Peak resident size of one run of a script, in KiB: the median of three.
peak() {
    local runs=()
    for _ in 1 2 3; do
        /usr/bin/time -o "$work/time" -f '%M' "$driver" "$1" >/dev/null 2>&1 || true
        runs+=("$(tail -1 "$work/time")")
    done
    printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}

# A plot's history has a bound: ten times the passes, the same peak.
printf 'setup\ntick 10000000\n' >"$work/plain.txt"
plain=$(peak "$work/plain.txt")
declare -A traced
for passes in 1000000 10000000; do
    printf 'setup\ntrace /dev/null\ntick %s\nplot %s/plot.png\n' "$passes" "$work" >"$work/traced.txt"
    traced[$passes]=$(peak "$work/traced.txt")
    echo "memory: $passes traced passes with a plot: peak ${traced[$passes]} KiB (untraced, unplotted run: $plain KiB)"
done
echo "memory: 10^7 against 10^6 traced passes with a plot: $((traced[10000000] - traced[1000000])) KiB more (target: no growth)"

for line in 'toggle C' $'toggle C\ntick'; do
    # 100 MB of whole lines: the cut last line goes.
    { yes "$line" || true; } | head -c 100000000 | sed '$d' >"$work/script.txt"
    size=$(stat -c %s "$work/script.txt")
    used=$(peak "$work/script.txt")
    echo "memory: 100 MB script of '${line//$'\n'/\\n}': peak $((used / 1024)) MiB, $(awk -v u="$used" -v s="$size" 'BEGIN { printf "%.2f", u * 1024 / s }') x the script's size"
done
