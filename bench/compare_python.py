"""Two builds of the Python package taking turns: ticks, environment steps
and vector steps before and after a change, as ratios taken within each
round.

Usage: compare_python.py OLD_PYTHONPATH NEW_PYTHONPATH [--rounds N] [--only TEXT]

Each round measures every figure once with each build, each in a fresh
interpreter and in alternating order, and takes the ratio new / old of the
times within the round, so that the drift of a shared machine between
rounds falls on both alike. Prints, per figure, the median of the ratios
with their range, and the median rates of each side. Below 1 the new build
is faster."""

import argparse
import json
import os
import statistics
import subprocess
import sys

def single_steps(passes):
    return (5000, f"""
env = trafficsim.SignalControlEnv(arrival_rate=0.05, passes_per_step={passes}, horizon=10**9)
env.reset(seed=1)
action = np.zeros(9, dtype=bool)
def run():
    for _ in range(5000):
        env.step(action)
""")


def vector_steps(threads, worlds=64, steps=2000, action_mode="flip"):
    return (worlds * steps, f"""
env = trafficsim.VectorSignalControlEnv({worlds}, arrival_rate=0.05, passes_per_step=1,
                                        horizon=10**9, threads={threads}, action_mode="{action_mode}")
env.reset(seed=1)
# In phase mode, north/south green asked for everywhere: held against the clock.
actions = np.{"ones" if action_mode == "phase" else "zeros"}(({worlds}, 9), dtype=bool)
for _ in range(2000):
    env.step(actions)  # a full table, where every long episode ends up
def run():
    for _ in range({steps}):
        env.step(actions)
""")


def ticks(measuring):
    return (10**6, f"""
world = trafficsim.World(measuring={measuring})
world.setup()
def run():
    world.tick(10**6)
""")


# What each figure times, run in a fresh interpreter: (operations, code).
# The code defines run(), timed after one warm-up call.
FIGURES = {
    "tick, unmeasured": ticks(False),
    "tick, measured": ticks(True),
    "single step, 1 pass": single_steps(1),
    "single step, 10 passes": single_steps(10),
    "vector step, 64 worlds, 1 thread": vector_steps(1),
    "vector step, 64 worlds, 2 threads": vector_steps(2),
    "vector step, 1024 worlds, 2 threads": vector_steps(2, 1024, 200),
    "vector step, 1024 worlds, 1 thread": vector_steps(1, 1024, 400),
    "vector step, 64 worlds, every core": vector_steps(None, 64, 2000),
    "vector step, 1024 worlds, every core": vector_steps(None, 1024, 400),
    "vector step, 64 worlds, 2 threads, phase": vector_steps(2, 64, 2000, "phase"),
    "vector step, 1024 worlds, 2 threads, phase": vector_steps(2, 1024, 200, "phase"),
}

TIMER = """
import json, time
import numpy as np
import trafficsim
{code}
run()
start = time.perf_counter()
run()
print(json.dumps(time.perf_counter() - start))
"""


def seconds(pythonpath, code):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    done = subprocess.run(
        [sys.executable, "-c", TIMER.format(code=code)],
        env=env, check=True, capture_output=True, text=True,
    )
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="", help="only the figures whose name holds this")
    args = parser.parse_args()
    figures = {name: figure for name, figure in FIGURES.items() if args.only in name}
    if args.rounds < 3:
        parser.error("--rounds must be 3 or more: a median of fewer says little")
    ratios = {name: [] for name in figures}
    times = {side: {name: [] for name in figures} for side in ("old", "new")}
    for round_ in range(args.rounds):
        order = ("old", "new") if round_ % 2 == 0 else ("new", "old")
        for name, (_, code) in figures.items():
            result = {side: seconds(getattr(args, side), code) for side in order}
            ratios[name].append(result["new"] / result["old"])
            for side in order:
                times[side][name].append(result[side])
    for name, (operations, _) in figures.items():
        values = ratios[name]
        rate = {side: operations / statistics.median(times[side][name]) for side in times}
        print(
            f"python (compare): {name}: new/old time {statistics.median(values):.3f} "
            f"(range {min(values):.3f} to {max(values):.3f}, {len(values)} rounds); "
            f"old {rate['old']:,.0f}/s, new {rate['new']:,.0f}/s"
        )


if __name__ == "__main__":
    main()
