#!/usr/bin/env bash
# The simulation in a web page: the world compiled to WebAssembly with
# Debian's Emscripten, the page around it, as static files in build-web/.
#
#   bash scripts/web.sh           builds, then serves build-web/ on 127.0.0.1
#                                 (PORT, default 8000) until Ctrl-C
#   bash scripts/web.sh --build   builds only; open build-web/index.html
#                                 from disk, or serve the folder anywhere
#   bash scripts/web.sh --test    builds, then tests the page in Debian's
#                                 Chromium, headless (web/tests/), against
#                                 the native build in build/ (make it first:
#                                 bash scripts/test.sh); with
#                                 TRAFFICSIM_WEB_SCREENSHOT=/abs/path.png it
#                                 also saves the page as the first scenario
#                                 leaves it (docs/web-page.png)
#
# Installs what it needs with apt-get (emscripten, chromium, and npm where
# the machine has none) and the tests' puppeteer-core with npm (web/'s
# package-lock.json). Prints the page's size.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=serve
case "${1:-}" in
"") ;;
--build) mode=build ;;
--test) mode=test ;;
*)
    echo "usage: bash scripts/web.sh [--build | --test]" >&2
    exit 2
    ;;
esac

source scripts/packages.sh
bash scripts/install-deps.sh "${WEB_PACKAGES[@]}"
if ! command -v npm >/dev/null; then
    bash scripts/install-deps.sh npm
fi

# Emscripten runs its JavaScript optimiser with node, which finds Debian's
# own node modules only with this.
export NODE_PATH=/usr/share/nodejs
cmake_dir=$root/build-web-cmake
out=$root/build-web
emcmake cmake -S web -B "$cmake_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$cmake_dir"
# The native side of the pass-cost figure, from the same sources.
cmake -S web -B "$root/build-web-native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-web-native"

# The page: its four files and nothing else, replaced whole.
rm -rf "$out.partial"
mkdir "$out.partial"
cp web/index.html web/page.css web/page.js "$cmake_dir/trafficsim.js" "$out.partial/"
rm -rf "$out"
mv "$out.partial" "$out"
bytes=$(cat "$out"/* | wc -c)
echo "the page: $out, $bytes bytes in $(ls "$out" | wc -l) files, uncompressed"

case $mode in
build) ;;
test)
    [ -x build/bin/trafficsim-headless ] && [ -d build/python/trafficsim ] || {
        echo "web.sh --test needs the native build in build/: run bash scripts/test.sh first" >&2
        exit 2
    }
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
    (cd web && TRAFFICSIM_ROOT=$root node --test tests/)
    ;;
serve)
    port=${PORT:-8000}
    echo "serving the page at http://127.0.0.1:$port/ (Ctrl-C ends it)"
    exec /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$out" "$port"
    ;;
esac
