#!/usr/bin/env bash
# Builds the release preset and makes the Debian package with CPack; leaves
# dist/trafficsim_VERSION_ARCH.deb and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

cmake --preset release
cmake --build --preset release
rm -f dist/trafficsim_*.deb
cpack --preset release
rm -rf dist/_CPack_Packages
ls dist/trafficsim_*.deb
