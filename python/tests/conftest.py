"""Every test starts on the world of a fresh process."""

import importlib
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import trafficsim


# scripts/test-pip.sh runs the suite against an installed package: it must
# be the one imported, not a build tree that happens to be on the path.
_TESTED_FROM = os.environ.get("TRAFFICSIM_TESTED_FROM")
if _TESTED_FROM and not trafficsim.__file__.startswith(os.path.join(_TESTED_FROM, "")):
    raise RuntimeError(f"trafficsim comes from {trafficsim.__file__}, not {_TESTED_FROM}")

# Plots and heatmaps draw text with Qt; a build without it has none.
needs_text_pictures = pytest.mark.skipif(
    not trafficsim.DRAWS_TEXT, reason="built without Qt: no plots or heatmaps"
)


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


def refusal(kind):
    """What a seed Gymnasium refuses raises: the stand-ins' `kind`, or
    Gymnasium's own error where Gymnasium is in use."""
    from trafficsim import _compat

    return kind if _compat.gymnasium is None else _compat.gymnasium.error.Error


CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

# Bounds on waits are there to end a hang, not to measure speed. The
# sanitizer builds run several times slower and stretch them by the factor
# CTest sets in TRAFFICSIM_TEST_TIME_SCALE.
TIME_SCALE = float(os.environ.get("TRAFFICSIM_TEST_TIME_SCALE", "1"))


def bound(seconds):
    """A wait of `seconds`, stretched for a slower build."""
    return seconds * TIME_SCALE


def in_new_process(code):
    """What `code` prints in a new Python process with this one's path."""
    return subprocess.run(
        [sys.executable, "-c", code], env=CHILD_ENV, check=True, capture_output=True, text=True
    ).stdout


def run_child(code, *args, timeout=120, environment=None):
    """`code` run with `args` in a new Python process with this one's path,
    within `timeout` seconds (stretched by bound()): its exit status and
    what it printed. `environment` changes its variables (None removes one)."""
    env = dict(CHILD_ENV)
    for name, value in (environment or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=bound(timeout),
    )


@pytest.fixture(scope="session")
def _x_server():
    """A display for the tests that show windows: the one DISPLAY names, or
    a private Xvfb where Xvfb is installed, or None."""
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    if shutil.which("Xvfb") is None:
        yield None
        return
    read, write = os.pipe()
    # Not with the sanitizers' runtimes the sanitizer builds preload into
    # the interpreter: under ThreadSanitizer's, Xvfb cannot start.
    server_env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=server_env,
    )
    os.close(write)
    with os.fdopen(read) as number:
        display = number.readline().strip()
    try:
        yield f":{display}" if display else None
    finally:
        server.terminate()
        server.wait()


@pytest.fixture
def display(_x_server, monkeypatch):
    """The DISPLAY a window can open on, set for the test, or None."""
    if _x_server is not None:
        monkeypatch.setenv("DISPLAY", _x_server)
    return _x_server


# The status of a run that did not happen because a library it is for cannot
# be imported: CTest's SKIP_RETURN_CODE for such runs.
SKIPPED_RUN = 77
# The README's section on getting those libraries, which such a run names.
LIBRARIES_SECTION = "Gymnasium, PettingZoo and Stable-Baselines3"


def pytest_addoption(parser):
    parser.addoption(
        "--needs", default="", metavar="MODULES",
        help="comma-separated modules the run is for: where one cannot be imported, "
        f"no test runs and pytest exits with status {SKIPPED_RUN}",
    )


def pytest_configure(config):
    # Dask's web server library warns about its own event loop set-up.
    config.addinivalue_line("filterwarnings", "ignore:make_current is deprecated:DeprecationWarning")
    config.addinivalue_line(
        "markers", "threads: steps worlds from several threads (run again under ThreadSanitizer)"
    )


def pytest_sessionstart(session):
    for name in filter(None, session.config.getoption("needs").split(",")):
        try:
            importlib.import_module(name)
        except ImportError as error:
            pytest.exit(
                f"not run: these tests are for {name}, which cannot be imported ({error}); "
                "the copies the tests use are in ../shared/pylibs beside the clone, and the "
                f"README's section {LIBRARIES_SECTION!r} says how to get them",
                returncode=SKIPPED_RUN,
            )
