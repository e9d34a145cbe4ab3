"""Traffic demand: how many vehicles arrive at each edge, pass by pass.

A Demand gives, for every pass of an episode (counted from 0 at the reset),
the mean number of vehicles arriving before that pass at each of the four
edges where traffic enters (EDGES: entering eastbound, westbound,
northbound and southbound, the order of trafficsim.DIRECTIONS). The
environments draw each count from a Poisson distribution of that mean.

A demand is a run of segments, each some passes long, whose rates are held
(a constant segment) or go linearly from one set of rates to another. After
the last segment the last rates are held, or the whole run starts again
(`repeat=True`). It is made from numbers (Demand(...), Demand.uniform), from
a small TOML file (Demand.from_toml), or by name (Demand.named, NAMES), and
Demand.of takes any of these where an environment takes `demand=`.
"""

from __future__ import annotations

import bisect
import inspect
import itertools
import math
import numbers
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Mapping

import numpy as np
import numpy.typing as npt

from . import _core
from ._toml import read_toml

__all__ = ["Demand", "EDGES", "MAX_RATE", "NAMES", "Segment"]

#: The edges in the order of a demand's rates: where traffic heading east,
#: west, north and south enters.
EDGES: tuple[str, ...] = _core.DIRECTIONS
#: Far above what the roads take (three lanes an edge, 150 entries an
#: episode); every count drawn stays far below what a pass may take.
MAX_RATE = 1000.0


def _is_rate(value: Any) -> bool:
    return isinstance(value, (numbers.Real, np.integer, np.floating)) and not isinstance(
        value, (bool, np.bool_)
    )


def _rates(value: Any, field: str, width: int | None = None) -> tuple[float, ...]:
    """One number for every edge (or lane), or one each, checked: TypeError
    for what is no number, ValueError for a wrong count or a rate out of
    range, naming `field`. `width`: how many rates there must be (None: four,
    one per edge, or as many as a sequence holds)."""
    if _is_rate(value):
        values = [value] * (len(EDGES) if width is None else width)
    elif isinstance(value, (str, bytes)) or not isinstance(value, (Iterable, np.ndarray)):
        raise TypeError(f"{field} must be a rate or a rate for each edge or lane, got {value!r}")
    else:
        values = list(np.asarray(value).tolist()) if isinstance(value, np.ndarray) else list(value)
        if width is not None and len(values) != width:
            where = f"{len(EDGES)} ({', '.join(EDGES)})" if width == len(EDGES) else str(width)
            raise ValueError(f"{field} must be one rate or {where}, got {len(values)}")
        if not values:
            raise ValueError(f"{field} must hold a rate or more")
    rates = []
    for k, rate in enumerate(values):
        where = f"at the {EDGES[k]} edge" if len(values) == len(EDGES) else f"of lane {k}"
        if not _is_rate(rate):
            raise TypeError(f"{field} {where} must be a number, got {rate!r}")
        if not (math.isfinite(rate) and 0 <= rate <= MAX_RATE):
            raise ValueError(f"{field} {where} must be from 0 to {MAX_RATE:g}, got {rate!r}")
        rates.append(float(rate))
    return tuple(rates)


def _width_of(value: Any) -> int | None:
    """How many rates a segment's value gives, where it gives a sequence."""
    if isinstance(value, Segment):
        return len(value.start)
    rates = value.get("rates") if isinstance(value, Mapping) else (
        value[1] if isinstance(value, tuple) and len(value) >= 2 else None)
    if rates is None or _is_rate(rates) or isinstance(rates, (str, bytes)):
        return None
    try:
        return len(rates)
    except TypeError:
        return None


