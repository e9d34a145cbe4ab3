"""The measures of tick() are the driver's: the same passes give the same
figures as stats and summary print."""

import numpy as np
import pytest

import trafficsim
from test_world import SCRIPT, play


def figures_of(line):
    return dict(word.split("=") for word in line.split())


def test_last_pass_is_what_stats_prints():
    printed = figures_of(trafficsim.run_script(SCRIPT + "stats\n"))
    trafficsim.reset()
    play(SCRIPT)
    last = trafficsim.last_pass()
    assert str(last["crossings"]) == printed["crossings"]
    assert str(last["queued"]) == printed["queued"]
    assert str(last["max_wait"]) == printed["max_wait"]
    assert f"{last['mean_wait']:.3f}" == printed["mean_wait"]
    assert last["queues"].shape == (9, 4)
    assert last["queues"].sum() == last["queued"]
    assert last["crossings_at"].sum() == last["crossings"]


def test_totals_are_what_summary_prints():
    printed = trafficsim.run_script(SCRIPT + "summary\n").splitlines()
    figures = dict(line.split() for line in printed[:7])
    rows = [line.split() for line in printed[8:]]
    trafficsim.reset()
    play(SCRIPT)
    totals = trafficsim.totals()
    assert str(totals["passes"]) == figures["passes"]
    assert str(totals["crossings"]) == figures["crossings"]
    assert str(totals["max_wait"]) == figures["max_wait"]
    assert abs(totals["mean_wait"] - float(figures["mean_wait"])) <= 0.0005
    assert [str(c) for c in totals["crossings_at"]] == [row[1] for row in rows]
    assert [row[0] for row in rows] == list(trafficsim.CROSSROADS)
    printed_queues = np.array([[float(v) for v in row[3:]] for row in rows])
    np.testing.assert_allclose(totals["mean_queues"], printed_queues, atol=0.0005)


def test_wait_sum_is_the_exact_int_the_mean_wait_divides():
    waits = vehicles = 0
    for line in SCRIPT.splitlines():
        words = line.split()
        if words[0] != "tick":
            play(line)
            continue
        for _ in range(int(words[1])):
            trafficsim.tick()
            last = trafficsim.last_pass()
            waits += round(last["mean_wait"] * last["vehicles"])
            vehicles += last["vehicles"]
    totals = trafficsim.totals()
    assert type(totals["wait_sum"]) is int
    assert waits > 0
    assert totals["wait_sum"] == waits
    assert totals["mean_wait"] == pytest.approx(waits / vehicles, rel=1e-15)
    assert round(totals["mean_vehicles"] * totals["passes"]) == vehicles


def test_congestion_adds_up_the_waiting_vehicles():
    play(SCRIPT)
    totals = trafficsim.totals()
    waited = totals["mean_vehicles"] * totals["passes"] - totals["mean_moving"] * totals["passes"]
    assert int(trafficsim.congestion().sum()) == round(waited)
    assert trafficsim.congestion().dtype == np.uint64
