"""The vector environment on every core count this machine has: its steps
a second (world steps, one pass a step) at 64, 1,024 and 16,384 worlds on
1 thread, 2 threads and every core this process may use, and, with another
process keeping one core busy, on every core against one thread.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/vector_scaling.py [--rounds N] [--worlds N ...]
       [--json FILE]

Each figure is the median over N rounds (default 3) of a timed run of
about a quarter of a second, after the tables have filled as long
episodes fill them; within a round the thread counts take turns, so the
ratios to one thread are taken within each round. Printed per size: the
steps a second at each thread count, the ratio to one thread, and that
ratio over the thread count (the share of perfect scaling)."""

import argparse
import json
import multiprocessing
import os
import statistics
import time

import numpy as np

import trafficsim

WARM_STEPS = 300


def usable_cores():
    return len(os.sched_getaffinity(0))


def environment(worlds, threads):
    env = trafficsim.VectorSignalControlEnv(
        worlds, arrival_rate=0.05, passes_per_step=1, horizon=10**9, threads=threads
    )
    env.reset(seed=1)
    actions = np.zeros((worlds, 9), dtype=bool)
    for _ in range(WARM_STEPS):
        env.step(actions)
    return env, actions


def steps_a_second(env, actions, seconds=0.25):
    """World steps a second over about `seconds` of steps."""
    steps, start = 0, time.perf_counter()
    while True:
        for _ in range(10):
            env.step(actions)
        steps += 10
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return steps * env.num_envs / elapsed


def spin(stop):
    while not stop.is_set():
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--worlds", type=int, nargs="+", default=[64, 1024, 16384])
    parser.add_argument("--json", help="also write the figures there")
    args = parser.parse_args()
    cores = usable_cores()
    counts = sorted({1, 2, cores})
    figures = {}
    for worlds in args.worlds:
        envs = {threads: environment(worlds, threads) for threads in counts}
        rates = {threads: [] for threads in counts}
        busy = []
        for r in range(args.rounds):
            order = counts if r % 2 == 0 else counts[::-1]
            for threads in order:
                rates[threads].append(steps_a_second(*envs[threads]))
            # Another process keeps one core busy: every core against one thread.
            stop = multiprocessing.Event()
            other = multiprocessing.Process(target=spin, args=(stop,))
            other.start()
            try:
                busy.append(steps_a_second(*envs[cores]) / steps_a_second(*envs[1]))
            finally:
                stop.set()
                other.join()
        one = statistics.median(rates[1])
        line = [f"vector scaling, {worlds} worlds, {cores} cores:"]
        for threads in counts:
            rate = statistics.median(rates[threads])
            ratios = [a / b for a, b in zip(rates[threads], rates[1])]
            ratio = statistics.median(ratios)
            line.append(f"{threads} threads {rate:,.0f} steps/s ({ratio:.2f} x one, "
                        f"{ratio / threads:.2f} of {threads} x)")
            figures[f"{worlds} worlds, {threads} threads"] = {"steps_a_second": rate, "ratio": ratio}
        figures[f"{worlds} worlds, busy core"] = {"ratio": statistics.median(busy)}
        line.append(f"every core beside a busy one {statistics.median(busy):.2f} x one thread")
        print(" ".join(line[:1]) + "\n  " + "\n  ".join(line[1:]), flush=True)
        for env, _ in envs.values():
            env.close()
    one_64 = figures.get("64 worlds, 1 threads", {}).get("steps_a_second")
    one_1024 = figures.get("1024 worlds, 1 threads", {}).get("steps_a_second")
    if one_64 and one_1024:
        print(f"vector scaling: one thread at 1,024 worlds / at 64: {one_1024 / one_64:.2f}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"cores": cores, "figures": figures}, out, indent=1)


if __name__ == "__main__":
    main()
