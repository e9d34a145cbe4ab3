#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, and runs
# each for a bounded time, starting from the seed corpus in tests/fuzz/corpus.
#
#   bash scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS per target, default 60; targets fuzz_world (world command sequences
# under the invariant checker), fuzz_script (the headless script reader and
# runner) and fuzz_save (a world's save, loaded and stepped), default all
# three, one after the other. The build, the corpus the
# fuzzers grow and any crash inputs stay in $BUILD_DIR (default build-fuzz/,
# outside git): corpus/NAME/ and artifacts/NAME/. Exit status 1 if a fuzzer
# found a crash, a leak or a hang.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_world fuzz_script fuzz_save)
build=${BUILD_DIR:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DTRAFFIC_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

# A world input is one command a byte, and each command is checked against the
# whole map: short inputs keep a run fast enough to explore. A save of any
# other size than a measured or an unmeasured world's is refused at once:
# the largest seed, a measured world's save, is as long as an input need be.
max_len() {
    case $1 in
    fuzz_world) echo 512 ;;
    fuzz_save) find tests/fuzz/corpus/save -type f -printf '%s\n' | sort -n | tail -1 ;;
    *) echo 4096 ;;
    esac
}

status=0
for target in "${targets[@]}"; do
    name=${target#fuzz_}
    corpus=$build/corpus/$name
    artifacts=$build/artifacts/$name
    log=$build/$target.log
    mkdir -p "$corpus" "$artifacts"
    echo "== $target: $seconds s, log in $log"
    if "$build/bin/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
        -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log"
        echo "corpus: $(find "$corpus" -type f | wc -l) inputs"
    else
        status=1
        echo "$target FAILED; the input is in $artifacts/:"
        grep -E -A30 '^==[0-9]+==|^world invariants|^SUMMARY|^ALARM|timeout' "$log" | head -60
        ls -l "$artifacts"
    fi
done
exit $status
