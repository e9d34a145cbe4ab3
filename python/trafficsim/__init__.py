"""The trafficsim world from Python: a fast, exactly reproducible testbed for
signal-control experiments.

A world of 100 x 80 cells with three horizontal and three vertical roads that
cross at nine signalled crossroads (named, row by row from the top, NW, N,
NE, W, C, E, SW, S, SE). Vehicles queue, wait at red signals, hop over green
ones and wrap around at the edges; every signal flips every 40 passes, and
each crossroads can be flipped by hand.

A World is one such world, as fresh as in a new process; any number live
in one process, independent of each other, each with its own lock, and
threads tick different worlds at once (the GIL is let go while a world
ticks). A World pickles and deep-copies whole, so it can be checkpointed or
shipped to another process and goes on there bit for bit.

    world = trafficsim.World(measuring=True)
    world.setup()
    world.tick(1000)
    world.totals()["crossings_per_1000"]

The functions of this module act on a default world, measured, that lives as
long as the process (inside a sweep() task: on that task's own world), so
code written for one world per process keeps working; default_world()
returns it.

The numpy views (grid, lights, vehicles, congestion) read a world without
copying, cannot be written through and keep their world alive; they always
show the world as it is now, after reset() too. Every call holds its world's
lock, so a tick() in one thread and vehicle_count(), totals() or a script in
another see the world between two passes; the views are read without it,
so while another thread ticks their world they can show a pass half done.

A build without Qt (pip builds one where Qt's development files are
missing) has everything but the pictures with text: DRAWS_TEXT is then
False, and run_script() refuses a script with plot or heatmap before any of
it runs. render() and the png and frames commands draw the same map in
every build.

Ctrl-C: tick() and run_script() look for signals every few milliseconds of
work and raise KeyboardInterrupt with the world left after a whole pass.

The measures (crossings, approach queues, waiting times, the congestion map)
are in last_pass(), totals() and congestion(), of a world that is measured.
SignalControlEnv wraps a world of its own as a Gymnasium environment,
VectorSignalControlEnv steps many at once, SignalControlParallelEnv gives
each crossroads an agent of PettingZoo's, and trafficsim.layout names the
parts of their observations (QUEUES, LIGHTS, CLOCK); trafficsim.controllers
holds the field's standard signal controllers for them (fixed time, longest
queue first, max-pressure, a self-organising rule, a learned linear rule);
a Demand says how many vehicles arrive at each edge, pass by pass (a rush
hour, a main street, tidal flows, surges; trafficsim.demand.NAMES), and
every environment takes one; a Scenario is the road grid a world is made
of (the window's world is "classic"; grids of any size, open edges where
trips end, turns; trafficsim.scenario.NAMES), and every environment and
World takes one; `python3 -m trafficsim.benchmark` runs every controller on
every pattern, the same table on every machine. With Gymnasium 1.0 or later
installed, importing the package registers
ENV_ID ("trafficsim/SignalControl-v0") for gymnasium.make and make_vec. sweep()
runs experiments in parallel, each task on a fresh world of its own, on
local processes or a Dask cluster.

__version__ is the project's version, the one `trafficsim-headless
--version` prints.
"""

# The namespace holds the package's public names and its submodules only:
# what its own code needs for itself is imported under a private name, and
# the types of its annotations only for type checkers (the annotations are
# strings).
import typing as _typing

from . import _core, _registration, controllers
from ._core import (
    CROSSROADS,
    DIRECTIONS,
    DRAWS_TEXT,
    GRID_HEIGHT,
    GRID_WIDTH,
    MAX_PASSES,
    MAX_VEHICLES,
    SIGNAL_INTERVAL,
    World,
    __version__,
)
from ._default import default_world
from ._registration import ENV_ID
from .demand import Demand
from .env import SignalControlEnv
from .layout import CLOCK, LIGHTS, QUEUES
from .multiagent import SignalControlParallelEnv
from .scenario import Scenario
from .sweep import sweep
from .vector import AutoresetMode, VectorSignalControlEnv

if _typing.TYPE_CHECKING:
    from typing import Any

    import numpy as np
    import numpy.typing as npt

_registration.register()

