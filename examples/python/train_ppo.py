"""Trains Stable-Baselines3's PPO on any scenario's worlds and sets it
against the field's standard controllers on held-out episodes; saves the
policy, with its normalisation, as a file trafficsim.policy.load() makes
a controller of.

Agents (`--agents`):

- "crossroads" (the default): an agent at every crossroads, all sharing
  one policy (parameter sharing, as the field's multi-agent baselines
  train signal control). trafficsim.sb3.CrossroadsVecEnv makes each
  crossroads of each of `--worlds` worlds a row of one SB3 VecEnv: it
  sees its own four approach queues, their four lights and the clock,
  acts on its own lights, and is rewarded minus the vehicles queued on its
  approaches, summed over the step's passes. The policy drives any
  scenario, whatever its size.
- "world": one agent for a whole world (trafficsim.sb3.VecSignalControlEnv),
  seeing the world's observation and setting every crossroads at once;
  rewarded minus the world's waiting vehicles. Only for the scenario it is
  trained on; on "classic", the window's world, what this example trained
  before it trained crossroads.

PPO ("MlpPolicy", SB3's defaults but for the rollout and batch sizes)
learns behind VecNormalize (observations and rewards normalised, as SB3's
recipes for such tasks do), from the scenario's own demand, `--passes`
passes a step (default 5: a decision every 5 s, as the field's studies
decide). Training episodes are seeded from TRAINING_SEED on, so no
arrivals are shared with the held-out episodes: seeds 0 to 15 (the
benchmark's), each 10,000 passes long. Every `--every` steps the policy,
acting deterministically on the normalised observations, runs the
held-out episodes beside the standard controllers (trafficsim.controllers
.standard for the scenario, their defaults); the table gives each one's
waiting vehicles a pass (waiting), the passes a finished trip took, its
entry queue included (travel; open edges only), the trips finished an
episode (trips), the mean return (minus the waiting vehicle-passes, the
higher the better) and that return over fixed time's (relative, the lower
the better), and the end says after how
many steps PPO first beat each of them.

`--save PATH` writes the trained policy and its normalisation statistics
(trafficsim.policy.save: one zip file, written whole) with the scenario,
action mode, passes a step, observation, the training's steps, seconds,
cores and torch threads, and the held-out results; the run then loads it
back and checks that the loaded controller gives the same held-out figures.

The training's steps are SB3's timesteps: one a crossroads decision
("crossroads") or a world's step ("world"); the run prints them, the
worlds' steps and the seconds spent training (the evaluations not
counted). PyTorch runs on `--torch-threads` threads (default 1), and the
run prints the same figures every time for the same arguments (the
seconds aside).

    PYTHONPATH=build/python:SB3 /usr/bin/python3 examples/python/train_ppo.py \\
        [--quick] [--scenario grid4x4|NAME|FILE.toml] [--agents crossroads|world] \\
        [--action-mode phase|flip] [--steps N] [--save PATH]

(SB3 2.4.1 and Gymnasium 1.0.0 from ../shared/pylibs, with Debian's
python3-torch.) `--quick` runs a tiny version in seconds, a smoke test.

The committed policy, docs/benchmark/ppo-grid4x4.zip, is the full run's
on grid4x4 (its defaults: 16 worlds, 256 crossroads rows, rollouts of 256
steps, batches of 2,048, phase actions, 5 passes a step):

    train_ppo.py --scenario grid4x4 --save docs/benchmark/ppo-grid4x4.zip

It trained 4,194,304 timesteps (crossroads decisions; 16,384 steps of each
world, 81,920 passes) in 468 s of training, 478 s for the whole run with
its evaluations, on this 15-core machine (other work running beside
it) with 1 torch thread and the vector environment on every core: about
9,000 timesteps a second. On the 16 held-out episodes (2,000 steps of 5
passes), against fixed time:

    controller                            waiting   travel    trips  mean_return relative
    fixed time                              46.31    165.7     7861      -463079    1.000
    longest queue first                      3.90    111.1     7904       -39044    0.084
    max-pressure                             4.53    111.9     7902       -45295    0.098
    self-organising                         60.12    182.1     7840      -601239    1.298
    learned linear rule                      3.63    111.1     7903       -36312    0.078
    PPO, 1,048,576 steps                     3.50    110.9     7904       -35038    0.076
    PPO, 4,194,304 steps                     3.50    110.9     7904       -35038    0.076

(travel: passes a finished trip took, its entry queue included; trips:
finished an episode.) PPO leaves 3.5 vehicles standing a pass where fixed
time leaves 46.3, a little fewer than the learned linear rule (3.63) and
longest queue first (3.90), from the first evaluation on (1,048,576
steps, 126 s); the later ones settle on the same decisions, confident ones
(over the held-out episodes, the saved policy's chosen action has a
probability above 0.995 for 99.99 % of the crossroads' views), but for
the 3,145,728 steps' (-35,376). The run gives the same figures every
time.
"""

