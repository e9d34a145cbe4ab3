"""The per-crossroads view: the single environment's observation and
reward split by crossroads, PettingZoo's parallel interface and its refusals."""

import numpy as np
import pytest

import trafficsim
from trafficsim import _compat
from test_env import random_actions

SETTINGS = dict(arrival_rate=0.3, passes_per_step=4, horizon=25)


def agent_actions(flips):
    return {name: int(flip) for name, flip in zip(trafficsim.CROSSROADS, flips)}


def test_agents_see_and_earn_their_share_of_the_single_environment():
    single = trafficsim.SignalControlEnv(**SETTINGS)
    parallel = trafficsim.SignalControlParallelEnv(**SETTINGS)
    whole, _ = single.reset(seed=8)
    observations, infos = parallel.reset(seed=8)
    assert parallel.agents == list(trafficsim.CROSSROADS) and set(infos) == set(parallel.agents)
    for step, flips in enumerate(random_actions(25, seed=8)):
        for c, name in enumerate(trafficsim.CROSSROADS):
            expected = np.concatenate([whole[4 * c : 4 * c + 4], whole[36 + 4 * c : 40 + 4 * c], whole[-1:]])
            np.testing.assert_array_equal(observations[name], expected, err_msg=name)
            assert parallel.observation_space(name).contains(observations[name])
        whole, reward, _, truncated, info = single.step(flips)
        observations, rewards, terminations, truncations, _ = parallel.step(agent_actions(flips))
        queued = info["queued_at"]
        assert rewards == {name: -float(queued[c].sum()) for c, name in enumerate(trafficsim.CROSSROADS)}
        # Queued vehicles are waiting ones: the agents' rewards never exceed
        # the single reward in size.
        assert -sum(rewards.values()) <= -reward
        assert set(truncations.values()) == {truncated} and not any(terminations.values())
        np.testing.assert_array_equal(parallel.state(), whole)
    assert truncated and parallel.agents == []
    with pytest.raises(RuntimeError):
        parallel.step(agent_actions(np.zeros(9)))


def test_queued_at_sums_the_queues_of_the_steps_passes():
    env = trafficsim.SignalControlEnv(arrival_rate=0.4, passes_per_step=1)
    env.reset(seed=3)
    single_passes = [env.step(np.zeros(9, dtype=bool)) for _ in range(6)]
    env = trafficsim.SignalControlEnv(arrival_rate=0.4, passes_per_step=6)
    env.reset(seed=3)
    *_, info = env.step(np.zeros(9, dtype=bool))
    np.testing.assert_array_equal(
        info["queued_at"], sum(step[0][:36].reshape(9, 4).astype(np.int64) for step in single_passes)
    )


@pytest.mark.parametrize(
    "change",
    [
        {"NW": 2},
        {"NW": "1"},
        {"NW": 0.5},
        {"XX": 1},
        "missing",
    ],
)
def test_a_wrong_action_raises_and_changes_nothing(change):
    env = trafficsim.SignalControlParallelEnv(**SETTINGS)
    env.reset(seed=1)
    actions = agent_actions(np.zeros(9))
    if change == "missing":
        del actions["SE"]
    else:
        actions.update(change)
    before = env.state()
    with pytest.raises(ValueError):
        env.step(actions)
    np.testing.assert_array_equal(env.state(), before)
    assert env.agents == list(trafficsim.CROSSROADS)


def test_agent_spaces():
    env = trafficsim.SignalControlParallelEnv()
    for actions in (env.action_space("C"), _compat.StandInDiscrete(2)):
        assert actions.seed(4) == 4
        samples = [actions.sample() for _ in range(50)]
        assert set(int(s) for s in samples) == {0, 1} and all(actions.contains(s) for s in samples)
        # As Gymnasium's Discrete: a Python int (a bool is one) or a numpy integer.
        assert actions.contains(True) and actions.contains(np.int8(1))
        assert not actions.contains(2) and not actions.contains("1") and not actions.contains(1.0)
    observations = env.observation_space("C")
    assert observations.shape == (9,)
    assert observations.high[-1] == trafficsim.SIGNAL_INTERVAL - 1
    assert env.metadata["name"] and env.possible_agents == list(trafficsim.CROSSROADS)
