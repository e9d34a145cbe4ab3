"""Every test starts on the world of a fresh process."""

import os
import subprocess
import sys

import numpy as np
import pytest

import trafficsim


@pytest.fixture(autouse=True)
def fresh_world():
    trafficsim.reset()
    yield
    trafficsim.reset()


def snapshot():
    """Everything the world and the module's measures hold, as copies."""
    return {
        "grid": trafficsim.grid().copy(),
        "lights": trafficsim.lights().copy(),
        "vehicles": trafficsim.vehicles().copy(),
        "vehicle_count": trafficsim.vehicle_count(),
        "signal_ticks": trafficsim.signal_ticks(),
        "congestion": trafficsim.congestion().copy(),
        "totals": repr(trafficsim.totals()),
    }


def assert_same(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if isinstance(a[key], np.ndarray):
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
        else:
            assert a[key] == b[key], key


CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def in_new_process(code):
    """What `code` prints in a new Python process with this one's path."""
    return subprocess.run(
        [sys.executable, "-c", code], env=CHILD_ENV, check=True, capture_output=True, text=True
    ).stdout


def run_child(code, *args, timeout=120):
    """`code` run with `args` in a new Python process with this one's path,
    within `timeout` seconds: its exit status and what it printed."""
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        env=CHILD_ENV,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def pytest_configure(config):
    # Dask's web server library warns about its own event loop set-up.
    config.addinivalue_line("filterwarnings", "ignore:make_current is deprecated:DeprecationWarning")
