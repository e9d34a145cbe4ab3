"""The benchmark: every controller on every demand pattern of a scenario
over a fixed set of held-out seeds, each figure with its median and a 95 %
bootstrap interval, the same table on every machine.

    python3 -m trafficsim.benchmark [--scenario NAME|FILE] [--seeds N] [--quick] [--out DIR]
                                    [--controller MODULE:NAME|POLICY]... [--delay-curve FILE.png]

Each controller (trafficsim.controllers.standard(scenario=, demand=,
min_green=), the best fixed cycle that controllers.search_fixed_cycle finds
on training seeds, and any of the user's beside them) drives episodes of
every named demand pattern (trafficsim.demand.NAMES), one episode per seed,
each the same episode a SignalControlEnv reset with that seed gives. Run by
default through VectorSignalControlEnv on the cores this process may use,
or as tasks on any concurrent.futures executor or Dask Client (through
trafficsim.sweep), the figures are the same, byte for byte, whatever runs
them: each episode's depend on its controller, pattern, seed and settings
alone, they are put together in a fixed order, and every interval is drawn
from a generator of its own seeded by BOOTSTRAP_SEED and the row's identity.

On a scenario with open edges a pattern's rate at an edge is read as the
rate of each entry lane of that edge (lane_demand): "uniform" is 0.05
arrivals a pass on every entry lane, the named grids' own demand. For each
episode, from the info keys of its steps (summed over the steps) and the
world's trips_under_way() at its end (a pass is a second):

- throughput: trips finished per 1,000 passes;
- travel_time: the mean travel time of a finished trip, arrival to exit,
  entry queue included (trip_passes / trips_finished);
- delay: the mean delay of a vehicle: its travel time less its free-flow
  time, that is the passes it spent in its entry queue and those on the map
  in which it made no plain step, over the finished trips and the vehicles still
  under way at the end (on the map or in an entry queue, with their delay
  so far): (trip_delay + their delay) / (trips + vehicles under way), so
  that a controller that keeps vehicles from finishing is not rewarded for
  it;
- waiting_time: the mean passes a vehicle stood still or waited in its entry
  queue, over the same vehicles;
- stops: the mean times a vehicle came to a stand on the map, over the same
  vehicles;
- queue: the mean queue of an approach: queued_at summed over the episode,
  over passes x approaches (4 at each crossroads);
- backlog: the arrivals waiting in the entry queues at the end
  (entry_waiting).

On wrapping edges (the classic world), from each episode's measured world:

- mean_wait: the mean waiting time of a vehicle (passes it has stood
  still, over every vehicle of every pass);
- waiting: the vehicles standing still a pass;
- crossings_per_1000: crossings of a signalled stop line per 1,000 passes;
- worst_wait: the mean waiting time of the worst episode;
- jams: the episodes in which a jam set in: at the episode's end some
  vehicle has stood still for JAM_PASSES passes in a row or more (five
  signal cycles; a queue that a signal serves moves within one);
- mean_return: the return, minus the waiting vehicles summed over every
  pass.

A row's figure is the mean over its episodes (each episode weighs the
same), with the median over them and a 95 % percentile bootstrap interval of
the mean (RESAMPLES resamples of the episodes); worst_wait and jams are over
the episodes already and have none. "vs fixed time" is the row's mean delay
(open edges) or mean waiting time (wrapping) over fixed time's on the same
pattern, with a paired bootstrap interval (the same resampled seeds for
both). "reacts": the controller's actions on the first seed are replayed,
open loop, on the other seeds, and the controller is asked at every step
what it would do there; reacts is the share of those steps at which its
actions differ from the replayed ones (0 %: an open-loop plan, as fixed time
is).

Settings: FULL (the classic table: seeds 0 to 15, which no training in this
package draws from; 1,000 steps of 10 passes), SCENARIO (every other
scenario: seeds 0 to DEFAULT_SEEDS - 1, 720 steps of 5 passes, an hour,
min green 10 passes), QUICK and QUICK_SCENARIO (2 seeds, 30 steps, well
under a second), or any Settings of one's own.

DEFAULT_SEEDS, measured with `--choose-seeds 64` (choose_seeds): every
built-in controller (controllers.standard()) on grid4x4 with every
pattern over seeds 0 to 63; the pairs of them on a pattern whose mean
delays differ by 10 % or more (67 pairs, each apart over the 64 seeds);
the smallest N such that, for N and every larger count up to 32, in every
block of N of the 64 seeds (0 to N - 1, N to 2N - 1, ...) the 95 %
intervals of every such pair are apart, and the rows' intervals over the
blocks hold the rows' means over all 64 seeds as often as 95 % intervals
should (not less often by more than two standard errors). The pairs are
apart from 2 seeds on; the intervals hold the mean 80 % of the time with 4
seeds, 91 % with 10 and 94 % with 11, so 11.
"""

from __future__ import annotations

import argparse
import copy
import csv
import dataclasses
import importlib
import io
import math
import os
import sys
import time
import zlib
from typing import Any, Iterable, NamedTuple, Sequence

import numpy as np

from . import controllers as _controllers
from ._core import MAX_PASSES
from ._cores import usable_cores
from ._files import write_file
from .demand import NAMES, Demand
from .scenario import Scenario
from .sweep import progress_bar
from .vector import VectorSignalControlEnv

__all__ = [
    "BOOTSTRAP_SEED", "CURVE_RATES", "DEFAULT_SEEDS", "FULL", "JAM_PASSES", "QUICK",
    "QUICK_SCENARIO", "RESAMPLES", "Row", "SCENARIO", "Settings", "TRAINING_SEEDS", "Table",
    "bootstrap", "choose_seeds", "summary", "Curve", "delay_curve", "lane_demand", "main", "run",
]

#: A vehicle that has stood still this many passes in a row (five signal
#: cycles) at an episode's end marks a jam.
JAM_PASSES = 200
#: The bootstrap's resamples, and the constant its generators are seeded
#: with, beside the row's identity (controller, pattern, figure).
RESAMPLES = 10_000
BOOTSTRAP_SEED = 45
#: Seeds of a table on any scenario but the classic one, as choose_seeds
#: measured on grid4x4 (the module's description says how).
DEFAULT_SEEDS = 11
#: The seeds the best fixed cycle is searched on: never a table's.
TRAINING_SEEDS = _controllers.TRAINING_SEEDS
#: The uniform rates a lane of the delay curve.
CURVE_RATES = (0.02, 0.05, 0.08, 0.1, 0.12, 0.15, 0.2, 0.25, 0.3)


