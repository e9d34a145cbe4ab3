#!/usr/bin/env bash
# Installs, with apt-get, whichever of the given Debian packages are missing.
# Runs apt-get update once, and only when something has to be installed.
#
# Another apt or dpkg may be at work (unattended upgrades on a fresh machine
# are): apt-get's locks are then waited for, saying so, up to
# APT_LOCK_TIMEOUT seconds (default 1800) in all.
set -euo pipefail

missing=()
for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$pkg")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
deadline=$((SECONDS + ${APT_LOCK_TIMEOUT:-1800}))

# The process holding a lock on FILE, as "PID (NAME)", or nothing. apt and
# dpkg lock with fcntl, so the lock shows in /proc/locks under the file's
# device and inode (not its name); a waiter's line starts with "->".
lock_holder() {
    local dev inode key
    read -r dev inode < <(stat -c '%d %i' "$1" 2>/dev/null) || return 0
    key=$(printf '%02x:%02x:%d' $(((dev >> 8) & 0xfff | (dev >> 32) & ~0xfff)) \
        $(((dev & 0xff) | (dev >> 12) & ~0xff)) "$inode")
    awk -v key="$key" '$2 != "->" && $6 == key { print $5; exit }' /proc/locks |
        while read -r pid; do
            echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo "another namespace"))"
        done
}

# Waits until none of the given lock files is held by another process.
wait_for_locks() {
    local file holder said=""
    for file in "$@"; do
        while holder=$(lock_holder "$file") && [ -n "$holder" ]; do
            if [ "$said" != "$file $holder" ]; then
                echo "Waiting for $file, held by process $holder (another apt or dpkg)..."
                said="$file $holder"
            fi
            if [ $SECONDS -ge $deadline ]; then
                echo "Gave up waiting for $file after ${APT_LOCK_TIMEOUT:-1800} s" >&2
                exit 1
            fi
            sleep 1
        done
    done
}

# apt-get with ARGS once its LOCKS are free. apt-get waits itself for dpkg's
# locks (DPkg::Lock::Timeout) but fails at once on its lists' and archives'
# locks: when it fails while another process has taken one of them since,
# it is run again.
apt_get() {
    local locks=() status
    while [ "$1" != "--" ]; do
        locks+=("$1")
        shift
    done
    shift
    while true; do
        wait_for_locks "${locks[@]}"
        status=0
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get \
            -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" ||
            status=$?
        [ $status -eq 0 ] && return 0
        local file taken=""
        for file in "${locks[@]}"; do
            [ -n "$(lock_holder "$file")" ] && taken=1
        done
        [ -n "$taken" ] || return $status
    done
}

echo "Installing: ${missing[*]}"
apt_get /var/lib/apt/lists/lock -- update -qq
apt_get /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/cache/apt/archives/lock -- \
    install -y -qq --no-install-recommends "${missing[@]}"
