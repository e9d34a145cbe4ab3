#!/usr/bin/env bash
# The core without Qt, built as a user of a machine with a compiler and
# Python but no Qt builds it: in a fresh Debian 12 root (debootstrap, as
# scripts/test-deb.sh makes one) with only what the core needs, pip install
# into a virtual environment builds the world, the measures, the script
# runner, the environments and the vector step; the package's suite passes
# against it, render() draws the map and a plot is refused with the message
# that says how to get one. On the way, a build missing pybind11 and then
# oneTBB stops naming the Debian package to install. Needs root and the
# Debian mirror; prints how long the build took.
#
#   bash scripts/test-core.sh
#
# The mirrors and the folder the roots are kept in: see scripts/debroot.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "test-core.sh: FAILED: $*" >&2
    exit 1
}
source scripts/debroot.sh

debroot_copy core
step "the tree as a fresh clone holds it, in /src"
mkdir "$root/src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$root/src"

step "the core's requirements but pybind11 and oneTBB, and nothing of Qt"
in_root apt-get update -qq
in_root apt-get install -y -q --no-install-recommends "${CORE_PACKAGES[@]}"
if in_root dpkg-query -W -f='${Package}\n' | grep -i 'qt'; then
    fail "Qt is installed in the root"
fi
in_root python3 -m venv --system-site-packages /venv

pip_install() {
    in_root sh -c 'cd /src && PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
        /venv/bin/pip install --no-build-isolation .'
}

# pip install fails, saying which Debian package to install; then it is.
expect_missing() {
    local package=$1
    step "pip install without $package"
    set +e
    pip_install >"$root/tmp/missing.log" 2>&1
    local status=$?
    set -e
    [ "$status" -ne 0 ] || fail "pip install succeeded without $package"
    grep -q "apt-get install $package" "$root/tmp/missing.log" ||
        fail "no message naming $package: $(tail -30 "$root/tmp/missing.log")"
    grep -m1 "apt-get install $package" "$root/tmp/missing.log" | sed 's/^ */  /'
    in_root apt-get install -y -q --no-install-recommends "$package" >/dev/null
}
expect_missing pybind11-dev
expect_missing libtbb-dev

step "pip install --no-build-isolation . without Qt"
start=$(date +%s)
pip_install || fail "pip install failed"
seconds=$(($(date +%s) - start))
echo "built and installed in $seconds s on $(nproc) cores"

step "the package's tests against the installed package"
in_root sh -c 'mkdir -p /tmp/elsewhere && cd /tmp/elsewhere &&
    TRAFFICSIM_TESTED_FROM=/venv /venv/bin/python -m pytest -q -p no:cacheprovider /src/python/tests' ||
    fail "the suite failed"

step "render() and a picture with text"
in_root sh -c 'cd /tmp/elsewhere && /venv/bin/python -c "
import trafficsim
assert not trafficsim.DRAWS_TEXT
trafficsim.setup()
trafficsim.tick(40)
image = trafficsim.render()
assert image.shape == (400, 500, 3) and image.any()
print(\"  render():\", image.shape, image.dtype)
try:
    trafficsim.run_script(\"png /tmp/map.png\nplot /tmp/plot.png\n\")
except RuntimeError as refused:
    print(\"  plot:\", refused)
else:
    raise SystemExit(\"the plot was not refused\")
"' || fail "render() or the refusal went wrong"

step "test-core.sh: the core builds and works without Qt (build: $seconds s)"
