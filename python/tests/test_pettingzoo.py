"""The per-crossroads environment with PettingZoo itself, checked by its own
test functions: the parallel API, seeding, the state and rendering. The
test command runs this with PettingZoo 1.25.0 (../shared/pylibs); without
PettingZoo it skips."""

import numpy as np
import pytest

pytest.importorskip("pettingzoo")

import trafficsim  # noqa: E402
from pettingzoo.test import parallel_api_test, parallel_seed_test, state_test  # noqa: E402
from pettingzoo.test.render_test import collect_render_results, render_test  # noqa: E402
from pettingzoo.utils.conversions import parallel_to_aec  # noqa: E402

SETTINGS = dict(arrival_rate=0.3, passes_per_step=3, horizon=40)


def parallel(render_mode=None, **settings):
    return trafficsim.SignalControlParallelEnv(
        render_mode=render_mode, **(SETTINGS | settings)
    )


# The classic world's agents, and a grid's with open edges, named by row
# and column.
SCENARIOS = [None, "grid4x4"]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_parallel_api(scenario):
    parallel_api_test(parallel(scenario=scenario), num_cycles=60)


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_parallel_seeding(scenario):
    parallel_seed_test(lambda: parallel(scenario=scenario))


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_state(scenario):
    state_test(parallel_to_aec(parallel(scenario=scenario)), parallel(scenario=scenario))
    env = parallel(scenario=scenario)
    env.reset(seed=3)
    assert env.state_space.contains(env.state())


def test_render(display):
    """PettingZoo's render test, every mode, where a display is open; the
    rgb_array part alone (its own helper and checks) where none is."""
    def made(render_mode=None):
        return parallel_to_aec(parallel(render_mode, passes_per_step=1))

    if display is not None:
        render_test(made)
        return
    env = made("rgb_array")
    for frame in collect_render_results(env):
        assert isinstance(frame, np.ndarray) and frame.shape == (400, 500, 3)
        assert frame.dtype == np.uint8
    pytest.skip("no display for the human part of PettingZoo's render test")


def test_the_package_builds_on_pettingzoo():
    import pettingzoo

    assert isinstance(parallel(), pettingzoo.ParallelEnv)