import argparse
import dataclasses
import os
import sys
import time

import numpy as np

import trafficsim
from trafficsim import controllers
from trafficsim._cores import usable_cores

TRAINING_SEED = 10_000  # training world i seeded with TRAINING_SEED + i, its later episodes going on
HELD_OUT_PASSES = 10_000  # a held-out episode's length


@dataclasses.dataclass(frozen=True)
class Settings:
    worlds: int
    steps: int  # SB3's timesteps in all: crossroads decisions, or worlds' steps
    every: int  # between evaluations
    n_steps: int  # a rollout's steps per row
    batch_size: int
    seeds: tuple  # the held-out episodes'
    episode_passes: int  # a held-out (and training) episode's passes


FULL = Settings(worlds=16, steps=4_194_304, every=1_048_576, n_steps=256, batch_size=2048,
                seeds=tuple(range(16)), episode_passes=HELD_OUT_PASSES)
QUICK = Settings(worlds=2, steps=2048, every=1024, n_steps=32, batch_size=256,
                 seeds=(0, 1), episode_passes=150)


@dataclasses.dataclass(frozen=True)
class Result:
    controller: str
    waiting: float  # vehicles standing still a pass, the mean
    travel: float  # passes a finished trip took, entry queue included (NaN at wrapping edges)
    trips: float  # trips finished an episode
    mean_return: float  # minus the waiting vehicle-passes


def held_out(controller, scenario, settings, passes, threads):
    """The controller's figures over the held-out episodes, one world of a
    vector environment each, under a fresh copy of it."""
    import copy

    controller = copy.deepcopy(controller)
    seeds = list(settings.seeds)
    steps = settings.episode_passes // passes
    env = trafficsim.VectorSignalControlEnv(
        len(seeds), scenario=scenario, passes_per_step=passes, horizon=steps, threads=threads,
        action_mode=controller.action_mode,
    )
    observations, _ = env.reset(seed=seeds)
    returns = np.zeros(len(seeds))
    trips = trip_passes = 0
    starts = np.ones(len(seeds), dtype=bool)
    for _ in range(steps):
        observations, rewards, _, _, info = env.step(controller(observations, starts))
        starts = None
        returns += rewards
        trips += int(info.get("trips_finished", np.zeros(1)).sum())
        trip_passes += int(info.get("trip_passes", np.zeros(1)).sum())
    env.close()
    return Result(
        controller=controller.name,
        waiting=float(-returns.mean() / (steps * passes)),
        travel=trip_passes / trips if trips else float("nan"),
        trips=trips / len(seeds),
        mean_return=float(returns.mean()),
    )


class Policy:
    """The policy in training as a controller: each agent's observation
    normalised with the training's statistics so far, then the policy's
    most likely action (what trafficsim.policy.load gives for the saved
    file)."""

    def __init__(self, model, normalize, agents, layout, action_mode, name):
        self.model = model
        self.obs_rms = normalize.obs_rms
        self.clip = normalize.clip_obs
        self.epsilon = normalize.epsilon
        self.agents = agents
        self.layout = layout
        self.action_mode = action_mode
        self.name = name

    def __deepcopy__(self, memo):
        return self  # no state of an episode; PyTorch's modules need not copy

    def __call__(self, observations, starts=None):
        from trafficsim.policy import crossroads_views

        views = crossroads_views(self.layout, observations) if self.agents == "crossroads" \
            else observations
        scaled = np.clip((views - self.obs_rms.mean) / np.sqrt(self.obs_rms.var + self.epsilon),
                         -self.clip, self.clip).astype(np.float32)
        actions, _ = self.model.policy.predict(scaled, deterministic=True)
        return actions.reshape(len(observations), self.layout.crossroads_count).astype(bool)