__all__ = [
    "AutoresetMode",
    "CLOCK",
    "CROSSROADS",
    "DIRECTIONS",
    "DRAWS_TEXT",
    "Demand",
    "ENV_ID",
    "GRID_HEIGHT",
    "GRID_WIDTH",
    "LIGHTS",
    "MAX_PASSES",
    "MAX_VEHICLES",
    "QUEUES",
    "SIGNAL_INTERVAL",
    "Scenario",
    "SignalControlEnv",
    "SignalControlParallelEnv",
    "VectorSignalControlEnv",
    "World",
    "add",
    "congestion",
    "default_world",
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

def setup() -> None:
    """Builds the scenario on the world as it stands: the six roads, the 45
    start vehicles in slots 0 to 44 and the 36 signals in their start
    lights. What it does not write survives: vehicles added before, the
    count of entries and the signal clock."""
    default_world().setup()


def add(direction: str) -> None:
    """Adds a vehicle where traffic heading `direction` enters the map:
    "east", "west", "north" or "south". The lane is drawn from the world's
    lane generator; the vehicle is refused, silently, when the table is full
    (150 entries per world, or per reset) or the lane's entry cell is not
    free road. Raises ValueError for any other direction."""
    default_world().add(direction)


def toggle(name: str) -> None:
    """Flips the four signals of one crossroads, named as its button: "NW",
    "N", "NE", "W", "C", "E", "SW", "S" or "SE". Raises ValueError for any
    other name."""
    default_world().toggle(name)


def tick(n: int = 1) -> None:
    """Runs n passes, 1 to MAX_PASSES: in each, every vehicle moves, then the
    signal clock advances; each pass of the default world is measured. Runs in C++ without the
    GIL. Raises ValueError for n out of range, and KeyboardInterrupt on
    Ctrl-C, after the last whole pass."""
    default_world().tick(n)


def reset() -> None:
    """Returns the world to the state of a freshly started process (all
    grass, every light green, an empty table, the lane generator at its
    start) and starts the measures afresh."""
    default_world().reset()


def vehicle_count() -> int:
    """The slot the next vehicle entry fills: 50 at start, one more for each
    vehicle added, at most MAX_VEHICLES."""
    return default_world().vehicle_count()


def signal_ticks() -> int:
    """The signal clock: passes since every signal last flipped, 0 to 39."""
    return default_world().signal_ticks()


def grid() -> "npt.NDArray[np.int32]":
    """Read-only view of the map, shape (100, 80), indexed [x, y] with x
    left to right and y top to bottom: 0 grass, 1 road, 2 vehicle,
    3 signal."""
    return default_world().grid()


def lights() -> "npt.NDArray[np.int32]":
    """Read-only view of the lights, shape (100, 80), indexed [x, y]: 0 red,
    1 green. Only the 36 under signal cells act on traffic."""
    return default_world().lights()


def vehicles() -> "npt.NDArray[Any]":
    """Read-only view of the vehicle table: 200 slots with the fields x, y
    and heading (0 empty, 3 north, 4 south, 5 east, 6 west)."""
    return default_world().vehicles()


def congestion() -> "npt.NDArray[np.uint64]":
    """Read-only view of the congestion map, shape (100, 80): for every cell,
    the waiting vehicles that stood there at the end of each pass of tick()
    since the last reset, summed over the passes."""
    return default_world().congestion()


def last_pass() -> "dict[str, Any]":
    """The measures of the last pass tick() ran: vehicles, moving, waiting,
    crossings, crossings_at (per crossroads, shape (9,)), queues (shape
    (9, 4): crossroads in the order of CROSSROADS, approaches southbound,
    northbound, westbound, eastbound), queued, mean_wait, max_wait."""
    return default_world().last_pass()


def totals() -> "dict[str, Any]":
    """The measures since the last reset: passes, mean_vehicles,
    mean_moving, crossings, crossings_at (9,), crossings_per_1000,
    mean_wait (over every vehicle of every pass), wait_sum (the waiting
    times summed over every vehicle of every pass, an exact int), max_wait
    and mean_queues (9, 4)."""
    return default_world().totals()


def render() -> "npt.NDArray[np.uint8]":
    """The map as the window draws it, shape (400, 500, 3), RGB: 5 x 5
    pixels a cell, black where a cell holds a code the map does not draw."""
    return default_world().render()


def run_script(text: str) -> str:
    """Runs a headless driver script (the same reader and runner as
    trafficsim-headless) on the world as it stands and returns what the
    driver prints; after reset() that is, byte for byte, what the driver
    prints for the script. The script keeps measures of its own, for what
    it prints and writes; its commands act on the world and on the module's
    measures (last_pass, totals, congestion) exactly as the same setup, add,
    toggle and tick calls would.

    Raises ValueError with the driver's 'line N: ...' message for a script
    with an error, and RuntimeError for a plot or heatmap in a build that
    does not draw them (DRAWS_TEXT False), both before anything runs; OSError when a file cannot be
    written, and KeyboardInterrupt on Ctrl-C (after the last whole pass).
    Both of these have the attribute `output`: what the script printed
    before it stopped. Files end as the driver leaves them when it stops: a
    trace holds the rows of every finished pass, and no temporary image file
    is left behind."""
    return default_world().run_script(text)
