"""Searches signal offsets for the nine crossroads with trafficsim.sweep.

Every signal flips with the clock every 40 passes. On top of that, each
crossroads may be flipped once more in every 40-pass cycle, at its offset
(1 to 39 passes into the cycle), so that its greens fall elsewhere in the
cycle; a crossroads without an offset keeps the standard timing. The search
runs every candidate on the same traffic (Setup, then 120 vehicles added at
the four edges), first random offsets, then one change at a time from the
best, and compares the best with the standard timing by its measures.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/green_wave.py [--chart PATH]

With --chart, also a PNG of every timing tried (python3-matplotlib),
written whole or not at all.
"""

import argparse
import io
import random
import sys

import trafficsim
from trafficsim._files import write_file

CYCLE = 40
PASSES = 2000  # 50 cycles, after the start below
OFFSETS = [None, 5, 10, 15, 20, 25, 30, 35]


def start():
    """The same traffic for every candidate: Setup and 120 vehicles, up to
    the next flip of the clock (120 passes)."""
    trafficsim.setup()
    for _ in range(30):
        for direction in trafficsim.DIRECTIONS:
            trafficsim.add(direction)
        trafficsim.tick(3)
    trafficsim.tick(30)


def evaluate(offsets):
    """Runs one timing on a fresh world (each sweep task has its own) and
    returns its measures: mean waiting time, crossings per 1,000 passes,
    mean moving."""
    start()
    flips = sorted((offset, name) for name, offset in zip(trafficsim.CROSSROADS, offsets) if offset)
    for _ in range(PASSES // CYCLE):
        done = 0
        for offset, name in flips:
            if offset > done:
                trafficsim.tick(offset - done)
                done = offset
            trafficsim.toggle(name)
        trafficsim.tick(CYCLE - done)
    totals = trafficsim.totals()
    return totals["mean_wait"], totals["crossings_per_1000"], totals["mean_moving"]


def search(seed=2026, random_candidates=96):
    rng = random.Random(seed)
    standard = tuple([None] * 9)
    candidates = [standard] + [
        tuple(rng.choice(OFFSETS) for _ in range(9)) for _ in range(random_candidates)
    ]
    scores = trafficsim.sweep(evaluate, candidates)
    best = min(range(len(candidates)), key=lambda i: scores[i][0])
    # One crossroads at a time, every offset, from the best so far.
    neighbours = [
        candidates[best][:c] + (offset,) + candidates[best][c + 1 :]
        for c in range(9)
        for offset in OFFSETS
        if offset != candidates[best][c]
    ]
    candidates += neighbours
    scores += trafficsim.sweep(evaluate, neighbours)
    best = min(range(len(candidates)), key=lambda i: scores[i][0])
    return candidates, scores, best


def describe(offsets):
    return " ".join(f"{n}:{o if o else '-'}" for n, o in zip(trafficsim.CROSSROADS, offsets))


def chart(path, scores, best):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    waits = [s[0] for s in scores]
    crossings = [s[1] for s in scores]
    figure, axes = plt.subplots(figsize=(8, 5))
    axes.scatter(crossings, waits, s=12, color="#1f77b4", label="timings tried")
    axes.scatter([crossings[0]], [waits[0]], s=60, color="#d62728", label="standard")
    axes.scatter([crossings[best]], [waits[best]], s=60, color="#2ca02c", label="best found")
    axes.set_xlabel("crossings per 1,000 passes")
    axes.set_ylabel("mean waiting time (passes, log scale)")
    axes.set_yscale("log")
    axes.set_title("Signal offsets of the nine crossroads")
    axes.legend()
    figure.tight_layout()
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=80)
    plt.close(figure)
    write_file(path, buffer.getvalue())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chart", metavar="PATH",
                        help="also draw every timing tried into this PNG")
    args = parser.parse_args(argv)
    candidates, scores, best = search()
    print(f"{len(candidates)} timings tried")
    print(f"{'timing':<14}{'mean_wait':>10}{'crossings/1000':>16}{'mean_moving':>13}  offsets")
    for label, index in (("standard", 0), ("best found", best)):
        wait, crossings, moving = scores[index]
        print(f"{label:<14}{wait:>10.3f}{crossings:>16.1f}{moving:>13.2f}  {describe(candidates[index])}")
    if args.chart:
        try:
            chart(args.chart, scores, best)
        except OSError as error:
            print(error, file=sys.stderr)
            return 1
        print(f"chart: {args.chart}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
