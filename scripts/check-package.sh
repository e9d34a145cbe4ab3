#!/usr/bin/env bash
# Checks the Debian package itself, offline: lintian finds no error in it
# (its warnings and notes are shown), its AppStream metadata passes
# appstreamcli validate --no-net, its manual pages render without a warning,
# it holds its copyright and changelog, its programs and Python extension
# module are stripped, and its Depends lets in just the python3 version the
# module was built for. Builds the package unless given one.
#
#   bash scripts/check-package.sh [PACKAGE.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${LINT_PACKAGES[@]}"

fail() {
    echo "check-package.sh: FAILED: $*" >&2
    exit 1
}

if [ $# -ge 1 ]; then
    deb=$(realpath "$1")
else
    bash scripts/package.sh
    deb=$(realpath dist/trafficsim_*.deb)
fi
[ -f "$deb" ] || fail "no package at $deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"

echo "== lintian $(basename "$deb")"
# Run as root, lintian says it would rather not be; that line is no finding.
lintian --display-info --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' | tee "$work/lintian.txt" || true
if grep -q '^E: ' "$work/lintian.txt"; then
    fail "lintian reports errors"
fi

echo "== appstreamcli validate --no-net"
metainfo=("$work"/root/usr/share/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || fail "no AppStream metadata in usr/share/metainfo"
appstreamcli validate --no-net --pedantic --no-color "${metainfo[@]}" || fail "appstreamcli validate"

echo "== manual pages"
for page in trafficsim trafficsim-headless; do
    file=$work/root/usr/share/man/man1/$page.1.gz
    [ -f "$file" ] || fail "no manual page $page(1)"
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page(1) renders with warnings: $warnings"
    echo "  $page(1): no warnings"
done

echo "== copyright and changelog"
for file in copyright changelog.Debian.gz; do
    [ -f "$work/root/usr/share/doc/trafficsim/$file" ] || fail "no usr/share/doc/trafficsim/$file"
    echo "  usr/share/doc/trafficsim/$file"
done

# CPack strips what install(TARGETS) installs; the Python extension module is
# installed by a rule of its own and must come out stripped as well. Every
# ELF file, without a symbol table or debug information.
echo "== stripped programs and extension module"
elf_files=()
while IFS= read -r -d '' file; do
    if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; then
        elf_files+=("$file")
    fi
done < <(find "$work/root" -type f -print0 | sort -z)
modules=("$work"/root/usr/lib/python3/dist-packages/trafficsim/_core.cpython-*.so)
for file in "$work/root/usr/bin/trafficsim" "$work/root/usr/bin/trafficsim-headless" "${modules[0]}"; do
    [ -f "$file" ] || fail "no ${file#"$work/root"} in the package"
done
for file in "${elf_files[@]}"; do
    sections=$(readelf -S --wide "$file") || fail "readelf cannot read ${file#"$work/root"}"
    unstripped=$(grep -Eo '\] \.(symtab|z?debug_[a-z_]+) ' <<<"$sections" | awk '{print $2}' | paste -sd ' ') || true
    [ -z "$unstripped" ] || fail "${file#"$work/root"} is not stripped: it has $unstripped"
    echo "  ${file#"$work/root"}"
done

# The extension module imports into the one interpreter version it was built
# for, named in its file name (_core.cpython-311-x86_64-linux-gnu.so is
# for 3.11): Depends must let in python3 of that version and keep out the
# versions either side of it.
echo "== python3 in Depends, for the module's interpreter"
tag=${modules[0]##*/_core.cpython-}
tag=${tag%%-*}
[[ $tag =~ ^([0-9])([0-9]+)$ ]] || fail "cannot tell the interpreter version of ${modules[0]##*/}"
major=${BASH_REMATCH[1]}
minor=$((10#${BASH_REMATCH[2]}))
depends=$(dpkg-deb --field "$deb" Depends)
echo "  module for Python $major.$minor; Depends: $depends"
relations=()
while IFS= read -r item; do
    if [[ $item =~ ^python3\ \(([<>=]+)\ ([^\)]+)\)$ ]]; then
        relations+=("${BASH_REMATCH[1]} ${BASH_REMATCH[2]}")
    elif [[ $item =~ ^python3([ :|]|$) ]]; then
        fail "cannot read the python3 relation '$item' in Depends"
    fi
done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//')
[ ${#relations[@]} -gt 0 ] || fail "Depends names no version of python3"
satisfies() {
    local relation
    for relation in "${relations[@]}"; do
        dpkg --compare-versions "$1" "${relation% *}" "${relation#* }" || return 1
    done
}
# Version of Debian's python3 | let in?
cases=("$major.$minor.0-1|yes"
    "$major.$minor.2-1+b1|yes"
    "$major.$minor.20-1|yes"
    "$major.$((minor + 1)).0-1|no"
    "$major.$((minor + 1)).1-1|no"
    "$major.$((minor - 1)).9-1|no"
    "$((major + 1)).0.0-1|no")
for entry in "${cases[@]}"; do
    version=${entry%|*}
    want=${entry#*|}
    got=no
    if satisfies "$version"; then got=yes; fi
    verdict=("kept out" "let in")
    [ "$want" = yes ] && verdict=("let in" "kept out")
    [ "$got" = "$want" ] || fail "Depends must have python3 $version ${verdict[0]}, but it is ${verdict[1]}"
    echo "  python3 $version: ${verdict[0]}"
done

echo "check-package.sh: $(basename "$deb") has no lintian error, valid metadata, stripped binaries and a python3 for its module"