@dataclasses.dataclass(frozen=True)
class Settings:
    """What every episode of a benchmark runs with: one episode for each of
    `seeds` (whole numbers, 0 or more; any sequence of them, kept as a
    tuple), each `steps` steps long (1 or more) of `passes_per_step` passes
    (1 to MAX_PASSES), the controllers' minimum green `min_green` passes
    (None: each controller's default). TypeError for a field of the wrong
    type, ValueError for one out of range, each naming the field, when the
    Settings are made."""

    seeds: tuple[int, ...]
    steps: int
    passes_per_step: int = 10
    min_green: int | None = None

    def __post_init__(self) -> None:
        seeds = self.seeds
        if isinstance(seeds, (str, bytes)) or not isinstance(seeds, Iterable):
            raise TypeError(f"seeds must be a sequence of seeds, got {seeds!r}")
        seeds = tuple(seeds)
        if not seeds:
            raise ValueError("seeds must hold one seed or more, got ()")
        seeds = tuple(_whole_number(seed, "each of seeds", 0) for seed in seeds)
        object.__setattr__(self, "seeds", seeds)
        object.__setattr__(self, "steps", _whole_number(self.steps, "steps", 1))
        object.__setattr__(self, "passes_per_step",
                           _whole_number(self.passes_per_step, "passes_per_step", 1, MAX_PASSES))
        if self.min_green is not None:
            object.__setattr__(self, "min_green", _whole_number(self.min_green, "min_green", 0))

    @property
    def passes(self) -> int:
        return self.steps * self.passes_per_step


