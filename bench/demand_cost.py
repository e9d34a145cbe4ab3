"""What a demand that changes over the episode costs the vector
environment: its steps a second with the rush hour (every pass its own
rates, each episode its own generator) against the uniform arrivals, one
pass a step, the two taking turns within each round, at each size and
thread count.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/demand_cost.py [--rounds N]
           [--threads N ...] [--worlds N ...]

Each round times a run of each (3,000 steps, fewer for more worlds: about
3 million world steps, at least 30 steps; after 2,000 steps, or about 4
million world steps, that fill the tables as long episodes do) in one
process, alternating which goes first, and takes the ratio varying /
uniform of the times; printed per size and thread count (default 1, 2 and
every core this process may use; 64, 1,024 and 16,384 worlds): the median
ratio over the rounds (default 5) with its range, and the median steps a
second of each."""

import argparse
import os
import statistics
import time

import numpy as np

import trafficsim


def steps_for(worlds):
    return min(3000, max(30, 3_000_000 // worlds))


def environment(worlds, threads, demand):
    env = trafficsim.VectorSignalControlEnv(
        worlds, passes_per_step=1, horizon=10**9, threads=threads, demand=demand
    )
    env.reset(seed=1)
    actions = np.zeros((worlds, 9), dtype=bool)
    for _ in range(min(2000, max(300, 4_000_000 // worlds))):
        env.step(actions)
    return env, actions


def seconds(env, actions, steps):
    start = time.perf_counter()
    for _ in range(steps):
        env.step(actions)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, nargs="+", default=None)
    parser.add_argument("--worlds", type=int, nargs="+", default=[64, 1024, 16384])
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    for worlds in args.worlds:
        steps = steps_for(worlds)
        for threads in args.threads or sorted({1, 2, cores}):
            uniform = environment(worlds, threads, "uniform")
            varying = environment(worlds, threads, "rush-hour")
            ratios, rates = [], {"uniform": [], "rush-hour": []}
            for r in range(args.rounds):
                order = [("uniform", uniform), ("rush-hour", varying)]
                times = {}
                for name, (env, actions) in order if r % 2 == 0 else order[::-1]:
                    times[name] = seconds(env, actions, steps)
                    rates[name].append(steps * worlds / times[name])
                ratios.append(times["rush-hour"] / times["uniform"])
            print(
                f"demand cost, {worlds} worlds, {threads} threads ({cores} cores): rush-hour/uniform "
                f"time {statistics.median(ratios):.3f} (range {min(ratios):.3f} to "
                f"{max(ratios):.3f}, {args.rounds} rounds); uniform "
                f"{statistics.median(rates['uniform']):,.0f} steps/s, rush-hour "
                f"{statistics.median(rates['rush-hour']):,.0f} steps/s",
                flush=True,
            )
            for env, _ in (uniform, varying):
                env.close()


if __name__ == "__main__":
    main()
