#!/usr/bin/env bash
# Takes the README's screenshot: the real window under Xvfb, after Setup and
# a few seconds of Run. Writes docs/screenshot.png (or the path given).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${SCREENSHOT_PACKAGES[@]}"

out=${1:-docs/screenshot.png}
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target trafficsim

# Xvfb picks a free display itself and tells its number on descriptor 3.
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" &
xvfb=$!
app=""
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$displayfile")
rm -f "$displayfile"
export QT_QPA_PLATFORM=xcb
xdpyinfo >/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
"$build"/bin/trafficsim &
app=$!

window=""
for _ in $(seq 100); do
    window=$(xdotool search --name '^Form1$' 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
sleep 0.5

click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.3; }
click 613 60  # Setup
click 613 100 # Run
sleep 3
mkdir -p "$(dirname "$out")"
import -window "$window" "$out"
click 613 140 # Stop
echo "wrote $out"