def _whole_number(value: Any, field: str, low: int, high: int | None = None) -> int:
    """`value` as an int, checked as the package checks whole numbers: an
    int or numpy integer, not a bool (TypeError), from `low` to `high`
    (ValueError), each message naming `field`."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{field} must be a whole number, got {value!r}")
    if value < low or (high is not None and value > high):
        span = f"{low} or more" if high is None else f"from {low} to {high}"
        raise ValueError(f"{field} must be {span}, got {value!r}")
    return int(value)


FULL = Settings(seeds=tuple(range(16)), steps=1000)
QUICK = Settings(seeds=(0, 1), steps=30)
SCENARIO = Settings(seeds=tuple(range(DEFAULT_SEEDS)), steps=720, passes_per_step=5, min_green=10)
QUICK_SCENARIO = Settings(seeds=(0, 1), steps=30, passes_per_step=5, min_green=10)


# --- The figures -------------------------------------------------------------------------


class _Figure(NamedTuple):
    field: str  # its name in the CSV files and on Row
    heading: str  # its heading in the printed table
    form: str  # how its values print
    per_episode: bool  # a mean over the episodes, with a median and an interval


_WRAP = (
    _Figure("mean_wait", "mean_wait", "{:.3f}", True),
    _Figure("waiting", "waiting", "{:.2f}", True),
    _Figure("crossings_per_1000", "crossings/1000", "{:.1f}", True),
    _Figure("worst_wait", "worst_wait", "{:.3f}", False),
    _Figure("jams", "jams", "{}", False),
    _Figure("mean_return", "mean_return", "{:.0f}", True),
)
_OPEN = (
    _Figure("throughput", "trips/1000", "{:.1f}", True),
    _Figure("travel_time", "travel time", "{:.1f}", True),
    _Figure("delay", "delay", "{:.1f}", True),
    _Figure("waiting_time", "waiting time", "{:.1f}", True),
    _Figure("stops", "stops", "{:.2f}", True),
    _Figure("queue", "queue", "{:.2f}", True),
    _Figure("backlog", "backlog", "{:.1f}", True),
)
# What each episode gives, in episodes.csv's order (the figures a row is the
# mean of, and what the others come from).
_WRAP_EPISODE = ("mean_wait", "waiting", "crossings_per_1000", "jammed", "mean_return")
_OPEN_EPISODE = ("throughput", "travel_time", "delay", "waiting_time", "stops", "queue",
                 "backlog", "trips", "under_way")
# The figure "vs fixed time" divides.
_HEADLINE = {False: "mean_wait", True: "delay"}


def bootstrap(values: Sequence[float], identity: Sequence[str] = (),
              resamples: int = RESAMPLES) -> tuple[float, float]:
    """The 95 % percentile bootstrap interval of the mean of `values`: the
    2.5th and 97.5th percentiles (numpy's linear rule) of the means of
    `resamples` resamples of them, each as many values drawn with
    replacement, by a numpy Generator (PCG64) seeded with BOOTSTRAP_SEED and
    the CRC-32 of each string of `identity`. The same values and identity
    give the same interval, byte for byte, in any process or thread."""
    data = np.asarray(values, dtype=np.float64)
    if data.ndim != 1 or len(data) == 0:
        raise ValueError("bootstrap needs one value or more")
    rng = _generator(identity)
    means = data[rng.integers(0, len(data), size=(resamples, len(data)))].mean(axis=1)
    low, high = np.percentile(means, [2.5, 97.5])
    return float(low), float(high)


def summary(values: Sequence[float],
            identity: Sequence[str] = ()) -> tuple[float, float, float, float]:
    """A row's figure from its episodes' `values`: their mean (math.fsum
    over their count), their median (numpy's: the middle value, or the mean
    of the two middle ones) and the bootstrap interval of the mean, as
    (mean, median, low, high)."""
    values = [float(v) for v in values]
    return (_mean(values), float(np.median(values)), *bootstrap(values, identity))


def _ratio_interval(values: Sequence[float], of: Sequence[float],
                    identity: Sequence[str]) -> tuple[float, float]:
    """The 95 % interval of mean(values) / mean(of), the two paired by seed:
    each resample draws the same seeds for both."""
    a, b = np.asarray(values, dtype=np.float64), np.asarray(of, dtype=np.float64)
    picks = _generator(identity).integers(0, len(a), size=(RESAMPLES, len(a)))
    with np.errstate(divide="ignore", invalid="ignore"):
        ratios = a[picks].mean(axis=1) / b[picks].mean(axis=1)
    low, high = np.percentile(ratios, [2.5, 97.5])
    return float(low), float(high)


def _generator(identity: Sequence[str]) -> np.random.Generator:
    words = [BOOTSTRAP_SEED] + [zlib.crc32(str(part).encode()) for part in identity]
    return np.random.Generator(np.random.PCG64(np.random.SeedSequence(words)))


@dataclasses.dataclass(frozen=True)
class Row:
    """One controller on one pattern: the figures over its episodes.

    means, medians and intervals map each figure's field to its mean over
    the episodes, its median and its 95 % bootstrap interval (low, high)
    (worst_wait and jams, over the episodes already, have neither median
    nor interval); each figure's mean also reads as an attribute
    (row.delay, row.mean_wait). vs_fixed_time: the headline figure's mean
    over fixed time's, with its interval, or None without fixed time;
    reacts: the share of replayed steps at which the controller acted
    otherwise, or None with one seed."""

    controller: str
    demand: str
    episodes: int
    means: dict[str, float]
    medians: dict[str, float]
    intervals: dict[str, tuple[float, float]]
    vs_fixed_time: tuple[float, float, float] | None = None
    reacts: float | None = None

    def __getattr__(self, name: str) -> Any:
        means = self.__dict__.get("means", {})
        if name in means:
            return means[name]
        raise AttributeError(name)


class Table:
    """The benchmark's results: a Row per pattern and controller, patterns
    in the order given, controllers in the order given within each; each
    episode's figures (`episodes`: (controller, demand, seed, figures)); and
    the seconds each controller took (`times`), on `cores` cores, which the
    Markdown and the command's standard error show (they are not the same
    from run to run; everything else is)."""

    def __init__(self, rows: Sequence[Row], settings: Settings, *, scenario: Scenario | None = None,
                 episodes: Sequence[tuple[str, str, int, dict[str, float]]] = (),
                 times: dict[str, float] | None = None, cores: int | None = None,
                 search_seconds: float | None = None) -> None:
        self.rows = tuple(rows)
        self.settings = settings
        self.scenario = Scenario.of(scenario)
        self.episodes = tuple(episodes)
        self.times = dict(times or {})
        self.cores = cores
        self.search_seconds = search_seconds

    @property
    def open(self) -> bool:
        return self.scenario.open

    @property
    def figures(self) -> tuple[_Figure, ...]:
        return _OPEN if self.open else _WRAP

    def cells(self) -> list[list[str]]:
        """The rows as the table prints them, headings first: each figure's
        mean with its interval, "vs fixed time" and "reacts"."""
        figures = self.figures
        head = ["demand", "controller"] + [f.heading for f in figures] + ["vs fixed time", "reacts"]
        body = []
        for row in self.rows:
            cells = [row.demand, row.controller]
            for f in figures:
                text = _number(f.form, row.means[f.field])
                if f.field in row.intervals:
                    low, high = row.intervals[f.field]
                    text += f" [{_number(f.form, low)}, {_number(f.form, high)}]"
                cells.append(text)
            if row.vs_fixed_time is None:
                cells.append("n/a")
            else:
                ratio, low, high = row.vs_fixed_time
                cells.append(f"{_number('{:.2f}', ratio)} [{_number('{:.2f}', low)}, "
                             f"{_number('{:.2f}', high)}]" if not math.isnan(ratio) else "n/a")
            cells.append(_reacts(row.reacts))
            body.append(cells)
        return [head] + body

    def median_cells(self) -> list[list[str]]:
        """Each figure's median over the episodes, headings first."""
        figures = [f for f in self.figures if f.per_episode]
        return [["demand", "controller"] + [f.heading for f in figures]] + [
            [row.demand, row.controller] + [_number(f.form, row.medians[f.field]) for f in figures]
            for row in self.rows
        ]

    def text(self, times: bool = False) -> str:
        """Plain tables, columns aligned, as `python3 -m
        trafficsim.benchmark` prints them: the means with their intervals,
        then the medians (and with `times`, the seconds each controller
        took)."""
        parts = [self._heading(), "means, 95 % bootstrap intervals:"]
        parts += _aligned(self.cells())
        parts += ["", "medians:"] + _aligned(self.median_cells())
        if times and self.times:
            parts += ["", self._times_line()]
        return "\n".join(parts) + "\n"

    def markdown(self, times: bool = True) -> str:
        """The tables in Markdown (and with `times`, the seconds each
        controller took, beneath)."""
        lines = [self._heading(), "", "Means, with 95 % bootstrap intervals of the mean:", ""]
        lines += _markdown(self.cells())
        lines += ["", "Medians over the episodes:", ""] + _markdown(self.median_cells())
        if times and self.times:
            lines += ["", self._times_line()]
        return "\n".join(lines) + "\n"

    def csv(self) -> str:
        """A line per row: each figure's mean, median and interval, vs
        fixed time with its interval, reacts (a share), the episodes."""
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        head = ["demand", "controller"]
        for f in self.figures:
            head += [f.field] + ([f"{f.field}_median", f"{f.field}_low", f"{f.field}_high"]
                                 if f.per_episode else [])
        writer.writerow(head + ["vs_fixed_time", "vs_fixed_time_low", "vs_fixed_time_high",
                                "reacts", "episodes"])
        for row in self.rows:
            line = [row.demand, row.controller]
            for f in self.figures:
                line.append(repr(row.means[f.field]))
                if f.per_episode:
                    line += [repr(row.medians[f.field])] + [repr(v) for v in row.intervals[f.field]]
            versus = row.vs_fixed_time
            line += [""] * 3 if versus is None else [repr(v) for v in versus]
            line += ["" if row.reacts is None else repr(row.reacts), row.episodes]
            writer.writerow(line)
        return out.getvalue()

    def episodes_csv(self) -> str:
        """A line per episode: controller, demand, seed and every figure of
        the episode (the table's means are their means)."""
        fields = _OPEN_EPISODE if self.open else _WRAP_EPISODE
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(["controller", "demand", "seed", *fields])
        for controller, demand, seed, figures in self.episodes:
            writer.writerow([controller, demand, seed, *(repr(figures[f]) for f in fields)])
        return out.getvalue()

    def chart(self) -> bytes:
        """A PNG: under each controller, each pattern's mean delay and
        throughput (open edges) or vehicles standing still a pass and
        episodes in which a jam set in (wrapping), with their intervals."""
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        demands = list(dict.fromkeys(row.demand for row in self.rows))
        names = list(dict.fromkeys(row.controller for row in self.rows))
        cell = {(row.demand, row.controller): row for row in self.rows}
        figure, panels = plt.subplots(1, 2, figsize=(12, 4.5))
        width = 0.8 / len(names)
        panes = ((("delay", "mean delay of a vehicle (passes)"),
                  ("throughput", "trips finished per 1,000 passes")) if self.open else
                 (("waiting", "vehicles standing still a pass"),
                  ("jams", "episodes in which a jam set in")))
        for axes, (field, label) in zip(panels, panes):
            for k, name in enumerate(names):
                at = [d for d in demands if (d, name) in cell]
                rows = [cell[d, name] for d in at]
                values = np.array([r.means[field] for r in rows], dtype=float)
                spans = None
                if all(field in r.intervals for r in rows):
                    spans = np.array([[v - r.intervals[field][0], r.intervals[field][1] - v]
                                      for v, r in zip(values, rows)]).T
                places = np.array([demands.index(d) for d in at])
                axes.bar(places + (k - (len(names) - 1) / 2) * width, values, width, label=name,
                         yerr=spans, capsize=1.5, error_kw={"elinewidth": 0.6})
            axes.set_xticks(np.arange(len(demands)), demands, fontsize=8)
            axes.set_ylabel(label)
        if self.open:
            panels[0].set_yscale("log")  # gridlock's delays are a hundred times the others'
        else:
            panels[1].set_ylim(0, len(self.settings.seeds))
        handles, labels = panels[0].get_legend_handles_labels()
        figure.legend(handles, labels, fontsize=8, loc="lower center", ncol=min(len(names), 8),
                      frameon=False)
        figure.suptitle(self._heading(), fontsize=9)
        figure.tight_layout(rect=(0, 0.07, 1, 1))
        return _png(figure, plt)

    def write(self, folder: str) -> list[str]:
        """results.csv, results.md, episodes.csv and, with matplotlib,
        results.png (the chart) in `folder` (made when missing), each
        written whole or not at all. Returns their paths."""
        os.makedirs(folder, exist_ok=True)
        written = []
        files = [("results.csv", self.csv().encode()), ("results.md", self.markdown().encode()),
                 ("episodes.csv", self.episodes_csv().encode())]
        try:
            files.append(("results.png", self.chart()))
        except ImportError:
            pass
        for name, data in files:
            path = os.path.join(folder, name)
            write_file(path, data)
            written.append(path)
        return written

    def _heading(self) -> str:
        s = self.settings
        seeds = f"seeds {s.seeds[0]} to {s.seeds[-1]}" if s.seeds == tuple(
            range(s.seeds[0], s.seeds[-1] + 1)) else f"seeds {', '.join(map(str, s.seeds))}"
        where = "" if self.scenario.is_classic else f"{self.scenario.name or 'scenario'}: "
        green = "" if s.min_green is None else f", min green {s.min_green} passes"
        return (f"{where}{len(s.seeds)} episodes a row ({seeds}), {s.steps} steps of "
                f"{s.passes_per_step} passes{green}")

    def _times_line(self) -> str:
        cores = f" on {self.cores} cores" if self.cores else " (its tasks' seconds, summed)"
        parts = [f"{name} {seconds:.2f} s" for name, seconds in self.times.items()]
        line = f"Time each controller took{cores}: " + ", ".join(parts)
        if self.search_seconds is not None:
            line += (f"; the best fixed cycle's search on training seeds "
                     f"{TRAINING_SEEDS[0]} to {TRAINING_SEEDS[-1]}: {self.search_seconds:.1f} s")
        return line + "."


