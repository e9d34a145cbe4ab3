#!/usr/bin/env bash
# Builds everything and runs every test under CTest, headless, then the web
# page's tests in a headless browser.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}"

# The release preset (CMakePresets.json): Ninja into build/; its tests run on
# Qt's offscreen platform and show the output of any that fail.
cmake --preset release
cmake --build --preset release
ctest --preset release

# The page (build-web/), clicked in Debian's Chromium and held against the
# native world just built.
bash scripts/web.sh --test
