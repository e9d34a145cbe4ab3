"""The trafficsim world from Python: a fast, exactly reproducible testbed for
signal-control experiments.

A world of 100 x 80 cells with three horizontal and three vertical roads that
cross at nine signalled crossroads (named, row by row from the top, NW, N,
NE, W, C, E, SW, S, SE). Vehicles queue, wait at red signals, hop over green
ones and wrap around at the edges; every signal flips every 40 passes, and
each crossroads can be flipped by hand.

There is one world per process, as in the application: the functions of this
module act on it. The numpy views (grid, lights, vehicles, congestion) read
it without copying and cannot be written through; they stay valid for the
life of the process and always show the world as it is now, after reset()
too.

Threads: every function holds the world's lock while it runs, so a tick()
in one thread and vehicle_count(), totals() or a script in another see the
world between two passes. The views are the exception: they are the world's
own memory, read without the lock, so while another thread ticks they can
show a pass half done; copy them when no tick runs.

Ctrl-C: tick() and run_script() look for signals every few milliseconds of
work and raise KeyboardInterrupt with the world left after a whole pass.

The measures of the passes that tick() runs (crossings, approach queues,
waiting times, the congestion map) are in last_pass(), totals() and
congestion(). SignalControlEnv wraps the world as a Gymnasium-style
environment, and sweep() runs experiments in parallel, each task on a freshly
reset world, on local processes or a Dask cluster.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._core import CROSSROADS, DIRECTIONS, GRID_HEIGHT, GRID_WIDTH, MAX_PASSES, MAX_VEHICLES
from .env import SignalControlEnv
from .sweep import sweep

__all__ = [
    "CROSSROADS",
    "DIRECTIONS",
    "GRID_HEIGHT",
    "GRID_WIDTH",
    "MAX_PASSES",
    "MAX_VEHICLES",
    "SignalControlEnv",
    "add",
    "congestion",
    "grid",
    "last_pass",
    "lights",
    "render",
    "reset",
    "run_script",
    "setup",
    "signal_ticks",
    "sweep",
    "tick",
    "toggle",
    "totals",
    "vehicle_count",
    "vehicles",
]

#: Heading codes of the vehicle table.
HEADINGS = {"none": 0, "north": 3, "south": 4, "east": 5, "west": 6}


def setup() -> None:
    """Builds the scenario on the world as it stands: the six roads, the 45
    start vehicles in slots 0 to 44 and the 36 signals in their start
    lights. What it does not write survives: vehicles added before, the
    count of entries and the signal clock."""
    _core.setup()


def add(direction: str) -> None:
    """Adds a vehicle where traffic heading `direction` enters the map:
    "east", "west", "north" or "south". The lane is drawn from the world's
    lane generator; the vehicle is refused, silently, when the table is full
    (150 entries per process, or per reset) or the lane's entry cell is not
    free road. Raises ValueError for any other direction."""
    _core.add(direction)


def toggle(name: str) -> None:
    """Flips the four signals of one crossroads, named as its button: "NW",
    "N", "NE", "W", "C", "E", "SW", "S" or "SE". Raises ValueError for any
    other name."""
    _core.toggle(name)


def tick(n: int = 1) -> None:
    """Runs n passes, 1 to MAX_PASSES: in each, every vehicle moves, then the
    signal clock advances; each pass is measured. Runs in C++ without the
    GIL. Raises ValueError for n out of range, and KeyboardInterrupt on
    Ctrl-C, after the last whole pass."""
    _core.tick(n)


def reset() -> None:
    """Returns the world to the state of a freshly started process (all
    grass, every light green, an empty table, the lane generator at its
    start) and starts the measures afresh."""
    _core.reset()


def vehicle_count() -> int:
    """The slot the next vehicle entry fills: 50 at start, one more for each
    vehicle added, at most MAX_VEHICLES."""
    return _core.vehicle_count()


def signal_ticks() -> int:
    """The signal clock: passes since every signal last flipped, 0 to 39."""
    return _core.signal_ticks()


def grid() -> npt.NDArray[np.int32]:
    """Read-only view of the map, shape (100, 80), indexed [x, y] with x
    left to right and y top to bottom: 0 grass, 1 road, 2 vehicle,
    3 signal."""
    return _core.grid()


def lights() -> npt.NDArray[np.int32]:
    """Read-only view of the lights, shape (100, 80), indexed [x, y]: 0 red,
    1 green. Only the 36 under signal cells act on traffic."""
    return _core.lights()


def vehicles() -> npt.NDArray[Any]:
    """Read-only view of the vehicle table: 200 slots with the fields x, y
    and heading (0 empty, 3 north, 4 south, 5 east, 6 west)."""
    return _core.vehicles()


def congestion() -> npt.NDArray[np.uint64]:
    """Read-only view of the congestion map, shape (100, 80): for every cell,
    the waiting vehicles that stood there at the end of each pass of tick()
    since the last reset, summed over the passes."""
    return _core.congestion()


def last_pass() -> dict[str, Any]:
    """The measures of the last pass tick() ran: vehicles, moving, waiting,
    crossings, crossings_at (per crossroads, shape (9,)), queues (shape
    (9, 4): crossroads in the order of CROSSROADS, approaches southbound,
    northbound, westbound, eastbound), queued, mean_wait, max_wait."""
    return _core.last_pass()


def totals() -> dict[str, Any]:
    """The measures since the last reset: passes, mean_vehicles,
    mean_moving, crossings, crossings_at (9,), crossings_per_1000,
    mean_wait (over every vehicle of every pass), wait_sum (the waiting
    times summed over every vehicle of every pass, an exact int), max_wait
    and mean_queues (9, 4)."""
    return _core.totals()


def render() -> npt.NDArray[np.uint8]:
    """The map as the window draws it, shape (400, 500, 3), RGB: 5 x 5
    pixels a cell, black where a cell holds a code the map does not draw."""
    return _core.render()


def run_script(text: str) -> str:
    """Runs a headless driver script (the same reader and runner as
    trafficsim-headless) on the world as it stands and returns what the
    driver prints; after reset() that is, byte for byte, what the driver
    prints for the script. The script keeps measures of its own, for what
    it prints and writes; its commands act on the world and on the module's
    measures (last_pass, totals, congestion) exactly as the same setup, add,
    toggle and tick calls would.

    Raises ValueError with the driver's 'line N: ...' message for a script
    with an error, before anything runs; OSError when a file cannot be
    written, and KeyboardInterrupt on Ctrl-C (after the last whole pass).
    Both of these have the attribute `output`: what the script printed
    before it stopped. Files end as the driver leaves them when it stops: a
    trace holds the rows of every finished pass, and no temporary image file
    is left behind."""
    return _core.run_script(text)