def _rate(value: Any, field: str) -> float:
    """One rate, checked: TypeError for what is no number, ValueError for a
    rate out of range, naming `field`."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, (numbers.Real, np.integer, np.floating)
    ):
        raise TypeError(f"{field} must be a number, got {value!r}")
    if not (math.isfinite(value) and 0 <= value <= MAX_RATE):
        raise ValueError(f"{field} must be from 0 to {MAX_RATE:g}, got {value!r}")
    return float(value)


def _passes(value: Any, field: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{field} must be a whole number of passes, got {value!r}")
    if value < 1:
        raise ValueError(f"{field} must be 1 pass or more, got {value!r}")
    return int(value)


@dataclass(frozen=True)
class Segment:
    """`passes` passes whose rates go linearly from `start` at the
    segment's first pass towards `end` (the rates the next pass after the
    segment would have); equal, the segment is constant. Rates are per edge,
    in the order of EDGES."""

    passes: int
    start: tuple[float, float, float, float]
    end: tuple[float, float, float, float]

    @classmethod
    def of(cls, value: Any, field: str = "segment", width: int | None = None) -> Segment:
        """A Segment from a Segment, a mapping {"passes", "rates", "to"
        (optional)} or a tuple (passes, rates[, to]); rates are a number for
        every edge (or lane) or one each, `width` of them (None: four)."""
        if isinstance(value, Segment):
            if width is not None and len(value.start) != width:
                raise ValueError(f"{field} has {len(value.start)} rates, not {width}")
            return value
        if isinstance(value, Mapping):
            unknown = set(value) - {"passes", "rates", "to"}
            if unknown:
                raise ValueError(f"{field} has no field {sorted(unknown)[0]!r}: passes, rates, to")
            for needed in ("passes", "rates"):
                if needed not in value:
                    raise ValueError(f"{field} needs {needed!r}")
            passes, start, end = value["passes"], value["rates"], value.get("to")
        elif isinstance(value, tuple) and len(value) in (2, 3):
            passes, start, end = value[0], value[1], value[2] if len(value) == 3 else None
        else:
            raise TypeError(
                f"{field} must be a Segment, a mapping of passes, rates and to, or a tuple "
                f"(passes, rates[, to]), got {value!r}"
            )
        first = _rates(start, f"{field} rates", width)
        return cls(
            _passes(passes, f"{field} passes"),
            first,
            first if end is None else _rates(end, f"{field} to", len(first)),
        )

    @property
    def constant(self) -> bool:
        return self.start == self.end


class Demand:
    """The mean arrivals per pass at each edge, as a function of the pass
    within an episode: a run of segments, the last one's rates held after
    it or the whole run repeated.

    ## Arguments

    - segments: one or more segments, each a Segment, a mapping
      {"passes": n, "rates": r, "to": r2} or a tuple (n, r[, r2]); r is one
      rate for every edge or four (EDGES: east, west, north, south), from 0
      to MAX_RATE, and "to" makes the segment go linearly towards r2.
    - repeat: False holds the last segment's end rates after the run; True
      starts the run again.
    - name, description: what the demand is called and stands for.
    - lanes: a rate for each of that many entry lanes (a scenario with open
      edges) rather than for each edge; a single number then stands for
      every lane. A list of rates sets the width too.

    TypeError for a value of the wrong type, ValueError for one out of
    range (a negative or non-finite rate, a segment of no passes, a wrong
    number of rates), each naming the field.

    ## What it holds and gives

    segments (a tuple of Segment), repeat, name and description as made;
    width, the rates a pass (four, one per edge; or one per entry lane of a
    scenario with open edges, made with `lanes=` or lists of that many
    rates); period, the passes of one run of the segments; constant, True
    when every pass has the same rates, and uniform_rate, the one rate of a
    constant demand that is the same at every edge (else None); and
    rates(first, count), below. Besides Demand(...), one is made by
    Demand.uniform(rate), Demand.named(name, **options) (the patterns of
    NAMES), Demand.from_toml(path or text), Demand.from_table(table) (a
    TOML table already read, as a scenario's [demand]) and Demand.of(value),
    which takes what an environment's `demand=` takes.

    ## Shapes

    rates(first, count) gives float64 (count, width): the rates of the passes
    first to first + count - 1 of an episode, a row per pass.

    ## Examples

    >>> import trafficsim
    >>> rush = trafficsim.Demand([(2, 0.0, 0.2), (2, 0.2)], name="small rush")
    >>> rush.rates(0, 6)[:, 0].tolist()
    [0.0, 0.1, 0.2, 0.2, 0.2, 0.2]
    >>> trafficsim.Demand([(2, 0.0, 0.2), (2, 0.2)], repeat=True).rates(0, 6)[:, 0].tolist()
    [0.0, 0.1, 0.2, 0.2, 0.0, 0.1]
    >>> trafficsim.Demand.named("main-street").rates(0, 1).tolist()
    [[0.08, 0.08, 0.02, 0.02]]
    """

    def __init__(
        self,
        segments: Any,
        *,
        repeat: bool = False,
        name: str | None = None,
        description: str | None = None,
        lanes: int | None = None,
    ) -> None:
        if isinstance(segments, (str, bytes, Mapping)) or not isinstance(segments, Iterable):
            raise TypeError(f"segments must be a list of segments, got {segments!r}")
        segments = list(segments)
        if lanes is not None and (isinstance(lanes, bool) or not isinstance(lanes, int)
                                  or lanes < 1):
            raise ValueError(f"lanes must be a whole number, 1 or more, got {lanes!r}")
        # The rates a pass: one per lane, as many as the first segment that
        # gives a list, or one per edge.
        width = lanes if lanes is not None else next(
            (w for w in map(_width_of, segments) if w is not None), len(EDGES))
        made = tuple(Segment.of(s, f"segment {k + 1}", width) for k, s in enumerate(segments))
        if not made:
            raise ValueError("a demand needs at least one segment")
        if not isinstance(repeat, (bool, np.bool_)):
            raise TypeError(f"repeat must be True or False, got {repeat!r}")
        for field, text in (("name", name), ("description", description)):
            if text is not None and not isinstance(text, str):
                raise TypeError(f"{field} must be a string, got {text!r}")
        self.segments = made
        self.repeat = bool(repeat)
        self.name = name
        self.description = description
        self.period = sum(s.passes for s in made)
        # Where each segment starts, and its rates as arrays, for rates().
        self._starts = list(itertools.accumulate(s.passes for s in made[:-1]))
        self._starts.insert(0, 0)
        self._first = np.array([s.start for s in made])
        self._slope = np.array([np.subtract(s.end, s.start) / s.passes for s in made])
        self._held = np.array(made[-1].end)

    # --- What it gives --------------------------------------------------------------

    @property
    def constant(self) -> bool:
        """True when every pass has the same rates (the environments then
        draw every episode's arrivals from one stream, as the uniform
        arrivals always have)."""
        first = self.segments[0].start
        return all(s.start == first and s.end == first for s in self.segments)

    @property
    def uniform_rate(self) -> float | None:
        """The one rate of a constant demand that is the same at every
        edge, else None."""
        first = self.segments[0].start
        return first[0] if self.constant and len(set(first)) == 1 else None

    @property
    def width(self) -> int:
        """The rates a pass: four, one per edge (EDGES), or one per entry
        lane of a scenario with open edges (Scenario.entry_lanes orders
        them)."""
        return len(self.segments[0].start)

    def rates(self, first: int, count: int) -> npt.NDArray[np.float64]:
        """The rates of passes first .. first + count - 1 of an episode:
        float64 (count, width), a row per pass, the edges in the order of
        EDGES (or the lanes in theirs). Every pass's row is the same however
        the passes are asked for: the rates of pass p of a segment that
        starts at pass s are its start + slope * (p - s), whatever else is
        asked with them."""
        rates = np.empty((count, self.width))
        row, at = 0, first
        while row < count:
            within = at % self.period if self.repeat else at
            if within >= self.period:  # after the last segment: held
                rates[row:] = self._held
                break
            k = bisect.bisect_right(self._starts, within) - 1
            offset = within - self._starts[k]
            take = min(count - row, self.segments[k].passes - offset)
            if self.segments[k].constant:
                rates[row : row + take] = self._first[k]
            else:
                passes = np.arange(offset, offset + take, dtype=np.float64)
                rates[row : row + take] = self._first[k] + self._slope[k] * passes[:, None]
            row += take
            at += take
        return rates

    # --- Made from ---------------------------------------------------------------------

    @classmethod
    def uniform(cls, rate: float = 0.05, lanes: int | None = None) -> Demand:
        """`rate` at every edge, every pass: the arrivals of arrival_rate=;
        with `lanes`, at every one of that many entry lanes."""
        return cls([(1, _rate(rate, "rate"))], name="uniform", description=NAMES["uniform"],
                   lanes=lanes)

    @classmethod
    def named(cls, name: str, **options: Any) -> Demand:
        """The pattern of that name (NAMES says what each stands for), with
        its options (the numbers of its sentence, by the names of its
        function's arguments in this module); ValueError for an unknown name
        or option, and for an option's value TypeError or ValueError naming
        the option."""
        if not isinstance(name, str):
            raise TypeError(f"a demand's name must be a string, got {name!r}")
        if name not in _PATTERNS:
            raise ValueError(f"no demand pattern is named {name!r}: {', '.join(NAMES)}")
        make = _PATTERNS[name]
        known = list(inspect.signature(make).parameters)
        for option in options:
            if option not in known:
                raise ValueError(
                    f"demand {name!r} has no option {option!r}: {', '.join(known)}"
                )
        try:
            return make(**options)
        except (TypeError, ValueError) as error:
            raise type(error)(f"demand {name!r}: {error}") from None

    @classmethod
    def from_toml(cls, source: str | Path) -> Demand:
        """A demand from a TOML file (a path) or text: top-level `name`,
        `description`, `repeat` and `lanes` (all optional) and one
        `[[segment]]` table per segment with `passes`, `rates` (a number, or
        one for each edge or lane) and optionally `to`. ValueError, naming the file and the field, for
        one that does not parse or holds a bad value.

            name = "evening"
            repeat = false
            [[segment]]
            passes = 4000
            rates = 0.02
            to = [0.02, 0.09, 0.05, 0.05]
        """
        where, table = read_toml(source, "demand")
        return cls.from_table(table, f"demand {where}")

    @classmethod
    def from_table(cls, table: dict[str, Any], where: str = "demand") -> Demand:
        """A demand from a TOML file's table, as from_toml reads it (`where`
        names it in errors: "demand x.toml", "scenario x.toml [demand]")."""
        unknown = set(table) - {"name", "description", "repeat", "segment", "lanes"}
        if unknown:
            raise ValueError(f"the {where} has no field {sorted(unknown)[0]!r}")
        if "segment" not in table:
            raise ValueError(f"the {where} needs at least one [[segment]]")
        try:
            return cls(table["segment"], repeat=table.get("repeat", False),
                       name=table.get("name"), description=table.get("description"),
                       lanes=table.get("lanes"))
        except (TypeError, ValueError) as error:
            raise type(error)(f"the {where}: {error}") from None

    @classmethod
    def of(cls, value: Any) -> Demand:
        """What an environment's `demand=` takes: a Demand as it is, a
        pattern's name, or a path of a TOML file (a pathlib.Path, or a
        string ending in .toml)."""
        if isinstance(value, Demand):
            return value
        if isinstance(value, Path) or (isinstance(value, str) and value.endswith(".toml")):
            return cls.from_toml(value)
        if isinstance(value, str):
            return cls.named(value)
        raise TypeError(f"demand must be a Demand, a pattern's name or a .toml file, got {value!r}")

    # --- A value -------------------------------------------------------------------------

    def _key(self) -> tuple[Any, ...]:
        return (self.segments, self.repeat)

    def __eq__(self, other: object) -> bool:
        """Equal when they give the same rates the same way (names aside)."""
        return isinstance(other, Demand) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        label = f" {self.name!r}" if self.name else ""
        shape = "repeated" if self.repeat else "then held"
        return f"<Demand{label}: {len(self.segments)} segments over {self.period} passes, {shape}>"

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuilt, (self.segments, self.repeat, self.name, self.description))


def _rebuilt(segments: Any, repeat: bool, name: str | None, description: str | None) -> Demand:
    return Demand(segments, repeat=repeat, name=name, description=description)


# --- The named patterns -----------------------------------------------------------------

# An episode of the environments' defaults: 1000 steps of 10 passes.
_EPISODE = 10_000


def _uniform(rate: float = 0.05) -> Demand:
    return Demand.uniform(rate)


def _main_street(main: float = 0.08, side: float = 0.02) -> Demand:
    main, side = _rate(main, "main"), _rate(side, "side")
    return Demand([(1, (main, main, side, side))], name="main-street",
                  description=NAMES["main-street"])


def _rush_hour(base: float = 0.02, peak: float = 0.09, rise: int = 4000, top: int = 2000) -> Demand:
    base, peak = _rate(base, "base"), _rate(peak, "peak")
    rise, top = _passes(rise, "rise"), _passes(top, "top")
    return Demand([(rise, base, peak), (top, peak), (rise, peak, base)],
                  name="rush-hour", description=NAMES["rush-hour"])


def _tidal(heavy: float = 0.09, light: float = 0.02, half: int = _EPISODE // 2) -> Demand:
    heavy, light, half = _rate(heavy, "heavy"), _rate(light, "light"), _passes(half, "half")
    # East and south in the morning, west and north in the evening.
    return Demand([(half, (heavy, light, light, heavy)), (half, (light, heavy, heavy, light))],
                  repeat=True, name="tidal", description=NAMES["tidal"])


def _surges(base: float = 0.03, surge: float = 0.3, count: int = 6, seed: int = 0,
            period: int = _EPISODE) -> Demand:
    """Quiet arrivals with `count` surges at random times and edges, each
    200 to 400 passes long, drawn from `seed`: the same seed, the same
    surges; the pattern repeats every `period` passes."""
    base, surge = _rate(base, "base"), _rate(surge, "surge")
    for field, value in (("count", count), ("seed", seed), ("period", period)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
            raise ValueError(f"surges' {field} must be a whole number, 0 or more, got {value!r}")
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence([2027, int(seed)])))
    quiet = (base,) * len(EDGES)
    # A surge somewhere in each of `count` equal stretches of the period.
    stretch = period // max(int(count), 1)
    if count and stretch < 400:
        raise ValueError(f"surges: {count} surges do not fit in {period} passes")
    segments: list[Any] = []
    for _ in range(int(count)):
        length = int(rng.integers(200, 401))
        before = int(rng.integers(0, stretch - length + 1))
        rates = list(quiet)
        rates[int(rng.integers(len(EDGES)))] = surge
        after = stretch - before - length
        segments += [(before, quiet)] if before else []
        segments += [(length, tuple(rates))]
        segments += [(after, quiet)] if after else []
    left = period - stretch * int(count)
    if left or not segments:
        segments.append((max(left, 1), quiet))
    return Demand(segments, repeat=True, name="surges", description=NAMES["surges"])


def _gridlock(rate: float = 0.5) -> Demand:
    return Demand([(1, _rate(rate, "rate"))], name="gridlock", description=NAMES["gridlock"])


#: The named patterns, each with what it stands for.
NAMES: dict[str, str] = {
    "uniform": "Today's arrivals: the same rate at every edge, every pass (0.05 a pass, "
    "arrival_rate's default).",
    "main-street": "A main street: the east-west roads carry four times the traffic of the "
    "north-south ones (0.08 against 0.02 a pass).",
    "rush-hour": "A rush hour: demand rises from 0.02 to a peak of 0.09 a pass over 4,000 "
    "passes, holds it for 2,000 and falls back as slowly.",
    "tidal": "A tidal flow: eastbound and southbound traffic heavy (0.09) and the opposite "
    "light (0.02) for 5,000 passes, then the other way round, and so on.",
    "surges": "Surges: quiet arrivals (0.03) with six surges of 0.3 a pass at one edge, "
    "200 to 400 passes each, at times and edges drawn from a seed, every 10,000 passes.",
    "gridlock": "Beyond what the roads carry: 0.5 a pass at every edge, so the table fills "
    "within a few hundred passes and jams form wherever the signals let them.",
}

_PATTERNS = {
    "uniform": _uniform,
    "main-street": _main_street,
    "rush-hour": _rush_hour,
    "tidal": _tidal,
    "surges": _surges,
    "gridlock": _gridlock,
}
