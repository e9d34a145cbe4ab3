"""Scenarios: the road grid a world is made of, what happens at its edges,
the rules a scenario adds to the world's own, and the demand it comes with.

A scenario sets rows and columns of crossroads (1 to 100 each), the spacing
of their roads (the window's world's by default: 20 rows and 25 columns
apart, and as far from the map's edges, so that its roads, lanes, squares
and signal cells repeat at every crossroads), whether the edges wrap, as the
window's world's do, or are open (a vehicle that drives off leaves and its
trip ends; an arrival whose entry cell is taken waits in its lane's queue),
the vehicle table's size, the signal clock's interval, the window's 45
start vehicles (on its own geometry only) or none, turn shares at the
crossroads (none by default), an all-red clearance after a flip (0 passes by
default) and its demand: a trafficsim.Demand, with a rate for each edge or
for each entry lane.

Named scenarios (NAMES): "classic", the window's world exactly; "grid3x3",
its roads with open edges and no start vehicles; "arterial1x6"; "grid4x4";
"grid6x6"; "grid10x10"; and "grid50x50", 2,500 crossroads. A scenario is
made from numbers (Scenario(...)), by name (Scenario.named), from a small
TOML file (Scenario.from_toml) or by Scenario.of, which takes what an
environment's `scenario=` takes.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass, field, fields, replace
from pathlib import Path
from typing import Any

import numpy as np

from . import _core
from ._toml import read_toml
from .demand import Demand

__all__ = ["NAMES", "Scenario"]

_EDGES = ("wrap", "open")
_QUEUE_LIMIT = 4096


def _whole(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, got {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, got {value!r}")
    return int(value)


def _share(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, (numbers.Real, np.integer, np.floating)
    ):
        raise TypeError(f"{name} must be a number, got {value!r}")
    if not (math.isfinite(value) and 0 <= value <= 1):
        raise ValueError(f"{name} must be a share from 0 to 1, got {value!r}")
    return float(value)


@dataclass(frozen=True)
class Scenario:
    """A road grid and its rules, as the module's description says.

    ## Arguments

    - rows, columns: crossroads, 1 to 100 each (3 and 3).
    - row_spacing, column_spacing: cells between the centres of two roads,
      and from an edge to the first, 5 to 1,000 (20 and 25).
    - edges: "wrap" (a vehicle that drives off comes back at the other
      edge) or "open".
    - table: the vehicle table's slots (200).
    - signal_interval: passes between two flips of every light by the clock
      (40).
    - start_vehicles: the window's 45 start vehicles, on its geometry alone
      (3 by 3 crossroads, spacing 20 and 25, a table of 50 or more); True
      by default, and False for any other geometry.
    - left, right: of the vehicles that cross a crossroads, the shares that
      turn left and right (0 and 0; together at most 1).
    - clearance: passes every signal of a crossroads shows red after it
      flips (0), below signal_interval.
    - queue_limit: at open edges, the most arrivals an entry lane holds
      waiting; more are refused (None: 4,096). Not for wrapping edges.
    - demand: what the environments draw arrivals from unless they are
      given another (a Demand, a pattern's name or a TOML file; None: the
      environment's own default).
    - name, description: what it is called and stands for.

    TypeError for a value of the wrong type, ValueError for one out of range
    or that the others rule out (a spacing too short for a lane of approach
    and a signal cell between two squares, a world larger than 256 MiB,
    turn shares past 1, an entry queue at wrapping edges, a demand for lanes
    the scenario does not have), each naming the field, when it is made.

    ## What it holds and gives

    Its fields as made, and: width and height, its map in cells;
    crossroads, their count; crossroads_names, row by row from the top left
    (on 3 by 3 crossroads the window's NW to SE, else "r<row>c<column>"
    from "r0c0"); entry_lanes,
    the lanes vehicles enter by (eastbound roads from the top, then
    westbound, northbound from the left, southbound); world_bytes, a world's
    memory with its entry queues full; layout, where each part of an
    environment's observation lies (trafficsim.layout.Layout).

    ## Examples

    >>> import trafficsim
    >>> grid = trafficsim.Scenario.named("grid4x4")
    >>> grid.crossroads, grid.width, grid.height, grid.entry_lanes
    (16, 125, 100, 16)
    >>> trafficsim.Scenario(rows=1, columns=6, edges="open", start_vehicles=False).layout.observation_size
    49
    """

    rows: int = 3
    columns: int = 3
    row_spacing: int = 20
    column_spacing: int = 25
    edges: str = "wrap"
    table: int = _core.MAX_VEHICLES
    signal_interval: int = _core.SIGNAL_INTERVAL
    start_vehicles: bool | None = None
    left: float = 0.0
    right: float = 0.0
    clearance: int = 0
    queue_limit: int | None = None
    demand: Any = None
    name: str | None = field(default=None, compare=False)
    description: str | None = field(default=None, compare=False)

    def __post_init__(self) -> None:
        set_ = object.__setattr__
        set_(self, "rows", _whole("rows", self.rows, 1, 100))
        set_(self, "columns", _whole("columns", self.columns, 1, 100))
        set_(self, "row_spacing", _whole("row_spacing", self.row_spacing, 5, 1000))
        set_(self, "column_spacing", _whole("column_spacing", self.column_spacing, 5, 1000))
        if self.edges not in _EDGES:
            raise ValueError(f"edges must be one of {_EDGES}, got {self.edges!r}")
        set_(self, "table", _whole("table", self.table, 1, 10_000_000))
        set_(self, "signal_interval", _whole("signal_interval", self.signal_interval, 1, 1_000_000))
        set_(self, "clearance", _whole("clearance", self.clearance, 0, 1_000_000))
        if self.queue_limit is not None:
            if self.edges != "open":
                raise ValueError("queue_limit: arrivals queue at open edges alone; these wrap")
            set_(self, "queue_limit", _whole("queue_limit", self.queue_limit, 1, 1_000_000))
        set_(self, "left", _share("left", self.left))
        set_(self, "right", _share("right", self.right))
        classic = (self.rows, self.columns, self.row_spacing, self.column_spacing) == (3, 3, 20, 25)
        if self.start_vehicles is None:
            set_(self, "start_vehicles", classic)
        elif not isinstance(self.start_vehicles, (bool, np.bool_)):
            raise TypeError(f"start_vehicles must be True or False, got {self.start_vehicles!r}")
        else:
            set_(self, "start_vehicles", bool(self.start_vehicles))
        for text in ("name", "description"):
            value = getattr(self, text)
            if value is not None and not isinstance(value, str):
                raise TypeError(f"{text} must be a string, got {value!r}")
        try:
            core = _core._Scenario(
                rows=self.rows, columns=self.columns, row_spacing=self.row_spacing,
                column_spacing=self.column_spacing, open_edges=self.edges == "open",
                table=self.table, signal_interval=self.signal_interval,
                start_vehicles=self.start_vehicles, left=round(self.left * 1_000_000),
                right=round(self.right * 1_000_000), clearance=self.clearance,
                queue_limit=_QUEUE_LIMIT if self.queue_limit is None else self.queue_limit,
            )
        except ValueError as error:
            raise ValueError(f"scenario: {error}") from None
        set_(self, "_core", core)
        if self.demand is not None:
            set_(self, "demand", self.demand_for(Demand.of(self.demand)))

    # --- What it gives ---------------------------------------------------------------

    @property
    def core(self) -> Any:
        """The scenario as the extension takes it (_core._Scenario)."""
        return self._core  # type: ignore[attr-defined]

    @property
    def width(self) -> int:
        return int(self.core.width)

    @property
    def height(self) -> int:
        return int(self.core.height)

    @property
    def crossroads(self) -> int:
        return int(self.core.crossroads)

    @property
    def crossroads_names(self) -> tuple[str, ...]:
        return tuple(self.core.crossroads_name(c) for c in range(self.crossroads))

    @property
    def entry_lanes(self) -> int:
        return int(self.core.entry_lanes)

    @property
    def world_bytes(self) -> int:
        return int(self.core.world_bytes)

    @property
    def open(self) -> bool:
        """Whether its edges are open."""
        return self.edges == "open"

    @property
    def is_classic(self) -> bool:
        """Whether it is the window's world (its geometry and rules)."""
        return self.core == CLASSIC.core

    @property
    def layout(self) -> Any:
        from .layout import Layout

        return Layout.of(self)

    # --- Made from ---------------------------------------------------------------------

    @classmethod
    def named(cls, name: str) -> Scenario:
        """The scenario of that name (NAMES says what each stands for);
        ValueError for any other."""
        if not isinstance(name, str):
            raise TypeError(f"a scenario's name must be a string, got {name!r}")
        if name not in _NAMED:
            raise ValueError(f"no scenario is named {name!r}: {', '.join(NAMES)}")
        return _NAMED[name]

    @classmethod
    def from_toml(cls, source: str | Path) -> Scenario:
        """A scenario from a TOML file (a path) or text: its fields at the top
        level (rows, columns, row_spacing, column_spacing, edges, table,
        signal_interval, start_vehicles, left, right, clearance, queue_limit,
        name, description), all optional, and its demand as a [demand] table
        (the fields Demand.from_toml takes) or a pattern's name. ValueError,
        naming the file and the field, for one that does not parse, an
        unknown field or a bad value.

            name = "corridor"
            rows = 1
            columns = 6
            edges = "open"
            left = 0.1
            right = 0.1
            [demand]
            [[demand.segment]]
            passes = 1
            rates = 0.05
        """
        where, table = read_toml(source, "scenario")
        known = {f.name for f in fields(cls)}
        unknown = set(table) - known
        if unknown:
            raise ValueError(f"the scenario {where} has no field {sorted(unknown)[0]!r}: "
                             f"{', '.join(sorted(known))}")
        demand = table.get("demand")
        try:
            if isinstance(demand, dict):
                table["demand"] = Demand.from_table(demand, f"scenario {where} [demand]")
            return cls(**table)
        except (TypeError, ValueError) as error:
            raise type(error)(f"the scenario {where}: {error}") from None

    @classmethod
    def of(cls, value: Any) -> Scenario:
        """What an environment's `scenario=` takes: None (the window's
        world), a Scenario as it is, a name, or a path of a TOML file (a
        pathlib.Path, or a string ending in .toml)."""
        if value is None:
            return CLASSIC
        if isinstance(value, Scenario):
            return value
        if isinstance(value, Path) or (isinstance(value, str) and value.endswith(".toml")):
            return cls.from_toml(value)
        if isinstance(value, str):
            return cls.named(value)
        raise TypeError(
            f"scenario must be a Scenario, a scenario's name or a .toml file, got {value!r}"
        )

    def demand_for(self, demand: Demand) -> Demand:
        """`demand` checked against the scenario: ValueError unless it has a
        rate for each of the 4 edges or, at open edges, for each entry
        lane."""
        if demand.width == 4 or (self.open and demand.width == self.entry_lanes):
            return demand
        lanes = f" or each of its {self.entry_lanes} entry lanes" if self.open else ""
        raise ValueError(
            f"scenario: demand has {demand.width} rates a pass; this scenario takes one for "
            f"each of the 4 edges{lanes}"
        )

    def with_demand(self, demand: Any) -> Scenario:
        """The same scenario with another demand."""
        return replace(self, demand=demand)

    def __repr__(self) -> str:
        label = f" {self.name!r}" if self.name else ""
        return (f"<Scenario{label}: {self.rows} x {self.columns} crossroads, {self.width} x "
                f"{self.height} cells, {self.edges} edges>")

    def __reduce__(self) -> tuple[Any, ...]:
        values = {f.name: getattr(self, f.name) for f in fields(self)}
        return (_rebuilt, (values,))


def _rebuilt(values: dict[str, Any]) -> Scenario:
    return Scenario(**values)


#: The window's world.
CLASSIC = Scenario(name="classic", description="The window's world: three by three crossroads, "
                   "wrapping edges, the 45 start vehicles.")


def _grid(rows: int, columns: int, description: str) -> Scenario:
    name = f"grid{rows}x{columns}" if rows > 1 else f"arterial{rows}x{columns}"
    # A slot for every lane cell, so that the roads fill before the table
    # does (a pass steps only the slots ever taken at once), and a rate a
    # lane that keeps the roads busy without locking them.
    width, height = (columns + 1) * 25, (rows + 1) * 20
    return Scenario(
        rows=rows, columns=columns, edges="open", start_vehicles=False,
        table=2 * rows * width + 2 * columns * height - 4 * rows * columns,
        demand=Demand.uniform(0.05, lanes=2 * (rows + columns)),
        name=name, description=description,
    )


_NAMED: dict[str, Scenario] = {
    "classic": CLASSIC,
    "grid3x3": _grid(3, 3, "The window's roads with open edges and no start vehicles: vehicles "
                           "enter by the demand and leave at the far edge."),
    "arterial1x6": _grid(1, 6, "An arterial: one east-west road crossed by six north-south ones."),
    "grid4x4": _grid(4, 4, "A 4 x 4 grid, as in the field's signal-control benchmarks."),
    "grid6x6": _grid(6, 6, "A 6 x 6 grid."),
    "grid10x10": _grid(10, 10, "A 10 x 10 grid of 100 crossroads."),
    "grid50x50": _grid(50, 50, "A city: 50 x 50 crossroads, 2,500 of them signalled."),
}

#: The named scenarios, each with what it stands for.
NAMES: dict[str, str] = {name: s.description or "" for name, s in _NAMED.items()}
