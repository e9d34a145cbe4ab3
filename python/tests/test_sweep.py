"""sweep: results in order, equal to a serial loop, on the default pool, a
Dask cluster of two worker processes, and threads that share one world."""

import concurrent.futures
import traceback

import pytest

import trafficsim
import sweep_tasks
from conftest import in_new_process
from sweep_tasks import fails_first, overlap_probe, traffic_after

ITEMS = [5, 0, 12, 3, 7, 1]


def serial(items):
    results = []
    for item in items:
        trafficsim.reset()
        results.append(traffic_after(item))
    return results


def test_default_pool_gives_the_serial_results_in_order():
    assert trafficsim.sweep(traffic_after, ITEMS, progress=False) == serial(ITEMS)


def test_dask_cluster_gives_the_serial_results_in_order():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
    ) as cluster, distributed.Client(cluster) as client:
        results = trafficsim.sweep(traffic_after, ITEMS, executor=client, progress=False)
    assert results == serial(ITEMS)


def test_threads_of_one_process_take_the_world_in_turn():
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as threads:
        results = trafficsim.sweep(overlap_probe, range(12), executor=threads, progress=False)
    assert [overlapped for overlapped, _ in results] == [False] * 12


def test_progress_bar_counts_every_task(capsys):
    pytest.importorskip("tqdm")
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as threads:
        trafficsim.sweep(traffic_after, [0, 1, 2], executor=threads, progress=True)
    assert "3/3" in capsys.readouterr().err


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


def test_the_default_pool_counts_the_cores_this_process_may_use():
    code = (
        "import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
        "from trafficsim.sweep import usable_cores; print(usable_cores())"
    )
    assert in_new_process(code) == "1\n"
