"""What a demand that changes over the episode costs the vector
environment: its steps a second with the rush hour (every pass its own
rates, each episode its own generator) against the uniform arrivals, one
pass a step, the two taking turns within each round.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/demand_cost.py [--rounds N] [--threads N]

Each round times 3,000 steps of each (after 2,000 steps that fill the
tables, as long episodes do) in one process, alternating which goes first,
and takes the ratio varying / uniform of the times; printed per size: the
median ratio over the rounds (default 5) with its range, and the median
steps a second of each."""

import argparse
import statistics
import time

import numpy as np

import trafficsim

STEPS = 3000


def environment(worlds, threads, demand):
    env = trafficsim.VectorSignalControlEnv(
        worlds, passes_per_step=1, horizon=10**9, threads=threads, demand=demand
    )
    env.reset(seed=1)
    actions = np.zeros((worlds, 9), dtype=bool)
    for _ in range(2000):
        env.step(actions)
    return env, actions


def seconds(env, actions):
    start = time.perf_counter()
    for _ in range(STEPS):
        env.step(actions)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    for worlds in (64, 1024):
        uniform = environment(worlds, args.threads, "uniform")
        varying = environment(worlds, args.threads, "rush-hour")
        ratios, rates = [], {"uniform": [], "rush-hour": []}
        for r in range(args.rounds):
            order = [("uniform", uniform), ("rush-hour", varying)]
            times = {}
            for name, (env, actions) in order if r % 2 == 0 else order[::-1]:
                times[name] = seconds(env, actions)
                rates[name].append(STEPS * worlds / times[name])
            ratios.append(times["rush-hour"] / times["uniform"])
        print(
            f"demand cost, {worlds} worlds, {uniform[0].threads} threads: rush-hour/uniform time "
            f"{statistics.median(ratios):.3f} (range {min(ratios):.3f} to {max(ratios):.3f}, "
            f"{args.rounds} rounds); uniform {statistics.median(rates['uniform']):,.0f} "
            f"steps/s, rush-hour {statistics.median(rates['rush-hour']):,.0f} steps/s"
        )


if __name__ == "__main__":
    main()
