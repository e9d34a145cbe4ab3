"""Experiments in parallel: one function over many items, each call on a
fresh world of its own, on local processes or a Dask cluster."""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import sys
from collections.abc import Callable, Iterable
from typing import Any, TypeVar

from . import _core
from ._cores import usable_cores
from ._default import set_task_world

__all__ = ["sweep"]

Item = TypeVar("Item")
Result = TypeVar("Result")


class _Sealed:
    """An item as Dask hands it on: Dask reads the tuples, lists and dicts
    a task is given as tasks of their own (a tuple that starts with a
    callable is a call), so an item goes inside something it does not
    look into."""

    __slots__ = ("item",)

    def __init__(self, item: Any) -> None:
        self.item = item

    def __reduce__(self) -> tuple[Any, ...]:
        return (_Sealed, (self.item,))


def _run_task(function: Callable[[Any], Any], item: Any) -> Any:
    """One task in a worker: calls function(item) with a fresh, measured
    world of its own as the default world of this thread."""
    if isinstance(item, _Sealed):
        item = item.item
    set_task_world(_core.World(measuring=True))
    try:
        return function(item)
    finally:
        set_task_world(None)


def _is_dask_client(executor: Any) -> bool:
    return type(executor).__name__ == "Client" and type(executor).__module__.startswith(
        "distributed"
    )


def progress_bar(progress: bool | None, total: int, unit: str, leave: bool = True) -> Any:
    """The package's one rule for a progress bar (tqdm, on standard error),
    which sweep() and the benchmark follow: False, none; None, one where
    tqdm is installed and standard error is a terminal; True, one always,
    and where tqdm cannot be imported ImportError, saying how to get it, so
    that a bar asked for by name is never left out in silence (the caller
    asks before any work starts). Returns the bar (left on the terminal
    when it closes if `leave`), or None."""
    if progress is False:
        return None
    try:
        from tqdm import tqdm
    except ImportError as error:
        if progress:
            raise ImportError(
                f"progress=True needs tqdm, which cannot be imported ({error}): apt-get "
                "install python3-tqdm, or pass progress=None for a bar only where tqdm is "
                "installed"
            ) from error
        return None
    if progress is None and not sys.stderr.isatty():
        return None
    return tqdm(total=total, unit=unit, file=sys.stderr, leave=leave)


def sweep(
    function: Callable[[Item], Result],
    items: Iterable[Item],
    executor: Any = None,
    progress: bool | None = None,
) -> list[Result]:
    """Runs function(item) for every item and returns the results in the
    order of the items.

    Each call gets a world of its own, as fresh as in a new process (the lane
    generator included), measured: while it runs, the functions of the
    trafficsim module act on it in the thread that runs the call, and
    trafficsim.default_world() returns it. Tasks never share a world, so a
    worker that runs tasks in several threads (a Dask worker with
    threads_per_worker above 1) runs them at once.

    `function` and the items must be picklable (a function defined at the
    top level of a module, not a lambda). By default the tasks run on a
    local pool of one worker process per core this process may use (its CPU
    affinity, as `taskset` or a batch scheduler sets it). Any concurrent.futures
    Executor can be given instead, and so can a Dask distributed Client, so
    that a sweep that outgrows one machine runs unchanged on a Dask cluster.

    When a task raises, the sweep raises that error at once, with its
    traceback, and those running are not waited for (they run to their
    end); tasks that have not started never run. A process pool (the
    default, or one given) is handed only as many tasks at a time as it has
    workers, a new one as soon as one ends, since a task it has handed to a
    worker can no longer be cancelled; other executors are handed all and
    cancel those not started. On Dask, every task is cancelled; one a worker
    has already started runs to its end. An interrupt (Ctrl-C) does the
    same.

    `progress`: a tqdm progress bar on standard error, a step a task. None
    (the default) shows it where tqdm is installed and standard error is a
    terminal, False never; True always, and raises ImportError before any
    task runs where tqdm cannot be imported (python3-tqdm), rather than
    leave out in silence a bar asked for by name.
    """
    items = list(items)
    bar = progress_bar(progress, len(items), "task")
    owned = None
    futures: list[Any] = []
    finished = False
    try:
        if executor is None:
            owned = concurrent.futures.ProcessPoolExecutor(
                max_workers=usable_cores(),
                mp_context=multiprocessing.get_context("forkserver"),
            )
            executor = owned
        if _is_dask_client(executor):
            from distributed import as_completed as dask_completed

            futures = [
                executor.submit(_run_task, function, _Sealed(item), pure=False) for item in items
            ]
            for future in dask_completed(futures):
                if future.status == "error":
                    future.result()  # raises the task's error with its traceback
                if bar is not None:
                    bar.update(1)
            results = executor.gather(futures)
        elif isinstance(executor, concurrent.futures.ProcessPoolExecutor):
            # A process pool hands a task it was given to a worker process
            # before the task starts, and a task handed over can no longer
            # be cancelled: so it is given only as many as it has workers.
            workers = getattr(executor, "_max_workers", None) or usable_cores()
            results = _in_windows(executor, function, items, workers, futures, bar)
        else:
            futures = [executor.submit(_run_task, function, item) for item in items]
            for future in concurrent.futures.as_completed(futures):
                future.result()  # the first failure ends the sweep at once
                if bar is not None:
                    bar.update(1)
            results = [future.result() for future in futures]
        finished = True
        return results
    finally:
        if not finished:
            # A task failed, or the caller was interrupted: what has not
            # started never will, and the sweep does not wait for what runs.
            for future in futures:
                future.cancel()
        if owned is not None:
            owned.shutdown(wait=finished, cancel_futures=not finished)
        if bar is not None:
            bar.close()


def _in_windows(
    executor: concurrent.futures.Executor,
    function: Callable[[Any], Any],
    items: list[Any],
    window: int,
    futures: list[Any],
    bar: Any,
) -> list[Any]:
    """Runs the tasks with at most `window` of them submitted at a time, a
    new one as soon as one ends, and returns the results in order. The
    first failure raises at once; tasks not submitted by then never run.
    `futures` holds the submitted ones that have not ended, for the caller
    to cancel."""
    results: list[Any] = [None] * len(items)
    waiting: dict[Any, int] = {}
    following = 0

    def top_up() -> None:
        nonlocal following
        while following < len(items) and len(waiting) < window:
            future = executor.submit(_run_task, function, items[following])
            waiting[future] = following
            futures.append(future)
            following += 1

    top_up()
    while waiting:
        done, _ = concurrent.futures.wait(waiting, return_when=concurrent.futures.FIRST_COMPLETED)
        for future in done:
            results[waiting.pop(future)] = future.result()  # the first failure ends it
            futures.remove(future)
            if bar is not None:
                bar.update(1)
        top_up()
    return results