def row(result, fixed=None):
    relative = "" if fixed is None else f"{result.mean_return / fixed.mean_return:>9.3f}"
    return (f"{result.controller:<36}{result.waiting:>9.2f}{result.travel:>9.1f}"
            f"{result.trips:>9.0f}{result.mean_return:>13.0f}{relative}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a tiny version, in seconds")
    parser.add_argument("--scenario", default="grid4x4", help="a scenario's name or a TOML file")
    parser.add_argument("--agents", choices=("crossroads", "world"), default="crossroads")
    parser.add_argument("--action-mode", choices=trafficsim.env.ACTION_MODES, default="phase")
    parser.add_argument("--passes", type=int, default=5, help="passes a step (default 5)")
    parser.add_argument("--worlds", type=int, help="worlds trained on (default: the settings')")
    parser.add_argument("--steps", type=int, help="SB3 timesteps in all (default: the settings')")
    parser.add_argument("--every", type=int, help="timesteps between evaluations")
    parser.add_argument("--threads", type=int, default=None, help="the vector environment's threads")
    parser.add_argument("--torch-threads", type=int, default=1)
    parser.add_argument("--save", metavar="PATH", help="write the trained policy there")
    parser.add_argument("--name", default=None, help="the saved policy's name (default: PPO)")
    args = parser.parse_args(argv)
    settings = QUICK if args.quick else FULL
    for field in ("worlds", "steps", "every"):
        if getattr(args, field) is not None:
            settings = dataclasses.replace(settings, **{field: getattr(args, field)})
    scenario = trafficsim.Scenario.of(args.scenario)
    layout = scenario.layout
    passes, mode, agents = args.passes, args.action_mode, args.agents
    label = scenario.name or args.scenario

    import torch
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecNormalize
    from trafficsim import policy
    from trafficsim.sb3 import CrossroadsVecEnv, VecSignalControlEnv

    torch.set_num_threads(args.torch_threads)
    baselines = [held_out(c, scenario, settings, passes, args.threads)
                 for c in controllers.standard(mode, passes, scenario)]
    fixed = baselines[0]
    steps = settings.episode_passes // passes
    rows_per_world = layout.crossroads_count if agents == "crossroads" else 1
    print(f"{label}: {layout.crossroads_count} crossroads; held-out episodes: seeds "
          f"{settings.seeds[0]} to {settings.seeds[-1]}, {steps} steps of {passes} passes; "
          f"PPO, {agents} agents, on {settings.worlds} worlds ({settings.worlds * rows_per_world} "
          f"rows), {mode} actions")
    print(f"{'controller':<36}{'waiting':>9}{'travel':>9}{'trips':>9}{'mean_return':>13}"
          f"{'relative':>9}")
    for result in baselines:
        print(row(result, fixed))

    make = CrossroadsVecEnv if agents == "crossroads" else VecSignalControlEnv
    envs = make(settings.worlds, scenario=scenario, action_mode=mode, passes_per_step=passes,
                horizon=steps, threads=args.threads)
    normalized = VecNormalize(envs)
    batch_size = min(settings.batch_size, settings.n_steps * envs.num_envs)
    model = PPO("MlpPolicy", normalized, n_steps=settings.n_steps, batch_size=batch_size,
                seed=0, device="cpu", verbose=0)
    normalized.seed(TRAINING_SEED)  # after PPO's own seeding, which seeds the environments 0 on
    beaten, trained, seconds, last = {}, 0, 0.0, None
    while trained < settings.steps:
        chunk = min(settings.every, settings.steps - trained)
        started = time.perf_counter()
        model.learn(chunk, reset_num_timesteps=trained == 0)
        seconds += time.perf_counter() - started
        trained = model.num_timesteps
        name = f"PPO, {trained:,} steps"
        last = held_out(Policy(model, normalized, agents, layout, mode, name), scenario, settings,
                        passes, args.threads)
        print(row(last, fixed), flush=True)
        print(f"  ({seconds:.0f} s of training)", file=sys.stderr, flush=True)
        for baseline in baselines:
            if last.mean_return > baseline.mean_return:
                beaten.setdefault(baseline.controller, trained)
    cores = args.threads if args.threads is not None else usable_cores()
    world_steps = trained // (rows_per_world * settings.worlds)  # each world's
    print()
    print(f"trained: {trained:,} timesteps ({world_steps:,} steps of each of {settings.worlds} "
          f"worlds, {world_steps * passes:,} passes each), {seconds:.1f} s "
          f"on {cores} cores, {args.torch_threads} torch thread(s)", file=sys.stderr)
    print(f"trained: {trained:,} timesteps ({world_steps:,} steps of each of {settings.worlds} "
          f"worlds)")
    for baseline in baselines:
        when = beaten.get(baseline.controller)
        print(f"beats {baseline.controller}: "
              + (f"after {when:,} steps" if when is not None else "not within the steps trained"))

    if args.save:
        training = {
            "timesteps": trained, "world_steps": world_steps, "worlds": settings.worlds,
            "seconds": round(seconds, 1), "cores": cores, "torch_threads": args.torch_threads,
            "n_steps": settings.n_steps, "batch_size": batch_size,
            "episode_steps": steps, "training_seed": TRAINING_SEED,
            "held_out": {
                "seeds": list(settings.seeds), "steps": steps,
                "mean_return": {r.controller: r.mean_return for r in [*baselines, last]},
                "waiting": {r.controller: r.waiting for r in [*baselines, last]},
                "travel": {r.controller: None if np.isnan(r.travel) else r.travel
                           for r in [*baselines, last]},
            },
        }
        policy.save(model, normalized, args.save, name=args.name, training=training)
        loaded = policy.load(args.save)
        again = held_out(loaded, scenario, settings, passes, args.threads)
        if not np.array_equal(dataclasses.astuple(again)[1:], dataclasses.astuple(last)[1:],
                              equal_nan=True):
            print(f"the saved policy, loaded back, gives other figures: {row(again)}",
                  file=sys.stderr)
            return 1
        print(f"saved to {args.save} ({os.path.getsize(args.save):,} bytes); loaded back, "
              f"{loaded.name!r} gives the same figures")
    normalized.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
