"""A longest-queue-first controller against doing nothing, on
trafficsim.SignalControlEnv.

Every step (10 passes), the controller looks at each crossroads: when the two
approaches that have red hold more waiting vehicles than the two that have
green, it flips the crossroads. Doing nothing leaves the signals to the
clock. Both run the same episodes (the same seeds, so the same arrivals).

    PYTHONPATH=build/python python3 examples/python/longest_queue.py
"""

import numpy as np

import trafficsim

SEEDS = range(5)


def longest_queue_first(observation):
    # Each (9, 4): crossroads, approaches southbound, northbound, westbound, eastbound.
    queues, lights, _ = trafficsim.layout.by_crossroads(observation)
    north_south, east_west = queues[:, :2].sum(axis=1), queues[:, 2:].sum(axis=1)
    north_south_green = lights[:, 0] == 1
    waiting_at_red = np.where(north_south_green, east_west, north_south)
    waiting_at_green = np.where(north_south_green, north_south, east_west)
    return waiting_at_red > waiting_at_green


def do_nothing(observation):
    return np.zeros(9, dtype=bool)


def run(controller, seed):
    env = trafficsim.SignalControlEnv(arrival_rate=0.03, passes_per_step=10, horizon=300)
    observation, _ = env.reset(seed=seed)
    total_reward = 0.0
    truncated = False
    while not truncated:
        observation, reward, _, truncated, _ = env.step(controller(observation))
        total_reward += reward
    totals = env.world.totals()
    return totals["mean_wait"], -total_reward / totals["passes"]


def main():
    print(f"{'controller':<24}{'mean_wait':>10}{'waiting per pass':>18}")
    for name, controller in (("do nothing", do_nothing), ("longest queue first", longest_queue_first)):
        results = np.array([run(controller, seed) for seed in SEEDS])
        wait, waiting = results.mean(axis=0)
        print(f"{name:<24}{wait:>10.3f}{waiting:>18.2f}")


if __name__ == "__main__":
    main()
