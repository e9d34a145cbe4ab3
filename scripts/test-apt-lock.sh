#!/usr/bin/env bash
# Checks that install-deps.sh waits for apt's and dpkg's locks while another
# process holds them, says so, and installs once they are free; and that it
# gives up after APT_LOCK_TIMEOUT seconds. Each case holds one lock (with
# fcntl, as apt and dpkg do) for a few seconds while install-deps.sh installs
# PACKAGE (default hello, small), then purges it again.
#
# Run by hand, as root, on a machine that can reach its Debian mirror; CI
# does not run it, since it installs and removes packages on the machine and
# takes the locks a real upgrade would need. PACKAGE must not be installed.
set -euo pipefail
cd "$(dirname "$0")/.."
package=${1:-hello}
if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root: this installs and purges $package" >&2
    exit 2
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    echo "$package is installed already: name a package that is not" >&2
    exit 2
fi

installed() {
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'
}

# Leaves the machine as it was: PACKAGE gone, its download too (which would
# spare the next case the archives' lock).
remove() {
    if installed; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null
    fi
    rm -f /var/cache/apt/archives/"${package}"_*.deb
}
trap remove EXIT

# lock file | seconds it is held | APT_LOCK_TIMEOUT | whether install-deps.sh succeeds
cases=(
    "/var/lib/apt/lists/lock        3  60 yes"   # apt-get update's
    "/var/lib/dpkg/lock-frontend    3  60 yes"   # dpkg's, which apt-get waits for itself
    "/var/lib/dpkg/lock             3  60 yes"
    "/var/cache/apt/archives/lock   3  60 yes"   # the downloads'
    "/var/lib/dpkg/lock-frontend   30   2 no"    # held too long
)
failures=0
for case in "${cases[@]}"; do
    read -r file hold timeout succeeds <<<"$case"
    remove
    # The holder says "held" once it has the lock; install-deps.sh starts only then.
    exec {from_holder}< <(exec /usr/bin/python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
' "$file" "$hold")
    holder=$!
    read -r -u "$from_holder" said || said=""
    status=0
    output=$(APT_LOCK_TIMEOUT=$timeout bash scripts/install-deps.sh "$package" 2>&1) || status=$?
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    exec {from_holder}<&-

    problems=()
    [ "$said" = held ] || problems+=("the holder could not take the lock")
    grep -qF "Waiting for $file, held by process $holder (python3)" <<<"$output" ||
        problems+=("no word of waiting")
    if [ "$succeeds" = yes ]; then
        [ $status -eq 0 ] || problems+=("exit status $status")
        installed || problems+=("$package not installed")
    else
        [ $status -ne 0 ] || problems+=("exit status 0")
        grep -qF "Gave up waiting for $file" <<<"$output" || problems+=("no word of giving up")
        ! installed || problems+=("$package installed")
    fi
    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok: $file held for $hold s, timeout $timeout s"
    else
        echo "FAILED: $file held for $hold s, timeout $timeout s: $(IFS=';'; echo "${problems[*]}")"
        sed 's/^/    /' <<<"$output"
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ]
