"""Where each part of an environment's observation lies, and the counts it
is made of, named once for the environments, the examples and their users.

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

__all__ = [
    "APPROACHES",
    "APPROACH_COUNT",
    "CLOCK",
    "CROSSROADS",
    "CROSSROADS_COUNT",
    "LIGHTS",
    "NEXT_APPROACHES",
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

# The crossroads lie on a 3 x 3 grid, row by row from the top.
_ROWS = _COLUMNS = 3
assert _ROWS * _COLUMNS == CROSSROADS_COUNT


def _next_approaches() -> npt.NDArray[np.intp]:
    index = np.empty((CROSSROADS_COUNT, SIGNALS_PER_CROSSROADS), dtype=np.intp)
    for crossroads in range(CROSSROADS_COUNT):
        row, column = divmod(crossroads, _COLUMNS)
        below, above = (row + 1) % _ROWS, (row - 1) % _ROWS
        left, right = (column - 1) % _COLUMNS, (column + 1) % _COLUMNS
        index[crossroads] = [
            SIGNALS_PER_CROSSROADS * (_COLUMNS * below + column) + 0,  # southbound
            SIGNALS_PER_CROSSROADS * (_COLUMNS * above + column) + 1,  # northbound
            SIGNALS_PER_CROSSROADS * (_COLUMNS * row + left) + 2,  # westbound
            SIGNALS_PER_CROSSROADS * (_COLUMNS * row + right) + 3,  # eastbound
        ]
    index.setflags(write=False)
    return index


#: For each crossroads and approach ((9, 4), as by_crossroads() splits the
#: queues), the index into observation[QUEUES] of the queue its traffic
#: joins next: traffic goes straight on, so the same approach at the next
#: crossroads on its way (southbound, the one below; northbound, above;
#: westbound, to the left; eastbound, to the right), round the edge where
#: the roads wrap (SW's southbound traffic joins NW's). Read-only.
#: `queues[..., NEXT_APPROACHES]` of queues (..., 36) is (..., 9, 4).
NEXT_APPROACHES: npt.NDArray[np.intp] = _next_approaches()


def by_crossroads(
    observation: npt.NDArray[Any],
) -> tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]:
    """The queues and lights of an observation per crossroads, each of shape
    (..., 9, 4) (crossroads, approaches), and the clock, of shape (...):
    views, no copies. `observation` is one (shape (73,)) or a batch (shape
    (..., 73))."""
    batch = observation.shape[:-1]
    shape = (*batch, CROSSROADS_COUNT, SIGNALS_PER_CROSSROADS)
    return (
        observation[..., QUEUES].reshape(shape),
        observation[..., LIGHTS].reshape(shape),
        observation[..., CLOCK],
    )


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
