#!/usr/bin/env bash
# Checks the Debian package on a fresh Debian 12 machine: builds it (or takes
# the .deb given), checks it offline with scripts/check-package.sh (lintian,
# AppStream metadata, manual pages, stripped and hardened binaries, python3
# bounds), installs it with apt into a clean Debian root made by debootstrap,
# runs the headless driver, imports the Python package and starts the
# application offscreen in there, then removes it with apt. Needs root and
# the Debian mirror; takes minutes the first time, while the pristine root is
# made, and is quicker afterwards.
#
#   bash scripts/test-deb.sh [PACKAGE.deb]
#
# The mirrors and the folder the roots are kept in: see scripts/debroot.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
bash scripts/install-deps.sh "${DEB_TEST_PACKAGES[@]}"

step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "test-deb.sh: FAILED: $*" >&2
    exit 1
}
source scripts/debroot.sh

if [ $# -ge 1 ]; then
    deb=$(realpath "$1")
else
    step "building the package"
    bash scripts/package.sh
    deb=$(realpath dist/trafficsim_*.deb)
fi
[ -f "$deb" ] || fail "no package at $deb"
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends

step "lintian, AppStream metadata, manual pages, stripped and hardened binaries and python3 bounds"
bash scripts/check-package.sh "$deb"

debroot_copy run
cp "$deb" "$root/tmp/"
debname=$(basename "$deb")

step "apt-get install ./$debname (without recommended packages)"
in_root apt-get update -qq
in_root apt-get install -y -q --no-install-recommends "/tmp/$debname"
in_root dpkg-query -W -f='${Status}\n' trafficsim | grep -qx 'install ok installed' ||
    fail "dpkg does not list trafficsim as installed"

python_dir=/usr/lib/python3/dist-packages/trafficsim
module=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed -n 's|^\./|/|; \|^'"$python_dir"'/_core\.cpython-.*\.so$|p')
[ -n "$module" ] || fail "the package holds no extension module in $python_dir"
installed_files=(/usr/bin/trafficsim /usr/bin/trafficsim-headless
    "$python_dir/__init__.py" "$module"
    /usr/share/applications/trafficsim.desktop
    /usr/share/icons/hicolor/scalable/apps/trafficsim.svg
    /usr/share/man/man1/trafficsim.1.gz /usr/share/man/man1/trafficsim-headless.1.gz
    /usr/share/metainfo/io.github.trafficsim.trafficsim.metainfo.xml
    /usr/share/doc/trafficsim/copyright /usr/share/doc/trafficsim/changelog.Debian.gz)
step "installed files"
for file in "${installed_files[@]}"; do
    [ -f "$root$file" ] || fail "$file is missing"
    echo "  $file"
done
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/trafficsim.desktop")
in_root sh -c "command -v '${exec_line%% *}'" >/dev/null ||
    fail "the desktop entry's Exec=$exec_line is not on PATH"

step "platform plugins and fonts"
# xcb for a desktop, offscreen for this test: present, with every library
# they link.
for plugin in libqxcb.so libqoffscreen.so; do
    path=$(in_root find /usr/lib -path "*/qt6/plugins/platforms/$plugin")
    [ -n "$path" ] || fail "no Qt platform plugin $plugin"
    if in_root ldd "$path" | grep 'not found'; then
        fail "$plugin lacks a library"
    fi
    echo "  $path and its libraries"
done
in_root fc-list : family | grep -q '^DejaVu Sans' || fail "no DejaVu Sans font"
echo "  DejaVu Sans"

step "trafficsim-headless --help"
in_root trafficsim-headless --help >"$root/tmp/help.txt" || fail "--help failed"
head -1 "$root/tmp/help.txt"
grep -q '^Usage: trafficsim-headless ' "$root/tmp/help.txt" || fail "--help printed no usage"

step "trafficsim-headless --version"
in_root trafficsim-headless --version >"$root/tmp/version.txt" || fail "--version failed"
cat "$root/tmp/version.txt"
grep -qx "trafficsim-headless $(dpkg-deb --field "$deb" Version | sed 's/-[^-]*$//')" \
    "$root/tmp/version.txt" || fail "--version does not print the package's version"

step "trafficsim-headless running a script"
printf 'setup\ntick 100\nstats\npng /tmp/map.png\n' >"$root/tmp/script.txt"
in_root trafficsim-headless /tmp/script.txt >"$root/tmp/stats.txt" 2>"$root/tmp/stats.err" ||
    fail "the script failed: $(cat "$root/tmp/stats.err")"
cat "$root/tmp/stats.txt"
stats='tick=100 vehicles=45 moving=[0-9]+ waiting=[0-9]+ crossings=[0-9]+ queued=[0-9]+'
stats+=' mean_wait=[0-9]+\.[0-9]{3} max_wait=[0-9]+'
grep -Eqx "$stats" "$root/tmp/stats.txt" || fail "unexpected stats"
[ "$(head -c 8 "$root/tmp/map.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "png wrote no PNG image"
echo "  /tmp/map.png is a PNG image"

# As a user, who cannot leave compiled files behind in the package's folder:
# the extension loads into the python3 apt installed for the package's
# Depends, and the world steps.
step "the Python package in the python3 apt chose"
in_root dpkg-query -W -f='  ${Package} ${Version}\n' python3 python3-numpy
in_root setpriv --reuid=nobody --regid=nogroup --clear-groups python3 -c \
    'import trafficsim; trafficsim.setup(); trafficsim.tick(100); print(trafficsim.__file__, trafficsim.last_pass()["vehicles"])' \
    >"$root/tmp/python.txt" 2>"$root/tmp/python.err" ||
    fail "import trafficsim failed: $(cat "$root/tmp/python.err")"
cat "$root/tmp/python.txt"
grep -qx "$python_dir/__init__.py 45" "$root/tmp/python.txt" ||
    fail "the Python package did not step the world with 45 vehicles"

# The window takes no command line and runs until it is closed: it must still
# be running when the timeout ends it, without a word about a missing
# platform plugin or font.
step "trafficsim on the offscreen platform for 5 seconds"
set +e
in_root timeout 5 env QT_QPA_PLATFORM=offscreen trafficsim >"$root/tmp/app.out" 2>"$root/tmp/app.err"
status=$?
set -e
cat "$root/tmp/app.out" "$root/tmp/app.err"
[ "$status" -eq 124 ] || fail "trafficsim exited with status $status before the timeout"
if grep -Eqi 'font|plugin' "$root/tmp/app.err"; then
    fail "trafficsim complained about its fonts or plugins"
fi
echo "  still running after 5 seconds"

step "apt-get remove trafficsim"
in_root apt-get remove -y -q trafficsim
if in_root dpkg-query -W -f='${Status}\n' trafficsim 2>/dev/null | grep -q 'ok installed'; then
    fail "trafficsim is still installed"
fi
for file in "${installed_files[@]}" "$python_dir"; do
    [ ! -e "$root$file" ] || fail "$file is left after apt-get remove"
done

step "test-deb.sh: the package installs, runs and is removed cleanly"
