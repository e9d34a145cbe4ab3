"""Tasks for the sweep tests: at the top level of a module, so that worker
processes can unpickle them."""

import threading
import time

import trafficsim
from conftest import bound

def traffic_after(entries):
    """What a world that starts fresh gives after Setup, `entries` rounds of
    Adds and some passes; the same in every process for the same entries."""
    trafficsim.setup()
    for _ in range(entries):
        for direction in trafficsim.DIRECTIONS:
            trafficsim.add(direction)
        trafficsim.tick(3)
    trafficsim.tick(100)
    totals = trafficsim.totals()
    return entries, trafficsim.vehicle_count(), totals["crossings"], totals["max_wait"]


_meet = threading.Barrier(2)


def meet_midway(entries):
    """traffic_after(entries), with a meeting of two tasks on the way: in
    threads of one process it ends only when two tasks run at once."""
    _meet.wait(timeout=bound(30))
    return traffic_after(entries)


ran = []


def fails_first(item):
    """Item 0 fails at once; the others take a while."""
    ran.append(item)
    if item == 0:
        raise RuntimeError("task 0 failed")
    time.sleep(1.0)
    return item


def marks_then_fails(item):
    """Leaves a mark in `folder` that task `k` started; task 0 fails at
    once, the others take a while."""
    folder, k = item
    open(f"{folder}/{k}", "w").close()
    if k == 0:
        raise RuntimeError("task 0 failed")
    time.sleep(1.0)
    return k


def apply_pair(item):
    """An item that is a tuple starting with a callable, as it was given."""
    function, value = item
    return function(value)