def _number(form: str, value: float) -> str:
    if isinstance(value, float) and math.isnan(value):
        return "n/a"
    return form.format(value)


def _reacts(share: float | None) -> str:
    if share is None:
        return "n/a"
    if share == 0:
        return "no 0.0 %"
    return "yes < 0.1 %" if share < 0.001 else f"yes {100 * share:.1f} %"


def _aligned(cells: list[list[str]]) -> list[str]:
    widths = [max(len(row[k]) for row in cells) for k in range(len(cells[0]))]
    lines = []
    for row in cells:
        parts = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
        parts += [cell.rjust(width) for cell, width in zip(row[2:], widths[2:])]
        lines.append("  ".join(parts).rstrip())
    return lines


def _markdown(cells: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(cells[0]) + " |",
             "|" + "|".join(["---"] * 2 + ["---:"] * (len(cells[0]) - 2)) + "|"]
    return lines + ["| " + " | ".join(row) + " |" for row in cells[1:]]


def _png(figure: Any, plt: Any) -> bytes:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=80, metadata={"Software": None})
    plt.close(figure)
    return buffer.getvalue()


# --- Demand on open edges ----------------------------------------------------------------


def lane_demand(scenario: Any, demand: Any) -> Demand:
    """`demand` as the benchmark runs it on `scenario`: as it is on wrapping
    edges or where it has a rate for each entry lane; on open edges a demand
    of one rate an edge becomes one of a rate for each entry lane, each lane
    taking its edge's rate (the eastbound lanes, from the top road down,
    the edge's first rate, and so on: Scenario.entry_lanes' order), so that
    a pattern means the same traffic a lane on every grid. Name and
    description are kept."""
    scenario = Scenario.of(scenario)
    demand = Demand.of(demand)
    if not scenario.open or demand.width == scenario.entry_lanes:
        return scenario.demand_for(demand)
    if demand.width != 4:
        return scenario.demand_for(demand)  # refused, with the scenario's message
    counts = (scenario.rows, scenario.rows, scenario.columns, scenario.columns)
    if sum(counts) != scenario.entry_lanes:
        raise ValueError(f"scenario: {scenario.entry_lanes} entry lanes are not a lane each way "
                         "on every road; give the demand a rate for each entry lane")

    def spread(rates: tuple[float, ...]) -> tuple[float, ...]:
        return tuple(rate for rate, count in zip(rates, counts) for _ in range(count))

    return Demand([(s.passes, spread(s.start), spread(s.end)) for s in demand.segments],
                  repeat=demand.repeat, name=demand.name, description=demand.description,
                  lanes=scenario.entry_lanes)


# --- Running episodes --------------------------------------------------------------------


class _Together:
    """Controllers side by side: the k-th drives rows k * count to
    (k + 1) * count - 1 of a batch, each its own pattern's."""

    def __init__(self, controllers: Sequence[Any], count: int) -> None:
        self.controllers = list(controllers)
        self.count = count

    def __call__(self, observations: Any, starts: Any) -> Any:
        parts = []
        for k, controller in enumerate(self.controllers):
            rows = slice(k * self.count, (k + 1) * self.count)
            parts.append(np.asarray(controller(observations[rows],
                                               None if starts is None else starts[rows])))
        return np.concatenate(parts)


class _Run(NamedTuple):
    """What one controller's episodes give, per pattern: each episode's
    figures, in the order of the seeds; the replayed steps at which its own
    actions were the replayed ones, and those compared; the seconds it
    took."""

    episodes: list[list[dict[str, float]]]
    same: list[int]
    compared: int
    seconds: float


