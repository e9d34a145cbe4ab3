"""Trains Stable-Baselines3's PPO on the vector environment and sets it
against the field's standard controllers on the benchmark's held-out
episodes, with the benchmark's own measures.

PPO ("MlpPolicy", SB3's defaults but for the rollout and batch sizes
below) learns on VecSignalControlEnv (trafficsim.sb3: the vector
environment behind SB3's VecEnv API) of `--envs` worlds with the uniform
arrivals, behind VecNormalize (observations and rewards normalised, as
SB3's own recipes for such tasks do). Its training episodes are seeded
from TRAINING_SEED on, so no arrivals are shared with the held-out
episodes, the benchmark's (trafficsim.benchmark.FULL: seeds 0 to 15, 1,000
steps of 10 passes). Every `--every` steps the policy, acting
deterministically on the normalised observations, runs the held-out
episodes as a controller of the benchmark beside the standard ones; the
table says, after how many steps, it leaves fewer vehicles waiting than
each of them (a higher mean return: the return is minus the waiting
vehicle-passes).

PyTorch runs on `--torch-threads` threads (default 1), and the run prints
the same figures every time for the same arguments.

    PYTHONPATH=build/python:SB3 /usr/bin/python3 examples/python/train_ppo.py [--quick] [--action-mode phase|flip]

(SB3 2.4.1 and Gymnasium 1.0.0 from ../shared/pylibs, with Debian's
python3-torch.) `--quick` runs a tiny version in seconds, a smoke test."""

import argparse
import dataclasses
import sys
import time

import numpy as np

import trafficsim
from trafficsim import benchmark

TRAINING_SEED = 10_000  # training world i seeded with TRAINING_SEED + i, its later episodes going on


@dataclasses.dataclass(frozen=True)
class Settings:
    envs: int
    steps: int  # environment steps in all, over every world
    every: int  # between evaluations
    n_steps: int  # a rollout's steps per world
    batch_size: int
    held_out: benchmark.Settings


FULL = Settings(envs=64, steps=3_000_000, every=250_000, n_steps=128, batch_size=1024,
                held_out=benchmark.FULL)
QUICK = Settings(envs=4, steps=1024, every=512, n_steps=64, batch_size=64,
                 held_out=benchmark.QUICK)


class Policy:
    """A trained policy as a controller of the benchmark: the
    observations normalised with the training's statistics, then the
    policy's most likely action."""

    def __init__(self, model, normalize, action_mode, name):
        self.policy = model.policy
        self.obs_rms = normalize.obs_rms
        self.clip = normalize.clip_obs
        self.epsilon = normalize.epsilon
        self.action_mode = action_mode
        self.name = name

    def __deepcopy__(self, memo):
        # No state of an episode to start again: each run of the benchmark
        # may share it (and PyTorch's modules do not all copy).
        return self

    def __call__(self, observations, starts=None):
        scaled = np.clip((observations - self.obs_rms.mean) / np.sqrt(self.obs_rms.var + self.epsilon),
                         -self.clip, self.clip).astype(np.float32)
        actions, _ = self.policy.predict(scaled, deterministic=True)
        return actions.astype(bool)


def train(settings, action_mode, threads, torch_threads, report):
    """Trains PPO; at every `every` steps report(steps, seconds, Policy)."""
    import torch
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecNormalize
    from trafficsim.sb3 import VecSignalControlEnv

    torch.set_num_threads(torch_threads)
    envs = VecSignalControlEnv(
        settings.envs, action_mode=action_mode, passes_per_step=settings.held_out.passes_per_step,
        horizon=settings.held_out.steps, threads=threads,
    )
    envs.seed(TRAINING_SEED)
    normalized = VecNormalize(envs)
    model = PPO("MlpPolicy", normalized, n_steps=settings.n_steps, batch_size=settings.batch_size,
                seed=0, device="cpu", verbose=0)
    trained, seconds = 0, 0.0
    while trained < settings.steps:
        chunk = min(settings.every, settings.steps - trained)
        started = time.perf_counter()
        model.learn(chunk, reset_num_timesteps=trained == 0)
        seconds += time.perf_counter() - started
        trained = model.num_timesteps
        report(trained, seconds, Policy(model, normalized, action_mode, f"PPO, {trained:,} steps"))
    normalized.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a tiny version, in seconds")
    parser.add_argument("--action-mode", choices=trafficsim.env.ACTION_MODES, default="phase")
    parser.add_argument("--steps", type=int, help="environment steps in all (default: the settings')")
    parser.add_argument("--threads", type=int, default=None, help="the vector environment's threads")
    parser.add_argument("--torch-threads", type=int, default=1)
    args = parser.parse_args(argv)
    settings = QUICK if args.quick else FULL
    if args.steps is not None:
        settings = dataclasses.replace(settings, steps=args.steps)
    held_out = settings.held_out

    baselines = benchmark.run(demands=["uniform"], settings=held_out, threads=args.threads,
                              progress=False).rows
    print(f"held-out episodes: {held_out.seeds[0]} to {held_out.seeds[-1]}, {held_out.steps} steps "
          f"of {held_out.passes_per_step} passes, uniform arrivals; PPO on {settings.envs} worlds, "
          f"{args.action_mode} actions")
    columns = f"{'controller':<28}{'mean_wait':>10}{'waiting':>9}{'jams':>6}{'mean_return':>13}"
    print(columns)
    for row in baselines:
        print(f"{row.controller:<28}{row.mean_wait:>10.3f}{row.waiting:>9.2f}{row.jams:>6}"
              f"{row.mean_return:>13.0f}")
    beaten = {}

    def report(steps, seconds, policy):
        row = benchmark.run([policy], standard=False, demands=["uniform"], settings=held_out,
                            threads=args.threads, progress=False).rows[0]
        print(f"{row.controller:<28}{row.mean_wait:>10.3f}{row.waiting:>9.2f}{row.jams:>6}"
              f"{row.mean_return:>13.0f}", flush=True)
        print(f"  ({seconds:.0f} s of training)", file=sys.stderr, flush=True)
        for baseline in baselines:
            if row.mean_return > baseline.mean_return:
                beaten.setdefault(baseline.controller, steps)

    train(settings, args.action_mode, args.threads, args.torch_threads, report)
    print()
    for baseline in baselines:
        when = beaten.get(baseline.controller)
        print(f"beats {baseline.controller}: "
              + (f"after {when:,} steps" if when is not None else "not within the steps trained"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
