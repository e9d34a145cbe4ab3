"""A longest-queue-first controller against doing nothing, on
trafficsim.SignalControlEnv.

Every step (10 passes), the controller (trafficsim.controllers'
LongestQueueFirst) looks at each crossroads: when the two approaches that
have red hold more waiting vehicles than the two that have green, it flips
the crossroads. Doing nothing (FixedTime) leaves the signals to the clock.
Both run the same episodes (the same seeds, so the same arrivals).

    PYTHONPATH=build/python /usr/bin/python3 examples/python/longest_queue.py
"""

import argparse
import sys

import numpy as np

import trafficsim
from trafficsim.controllers import FixedTime, LongestQueueFirst

SEEDS = range(5)


def run(controller, seed):
    """The episode's mean waiting time and waiting vehicles per pass; the
    controller takes a batch of observations, here of one."""
    env = trafficsim.SignalControlEnv(arrival_rate=0.03, passes_per_step=10, horizon=300)
    observation, _ = env.reset(seed=seed)
    total_reward = 0.0
    truncated = False
    while not truncated:
        observation, reward, _, truncated, _ = env.step(controller(observation[None])[0])
        total_reward += reward
    totals = env.world.totals()
    return totals["mean_wait"], -total_reward / totals["passes"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.parse_args(argv)
    print(f"{'controller':<24}{'mean_wait':>10}{'waiting per pass':>18}")
    for name, make in (("do nothing", FixedTime), ("longest queue first", LongestQueueFirst)):
        results = np.array([run(make(), seed) for seed in SEEDS])
        wait, waiting = results.mean(axis=0)
        print(f"{name:<24}{wait:>10.3f}{waiting:>18.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
