"""Two or more builds (or settings) of the vector environment set against
each other by bench/vector_scaling.py: each round runs it once (one round
of its own) for each variant in turn, the order reversed every other round,
and the figures of every variant are printed as medians over the rounds,
each with its rounds, and as the ratio to the first variant's taken round
by round.

Usage: /usr/bin/python3 bench/vector_turns.py [--rounds N] [--worlds N ...] --
           NAME=PYTHONPATH[,VARIABLE=VALUE ...] ...

e.g. old=../h-spin-base/build/python new=build/python
     spin0=build/python,TRAFFICSIM_SPIN_US=0 spin100=build/python,TRAFFICSIM_SPIN_US=100

Every variant runs this checkout's bench/vector_scaling.py, so the bench
is the same for all of them; only the package (and the environment
variables given) differ."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def parse(variant):
    name, _, rest = variant.partition("=")
    path, *settings = rest.split(",")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
    for setting in settings:
        key, _, value = setting.partition("=")
        env[key] = value
    return name, env


def one_round(env, worlds):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "figures.json")
        subprocess.run(
            [sys.executable, os.path.join(HERE, "vector_scaling.py"), "--rounds", "1",
             "--json", out, "--worlds", *map(str, worlds)],
            env=env, check=True, stdout=subprocess.DEVNULL)
        with open(out) as given:
            return json.load(given)


# What each figure's value is, and how it is printed.
def values(figures):
    for key, figure in figures.items():
        if "steps_a_second" in figure:
            yield key + ", steps/s", figure["steps_a_second"], "{:,.0f}"
            yield key + ", x one thread", figure["ratio"], "{:.2f}"
        elif "step_us" in figure:
            yield key + ", step() us", figure["step_us"], "{:.1f}"
            yield key + ", C++ step us", figure["cxx_us"], "{:.1f}"
            yield key + ", step() / C++ step", figure["ratio"], "{:.3f}"
        elif "seconds" in figure:
            yield key + ", ms a second", figure["seconds"] * 1e3, "{:.2f}"
        else:
            yield key + ", x one thread", figure["ratio"], "{:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--worlds", type=int, nargs="+", default=[64, 1024, 16384])
    parser.add_argument("variants", nargs="+")
    args = parser.parse_args()
    variants = [parse(v) for v in args.variants]
    taken = {name: [] for name, _ in variants}
    cores = None
    for r in range(args.rounds):
        order = variants if r % 2 == 0 else variants[::-1]
        for name, env in order:
            result = one_round(env, args.worlds)
            cores = result["cores"]
            taken[name].append({k: (v, f) for k, v, f in values(result["figures"])})
            print(f"round {r + 1}: {name} done", file=sys.stderr, flush=True)
    first = variants[0][0]
    print(f"vector turns: {args.rounds} rounds, {cores} cores, load average "
          f"{os.getloadavg()[0]:.1f} at the end")
    for key in taken[first][0]:
        cells = []
        for name, _ in variants:
            rounds = [t[key][0] for t in taken[name]]
            form = taken[name][0][key][1]
            cell = f"{name} {form.format(statistics.median(rounds))} (" + ", ".join(
                form.format(x) for x in rounds) + ")"
            if name != first:
                ratio = statistics.median(a / b for a, b in zip(
                    rounds, [t[key][0] for t in taken[first]]))
                cell += f" {ratio:.3f} x {first}"
            cells.append(cell)
        print(f"{key}: " + "; ".join(cells), flush=True)


if __name__ == "__main__":
    main()
