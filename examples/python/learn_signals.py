"""Learns a signal controller with the cross-entropy method on
trafficsim.VectorSignalControlEnv, with numpy alone, and compares it with
the standard timing and with longest queue first on held-out episodes.

The controller is one linear rule that all nine crossroads share. Every step
(10 passes) it scores each crossroads from what it sees there, in tens of
vehicles or steps: the vehicles queued on its two approaches with red
("red") and on its two with green ("green"), a constant, how many steps ago
its lights last changed (by the rule or by the clock; "age", and "age while
red waits", which is 0 while nothing waits at red), and the queues that the
traffic of its red and of its green approaches joins next, at the next
crossroads on its way ("beyond red", "beyond green"). It flips the
crossroads when the score is above 0: trafficsim.controllers.LinearRule,
which has the weights this run learns as its LEARNED_WEIGHTS. Longest queue
first is the rule with weights (1, -1, 0, ...); all zeros is the standard
timing, which leaves the signals to the clock (the package's
LongestQueueFirst and FixedTime).

Training: every generation draws 48 weight vectors from a normal
distribution (the first is its mean) and runs each on 4 episodes, all of
them worlds of one vector environment, so that a generation is one batch of
vector steps. The best 10 by mean return (minus the waiting vehicles summed
over every pass) give the next mean and spread. Generation g's episodes are
the worlds of a vector environment reset with seed 1000 + g; the held-out
episodes are single SignalControlEnv episodes reset with seeds 0 to 15, so
no arrivals are shared. The same command prints the same figures every time.

The table compares the three controllers on the held-out episodes, from the
measures of each episode's world: mean waiting time (mean over the episodes,
and the worst episode) and crossings per 1,000 passes, and the mean return.
The chart (python3-matplotlib) shows the learning curve against the two
other controllers' mean return on generation 1's training episodes.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/learn_signals.py [--quick] [--chart PATH] [--threads N]
"""

import argparse
import dataclasses
import io
import os
import sys

import numpy as np

import trafficsim
from trafficsim._files import write_file
from trafficsim.controllers import FEATURES, FixedTime, LinearRule, LongestQueueFirst

# In the current folder unless told; the guide's picture is remade with
# --chart docs/learn-signals.png.
DEFAULT_CHART = "learn-signals.png"
TRAINING_SEED = 1000  # generation g (from 1): worlds seeded from SeedSequence(TRAINING_SEED + g)
SEED = 2026  # the search's own generator


@dataclasses.dataclass(frozen=True)
class Settings:
    arrival_rate: float
    passes_per_step: int
    horizon: int
    generations: int
    population: int
    episodes: int  # per candidate and generation
    elite: int
    held_out: range


FULL = Settings(0.03, 10, 300, generations=25, population=48, episodes=4, elite=10,
                held_out=range(16))
QUICK = Settings(0.03, 10, 30, generations=3, population=6, episodes=1, elite=2,
                 held_out=range(2))


def vector_returns(env, controller, seed):
    """Each world's return over one episode: world i seeded with the i-th
    child of SeedSequence(seed), streams that no two seeds share."""
    observations, _ = env.reset(seed=np.random.SeedSequence(seed).spawn(env.num_envs))
    starts = np.ones(env.num_envs, dtype=bool)  # every episode begins
    returns = np.zeros(env.num_envs)
    for _ in range(env.horizon):
        observations, rewards, _, _, _ = env.step(controller(observations, starts))
        returns += rewards
        starts = None
    return returns


def train(settings, threads):
    """The cross-entropy method; returns the learned weights, the curve
    (mean return of the population, of the elite and of the mean
    weights, the first candidate, per generation) and the baselines' mean
    return on generation 1's episodes."""
    s = settings
    env = trafficsim.VectorSignalControlEnv(
        s.population * s.episodes, s.arrival_rate, s.passes_per_step, s.horizon, threads=threads
    )
    baselines = {
        name: vector_returns(env, controller, TRAINING_SEED + 1).mean()
        for name, controller in (("standard timing", FixedTime()),
                                 ("longest queue first", LongestQueueFirst()))
    }
    rng = np.random.default_rng(SEED)
    mean, spread = np.zeros(len(FEATURES)), np.ones(len(FEATURES))
    curve = []
    print(f"{'generation':>10}{'mean return':>14}{'elite return':>14}{'mean weights':>14}")
    for generation in range(1, s.generations + 1):
        candidates = mean + spread * rng.standard_normal((s.population, len(FEATURES)))
        candidates[0] = mean
        rule = LinearRule(np.repeat(candidates, s.episodes, axis=0))
        returns = vector_returns(env, rule, TRAINING_SEED + generation)
        returns = returns.reshape(s.population, s.episodes).mean(axis=1)
        elite = np.argsort(-returns, kind="stable")[: s.elite]
        curve.append((returns.mean(), returns[elite].mean(), returns[0]))
        print(f"{generation:>10}" + "".join(f"{r:>14.0f}" for r in curve[-1]))
        # Extra spread, shrinking to nothing, keeps the search from
        # settling before it has looked around.
        mean = candidates[elite].mean(axis=0)
        spread = candidates[elite].std(axis=0) + 0.2 * (1 - generation / s.generations)
    return mean, np.array(curve), baselines


