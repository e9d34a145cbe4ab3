"""Draws the named demand patterns (trafficsim.demand.NAMES): each one's
mean arrivals per pass at the four edges over an episode of the
environments' defaults (1,000 steps of 10 passes), a small chart each.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/demand_patterns.py [--chart PATH]

Needs python3-matplotlib. The chart is written whole or not at all."""

import argparse
import io
import sys

import trafficsim
from trafficsim._files import write_file
from trafficsim.demand import EDGES, NAMES

# In the current folder unless told; the guide's picture is remade with
# --chart docs/demand-patterns.png.
DEFAULT_CHART = "demand-patterns.png"
PASSES = 10_000
COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728")


def chart(path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, grid = plt.subplots(2, 3, figsize=(10, 5), sharex=True)
    for axes, name in zip(grid.flat, NAMES):
        rates = trafficsim.Demand.named(name).rates(0, PASSES)
        for edge, colour in enumerate(COLOURS):
            # Edges with the same rates draw over each other; dashes keep
            # both visible.
            axes.plot(rates[:, edge], color=colour, lw=1.4,
                      linestyle=("-", "--", "-", "--")[edge], label=f"entering {EDGES[edge]}bound")
        axes.set_title(name, fontsize=10)
        axes.set_ylim(0, max(0.1, rates.max() * 1.15))
        axes.tick_params(labelsize=8)
    for axes in grid[1]:
        axes.set_xlabel("pass of the episode", fontsize=9)
    for axes in grid[:, 0]:
        axes.set_ylabel("vehicles a pass", fontsize=9)
    grid[0, 0].legend(fontsize=7, loc="upper left")
    figure.suptitle("Demand patterns: mean arrivals per pass at each edge", fontsize=11)
    figure.tight_layout()
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=80)
    plt.close(figure)
    write_file(path, buffer.getvalue())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chart", default=DEFAULT_CHART,
                        help="where the PNG goes (default: %(default)s)")
    args = parser.parse_args(argv)
    try:
        chart(args.chart)
    except OSError as error:
        print(error, file=sys.stderr)
        return 1
    print(f"chart: {args.chart}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
