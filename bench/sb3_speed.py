"""PPO's learn() steps a second on the vector environment through
trafficsim.sb3.VecSignalControlEnv, against SB3's DummyVecEnv of as many
gymnasium.make environments: 8 and 64 environments, the default MlpPolicy
and settings but n_steps, which makes each rollout 4,096 steps (512 an
environment for 8, 64 for 64), and the environments' defaults with
action_mode="phase". Each run trains a fresh model for `--rollouts`
rollouts; the two take turns in every round, after a run of each off the
clock, and each figure is the median of the rounds. Besides learn()'s
steps a second, the rollouts' own (the time from each rollout's start to
its end, where the environments step), which is where the two differ: the
updates between rollouts are the same.

Usage (from the project's root):
  L=../shared/pylibs
  P=build/python:$L/gymnasium-1.0.0:$L/farama-notifications-0.0.4:$L/stable-baselines3-2.4.1
  PYTHONPATH=$P /usr/bin/python3 bench/sb3_speed.py [--rounds N] [--rollouts N] \\
      [--torch-threads N]"""

import argparse
import os
import statistics
import time

import gymnasium
import torch
from stable_baselines3 import PPO
from stable_baselines3.common.callbacks import BaseCallback
from stable_baselines3.common.vec_env import DummyVecEnv

import trafficsim
from trafficsim.sb3 import VecSignalControlEnv

ROLLOUT_STEPS = 4096
SETTINGS = dict(action_mode="phase")


class RolloutClock(BaseCallback):
    """The time spent collecting rollouts, from each one's start to its end."""

    def __init__(self):
        super().__init__()
        self.seconds = 0.0

    def _on_rollout_start(self):
        self._start = time.perf_counter()

    def _on_rollout_end(self):
        self.seconds += time.perf_counter() - self._start

    def _on_step(self):
        return True


def adapter(n):
    return VecSignalControlEnv(n, **SETTINGS)


def dummy(n):
    return DummyVecEnv([lambda: gymnasium.make(trafficsim.ENV_ID, **SETTINGS) for _ in range(n)])


def run(make, n, rollouts):
    """learn()'s steps a second and the rollouts' own, for a fresh model."""
    envs = make(n)
    model = PPO("MlpPolicy", envs, n_steps=ROLLOUT_STEPS // n, seed=0, device="cpu")
    clock = RolloutClock()
    steps = rollouts * ROLLOUT_STEPS
    start = time.perf_counter()
    model.learn(steps, callback=clock)
    taken = time.perf_counter() - start
    envs.close()
    return steps / taken, steps / clock.seconds


def summary(figures, form):
    """The median, and every round's figure in brackets."""
    each = ", ".join(format(f, form) for f in figures)
    return f"{format(statistics.median(figures), form)} ({each})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rollouts", type=int, default=3)
    parser.add_argument("--torch-threads", type=int, default=None,
                        help="PyTorch's threads (default: PyTorch's own choice)")
    options = parser.parse_args()
    if options.torch_threads is not None:
        torch.set_num_threads(options.torch_threads)
    print(f"{len(os.sched_getaffinity(0))} cores, torch {torch.__version__} on "
          f"{torch.get_num_threads()} threads, {options.rounds} rounds of "
          f"{options.rollouts} rollouts of {ROLLOUT_STEPS} steps")
    makers = {"adapter": adapter, "DummyVecEnv": dummy}
    for make in makers.values():  # PyTorch's first model and updates, off the clock
        run(make, 8, 1)
    for n in (8, 64):
        figures = {name: [] for name in makers}
        for _ in range(options.rounds):
            for name, make in makers.items():
                figures[name].append(run(make, n, options.rollouts))
        learned = {name: [f[0] for f in runs] for name, runs in figures.items()}
        collected = {name: [f[1] for f in runs] for name, runs in figures.items()}
        for name in makers:
            print(f"{n} environments, {name}: learn() {summary(learned[name], ',.0f')} steps/s; "
                  f"rollouts {summary(collected[name], ',.0f')} steps/s")
        pairs = list(zip(figures["adapter"], figures["DummyVecEnv"]))
        print(f"{n} environments, adapter / DummyVecEnv: "
              f"learn() {summary([a[0] / d[0] for a, d in pairs], '.2f')} x, "
              f"rollouts {summary([a[1] / d[1] for a, d in pairs], '.2f')} x")


if __name__ == "__main__":
    main()