_TRIP_KEYS = ("trips_finished", "trip_passes", "trip_delay", "trip_waiting", "trip_stops")


def _episodes(controllers: Sequence[Any], demands: Sequence[Demand], settings: Settings,
              scenario: Scenario, threads: int | None, reacts: bool = True,
              progress: Any = None) -> _Run:
    """The episodes of one controller (controllers[j] on demands[j], each a
    fresh copy) on every seed, all the worlds of one vector environment,
    and, with `reacts` and two seeds or more, its first seed's actions
    replayed on the others."""
    started = time.perf_counter()
    seeds = settings.seeds
    count = len(seeds)
    mode = getattr(controllers[0], "action_mode", "flip")
    together = _Together([copy.deepcopy(c) for c in controllers], count)
    pairs = [(d, s) for d in demands for s in seeds]
    env = VectorSignalControlEnv(
        len(pairs), passes_per_step=settings.passes_per_step, horizon=settings.steps,
        threads=threads, action_mode=mode, demand=[d for d, _ in pairs], scenario=scenario,
    )
    open_edges = scenario.open
    n = len(pairs)
    returns = np.zeros(n)
    sums = {key: np.zeros(n, dtype=np.int64) for key in _TRIP_KEYS}
    queued = np.zeros(n, dtype=np.int64)
    firsts = [j * count for j in range(len(demands))]
    plans = []
    figures = []
    try:
        if not open_edges:
            for world in env.worlds:
                world.measuring = True
        observations, _ = env.reset(seed=[s for _, s in pairs])
        starts = np.ones(n, dtype=bool)
        info: dict[str, Any] = {}
        for _ in range(settings.steps):
            actions = together(observations, starts)
            plans.append(np.array(actions[firsts]))
            observations, rewards, _, _, info = env.step(actions)
            starts = None
            returns += rewards
            if open_edges:
                for key in _TRIP_KEYS:
                    sums[key] += info[key]
                queued += info["queued_at"].sum(axis=(1, 2))
            if progress is not None:
                progress(1)
        for i, world in enumerate(env.worlds):
            if open_edges:
                figures.append(_open_figures(sums, i, queued[i], info, world, settings, scenario))
            else:
                totals = world.totals()
                figures.append({
                    "mean_wait": totals["mean_wait"],
                    "waiting": totals["mean_vehicles"] - totals["mean_moving"],
                    "crossings_per_1000": totals["crossings_per_1000"],
                    "jammed": float(world.last_pass()["max_wait"] >= JAM_PASSES),
                    "mean_return": float(returns[i]),
                })
    finally:
        env.close()
    same = [0] * len(demands)
    compared = 0
    if reacts and count > 1:
        same, compared = _replayed(controllers, demands, settings, scenario, threads, plans, mode,
                                   progress)
    episodes = [figures[j * count : (j + 1) * count] for j in range(len(demands))]
    return _Run(episodes, same, compared, time.perf_counter() - started)


def _open_figures(sums: dict[str, Any], i: int, queued: int, info: dict[str, Any], world: Any,
                  settings: Settings, scenario: Scenario) -> dict[str, float]:
    """One episode's figures at open edges, as the module's description
    defines them."""
    trips = int(sums["trips_finished"][i])
    away = world.trips_under_way()
    under_way = away["vehicles"]
    vehicles = trips + under_way

    def per_vehicle(key: str, part: str) -> float:
        return (int(sums[key][i]) + away[part]) / vehicles if vehicles else math.nan

    return {
        "throughput": 1000.0 * trips / settings.passes,
        "travel_time": int(sums["trip_passes"][i]) / trips if trips else math.nan,
        "delay": per_vehicle("trip_delay", "delay"),
        "waiting_time": per_vehicle("trip_waiting", "waiting"),
        "stops": per_vehicle("trip_stops", "stops"),
        "queue": int(queued) / (settings.passes * 4 * scenario.crossroads),
        "backlog": float(info["entry_waiting"][i]),
        "trips": float(trips),
        "under_way": float(under_way),
    }


def _replayed(controllers: Sequence[Any], demands: Sequence[Demand], settings: Settings,
              scenario: Scenario, threads: int | None, plans: list[Any],
              mode: str, progress: Any = None) -> tuple[list[int], int]:
    """Each pattern's first-seed actions (`plans`, a step's (patterns,
    crossroads) each) replayed on the other seeds, with a fresh copy of the
    controller asked at every step what it would do: per pattern, the
    episode steps at which its actions were the replayed ones, and the
    steps compared per pattern."""
    others = settings.seeds[1:]
    count = len(others)
    together = _Together([copy.deepcopy(c) for c in controllers], count)
    pairs = [(d, s) for d in demands for s in others]
    env = VectorSignalControlEnv(
        len(pairs), passes_per_step=settings.passes_per_step, horizon=settings.steps,
        threads=threads, action_mode=mode, demand=[d for d, _ in pairs], scenario=scenario,
    )
    same = np.zeros(len(pairs), dtype=np.int64)
    try:
        observations, _ = env.reset(seed=[s for _, s in pairs])
        starts = np.ones(len(pairs), dtype=bool)
        for plan in plans:
            replay = np.repeat(np.asarray(plan), count, axis=0)
            own = np.asarray(together(observations, starts))
            starts = None
            same += ((own != 0) == (replay != 0)).all(axis=1)
            observations, _, _, _, _ = env.step(replay)
            if progress is not None:
                progress(1)
    finally:
        env.close()
    per_pattern = [int(same[j * count : (j + 1) * count].sum()) for j in range(len(demands))]
    return per_pattern, count * len(plans)


def _task(item: tuple) -> _Run:
    """One task of a sweep: a controller on one pattern, every seed."""
    controller, demand, settings, scenario, reacts = item
    return _episodes([controller], [demand], settings, scenario, threads=1, reacts=reacts)


def _mean(values: Iterable[float]) -> float:
    values = list(values)
    return math.fsum(values) / len(values)


def _name(controller: Any) -> str:
    return (getattr(controller, "name", None) or getattr(controller, "__name__", None)
            or type(controller).__name__)


def _standard(scenario: Scenario, demand: Demand, settings: Settings) -> list[Any]:
    """The standard controllers for `scenario` and `demand`."""
    return list(_controllers.standard(passes_per_step=settings.passes_per_step,
                                      scenario=scenario, demand=demand,
                                      min_green=settings.min_green))


