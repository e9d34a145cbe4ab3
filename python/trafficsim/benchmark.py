"""The benchmark: every controller on every demand pattern over a fixed set
of held-out seeds, the same table on every machine.

    python3 -m trafficsim.benchmark [--quick] [--out DIR] [--controller MODULE:NAME]...

Each controller (trafficsim.controllers.standard(), and any of the user's
beside them) drives episodes of every named demand pattern
(trafficsim.demand.NAMES), one episode per seed, each the same episode a
SignalControlEnv reset with that seed gives. Run by default through
VectorSignalControlEnv on the cores this process may use, or as tasks on
any concurrent.futures executor or Dask Client (through trafficsim.sweep),
the numbers are the same, byte for byte, whatever runs them: each
episode's depends on its controller, pattern, seed and settings alone, and
they are put together in a fixed order.

For each controller and pattern, over its episodes (each episode's
figures from the measures of its world):

- mean_wait: the mean waiting time of a vehicle (passes it has stood
  still, over every vehicle of every pass), the mean over the episodes;
- waiting: the vehicles standing still a pass, the mean;
- crossings_per_1000: crossings of a signalled stop line per 1,000 passes,
  the mean;
- worst_wait: the mean waiting time of the worst episode;
- jams: the episodes in which a jam set in: at the episode's end some
  vehicle has stood still for JAM_PASSES passes in a row or more (five
  signal cycles; a queue that a signal serves moves within one);
- mean_return: the mean over the episodes of the return, minus the
  waiting vehicles summed over every pass.

Settings: FULL (the default: seeds 0 to 15, which no training in this
package draws from; 1,000 steps of 10 passes) or QUICK (2 seeds, 30
steps, well under a second), or any Settings of one's own.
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
from typing import Any, Callable, Iterable, NamedTuple, Sequence

import numpy as np

from . import controllers as _controllers
from ._core import MAX_PASSES
from ._files import write_file
from .demand import NAMES, Demand
from ._cores import usable_cores
from .sweep import progress_bar
from .vector import VectorSignalControlEnv

__all__ = ["FULL", "JAM_PASSES", "QUICK", "Row", "Settings", "Table", "main", "run"]

#: A vehicle that has stood still this many passes in a row (five signal
#: cycles) at an episode's end marks a jam.
JAM_PASSES = 200


@dataclasses.dataclass(frozen=True)
class Settings:
    """What every episode of a benchmark runs with: one episode for each of
    `seeds` (whole numbers, 0 or more; any sequence of them, kept as a
    tuple), each `steps` steps long (1 or more) of `passes_per_step` passes
    (1 to MAX_PASSES). TypeError for a field of the wrong type, ValueError
    for one out of range, each naming the field, when the Settings are
    made."""

    seeds: tuple[int, ...]
    steps: int
    passes_per_step: int = 10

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

# The figures of one episode: computed from its world's measures alone.
_EPISODE = ("mean_wait", "waiting", "crossings_per_1000", "jammed", "return")


@dataclasses.dataclass(frozen=True)
class Row:
    """One controller on one pattern: the figures over its episodes."""

    controller: str
    demand: str
    episodes: int
    mean_wait: float
    waiting: float
    crossings_per_1000: float
    worst_wait: float
    jams: int
    mean_return: float


# Each column: its heading, how it is printed, and its field of Row.
_COLUMNS = (
    ("demand", "{}", "demand"),
    ("controller", "{}", "controller"),
    ("mean_wait", "{:.3f}", "mean_wait"),
    ("waiting", "{:.2f}", "waiting"),
    ("crossings/1000", "{:.1f}", "crossings_per_1000"),
    ("worst_wait", "{:.3f}", "worst_wait"),
    ("jams", "{}", "jams"),
    ("mean_return", "{:.0f}", "mean_return"),
)


class Table:
    """The benchmark's results: a Row per pattern and controller, patterns
    in the order given, controllers in the order given within each."""

    def __init__(self, rows: Sequence[Row], settings: Settings) -> None:
        self.rows = tuple(rows)
        self.settings = settings

    def cells(self) -> list[list[str]]:
        """The rows as the table prints them, headings first."""
        return [[heading for heading, _, _ in _COLUMNS]] + [
            [form.format(getattr(row, field)) for _, form, field in _COLUMNS] for row in self.rows
        ]

    def text(self) -> str:
        """A plain table, columns aligned, as `python3 -m
        trafficsim.benchmark` prints it."""
        cells = self.cells()
        widths = [max(len(row[k]) for row in cells) for k in range(len(_COLUMNS))]
        lines = [self._heading()]
        for row in cells:
            parts = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
            parts += [cell.rjust(width) for cell, width in zip(row[2:], widths[2:])]
            lines.append("  ".join(parts).rstrip())
        return "\n".join(lines) + "\n"

    def markdown(self) -> str:
        cells = self.cells()
        lines = [self._heading(), ""]
        lines.append("| " + " | ".join(cells[0]) + " |")
        lines.append("|" + "|".join(["---"] * 2 + ["---:"] * (len(_COLUMNS) - 2)) + "|")
        lines += ["| " + " | ".join(row) + " |" for row in cells[1:]]
        return "\n".join(lines) + "\n"

    def csv(self) -> str:
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow([field for _, _, field in _COLUMNS] + ["episodes"])
        for row in self.rows:
            writer.writerow([getattr(row, field) if isinstance(getattr(row, field), str)
                             else repr(getattr(row, field)) for _, _, field in _COLUMNS]
                            + [row.episodes])
        return out.getvalue()

    def chart(self) -> bytes:
        """A PNG: under each controller, each pattern's vehicles standing
        still a pass, and its episodes in which a jam set in."""
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        demands = list(dict.fromkeys(row.demand for row in self.rows))
        names = list(dict.fromkeys(row.controller for row in self.rows))
        cell = {(row.demand, row.controller): row for row in self.rows}
        figure, panels = plt.subplots(1, 2, figsize=(12, 4.5))
        width = 0.8 / len(names)
        for axes, field, label in ((panels[0], "waiting", "vehicles standing still a pass"),
                                   (panels[1], "jams", "episodes in which a jam set in")):
            for k, name in enumerate(names):
                values = [getattr(cell[d, name], field) for d in demands]
                axes.bar(np.arange(len(demands)) + (k - (len(names) - 1) / 2) * width, values,
                         width, label=name)
            axes.set_xticks(np.arange(len(demands)), demands, fontsize=8)
            axes.set_ylabel(label)
        panels[1].set_ylim(0, len(self.settings.seeds))
        panels[1].legend(fontsize=8, loc="upper left")
        figure.suptitle(self._heading())
        figure.tight_layout()
        buffer = io.BytesIO()
        figure.savefig(buffer, format="png", dpi=80, metadata={"Software": None})
        plt.close(figure)
        return buffer.getvalue()

    def write(self, folder: str) -> list[str]:
        """results.csv, results.md and, with matplotlib, results.png (the
        chart) in
        `folder` (made when missing), each written whole or not at all.
        Returns their paths."""
        os.makedirs(folder, exist_ok=True)
        written = []
        files = [("results.csv", self.csv().encode()), ("results.md", self.markdown().encode())]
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
        return (f"{len(s.seeds)} episodes a row ({seeds}), {s.steps} steps of "
                f"{s.passes_per_step} passes")


# --- Running episodes --------------------------------------------------------------------


class _Episode(NamedTuple):
    """One episode's figures, which the table's rows are made of."""

    mean_wait: float
    waiting: float  # vehicles standing still a pass
    crossings_per_1000: float
    jammed: bool  # some vehicle stood still JAM_PASSES passes or more at its end
    total_return: float


def _episodes(controller: Any, demands: Sequence[Demand], seeds: Sequence[int],
              settings: Settings, threads: int | None, progress: Any = None) -> list[_Episode]:
    """The figures of one episode per (demand, seed) pair, in that order,
    under a fresh copy of `controller`, all the worlds of one vector
    environment."""
    controller = copy.deepcopy(controller)
    pairs = [(d, s) for d in demands for s in seeds]
    env = VectorSignalControlEnv(
        len(pairs), passes_per_step=settings.passes_per_step, horizon=settings.steps,
        threads=threads, action_mode=getattr(controller, "action_mode", "flip"),
        demand=[d for d, _ in pairs],
    )
    for world in env.worlds:
        world.measuring = True
    observations, _ = env.reset(seed=[s for _, s in pairs])
    returns = np.zeros(len(pairs))
    starts = np.ones(len(pairs), dtype=bool)
    for _ in range(settings.steps):
        observations, rewards, _, _, _ = env.step(controller(observations, starts))
        starts = None
        returns += rewards
        if progress is not None:
            progress(1)
    figures = []
    for world, ret in zip(env.worlds, returns):
        totals = world.totals()
        figures.append(_Episode(
            mean_wait=totals["mean_wait"],
            waiting=totals["mean_vehicles"] - totals["mean_moving"],
            crossings_per_1000=totals["crossings_per_1000"],
            jammed=world.last_pass()["max_wait"] >= JAM_PASSES,
            total_return=float(ret),
        ))
    env.close()
    return figures


def _task(item: tuple) -> list[_Episode]:
    """One task of a sweep: a controller on one pattern, every seed."""
    controller, demand, settings = item
    return _episodes(controller, [demand], settings.seeds, settings, threads=1)


def _mean(values: Iterable[float]) -> float:
    values = list(values)
    return math.fsum(values) / len(values)


def run(
    controllers: Sequence[Any] = (),
    *,
    standard: bool = True,
    demands: Sequence[Any] | None = None,
    settings: Settings = FULL,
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
    - demands: the patterns (names, Demands or TOML files); every named
      pattern by default.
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
    chosen = list(_controllers.standard(passes_per_step=settings.passes_per_step)) if standard else []
    chosen += list(controllers)
    if not chosen:
        raise ValueError("no controllers to run")
    for c in chosen:
        if not callable(c):
            raise TypeError(f"a controller must be callable, got {c!r}")
    names = [getattr(c, "name", None) or getattr(c, "__name__", None) or type(c).__name__
             for c in chosen]
    patterns = [Demand.of(d) for d in (demands if demands is not None else NAMES)]
    labels = [d.name or f"demand {k + 1}" for k, d in enumerate(patterns)]
    if executor is None:
        results = {}
        bar = progress_bar(progress, len(chosen) * settings.steps, "step", leave=False)
        try:
            for k, controller in enumerate(chosen):
                cores = threads if threads is not None else usable_cores()
                episodes = _episodes(controller, patterns, settings.seeds, settings, cores,
                                     bar.update if bar is not None else None)
                count = len(settings.seeds)
                for j in range(len(patterns)):
                    results[k, j] = episodes[j * count : (j + 1) * count]
        finally:
            if bar is not None:
                bar.close()
    else:
        from .sweep import sweep

        items = [(c, d, settings) for c in chosen for d in patterns]
        done = sweep(_task, items, executor=executor, progress=progress)
        results = {(k, j): done[k * len(patterns) + j]
                   for k in range(len(chosen)) for j in range(len(patterns))}
    rows = []
    for j, label in enumerate(labels):
        for k, name in enumerate(names):
            episodes = results[k, j]
            waits = [e.mean_wait for e in episodes]
            rows.append(Row(
                controller=name, demand=label, episodes=len(episodes),
                mean_wait=_mean(waits), waiting=_mean(e.waiting for e in episodes),
                crossings_per_1000=_mean(e.crossings_per_1000 for e in episodes),
                worst_wait=max(waits), jams=sum(e.jammed for e in episodes),
                mean_return=_mean(e.total_return for e in episodes),
            ))
    return Table(rows, settings)


def _imported(path: str) -> Any:
    """The controller `module:name` names: an object, or an instance of a
    class made with no arguments."""
    module, _, name = path.partition(":")
    if not module or not name:
        raise ValueError(f"a controller is named as module:name, got {path!r}")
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
        description="Every controller on every demand pattern over fixed held-out seeds; "
        "the same table on every machine.",
    )
    parser.add_argument("--quick", action="store_true",
                        help="2 seeds, 30 steps: well under a second")
    parser.add_argument("--out", metavar="DIR", help="also write results.csv, .md and .png there")
    parser.add_argument("--controller", action="append", default=[], metavar="MODULE:NAME",
                        help="a controller of your own beside the standard ones (repeatable)")
    parser.add_argument("--threads", type=int, help="threads of the vector environment")
    parser.add_argument("--processes", type=int, metavar="N",
                        help="run the episodes as tasks on a pool of N processes")
    parser.add_argument("--dask", metavar="ADDRESS", help="run them on this Dask scheduler")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    try:
        own = [_imported(path) for path in args.controller]
    except ValueError as error:
        parser.error(str(error))
    for option, value in (("--threads", args.threads), ("--processes", args.processes)):
        if value is not None and value < 1:
            parser.error(f"{option} must be 1 or more")
    settings = QUICK if args.quick else FULL
    started = time.perf_counter()
    executor: Any = None
    try:
        if args.dask:
            from distributed import Client

            executor = Client(args.dask)
        elif args.processes is not None:
            from concurrent.futures import ProcessPoolExecutor

            executor = ProcessPoolExecutor(args.processes)
        table = run(own, settings=settings, threads=args.threads, executor=executor,
                    progress=False if args.no_progress else None)
    finally:
        if args.dask and executor is not None:
            executor.close()
        elif executor is not None:
            executor.shutdown()
    sys.stdout.write(table.text())
    sys.stdout.flush()
    if args.out:
        try:
            for path in table.write(args.out):
                print(f"wrote {path}", file=sys.stderr)
        except OSError as error:
            print(f"trafficsim.benchmark: {error}", file=sys.stderr)
            return 1
    print(f"took {time.perf_counter() - started:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    # Run as the package's module, not as __main__, so that the tasks it
    # hands to other processes name functions those can import.
    from trafficsim.benchmark import main as _main

    sys.exit(_main())
