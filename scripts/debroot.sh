# A fresh Debian 12 root to test in, for test-deb.sh and test-core.sh;
# sourced after packages.sh, with step and fail defined. Needs root and the
# Debian mirror.
#
# DEBIAN_MIRROR (default http://deb.debian.org/debian) and DEBIAN_SECURITY
# (default http://deb.debian.org/debian-security) name the mirrors; the
# pristine root and the downloaded packages are kept in TRAFFICSIM_DEBROOT
# (default /var/cache/trafficsim-debroot). Each run works in a fresh copy of
# the pristine root, $root, set by debroot_copy NAME.

if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0") needs root (debootstrap, chroot); run it with sudo" >&2
    exit 2
fi

mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
cache=${TRAFFICSIM_DEBROOT:-/var/cache/trafficsim-debroot}
base=$cache/base
archives=$cache/archives
root=""

bash scripts/install-deps.sh "${DEB_ROOT_PACKAGES[@]}"

# The pristine root: made once, in a side folder renamed when complete, so
# an interrupted debootstrap never leaves a half root behind.
debroot_make_base() {
    mkdir -p "$cache" "$archives"
    if [ ! -f "$base/.trafficsim-complete" ]; then
        step "making a Debian 12 root with debootstrap (once; kept in $base)"
        rm -rf --one-file-system "$base.partial" "$base"
        debootstrap --variant=minbase bookworm "$base.partial" "$mirror"
        cat >"$base.partial/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
SOURCES
        touch "$base.partial/.trafficsim-complete"
        mv "$base.partial" "$base"
    fi
}

# Nothing may be mounted below the run root when it is deleted.
debroot_release() {
    local mounted
    [ -n "$root" ] || return 0
    for mounted in "$root/dev/pts" "$root/proc"; do
        if mountpoint -q "$mounted"; then
            umount "$mounted"
        fi
    done
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
        echo "$(basename "$0"): something is still mounted under $root; leaving it" >&2
        return 1
    fi
    rm -rf --one-file-system "$root"
}

debroot_cleanup() {
    # Keep what apt downloaded for the next run.
    if [ -n "$root" ] && [ -d "$root/var/cache/apt/archives" ]; then
        cp -n "$root"/var/cache/apt/archives/*.deb "$archives"/ 2>/dev/null || true
    fi
    debroot_release || true
}

# A fresh copy of the pristine root in $cache/NAME, with /proc, a private
# pseudo-terminal instance (for dpkg's log of apt's terminal), the host's
# resolver and the packages downloaded before; removed again on exit.
debroot_copy() {
    debroot_make_base
    root=$cache/$1
    step "copying the pristine root to $root"
    debroot_release
    cp -a "$base" "$root"
    trap debroot_cleanup EXIT
    mount -t proc proc "$root/proc"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    cp -n "$archives"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
}

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