def _searched(scenario: Scenario, demand: Demand, settings: Settings) -> Any:
    """The best fixed cycle for `demand`, searched on TRAINING_SEEDS with
    the table's step length and episode length."""
    overlap = set(TRAINING_SEEDS) & set(settings.seeds)
    if overlap:
        raise ValueError(f"the seeds {sorted(overlap)} are the best fixed cycle's training seeds")
    return _controllers.search_fixed_cycle(scenario=scenario, demand=demand, seeds=TRAINING_SEEDS,
                  passes_per_step=settings.passes_per_step, steps=settings.steps)


def run(
    controllers: Sequence[Any] = (),
    *,
    standard: bool = True,
    scenario: Any = None,
    demands: Sequence[Any] | None = None,
    settings: Settings | None = None,
    search: bool | None = None,
    reacts: bool = True,
    threads: int | None = None,
    executor: Any = None,
    progress: bool | None = None,
) -> Table:
    """Runs the benchmark and returns its Table.

    - controllers: the user's own, beside the standard ones (standard=True)
      or alone; each a callable (observations, starts) -> actions as
      trafficsim.controllers describes, its `action_mode` "flip" unless it
      says otherwise, its `name` (or its __name__) in the table. Each run
      of episodes gets a fresh copy of it.
    - scenario: what an environment's `scenario=` takes (None: the classic
      world).
    - demands: the patterns (names, Demands or TOML files); every named
      pattern by default; on open edges each read as lane_demand says.
    - settings: FULL on the classic world, SCENARIO on any other, by
      default.
    - search: the best fixed cycle's row (controllers.search_fixed_cycle on
      TRAINING_SEEDS, for each pattern); by default with the standard
      controllers on any scenario but the classic one.
    - reacts: the "reacts" column (a replay of the first seed's actions on
      the others).
    - threads: the vector environment's threads when it runs here
      (default: the cores this process may use).
    - executor: a concurrent.futures executor or a Dask Client: each
      controller and pattern a task of trafficsim.sweep there.
    - progress: a progress bar on standard error (tqdm), as sweep() has
      it: True shows one (ImportError, before anything runs, where tqdm is
      missing), False none, None (the default) one where tqdm is installed
      and standard error is a terminal.

    The table is the same, byte for byte, however it runs.
    """
    scenario = Scenario.of(scenario)
    if settings is None:
        settings = FULL if scenario.is_classic else SCENARIO
    if search is None:
        search = standard and not scenario.is_classic
    for c in controllers:
        if not callable(c):
            raise TypeError(f"a controller must be callable, got {c!r}")
    if not controllers and not standard:
        raise ValueError("no controllers to run")
    patterns = [lane_demand(scenario, d) for d in (demands if demands is not None else NAMES)]
    labels = [d.name or f"demand {k + 1}" for k, d in enumerate(patterns)]
    # Each controller by name, one for each pattern (the standard ones are
    # made for the pattern they drive).
    chosen: dict[str, list[Any]] = {}
    search_seconds = None
    for pattern in patterns:
        made = _standard(scenario, pattern, settings) if standard else []
        if search:
            started = time.perf_counter()
            made.append(_searched(scenario, pattern, settings))
            search_seconds = (search_seconds or 0.0) + time.perf_counter() - started
        for c in [*made, *controllers]:
            chosen.setdefault(_name(c), []).append(c)
    for name, made in chosen.items():
        if len(made) > len(patterns):
            raise ValueError(f"two controllers are named {name!r}: give each a name of its own")
        if len(made) != len(patterns):
            raise ValueError(f"the controller {name!r} is not made for every pattern")
        modes = {getattr(c, "action_mode", "flip") for c in made}
        if len(modes) != 1:
            raise ValueError(f"the controller {name!r} has more than one action_mode")
    names = list(chosen)
    cores = threads if threads is not None else usable_cores()
    runs: dict[str, _Run] = {}
    if executor is None:
        steps_each = settings.steps * (2 if reacts and len(settings.seeds) > 1 else 1)
        bar = progress_bar(progress, len(names) * steps_each, "step", leave=False)
        try:
            for name in names:
                runs[name] = _episodes(chosen[name], patterns, settings, scenario, cores, reacts,
                                       bar.update if bar is not None else None)
        finally:
            if bar is not None:
                bar.close()
    else:
        from .sweep import sweep

        items = [(chosen[name][j], patterns[j], settings, scenario, reacts)
                 for name in names for j in range(len(patterns))]
        done = sweep(_task, items, executor=executor, progress=progress)
        for k, name in enumerate(names):
            parts = done[k * len(patterns) : (k + 1) * len(patterns)]
            runs[name] = _Run([p.episodes[0] for p in parts], [p.same[0] for p in parts],
                              parts[0].compared, sum(p.seconds for p in parts))
    rows, episodes = _rows(runs, names, labels, settings, scenario.open, reacts)
    return Table(rows, settings, scenario=scenario, episodes=episodes,
                 times={name: runs[name].seconds for name in names},
                 cores=cores if executor is None else None,
                 search_seconds=search_seconds)


def _rows(runs: dict[str, _Run], names: list[str], labels: list[str], settings: Settings,
          open_edges: bool, reacts: bool) -> tuple[list[Row], list[Any]]:
    figures = _OPEN if open_edges else _WRAP
    headline = _HEADLINE[open_edges]
    rows, episodes = [], []
    for j, label in enumerate(labels):
        fixed = runs["fixed time"].episodes[j] if "fixed time" in runs else None
        for name in names:
            run = runs[name]
            these = run.episodes[j]
            for seed, figure in zip(settings.seeds, these):
                episodes.append((name, label, seed, figure))
            means, medians, intervals = {}, {}, {}
            for f in figures:
                if f.field == "worst_wait":
                    means[f.field] = max(e["mean_wait"] for e in these)
                elif f.field == "jams":
                    means[f.field] = int(sum(e["jammed"] for e in these))
                else:
                    means[f.field], medians[f.field], low, high = summary(
                        [e[f.field] for e in these], (name, label, f.field))
                    intervals[f.field] = (low, high)
            versus = None
            if fixed is not None:
                mine = [e[headline] for e in these]
                theirs = [e[headline] for e in fixed]
                ratio = _mean(mine) / _mean(theirs) if _mean(theirs) else math.nan
                versus = (ratio, *_ratio_interval(mine, theirs, (name, label, "vs fixed time")))
            share = None
            if reacts and run.compared:
                share = 1.0 - run.same[j] / run.compared
            rows.append(Row(controller=name, demand=label, episodes=len(these), means=means,
                            medians=medians, intervals=intervals, vs_fixed_time=versus,
                            reacts=share))
    return rows, episodes


