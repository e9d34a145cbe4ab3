"""Where each part of an environment's observation lies, and the counts it
is made of, named once for the environments, the examples and their users.

The module's names are those of the window's world (the "classic"
scenario); a Layout gives the same for any scenario (Scenario.layout,
env.layout), and an environment's `layout` is its scenario's.

An observation (int32, shape (OBSERVATION_SIZE,) = (73,)) holds:

- observation[QUEUES]: the 36 approach queues of the last pass, crossroads
  by crossroads in the order of CROSSROADS, each approach in the order of
  APPROACHES (southbound, northbound, westbound, eastbound);
- observation[LIGHTS]: the lights of the same 36 signals (0 red, 1 green);
- observation[CLOCK]: the signal clock, 0 to SIGNAL_INTERVAL - 1.

by_crossroads() splits one (or a batch) into per-crossroads arrays, and
NEXT_APPROACHES says which queue each approach's traffic joins next.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from .scenario import CLASSIC

__all__ = [
    "Layout",
    "APPROACHES",
    "APPROACH_COUNT",
    "CLOCK",
    "CROSSROADS",
    "CROSSROADS_COUNT",
    "LIGHTS",
    "MAX_PHASE_TIME",
    "NEXT_APPROACHES",
    "OBSERVATIONS",
    "OBSERVATION_SIZE",
    "QUEUES",
    "SIGNALS_PER_CROSSROADS",
    "by_crossroads",
    "observation_table",
    "with_observation_table",
]

#: The crossroads, named as their buttons, row by row from the top.
CROSSROADS: tuple[str, ...] = _core.CROSSROADS
CROSSROADS_COUNT = len(CROSSROADS)
#: The approaches of a crossroads, by the heading of their traffic.
APPROACHES: tuple[str, ...] = ("southbound", "northbound", "westbound", "eastbound")
SIGNALS_PER_CROSSROADS: int = _core.SIGNALS_PER_CROSSROADS
APPROACH_COUNT = CROSSROADS_COUNT * SIGNALS_PER_CROSSROADS
OBSERVATION_SIZE: int = _core.OBSERVATION_SIZE

QUEUES = slice(_core.QUEUES_AT, _core.QUEUES_AT + APPROACH_COUNT)
LIGHTS = slice(_core.LIGHTS_AT, _core.LIGHTS_AT + APPROACH_COUNT)
CLOCK: int = _core.CLOCK_AT

assert len(APPROACHES) == SIGNALS_PER_CROSSROADS and CLOCK + 1 == OBSERVATION_SIZE

#: What an environment's observation may hold (its `observation=`):
#: "queues" (the default: the queues, the lights, the clock),
#: "waiting_moving" (each approach's waiting vehicles, then its moving ones,
#: then the lights and the clock) and "phase_time" (as "queues", then each
#: crossroads' passes since its lights last changed).
OBSERVATIONS = ("queues", "waiting_moving", "phase_time")
#: The most passes a "phase_time" observation counts.
MAX_PHASE_TIME = 10_000

# The approach of each heading, and where its traffic goes next, in rows
# and columns of crossroads; the headings turned into by a left and a right
# turn.
_STEP = {0: (1, 0), 1: (-1, 0), 2: (0, -1), 3: (0, 1)}  # southbound, northbound, westbound, eastbound
_LEFT = {0: 3, 1: 2, 2: 0, 3: 1}
_RIGHT = {0: 2, 1: 3, 2: 1, 3: 0}


class Layout:
    """Where each part of an observation of a scenario's environments lies,
    and where traffic goes: the module's names for the window's world, for
    any scenario.

    ## What it holds

    scenario; observation, the observation it lays out (one of
    OBSERVATIONS); crossroads (their names, row by row from the top left),
    crossroads_count, rows and columns; approach_count (four a crossroads);
    observation_size; queues and lights (slices) and clock (an index) of an
    observation; moving (a slice: each approach's vehicles that moved in
    the last pass, in "waiting_moving", where queues are its waiting
    counts; else None) and phase_time (a slice: each crossroads' passes
    since its lights last changed, in "phase_time"; else None);
    next_approaches, (crossroads_count, 4) intp: for each
    approach, the index into observation[queues] of the queue its traffic
    joins next going straight on (-1 where it leaves the map at an open
    edge; round the edge where the roads wrap); left_approaches and
    right_approaches, the same for traffic that turns left and right at
    the crossroads; turn_shares, (straight, left, right) of the scenario.
    All read-only. by_crossroads() splits an observation per crossroads;
    beyond() gives the queue each approach's traffic joins next.

    ## Examples

    >>> import trafficsim
    >>> layout = trafficsim.Scenario.named("arterial1x6").layout
    >>> layout.crossroads[:3], layout.observation_size, layout.next_approaches[0].tolist()
    (('r0c0', 'r0c1', 'r0c2'), 49, [-1, -1, -1, 7])
    """

    _made: dict[Any, Layout] = {}

    def __init__(self, scenario: Any, observation: str = "queues") -> None:
        if observation not in OBSERVATIONS:
            raise ValueError(f"observation must be one of {OBSERVATIONS}, got {observation!r}")
        self.scenario = scenario
        self.observation = observation
        self.crossroads: tuple[str, ...] = scenario.crossroads_names
        self.crossroads_count = len(self.crossroads)
        self.rows, self.columns = scenario.rows, scenario.columns
        self.approach_count = count = self.crossroads_count * SIGNALS_PER_CROSSROADS
        self.queues = slice(0, count)
        self.moving: slice | None = None
        self.phase_time: slice | None = None
        lights_at = count
        if observation == "waiting_moving":
            self.moving = slice(count, 2 * count)
            lights_at = 2 * count
        self.lights = slice(lights_at, lights_at + count)
        self.clock = lights_at + count
        self.observation_size = self.clock + 1
        if observation == "phase_time":
            self.phase_time = slice(self.clock + 1, self.clock + 1 + self.crossroads_count)
            self.observation_size = self.phase_time.stop
        self.next_approaches = self._downstream(lambda k: k)
        self.left_approaches = self._downstream(_LEFT.__getitem__)
        self.right_approaches = self._downstream(_RIGHT.__getitem__)
        straight = 1.0 - scenario.left - scenario.right
        self.turn_shares = (straight, scenario.left, scenario.right)

    @classmethod
    def of(cls, scenario: Any, observation: str = "queues") -> Layout:
        """The layout of `scenario`'s observations of that kind (one of
        OBSERVATIONS), made once for each."""
        key = (scenario.core, observation)
        made = cls._made.get(key)
        if made is None:
            made = cls._made[key] = cls(scenario, observation)
        return made

    def _downstream(self, heading_after: Any) -> npt.NDArray[np.intp]:
        """For each approach, the queue its traffic joins next when it heads
        heading_after(its heading) beyond the crossroads."""
        rows, columns = self.rows, self.columns
        wraps = not self.scenario.open
        index = np.empty((self.crossroads_count, SIGNALS_PER_CROSSROADS), dtype=np.intp)
        for c in range(self.crossroads_count):
            row, column = divmod(c, columns)
            for k in range(SIGNALS_PER_CROSSROADS):
                after = heading_after(k)
                dr, dc = _STEP[after]
                r, q = row + dr, column + dc
                if wraps:
                    r, q = r % rows, q % columns
                inside = 0 <= r < rows and 0 <= q < columns
                index[c, k] = SIGNALS_PER_CROSSROADS * (columns * r + q) + after if inside else -1
        index.setflags(write=False)
        return index

    def beyond(self, queues: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """For each approach of `queues` ((..., crossroads_count, 4), as
        by_crossroads() splits them), the queue its traffic joins next:
        next_approaches' queue, or with turn shares the straight, left and
        right queues weighted by them (float64); 0 where the traffic leaves
        the map."""
        flat = queues.reshape(*queues.shape[:-2], self.approach_count)
        # A 0 at the end, which the -1 of an open edge picks.
        padded = np.concatenate([flat, np.zeros((*flat.shape[:-1], 1), dtype=flat.dtype)], -1)
        straight, left, right = self.turn_shares
        if left == right == 0:
            return padded[..., self.next_approaches]
        return (straight * padded[..., self.next_approaches]
                + left * padded[..., self.left_approaches]
                + right * padded[..., self.right_approaches])

    def by_crossroads(
        self, observation: npt.NDArray[Any]
    ) -> tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]:
        """The queues and lights of an observation per crossroads, each of
        shape (..., crossroads_count, 4), and the clock, of shape (...):
        views, no copies."""
        batch = observation.shape[:-1]
        shape = (*batch, self.crossroads_count, SIGNALS_PER_CROSSROADS)
        return (
            observation[..., self.queues].reshape(shape),
            observation[..., self.lights].reshape(shape),
            observation[..., self.clock],
        )

    def __repr__(self) -> str:
        kind = "" if self.observation == "queues" else f" ({self.observation})"
        return (f"<Layout of {self.crossroads_count} crossroads, observations of "
                f"{self.observation_size}{kind}>")


# The window's world's layout, whose names the module's are.
_CLASSIC = Layout.of(CLASSIC)
assert (_CLASSIC.queues, _CLASSIC.lights, _CLASSIC.clock) == (QUEUES, LIGHTS, CLOCK)

#: For each crossroads and approach ((9, 4), as by_crossroads() splits the
#: queues), the index into observation[QUEUES] of the queue its traffic
#: joins next: traffic goes straight on, so the same approach at the next
#: crossroads on its way (southbound, the one below; northbound, above;
#: westbound, to the left; eastbound, to the right), round the edge where
#: the roads wrap (SW's southbound traffic joins NW's). Read-only.
#: `queues[..., NEXT_APPROACHES]` of queues (..., 36) is (..., 9, 4).
NEXT_APPROACHES: npt.NDArray[np.intp] = _CLASSIC.next_approaches


def by_crossroads(
    observation: npt.NDArray[Any],
) -> tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]:
    """The queues and lights of an observation per crossroads, each of shape
    (..., 9, 4) (crossroads, approaches), and the clock, of shape (...):
    views, no copies. `observation` is one (shape (73,)) or a batch (shape
    (..., 73))."""
    return _CLASSIC.by_crossroads(observation)


def observation_table(indent: str = "") -> str:
    """The observation's parts as a table in Markdown, made from this
    module's slices and the world's bounds: what the environments'
    documentation shows."""
    rows = [
        ("index", "part", "what", "values"),
        ("---", "---", "---", "---"),
        (
            f"{QUEUES.start} to {QUEUES.stop - 1}",
            "`QUEUES`",
            "the vehicles waiting on each approach after the last pass, crossroads by "
            f"crossroads ({', '.join(CROSSROADS)}), each approach in the order "
            f"{', '.join(APPROACHES)}",
            f"0 to {_core.MAX_VEHICLES}",
        ),
        (
            f"{LIGHTS.start} to {LIGHTS.stop - 1}",
            "`LIGHTS`",
            "the lights of the same 36 signals",
            "0 red, 1 green",
        ),
        (str(CLOCK), "`CLOCK`", "the signal clock: passes since every signal last flipped",
         f"0 to {_core.SIGNAL_INTERVAL - 1}"),
    ]
    return "\n".join(indent + "| " + " | ".join(row) + " |" for row in rows)


_TABLE_MARK = "{observation table}"


def with_observation_table(cls: Any) -> Any:
    """A class decorator: the mark "{observation table}" on a line of its
    own in the class's docstring becomes observation_table(), indented as
    the mark is."""
    doc = cls.__doc__
    if doc and _TABLE_MARK in doc:  # no docstrings under python -OO
        line = next(line for line in doc.splitlines() if _TABLE_MARK in line)
        cls.__doc__ = doc.replace(line, observation_table(line[: line.index(_TABLE_MARK)]))
    return cls
