"""The vector environment: each world as a single environment with its
spawned seed, for any thread count and across autoresets; actions it
refuses; its spaces."""

import subprocess
import sys
import threading

import numpy as np
import pytest

import trafficsim

SETTINGS = dict(arrival_rate=0.35, passes_per_step=3, horizon=6)
WORLDS = 5
STEPS = 20  # past three autoresets


def vector_run(threads, seed=4, actions=None, measured=()):
    env = trafficsim.VectorSignalControlEnv(WORLDS, threads=threads, **SETTINGS)
    observations, _ = env.reset(seed=seed)
    for i in measured:
        env.worlds[i].measuring = True
    steps = [(observations, None, None, None)]
    for action in actions:
        observations, rewards, terminated, truncated, info = env.step(action)
        steps.append((observations, rewards, truncated, info["queued_at"]))
    for i in measured:
        assert env.worlds[i].totals()["passes"] > 0
    return steps


def single_run(i, seed, actions):
    """World i as a single environment: reset with the i-th spawned seed,
    then the vector's autoreset written out by hand."""
    env = trafficsim.SignalControlEnv(**SETTINGS)
    child = np.random.SeedSequence(seed).spawn(WORLDS)[i]
    observation, _ = env.reset(seed=child)
    steps = [(observation, None, None, None)]
    ended = False
    for action in actions:
        if ended:
            observation, _ = env.reset()
            steps.append((observation, 0.0, False, np.zeros((9, 4), np.int64)))
            ended = False
            continue
        observation, reward, _, truncated, info = env.step(action[i])
        steps.append((observation, reward, truncated, info["queued_at"]))
        ended = truncated
    return steps


@pytest.mark.parametrize(
    "threads, passes, measured",
    [
        (1, 3, ()),
        (2, 3, ()),
        (3, 3, ()),
        (2, 300, ()),  # a step longer than a block of arrivals
        (2, 3, (0, 3)),  # measured worlds step as the others
    ],
)
def test_each_world_is_a_single_environment_with_its_spawned_seed(
    threads, passes, measured, monkeypatch
):
    monkeypatch.setitem(SETTINGS, "passes_per_step", passes)
    actions = list(np.random.default_rng(9).random((STEPS, WORLDS, 9)) < 0.15)
    vector = vector_run(threads, actions=actions, measured=measured)
    for i in range(WORLDS):
        single = single_run(i, 4, actions)
        for step, (got, want) in enumerate(zip(vector, single)):
            np.testing.assert_array_equal(got[0][i], want[0], err_msg=f"world {i}, step {step}")
            if step > 0:
                assert got[1][i] == want[1] and got[2][i] == want[2], (i, step)
                np.testing.assert_array_equal(got[3][i], want[3])


def test_more_threads_than_cores_run_as_the_cores_quietly():
    """A child process allowed one core asks for four threads: the same
    steps as one thread, and nothing on its standard error."""
    script = f"""
import os, sys
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
sys.path[:0] = {sys.path!r}
import numpy as np
import test_vector as t
actions = list(np.random.default_rng(2).random((8, t.WORLDS, 9)) < 0.2)
runs = [t.vector_run(threads, actions=actions) for threads in (1, 4)]
for one, four in zip(*runs):
    np.testing.assert_array_equal(one[0], four[0])
print("same")
"""
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "same\n" and done.stderr == ""


def test_autoreset_comes_on_the_step_after_the_horizon():
    env = trafficsim.VectorSignalControlEnv(2, **SETTINGS)
    env.reset(seed=1)
    none = np.zeros((2, 9), dtype=bool)
    for _ in range(SETTINGS["horizon"] - 1):
        *_, truncated, info = env.step(none)
        assert not truncated.any()
    *_, truncated, info = env.step(none)
    assert truncated.all() and (info["steps"] == SETTINGS["horizon"]).all()
    observations, rewards, terminated, truncated, info = env.step(np.ones((2, 9), dtype=bool))
    assert (rewards == 0).all() and not terminated.any() and not truncated.any()
    assert (info["steps"] == 0).all() and (info["vehicle_count"] == 50).all()
    fresh = trafficsim.SignalControlEnv(**SETTINGS)
    np.testing.assert_array_equal(observations[0], fresh.reset(seed=0)[0])  # the action was ignored
    mode = env.metadata["autoreset_mode"]
    assert getattr(mode, "value", mode) == "NextStep"


