#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer from Debian's own source of the installed
# libtbb-dev, into FOLDER (default build-tsan/onetbb), and prints the folder of
# its CMake package for TBB_DIR. ThreadSanitizer sees only what is built with
# it: through Debian's uninstrumented library, the hand-over of work between
# oneTBB's threads looks like races. The source comes from the Debian mirror
# through apt, with its own list of sources in FOLDER, so the machine's apt
# setup is left as it is; a finished build is reused.
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$(realpath -m "${1:-build-tsan/onetbb}")
version=$(dpkg-query -W -f='${Version}' libtbb-dev)
installed=$folder/install-$version
if [ -f "$installed/lib/cmake/TBB/TBBConfig.cmake" ]; then
    echo "$installed/lib/cmake/TBB"
    exit 0
fi

mkdir -p "$folder/apt/sources.list.d" "$folder/apt/lists/partial"
cat > "$folder/apt/sources.list.d/source.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$folder/apt/sources.list.d"
     -o "Dir::State::Lists=$folder/apt/lists" -o APT::Sandbox::User=root)
apt-get "${apt[@]}" -qq update >&2
rm -rf "$folder/source" "$folder/download"
mkdir -p "$folder/download"
(cd "$folder/download" && apt-get "${apt[@]}" -qq source --download-only "onetbb=$version" >&2)
dpkg-source -x "$folder/download"/onetbb_*.dsc "$folder/source" >&2
cmake -S "$folder/source" -B "$folder/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBBMALLOC_BUILD=OFF -DTBB_STRICT=OFF \
    -DCMAKE_INSTALL_PREFIX="$installed" >&2
cmake --build "$folder/build" >&2
cmake --install "$folder/build" >&2
echo "$installed/lib/cmake/TBB"
