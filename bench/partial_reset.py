"""A reset of one world of many, and the step right after it, against a
step alone: a reset reads and writes only the worlds it resets, so the
step after it costs what any step costs.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/partial_reset.py [--rounds N] [--worlds N]

1,024 worlds (default) of 10 passes a step on every core this process may
use; after 50 steps, each round times a plain step, a reset of world 0
(options={"reset_mask": ...}) and the step after it, one after the other.
Each figure is the median over N rounds (default 20)."""

import argparse
import os
import statistics
import time

import numpy as np

import trafficsim


def timed(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--worlds", type=int, default=1024)
    options = parser.parse_args()
    n = options.worlds
    env = trafficsim.VectorSignalControlEnv(n, passes_per_step=10, horizon=None)
    env.reset(seed=1)
    actions = np.zeros((n, 9), dtype=bool)
    for _ in range(50):
        env.step(actions)
    mask = np.zeros(n, dtype=bool)
    mask[0] = True
    plain, reset, after = [], [], []
    for _ in range(options.rounds):
        plain.append(timed(lambda: env.step(actions)))
        reset.append(timed(lambda: env.reset(options={"reset_mask": mask})))
        after.append(timed(lambda: env.step(actions)))
    figures = {name: statistics.median(times)
               for name, times in (("step", plain), ("reset of 1", reset), ("step after", after))}
    print(f"{n} worlds, {env.threads} threads ({len(os.sched_getaffinity(0))} cores); "
          f"median of {options.rounds} rounds, trafficsim from {os.path.dirname(trafficsim.__file__)}")
    print(f"step {figures['step']:.2f} ms, reset of one world {figures['reset of 1']:.2f} ms, "
          f"the step after it {figures['step after']:.2f} ms "
          f"({figures['step after'] / figures['step']:.2f} times a step)")


if __name__ == "__main__":
    main()
