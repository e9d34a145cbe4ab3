"""Tasks for the sweep tests: at the top level of a module, so that worker
processes can unpickle them."""

import os
import time

import trafficsim

_running = []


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


def overlap_probe(item):
    """Records whether another task of this process held the world meanwhile."""
    _running.append(item)
    overlapped = len(_running) > 1
    trafficsim.setup()
    time.sleep(0.01)  # gives another thread every chance to come in
    trafficsim.tick(5)
    _running.remove(item)
    return overlapped, os.getpid()


ran = []


def fails_first(item):
    """Item 0 fails at once; the others take a while."""
    ran.append(item)
    if item == 0:
        raise RuntimeError("task 0 failed")
    time.sleep(1.0)
    return item
