"""Two builds of world_bench taking turns: the world pass before and after a
change, as ratios taken within each round. Any other benchmark program
works as well, with --filter naming its benchmarks (env_bench).

Usage: compare_world.py OLD_BENCH NEW_BENCH [--rounds N] [--core C] [--filter REGEX]

Each round runs both binaries, pinned to one core, in alternating order, and
takes the ratio new / old of every benchmark's CPU time within the round, so
that the drift of a shared machine between rounds falls on both alike.
Prints, per benchmark, the median of the ratios with their range, and the
median times of each side."""

import argparse
import json
import os
import statistics
import subprocess
import tempfile

BENCHMARKS = "BM_PassSetupScenario|BM_PassFullTable|BM_GlobalFlip"


def cpu_times(binary, core, benchmarks=BENCHMARKS):
    """CPU time in nanoseconds of every benchmark of one run of `binary`."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(
            [
                "taskset", "-c", str(core), binary,
                f"--benchmark_filter={benchmarks}",
                "--benchmark_min_time=0.5",
                f"--benchmark_out={out.name}",
                "--benchmark_out_format=json",
            ],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        results = json.load(out)
    return {b["name"]: b["cpu_time"] for b in results["benchmarks"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--filter", default=BENCHMARKS, help="the benchmarks, a regex")
    args = parser.parse_args()
    if args.rounds < 3:
        parser.error("--rounds must be 3 or more: a median of fewer says little")
    ratios, times = {}, {"old": {}, "new": {}}
    for round_ in range(args.rounds):
        order = ("old", "new") if round_ % 2 == 0 else ("new", "old")
        result = {side: cpu_times(getattr(args, side), args.core, args.filter) for side in order}
        for name, old in result["old"].items():
            ratios.setdefault(name, []).append(result["new"][name] / old)
            for side in ("old", "new"):
                times[side].setdefault(name, []).append(result[side][name])
    for name, values in ratios.items():
        print(
            f"world (compare): {name} new/old {statistics.median(values):.3f} "
            f"(range {min(values):.3f} to {max(values):.3f}, {len(values)} rounds); "
            f"old {statistics.median(times['old'][name]):.0f} ns, "
            f"new {statistics.median(times['new'][name]):.0f} ns"
        )


if __name__ == "__main__":
    main()
