#!/usr/bin/env bash
# Builds the Debian package with CPack from a build of its own in build-deb/:
# the release preset's settings, with Debian's hardening flags from
# dpkg-buildflags (DEB_BUILD_MAINT_OPTIONS=hardening=+all) for the programs
# and the Python extension module, and without the tests. Leaves
# dist/trafficsim_VERSION_ARCH.deb and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

fail() {
    echo "package.sh: FAILED: $*" >&2
    exit 1
}

# What a Debian package's build gets: the fortified C library's checks and
# the stack protector (CPPFLAGS, CXXFLAGS), relocations read-only and bound
# at load time (LDFLAGS), position-independent programs (the compiler's
# default). dpkg-buildflags is run here, at the root, so its
# -ffile-prefix-map maps this folder to ".". The project is C++ only. The
# Release type's -O3 -DNDEBUG come after these flags and so win over their
# -O2; the debug information of their -g stays in build-deb/, since CPack
# strips what it installs.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
compile_flags="$cxxflags $cppflags"
echo "package.sh: compiling with $compile_flags"
echo "package.sh: linking with $ldflags"

# The flags are passed as cache values, not in the environment, which CMake
# reads only when a build folder is first configured: every run of this
# script builds with the flags dpkg-buildflags gives now.
build=build-deb
cmake --preset release -B "$build" -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$compile_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$ldflags"

# Every file compiled, the extension module's among them, has every one of
# the flags and none that undoes them: a file compiled by another build, or
# a target that turned them off, would lose them.
commands=$build/compile_commands.json
[ -f "$commands" ] || fail "no $commands"
read -ra wanted <<<"$compile_flags"
/usr/bin/python3 - "$commands" "${wanted[@]}" <<'EOF' || fail "the hardening flags do not reach every file compiled"
import json, shlex, sys
path, wanted = sys.argv[1], sys.argv[2:]
entries = json.load(open(path))
faults = []
if not any("/python/src/" in e["file"] for e in entries):
    faults.append("no file of the extension module (python/src) is compiled")
for e in entries:
    words = shlex.split(e["command"])
    lost = [w for w in wanted if w not in words]
    if lost:
        faults.append(e["file"] + " without " + " ".join(lost))
    undone = [w for w in words if w.startswith(("-fno-stack-protector", "-U_FORTIFY_SOURCE"))
              or (w.startswith("-D_FORTIFY_SOURCE") and w not in wanted)]
    if undone:
        faults.append(e["file"] + " with " + " ".join(undone))
for fault in faults:
    print("package.sh: " + fault, file=sys.stderr)
if faults:
    sys.exit(1)
print(f"package.sh: all {len(entries)} files compiled with them")
EOF

cmake --build "$build"
rm -f dist/trafficsim_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$PWD/dist"
rm -rf dist/_CPack_Packages
ls dist/trafficsim_*.deb
