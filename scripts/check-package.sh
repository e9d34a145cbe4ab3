#!/usr/bin/env bash
# Checks the Debian package itself, offline: lintian finds no error in it
# (its warnings and notes are shown), its AppStream metadata passes
# appstreamcli validate --no-net, its manual pages render without a warning,
# it holds its copyright and changelog, its programs and Python extension
# module are stripped and hardened (Debian's hardening flags: lintian gives
# no hardening-no-* tag, readelf finds RELRO, BIND_NOW, PIE, the stack
# protector and the checked C library functions), and its Depends lets in
# just the python3 version the module was built for. Builds the package
# unless given one.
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

# Built with Debian's hardening flags (scripts/package.sh), as lintian
# recommends and readelf shows of every ELF file: its relocations read-only
# after loading (GNU_RELRO, -z relro) and bound at load time (BIND_NOW or
# FLAGS_1 NOW, -z now), the programs position-independent (PIE), the stack
# protector's __stack_chk_fail referenced (-fstack-protector-strong: every
# one of them has functions with arrays on the stack), and, when it calls
# C library functions that have checked versions (__memcpy_chk for memcpy,
# as the C library's own list gives them), at least one checked version
# (-D_FORTIFY_SOURCE=2; where the compiler cannot tell a buffer's size it
# leaves the plain call, so plain ones stay beside them).
echo "== hardening"
hardening_tags=$(grep -Eo '^[A-Z]: trafficsim: hardening-no-[a-z-]+ .*' "$work/lintian.txt") || true
[ -z "$hardening_tags" ] || fail "lintian finds the package unhardened:"$'\n'"$hardening_tags"
echo "  lintian: no hardening-no-* tag"
libc6=libc6:$(dpkg-deb --field "$deb" Architecture)
libc=$(dpkg -L "$libc6" | grep '/libc\.so\.6$') || fail "no libc.so.6 in $libc6 to list the checked functions"
checkable=$(readelf --dyn-syms --wide "$libc" | awk '{sub(/@.*/, "", $8); print $8}' |
    sed -n 's/^__\(.*\)_chk$/\1/p' | sort -u)
[ -n "$checkable" ] || fail "$libc exports no checked (__*_chk) function"
for file in "${elf_files[@]}"; do
    name=${file#"$work/root"}
    dynamic=$(readelf --dynamic --wide "$file") || fail "readelf cannot read the dynamic section of $name"
    headers=$(readelf --file-header --program-headers --wide "$file") || fail "readelf cannot read $name"
    undefined=$(readelf --dyn-syms --wide "$file" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}' | sort -u)
    grep -Eq '^ *GNU_RELRO ' <<<"$headers" || fail "$name has no GNU_RELRO segment: linked without -z relro"
    grep -Eq '\(BIND_NOW\)|\(FLAGS\) .*\bBIND_NOW\b|\(FLAGS_1\) .*\bNOW\b' <<<"$dynamic" ||
        fail "$name binds its symbols lazily: linked without -z now"
    features="relro, bindnow"
    if [[ $name == /usr/bin/* ]]; then
        grep -Eq '^ *Type: +DYN ' <<<"$headers" && grep -Eq '\(FLAGS_1\) .*\bPIE\b' <<<"$dynamic" ||
            fail "$name is not a position-independent executable"
        features+=", pie"
    fi
    grep -qx '__stack_chk_fail' <<<"$undefined" ||
        fail "$name does not call __stack_chk_fail: compiled without the stack protector"
    features+=", stack protector"
    checked=$(sed -n 's/^__\(.*\)_chk$/\1/p' <<<"$undefined" | grep -Fx -f <(echo "$checkable") | paste -sd ' ') || true
    plain=$(grep -Fx -f <(echo "$checkable") <<<"$undefined" | paste -sd ' ') || true
    if [ -n "$plain" ] && [ -z "$checked" ]; then
        fail "$name calls $plain, none of them checked: compiled without -D_FORTIFY_SOURCE"
    fi
    features+=", fortify (checked: ${checked:-none}; plain: ${plain:-none})"
    echo "  $name: $features"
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

echo "check-package.sh: $(basename "$deb") has no lintian error, valid metadata, stripped and hardened binaries and a python3 for its module"