@pytest.mark.parametrize(
    "actions, error",
    [
        (np.zeros((3, 9), dtype=bool), ValueError),
        (np.zeros((2, 8), dtype=bool), ValueError),
        (np.zeros(18, dtype=bool), ValueError),
        (np.full((2, 9), 2), ValueError),
        (np.zeros((2, 9)), TypeError),
        (np.zeros((2, 9), dtype=np.float32), TypeError),
        ([["1"] * 9] * 2, TypeError),
    ],
)
def test_a_wrong_action_raises_and_changes_nothing(actions, error):
    env = trafficsim.VectorSignalControlEnv(2, **SETTINGS)
    env.reset(seed=3)
    env.step(np.zeros((2, 9), dtype=bool))
    before = [w.__getstate__() for w in env.worlds]
    with pytest.raises(error):
        env.step(actions)
    assert [w.__getstate__() for w in env.worlds] == before


def test_spaces_and_settings():
    env = trafficsim.VectorSignalControlEnv(4)
    assert env.num_envs == 4
    assert env.observation_space.shape == (4, 73) and env.action_space.shape == (4, 9)
    assert env.single_observation_space.shape == (73,) and env.single_action_space.shape == (9,)
    assert env.action_space.contains(env.action_space.sample())
    observations, _ = env.reset(seed=0)
    assert env.observation_space.contains(observations)
    for bad in (dict(num_envs=0), dict(num_envs=2, threads=0), dict(num_envs=2, horizon=0)):
        with pytest.raises(ValueError):
            trafficsim.VectorSignalControlEnv(**bad)
    with pytest.raises(RuntimeError):
        trafficsim.VectorSignalControlEnv(2).step(np.zeros((2, 9), dtype=bool))


def test_steps_on_shared_worlds_from_two_threads_finish():
    """Two vector environments stepping the same worlds, listed in opposite
    orders, from two threads at once: neither waits for the other for good."""
    first = trafficsim.VectorSignalControlEnv(4, threads=2, **SETTINGS)
    second = trafficsim.VectorSignalControlEnv(4, threads=2, **SETTINGS)
    first.reset(seed=1)
    second.reset(seed=2)
    second._worlds = first.worlds[::-1]  # worlds are fixed for an environment; a test may share them
    done = []

    def run(env):
        for _ in range(300):
            env.step(np.zeros((4, 9), dtype=bool))
        done.append(env)

    threads = [threading.Thread(target=run, args=(env,), daemon=True) for env in (first, second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert len(done) == 2


def test_gymnasium_vector_conventions():
    """np_random seeded by reset as Gymnasium seeds it, unwrapped, and
    close() that may be called twice."""
    draws = []
    for _ in range(2):
        env = trafficsim.VectorSignalControlEnv(2, **SETTINGS)
        env.reset(seed=11)
        draws.append(env.np_random.integers(0, 10**9, size=4))
        assert env.np_random_seed == 11 and env.unwrapped is env
        assert repr(env) == "VectorSignalControlEnv(num_envs=2)"
        assert not env.closed
        env.close()
        env.close()
        assert env.closed
    np.testing.assert_array_equal(draws[0], draws[1])


def test_a_thousand_worlds_run():
    env = trafficsim.VectorSignalControlEnv(1024, passes_per_step=1, horizon=3)
    observations, _ = env.reset(seed=5)
    for _ in range(4):
        observations, rewards, _, truncated, _ = env.step(np.zeros((1024, 9), dtype=bool))
    assert observations.shape == (1024, 73) and rewards.shape == (1024,)
