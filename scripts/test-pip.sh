#!/usr/bin/env bash
# The Python package as Python users install it: with pip, into virtual
# environments, from a copy of this tree as a fresh clone holds it, offline
# (pip install --no-build-isolation, with Debian's setuptools and wheel).
#
#   bash scripts/test-pip.sh
#
# 1. pip install into a fresh virtual environment; from another folder, the
#    package's pytest suite passes against the installed package (not the
#    build tree); pip show and importlib.metadata give the project's
#    version; pip uninstall removes every file it installed.
# 2. pip wheel: the wheel holds the package's files, the extension and its
#    metadata, nothing else; it installs into a second fresh environment,
#    imports and steps a world.
# 3. python -m build --sdist: the source distribution builds a wheel on its
#    own, away from the tree.
# 4. The same install without Qt (TRAFFICSIM_QT=OFF): the suite passes there
#    too, render() draws the map, and plot and heatmap are refused.
# 5. A build missing CMake or a compiler stops at once, naming the Debian
#    package to install.
# Takes about five minutes on two cores, mostly four builds of the
# extension.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${PIP_PACKAGES[@]}"

step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "test-pip.sh: FAILED: $*" >&2
    exit 1
}

work=$(mktemp -d /tmp/trafficsim-pip.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
unset PYTHONPATH

# What a fresh clone holds: the files git tracks, as they are in this tree.
src=$work/src
mkdir "$src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$src"
version=$(sed -n 's/^project(trafficsim VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
# The files the package installs, from the one list python/CMakeLists.txt keeps.
package_files=$(sed -n '/^set(package_files/,/)/p' python/CMakeLists.txt |
    sed 's/set(package_files//; s/)//' | tr -s ' \n' '\n' | sed '/^$/d' | sort)
[ -n "$package_files" ] || fail "no package_files in python/CMakeLists.txt"

# Gymnasium and PettingZoo, where they are kept beside the project.
pylibs=$root/../shared/pylibs
conformance=""
for lib in gymnasium-1.3.0 pettingzoo-1.25.0 farama-notifications-0.0.4; do
    if [ -d "$pylibs/$lib" ]; then
        conformance+="${conformance:+:}$(realpath "$pylibs/$lib")"
    fi
done

elsewhere=$work/elsewhere
mkdir "$elsewhere"

# The suite against the package installed in the environment $1, from a
# folder that holds no trafficsim.
run_suite() {
    local env=$1
    (cd "$elsewhere" &&
        PYTHONPATH=$conformance TRAFFICSIM_TESTED_FROM=$env \
            "$env/bin/python" -m pytest -q -p no:cacheprovider "$src/python/tests") ||
        fail "the suite failed against the package in $env"
}

step "pip install --no-build-isolation . into a fresh virtual environment"
/usr/bin/python3 -m venv --system-site-packages "$work/a"
start=$(date +%s)
(cd "$src" && "$work/a/bin/pip" install --no-build-isolation .) || fail "pip install failed"
echo "built and installed in $(($(date +%s) - start)) s"

step "the installed package's version and files"
shown=$("$work/a/bin/pip" show trafficsim)
grep -qx "Version: $version" <<<"$shown" || fail "pip show does not give version $version"
(cd "$elsewhere" && "$work/a/bin/python" - "$work/a" "$version" "$package_files") <<'EOF' ||
import importlib.metadata, pathlib, sys, sysconfig
env, version, expected = sys.argv[1], sys.argv[2], set(sys.argv[3].split())
import trafficsim
assert trafficsim.__file__.startswith(env + "/"), trafficsim.__file__
assert importlib.metadata.version("trafficsim") == version, importlib.metadata.version("trafficsim")
module = "_core" + sysconfig.get_config_var("EXT_SUFFIX")
files = {f.name for f in importlib.metadata.files("trafficsim")
         if f.parts[0] == "trafficsim" and f.parent.name != "__pycache__"}
assert files == expected | {module}, sorted(files ^ (expected | {module}))
print(f"  trafficsim {version} from {trafficsim.__file__}: {len(files)} files")
EOF
    fail "the installed package is not the one built here"

step "the package's tests against the installed package"
run_suite "$work/a"

step "pip uninstall -y trafficsim removes every file it installed"
installed=$(cd "$elsewhere" && "$work/a/bin/python" -c '
import importlib.metadata
for f in importlib.metadata.files("trafficsim"):
    print(f.locate())')
"$work/a/bin/pip" uninstall -y trafficsim
left=""
while IFS= read -r file; do
    [ -e "$file" ] && left+=" $file"
done <<<"$installed"
[ -z "$left" ] || fail "left behind:$left"
site=$("$work/a/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
[ ! -e "$site/trafficsim" ] || fail "$site/trafficsim is still there"
echo "  $(wc -l <<<"$installed") files removed, none left"

step "pip wheel --no-build-isolation ."
(cd "$src" && "$work/a/bin/pip" wheel --no-build-isolation --no-deps -w "$work/wheels" .) ||
    fail "pip wheel failed"
wheel=$(ls "$work"/wheels/trafficsim-"$version"-*.whl)
/usr/bin/python3 - "$wheel" "$version" "$package_files" <<'EOF' || fail "the wheel holds the wrong files"
import re, sys, zipfile
wheel, version, expected = sys.argv[1], sys.argv[2], set(sys.argv[3].split())
names = zipfile.ZipFile(wheel).namelist()
info = f"trafficsim-{version}.dist-info/"
package = {n[len("trafficsim/"):] for n in names if n.startswith("trafficsim/")}
modules = {n for n in package if re.fullmatch(r"_core\.cpython-[^/]+\.so", n)}
assert len(modules) == 1, modules
assert package == expected | modules, sorted(package ^ (expected | modules))
others = [n for n in names if not n.startswith(("trafficsim/", info))]
assert not others, others
assert {info + "METADATA", info + "WHEEL", info + "RECORD"} <= set(names), names
print(f"  {wheel.rsplit('/', 1)[1]}: {len(package)} package files and {info}")
EOF

step "the wheel in a second fresh environment"
/usr/bin/python3 -m venv --system-site-packages "$work/b"
"$work/b/bin/pip" install "$wheel" || fail "the wheel did not install"
(cd "$elsewhere" && "$work/b/bin/python" -c '
import trafficsim
world = trafficsim.World(measuring=True)
world.setup()
world.tick(100)
assert world.totals()["passes"] == 100 and world.render().shape == (400, 500, 3)
print("  imported from", trafficsim.__file__, "and stepped")') || fail "the wheel's package does not work"

step "a source distribution, and a wheel built from it alone"
(cd "$src" && /usr/bin/python3 -m build --sdist --no-isolation --skip-dependency-check --outdir "$work/sdist" .) >/dev/null ||
    fail "python3 -m build --sdist failed"
sdist=$(ls "$work"/sdist/trafficsim-"$version".tar.gz)
(cd "$elsewhere" && "$work/a/bin/pip" wheel --no-build-isolation --no-deps -w "$work/from-sdist" "$sdist") ||
    fail "the source distribution does not build"
echo "  $(basename "$sdist") builds $(basename "$(ls "$work"/from-sdist/*.whl)")"

step "pip install without Qt (TRAFFICSIM_QT=OFF)"
/usr/bin/python3 -m venv --system-site-packages "$work/c"
(cd "$src" && TRAFFICSIM_QT=OFF "$work/c/bin/pip" install --no-build-isolation .) ||
    fail "pip install without Qt failed"
module=$(ls "$work"/c/lib/python3*/site-packages/trafficsim/_core*.so)
if ldd "$module" | grep -i 'libQt'; then
    fail "the extension built without Qt links Qt"
fi
(cd "$elsewhere" && "$work/c/bin/python" -c 'import trafficsim; assert not trafficsim.DRAWS_TEXT') ||
    fail "the package built without Qt says it draws text"
run_suite "$work/c"

step "a build without CMake or without a compiler says what to install"
mkdir "$work/bin"
check_missing() {
    local wanted=$1
    set +e
    (cd "$src" && PATH=$work/bin "$work/c/bin/pip" install --no-build-isolation .) >"$work/missing.log" 2>&1
    local status=$?
    set -e
    [ "$status" -ne 0 ] || fail "pip install succeeded without $wanted's program"
    grep -q "cannot build trafficsim: .*apt-get install $wanted" "$work/missing.log" ||
        fail "no message naming $wanted: $(tail -20 "$work/missing.log")"
    grep -o "cannot build trafficsim: .*" "$work/missing.log" | head -1 | sed 's/^/  /'
}
check_missing cmake
ln -s "$(command -v cmake)" "$work/bin/cmake"
check_missing g++

step "test-pip.sh: everything passed"
