"""sweep: results in order, equal to a serial loop, on the default pool, a
Dask cluster, and threads of one process that run tasks at once."""

import concurrent.futures
import sys
import time
import traceback

import numpy as np
import pytest

import trafficsim
import sweep_tasks
from conftest import bound, in_new_process
from trafficsim import benchmark
from trafficsim._cores import usable_cores
from sweep_tasks import apply_pair, fails_first, meet_midway, traffic_after

ITEMS = [5, 0, 12, 3, 7, 1]


def serial(items):
    results = []
    for item in items:
        trafficsim.reset()
        results.append(traffic_after(item))
    return results


def test_default_pool_gives_the_serial_results_in_order():
    assert trafficsim.sweep(traffic_after, ITEMS, progress=False) == serial(ITEMS)


@pytest.mark.parametrize(
    "workers, threads, task",
    [
        (2, 1, traffic_after),
        # One worker, two threads: its tasks run at once (they meet on the way).
        pytest.param(1, 2, meet_midway, marks=pytest.mark.threads),
    ],
)
def test_dask_cluster_gives_the_serial_results_in_order(workers, threads, task):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=threads,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
    ) as cluster, distributed.Client(cluster) as client:
        results = trafficsim.sweep(task, ITEMS, executor=client, progress=False)
    assert results == serial(ITEMS)


@pytest.mark.threads
def test_threads_of_one_process_run_tasks_at_once_each_on_its_own_world():
    # Each task meets another one on its way, which only tasks running at
    # once can do, and each still gives what a fresh world gives alone.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as threads:
        results = trafficsim.sweep(meet_midway, ITEMS, executor=threads, progress=False)
    assert results == serial(ITEMS)


def test_progress_bar_counts_every_task(capsys):
    pytest.importorskip("tqdm")
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as threads:
        trafficsim.sweep(traffic_after, [0, 1, 2], executor=threads, progress=True)
    assert "3/3" in capsys.readouterr().err


def recorded(item):
    sweep_tasks.ran.append(item)
    return item


def recorded_controller(observations, starts=None):
    sweep_tasks.ran.append("step")
    return np.zeros((len(observations), 9), dtype=bool)


def swept(progress):
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as threads:
        return trafficsim.sweep(recorded, [1, 2], executor=threads, progress=progress)


def benchmarked(progress):
    return benchmark.run([recorded_controller], standard=False, demands=["uniform"],
                         settings=benchmark.Settings(seeds=(0,), steps=2), progress=progress)


# The two callers of the one rule for a progress bar.
RUNS = {"sweep": swept, "benchmark": benchmarked}


@pytest.mark.parametrize("caller", RUNS)
@pytest.mark.parametrize("progress, outcome", [(True, "raises"), (None, "quiet"), (False, "quiet")])
def test_without_tqdm_a_bar_asked_for_is_refused_before_anything_runs(monkeypatch, capsys,
                                                                     caller, progress, outcome):
    """progress=True without tqdm raises ImportError, saying how to get it,
    before any work; None (on a terminal or not) and False run without a
    bar."""
    monkeypatch.setitem(sys.modules, "tqdm", None)  # `import tqdm` raises ImportError
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    sweep_tasks.ran.clear()
    if outcome == "raises":
        with pytest.raises(ImportError, match="progress=True needs tqdm.*python3-tqdm"):
            RUNS[caller](progress)
        assert sweep_tasks.ran == []
    else:
        RUNS[caller](progress)
        assert sweep_tasks.ran and capsys.readouterr().err == ""


def test_a_failing_task_ends_the_sweep_at_once_with_its_traceback():
    sweep_tasks.ran.clear()
    items = list(range(20))
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as threads:
        with pytest.raises(RuntimeError, match="task 0 failed") as failure:
            trafficsim.sweep(fails_first, items, executor=threads, progress=False)
        ran_when_raised = list(sweep_tasks.ran)
    # Only what had started when task 0 failed ran; the rest was cancelled.
    assert ran_when_raised[0] == 0 and len(sweep_tasks.ran) <= 2
    frames = [frame.name for frame in traceback.extract_tb(failure.value.__traceback__)]
    assert "fails_first" in frames


def test_a_failing_task_on_the_default_pool_raises_its_error():
    with pytest.raises(RuntimeError, match="task 0 failed"):
        trafficsim.sweep(fails_first, [1, 0, 2], progress=False)


def test_after_a_failure_no_task_of_a_process_pool_starts(tmp_path):
    """Only the tasks a pool's workers had taken when task 0 failed ever
    start, however long one waits."""
    workers = usable_cores()
    items = [(str(tmp_path), k) for k in range(4 * workers + 4)]
    with pytest.raises(RuntimeError, match="task 0 failed"):
        trafficsim.sweep(sweep_tasks.marks_then_fails, items, progress=False)
    time.sleep(bound(2.5))  # time for any task handed out to start and end
    started = sorted(int(mark.name) for mark in tmp_path.iterdir())
    assert started[0] == 0 and started[-1] < workers, started


def test_the_default_pool_counts_the_cores_this_process_may_use():
    code = (
        "import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
        "from trafficsim._cores import usable_cores; print(usable_cores())"
    )
    assert in_new_process(code) == "1\n"


def test_items_reach_the_function_as_they_were_given_on_dask():
    """Dask reads a tuple that starts with a callable as a call of its own;
    an item is handed on unread."""
    distributed = pytest.importorskip("distributed")
    items = [(abs, -3), (str.upper, "x"), (len, [1, 2])]
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        assert trafficsim.sweep(apply_pair, items, executor=client, progress=False) == [3, "X", 2]