# --- The delay curve ---------------------------------------------------------------------


class Curve:
    """Mean delay against the uniform rate a lane, per controller: `table`
    (a row per rate and controller; its demands named "uniform 0.05" and so
    on) and `rates`."""

    def __init__(self, table: Table, rates: Sequence[float]) -> None:
        self.table = table
        self.rates = tuple(rates)

    def chart(self) -> bytes:
        """A PNG: each controller's mean delay (its 95 % interval shaded)
        against the rate a lane."""
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        names = list(dict.fromkeys(row.controller for row in self.table.rows))
        figure, axes = plt.subplots(figsize=(8, 5))
        for name in names:
            rows = [r for r in self.table.rows if r.controller == name]
            values = np.array([r.means["delay"] for r in rows])
            low = np.array([r.intervals["delay"][0] for r in rows])
            high = np.array([r.intervals["delay"][1] for r in rows])
            axes.plot(self.rates, values, marker="o", markersize=3, label=name)
            axes.fill_between(self.rates, low, high, alpha=0.2)
        axes.set_xlabel("arrivals a pass on every entry lane (uniform demand)")
        axes.set_ylabel("mean delay of a vehicle (passes)")
        axes.set_yscale("log")
        axes.legend(fontsize=8)
        axes.set_title(self.table._heading(), fontsize=9)
        figure.tight_layout()
        return _png(figure, plt)

    def write(self, path: str) -> list[str]:
        """The chart at `path` and the table beside it (the same name with
        .csv and .md), each written whole or not at all."""
        stem = path[:-4] if path.endswith(".png") else path
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, exist_ok=True)
        files = [(stem + ".csv", self.table.csv().encode()),
                 (stem + ".md", self.table.markdown().encode()), (path, self.chart())]
        for name, data in files:
            write_file(name, data)
        return [name for name, _ in files]


def delay_curve(controllers: Sequence[Any] = (), *, scenario: Any = "grid4x4",
                rates: Sequence[float] = CURVE_RATES, **options: Any) -> Curve:
    """Every controller on uniform demand at each of `rates` a lane of an
    open scenario: run() with those demands (its other keywords as run()
    takes them; no reacts column, which the curve does not show)."""
    scenario = Scenario.of(scenario)
    if not scenario.open:
        raise ValueError("the delay curve is of a scenario with open edges")
    demands = [Demand.uniform(rate, lanes=scenario.entry_lanes) for rate in rates]
    demands = [Demand(d.segments, name=f"uniform {rate:g}", lanes=scenario.entry_lanes)
               for d, rate in zip(demands, rates)]
    options.setdefault("reacts", False)
    return Curve(run(controllers, scenario=scenario, demands=demands, **options), rates)


# --- How many seeds ----------------------------------------------------------------------


