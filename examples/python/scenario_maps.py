"""Draws the map of every named scenario, as its world stands after a few
hundred passes of its own demand under the world's fixed-time clock: the
pictures docs/scenarios.md shows.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/scenario_maps.py --out docs/scenarios

writes <name>.png for each of trafficsim.scenario.NAMES into the folder
(made if missing; the current folder unless told), each replaced whole or
not at all. Needs matplotlib.
"""

import argparse
import io
from pathlib import Path

import numpy as np

import trafficsim
from trafficsim._files import write_file

# Enough for vehicles to reach the middle of the larger grids.
PASSES = 400


def picture(name: str) -> bytes:
    """The PNG of scenario `name`'s map after PASSES passes of its demand."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    scenario = trafficsim.Scenario.named(name)
    env = trafficsim.SignalControlEnv(scenario=scenario, passes_per_step=PASSES,
                                      render_mode="rgb_array")
    env.reset(seed=1)
    env.step(np.zeros(scenario.crossroads, dtype=bool))
    out = io.BytesIO()
    plt.imsave(out, env.render(), format="png")
    return out.getvalue()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=Path("."),
                        help="the folder to write the pictures into (default: this one)")
    options = parser.parse_args()
    options.out.mkdir(parents=True, exist_ok=True)
    for name in trafficsim.scenario.NAMES:
        path = options.out / f"{name}.png"
        write_file(path, picture(name))
        print(path)


if __name__ == "__main__":
    main()