def evaluate(make_controller, settings):
    """Mean waiting time, crossings per 1,000 passes and return of each
    held-out episode, from a SignalControlEnv's measured world; a fresh
    controller from make_controller() for each."""
    s = settings
    env = trafficsim.SignalControlEnv(s.arrival_rate, s.passes_per_step, s.horizon)
    rows = []
    for seed in s.held_out:
        observation, _ = env.reset(seed=seed)  # fresh measures too
        controller = make_controller()
        total = 0.0
        for _ in range(s.horizon):
            observation, reward, _, _, _ = env.step(controller(observation[None])[0])
            total += reward
        totals = env.world.totals()
        assert totals["passes"] == s.horizon * s.passes_per_step  # this episode only
        rows.append((totals["mean_wait"], totals["crossings_per_1000"], total))
    return np.array(rows)


def chart(path, curve, baselines):
    """Draws the learning curve into `path`, written whole or not at all."""
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed (python3-matplotlib): no chart drawn")
        return True
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    generations = np.arange(1, len(curve) + 1)
    figure, axes = plt.subplots(figsize=(8, 5))
    for column, label, colour in ((0, "population mean", "#1f77b4"),
                                  (1, "elite mean", "#2ca02c"),
                                  (2, "mean weights", "#9467bd")):
        axes.plot(generations, curve[:, column], marker="o", ms=3, color=colour, label=label)
    for (name, value), colour in zip(baselines.items(), ("#d62728", "#ff7f0e")):
        axes.axhline(value, linestyle="--", color=colour, label=name)
    axes.set_xlabel("generation")
    axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    axes.yaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}"))
    axes.set_ylabel("mean episode return (minus waiting vehicle-passes)")
    axes.set_title("Cross-entropy method on the vector environment")
    axes.legend(loc="center right")
    figure.tight_layout()
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=80)
    plt.close(figure)
    try:
        write_file(path, buffer.getvalue())
    except OSError as error:
        print(f"could not write the chart to {path}: {error}", file=sys.stderr)
        return False
    print(f"chart: {path}")
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="tiny settings that finish in seconds (a smoke test)")
    parser.add_argument("--chart", default=DEFAULT_CHART,
                        help="where the PNG learning curve goes (default: %(default)s)")
    parser.add_argument("--threads", type=int, default=None,
                        help="threads of the vector environment (default: the usable cores)")
    args = parser.parse_args(argv)
    settings = QUICK if args.quick else FULL

    weights, curve, baselines = train(settings, args.threads)
    print("baselines on generation 1's episodes: "
          + ", ".join(f"{name} {value:.0f}" for name, value in baselines.items()))
    print("learned weights (only their ratios matter): "
          + ", ".join(f"{name} {w:+.3f}" for name, w in zip(FEATURES, weights)))

    seeds = settings.held_out
    print(f"\nheld-out episodes: seeds {seeds[0]} to {seeds[-1]}, "
          f"{settings.horizon} steps of {settings.passes_per_step} passes, "
          f"arrival rate {settings.arrival_rate:g}")
    print(f"{'controller':<22}{'mean_wait':>10}{'worst':>9}"
          f"{'crossings/1000':>16}{'mean return':>13}")
    for name, make_controller in (
        ("standard timing", FixedTime),
        ("longest queue first", LongestQueueFirst),
        ("learned rule", lambda: LinearRule(weights)),
    ):
        rows = evaluate(make_controller, settings)
        print(f"{name:<22}{rows[:, 0].mean():>10.3f}{rows[:, 0].max():>9.3f}"
              f"{rows[:, 1].mean():>16.1f}{rows[:, 2].mean():>13.0f}")
    print()
    return 0 if chart(args.chart, curve, baselines) else 1


if __name__ == "__main__":
    sys.exit(main())