def choose_seeds(most: int = 64, *, scenario: Any = "grid4x4", settings: Settings | None = None,
                 margin: float = 0.10, **options: Any) -> tuple[int, list[str]]:
    """How many seeds a table needs, measured: every built-in controller on
    every pattern over seeds 0 to `most` - 1; the pairs of controllers on a
    pattern whose mean delays (mean waiting times on wrapping edges) over
    them differ by `margin` (10 %) or more and whose 95 % intervals over
    them are apart (a pair that even `most` seeds do not tell apart, such as
    one whose episodes now and then jam, is named and left out); then for
    each count N from 2 to `most` // 2, whether in every block of N seeds
    (0 to N - 1, N to 2N - 1, ...) the intervals of every such pair are
    apart, and whether the intervals of the rows over those blocks hold the
    rows' means over all `most` seeds as often as a 95 % interval should: not
    less often by more than two standard errors of that share (a percentile
    bootstrap of few values is too narrow). Returns the smallest N from
    which every count up to `most` // 2 passes both, and a line for each
    count."""
    scenario = Scenario.of(scenario)
    base = settings or SCENARIO
    settings = dataclasses.replace(base, seeds=tuple(range(most)))
    table = run(scenario=scenario, settings=settings, reacts=False, search=False, **options)
    headline = _HEADLINE[scenario.open]
    by_row: dict[tuple[str, str], list[float]] = {}
    for controller, demand, _, figures in table.episodes:
        by_row.setdefault((controller, demand), []).append(figures[headline])

    def apart(demand: str, c1: str, c2: str, seeds: slice) -> bool:
        i1 = bootstrap(by_row[c1, demand][seeds], (c1, demand, headline))
        i2 = bootstrap(by_row[c2, demand][seeds], (c2, demand, headline))
        return i1[1] < i2[0] or i2[1] < i1[0]

    pairs, report = [], []
    for (c1, d1), v1 in by_row.items():
        for (c2, d2), v2 in by_row.items():
            if d1 == d2 and c1 < c2:
                m1, m2 = _mean(v1), _mean(v2)
                if abs(m1 - m2) >= margin * min(m1, m2):
                    if apart(d1, c1, c2, slice(0, most)):
                        pairs.append((d1, c1, c2))
                    else:
                        report.append(f"not apart even over {most} seeds: {d1}: {c1} / {c2}")
    report.append(f"{len(pairs)} pairs of means {100 * margin:.0f} % or more apart")
    truth = {key: _mean(values) for key, values in by_row.items()}
    passes = []
    for n in range(2, most // 2 + 1):
        blocks = [slice(k * n, (k + 1) * n) for k in range(most // n)]
        failed = sum(not all(apart(d, c1, c2, block) for d, c1, c2 in pairs) for block in blocks)
        covered = [low <= truth[key] <= high for key, values in by_row.items() for block in blocks
                   for low, high in [bootstrap(values[block], (*key, headline))]]
        coverage = sum(covered) / len(covered)
        # Short of 95 % by more than two standard errors of its estimate.
        least = 0.95 - 2 * math.sqrt(0.95 * 0.05 / len(covered))
        passes.append(failed == 0 and coverage >= least)
        report.append(f"{n} seeds: {failed} of {len(blocks)} blocks with a pair not apart; "
                      f"the intervals hold the mean over {most} seeds {100 * coverage:.1f} % "
                      f"of {len(covered)} times (at least {100 * least:.1f} % needed)")
    fewest = most
    for k in range(len(passes) - 1, -1, -1):
        if not passes[k]:
            break
        fewest = k + 2
    return fewest, report


# --- The command -------------------------------------------------------------------------


def _imported(path: str, scenario: Scenario) -> Any:
    """The controller `path` names: a saved policy's file
    (trafficsim.policy.load, for `scenario`), or module:name, an object or
    an instance of a class made with no arguments."""
    if os.path.isfile(path):
        try:
            from . import policy
        except ImportError as error:
            raise ValueError(f"cannot load the policy {path!r}: {error}") from None
        try:
            return policy.load(path, scenario=scenario)
        except (OSError, ValueError, ImportError) as error:
            raise ValueError(f"cannot load the policy {path!r}: {error}") from None
    module, _, name = path.partition(":")
    if not module or not name:
        raise ValueError(f"a controller is named as module:name or a saved policy's file, "
                         f"got {path!r}")
    try:
        found: Any = importlib.import_module(module)
        for part in name.split("."):
            found = getattr(found, part)
    except (ImportError, AttributeError) as error:
        raise ValueError(f"cannot find the controller {path!r}: {error}") from None
    return found() if isinstance(found, type) else found


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m trafficsim.benchmark",
        description="Every controller on every demand pattern of a scenario over fixed held-out "
        "seeds, with medians and 95 %% bootstrap intervals; the same table on every machine.",
    )
    parser.add_argument("--scenario", metavar="NAME|FILE",
                        help="a named scenario or a TOML file (default: the classic world)")
    parser.add_argument("--seeds", type=int, metavar="N",
                        help=f"seeds 0 to N-1 (default 16; {DEFAULT_SEEDS} on a scenario)")
    parser.add_argument("--steps", type=int, metavar="N", help="steps an episode")
    parser.add_argument("--passes-per-step", type=int, metavar="N",
                        help="passes a step (default 10 on the classic world, else 5)")
    parser.add_argument("--min-green", type=int, metavar="PASSES",
                        help="the controllers' minimum green (default: none on the classic "
                        "world, else 10)")
    parser.add_argument("--quick", action="store_true",
                        help="2 seeds, 30 steps: well under a second")
    parser.add_argument("--out", metavar="DIR",
                        help="also write results.csv, .md, .png and episodes.csv there")
    parser.add_argument("--controller", action="append", default=[], metavar="MODULE:NAME|FILE",
                        help="a controller of your own (or a saved policy's file) beside the "
                        "standard ones (repeatable)")
    parser.add_argument("--no-search", action="store_true",
                        help="leave out the best fixed cycle (its search)")
    parser.add_argument("--delay-curve", metavar="FILE.png",
                        help="instead of the table, mean delay against the uniform rate a lane "
                        f"({', '.join(map(str, CURVE_RATES))}), as a chart with a .csv and .md "
                        "beside it (default scenario grid4x4)")
    parser.add_argument("--choose-seeds", type=int, metavar="MOST",
                        help="instead of the table, measure how many seeds set the "
                        "controllers apart (up to MOST; default scenario grid4x4)")
    parser.add_argument("--threads", type=int, help="threads of the vector environment")
    parser.add_argument("--processes", type=int, metavar="N",
                        help="run the episodes as tasks on a pool of N processes")
    parser.add_argument("--dask", metavar="ADDRESS", help="run them on this Dask scheduler")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    for option, value, low in (("--threads", args.threads, 1), ("--processes", args.processes, 1),
                               ("--seeds", args.seeds, 1), ("--steps", args.steps, 1),
                               ("--passes-per-step", args.passes_per_step, 1),
                               ("--min-green", args.min_green, 0),
                               ("--choose-seeds", args.choose_seeds, 2)):
        if value is not None and value < low:
            parser.error(f"{option} must be {low} or more")
    default_scenario = "grid4x4" if args.delay_curve or args.choose_seeds else None
    try:
        scenario = Scenario.of(args.scenario if args.scenario is not None else default_scenario)
    except (TypeError, ValueError, OSError) as error:
        parser.error(f"--scenario: {error}")
    try:
        own = [_imported(path, scenario) for path in args.controller]
    except ValueError as error:
        parser.error(str(error))
    base = (QUICK if args.quick else FULL) if scenario.is_classic else (
        QUICK_SCENARIO if args.quick else SCENARIO)
    changes: dict[str, Any] = {}
    if args.seeds is not None:
        changes["seeds"] = tuple(range(args.seeds))
    if args.steps is not None:
        changes["steps"] = args.steps
    if args.passes_per_step is not None:
        changes["passes_per_step"] = args.passes_per_step
    if args.min_green is not None:
        changes["min_green"] = args.min_green
    settings = dataclasses.replace(base, **changes)
    started = time.perf_counter()
    executor: Any = None
    try:
        if args.dask:
            from distributed import Client

            executor = Client(args.dask)
        elif args.processes is not None:
            import multiprocessing
            from concurrent.futures import ProcessPoolExecutor

            # Workers started fresh, not forked from a process whose threads
            # (a policy's PyTorch, the vector environment's) may hold locks.
            executor = ProcessPoolExecutor(
                args.processes, mp_context=multiprocessing.get_context("forkserver"))
        options = dict(scenario=scenario, threads=args.threads, executor=executor,
                       progress=False if args.no_progress else None)
        if args.choose_seeds:
            fewest, report = choose_seeds(args.choose_seeds, settings=settings, **options)
            print("\n".join(report))
            print(f"fewest seeds: {fewest}")
            return 0
        if args.delay_curve:
            curve = delay_curve(own, settings=settings, search=False if args.no_search else None,
                                **options)
            table = curve.table
        else:
            curve = None
            table = run(own, settings=settings, search=False if args.no_search else None,
                        **options)
    except ValueError as error:
        print(f"trafficsim.benchmark: {error}", file=sys.stderr)
        return 2
    finally:
        if args.dask and executor is not None:
            executor.close()
        elif executor is not None:
            executor.shutdown()
    sys.stdout.write(table.text())
    sys.stdout.flush()
    try:
        written = curve.write(args.delay_curve) if curve is not None else (
            table.write(args.out) if args.out else [])
        for path in written:
            print(f"wrote {path}", file=sys.stderr)
    except (OSError, ImportError) as error:
        print(f"trafficsim.benchmark: {error}", file=sys.stderr)
        return 1
    print(table._times_line(), file=sys.stderr)
    print(f"took {time.perf_counter() - started:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    # Run as the package's module, not as __main__, so that the tasks it
    # hands to other processes name functions those can import.
    from trafficsim.benchmark import main as _main

    sys.exit(_main())
