"""The vector environment: each world as a single environment seeded as
Gymnasium's vector environments seed theirs, for any thread count, across
autoresets of either mode; actions it takes and refuses; its spaces. (Its
equality with Gymnasium's own SyncVectorEnv is in test_gymnasium.py.)"""

import subprocess
import sys
import threading

import numpy as np
import pytest

import trafficsim
from conftest import bound, refusal

# The vector environment steps its worlds on oneTBB's threads (by default
# as many as there are cores).
pytestmark = pytest.mark.threads

SETTINGS = dict(arrival_rate=0.35, passes_per_step=3, horizon=6)
WORLDS = 5
STEPS = 20  # past three autoresets


def vector_run(threads, seed=4, actions=None, measured=(), **options):
    env = trafficsim.VectorSignalControlEnv(WORLDS, threads=threads, **SETTINGS, **options)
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


def single_run(i, seed, actions, same_step=False):
    """World i as a single environment: reset with seed + i, as Gymnasium's
    vector environments seed env i, then the vector's autoreset written out
    by hand: on the step after the horizon, or in the same step."""
    env = trafficsim.SignalControlEnv(**SETTINGS)
    observation, _ = env.reset(seed=seed + i)
    steps = [(observation, None, None, None)]
    ended = False
    for action in actions:
        if ended:
            observation, info = env.reset()
            steps.append((observation, 0.0, False, info["queued_at"]))
            ended = False
            continue
        observation, reward, _, truncated, info = env.step(action[i])
        if truncated and same_step:
            observation, info = env.reset()
        steps.append((observation, reward, truncated, info["queued_at"]))
        ended = truncated and not same_step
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
@pytest.mark.parametrize(
    "autoreset, action_mode", [("NextStep", "flip"), ("SameStep", "flip"), ("NextStep", "phase")]
)
def test_each_world_is_a_single_environment_with_its_seed(
    threads, passes, measured, autoreset, action_mode, monkeypatch
):
    monkeypatch.setitem(SETTINGS, "passes_per_step", passes)
    monkeypatch.setitem(SETTINGS, "action_mode", action_mode)
    actions = list(np.random.default_rng(9).random((STEPS, WORLDS, 9)) < 0.15)
    vector = vector_run(threads, actions=actions, measured=measured, autoreset_mode=autoreset)
    for i in range(WORLDS):
        single = single_run(i, 4, actions, same_step=autoreset == "SameStep")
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
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=bound(120)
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


def test_same_step_autoreset_reports_the_ended_episode():
    env = trafficsim.VectorSignalControlEnv(3, autoreset_mode="SameStep", **SETTINGS)
    env.reset(seed=6)
    none = np.zeros((3, 9), dtype=bool)
    for _ in range(SETTINGS["horizon"] - 1):
        *_, info = env.step(none)
        assert "final_obs" not in info
    observations, rewards, _, truncated, info = env.step(none)
    assert truncated.all() and (rewards < 0).all()
    assert info["_final_obs"].all() and info["_final_info"].all()
    assert (info["final_info"]["steps"] == SETTINGS["horizon"]).all()
    assert (info["steps"] == 0).all()  # the new episode's reset info
    fresh = trafficsim.SignalControlEnv(**SETTINGS)
    np.testing.assert_array_equal(observations[0], fresh.reset(seed=0)[0])
    assert not np.array_equal(info["final_obs"][0], observations[0])


# Booleans, and integers and floats equal to 0 or 1, as the single
# environment takes them.
@pytest.mark.parametrize(
    "actions",
    [
        np.ones((2, 9), dtype=bool),
        np.ones((2, 9), dtype=np.int64),
        np.ones((2, 9), dtype=np.uint8),
        np.ones((2, 9)),
        np.ones((2, 9), dtype=np.float32),
        [[1.0] * 9, [True] * 9],
        # A bool array may hold any byte; nonzero is True.
        np.full((2, 9), 2, dtype=np.uint8).view(bool),
        # In the other byte order.
        np.eye(2, 9, dtype=">i4"),
        np.eye(2, 9, k=3, dtype=">f8"),
        np.eye(2, 9, k=5, dtype=">u2"),
    ],
)
def test_actions_of_every_kind_a_single_environment_takes(actions):
    runs = []
    for given in (np.asarray(actions).astype(bool), actions):
        env = trafficsim.VectorSignalControlEnv(2, **SETTINGS)
        env.reset(seed=3)
        runs.append(env.step(given)[0])
    np.testing.assert_array_equal(runs[0], runs[1])


@pytest.mark.parametrize(
    "actions",
    [
        np.zeros((3, 9), dtype=bool),
        np.zeros((2, 8), dtype=bool),
        np.zeros(18, dtype=bool),
        np.full((2, 9), 2),
        np.full((2, 9), 0.5),
        np.full((2, 9), np.nan),
        [["1"] * 9] * 2,
        [[None] * 9] * 2,
        # Read in this machine's byte order, these would be 1.
        np.full((2, 9), 256, dtype=">u2"),
        np.full((2, 9), 2**56, dtype=">i8"),
    ],
)
def test_a_wrong_action_raises_and_changes_nothing(actions):
    env = trafficsim.VectorSignalControlEnv(2, **SETTINGS)
    env.reset(seed=3)
    env.step(np.zeros((2, 9), dtype=bool))
    before = [w.__getstate__() for w in env.worlds]
    with pytest.raises(ValueError):
        env.step(actions)
    assert [w.__getstate__() for w in env.worlds] == before


def test_a_wrong_action_is_named_with_its_environment_and_crossroads():
    env = trafficsim.VectorSignalControlEnv(3, **SETTINGS)
    env.reset(seed=3)
    actions = np.zeros((3, 9), dtype=">u2")
    actions[2, 4] = 256
    with pytest.raises(ValueError, match="environment 2 has 256 for C$"):
        env.step(actions)


def test_the_c_steps_check_what_they_are_given_before_anything_changes():
    """The private _VectorSteps: sizes past what memory holds, one generator
    for two worlds, and passes and threads out of range are refused with
    ValueError, the worlds untouched."""
    from trafficsim import _compat, env as single

    worlds = [trafficsim.World() for _ in range(2)]
    uniform = [trafficsim.Demand.uniform(0.1)] * 2

    def make(passes_ahead=8, demands=uniform):
        return trafficsim._core._VectorSteps(
            worlds, demands, passes_ahead, "NextStep", _compat.generator, single.episode_generator
        )

    for passes_ahead in (2**62, 2**61 + 1, 0):
        with pytest.raises(ValueError, match="passes_ahead"):
            make(passes_ahead)
    with pytest.raises(ValueError, match="one for each world"):
        make(demands=uniform[:1])
    steps = make()
    shared = _compat.generator(1)
    steps.reset([shared, shared], None)
    before = [w.__getstate__() for w in worlds]
    actions = np.zeros((2, 9), np.uint8)
    for call, match in [
        (lambda: steps.step(actions, 9, 0, 1, False), "one generator"),
        (lambda: steps.step(actions, 0, 0, 1, False), "passes"),
        (lambda: steps.step(actions, 1, 0, 0, False), "threads"),
        (lambda: steps.step(np.full((2, 9), 2), 1, 0, 1, False), "environment 0 has 2 for NW"),
    ]:
        with pytest.raises(ValueError, match=match):
            call()
        assert [w.__getstate__() for w in worlds] == before
    # A generator each: 9 passes draw the block of 8 twice.
    steps.reset([_compat.generator(1), _compat.generator(2)], None)
    steps.step(actions, 9, 0, 1, False)
    assert steps.view("cursors").tolist() == [1, 1]


def test_spaces_and_settings():
    env = trafficsim.VectorSignalControlEnv(4)
    assert env.num_envs == 4
    assert env.observation_space.shape == (4, 73) and env.action_space.shape == (4, 9)
    assert env.single_observation_space.shape == (73,) and env.single_action_space.shape == (9,)
    assert env.action_space.contains(env.action_space.sample())
    observations, _ = env.reset(seed=0)
    assert env.observation_space.contains(observations)
    for bad in (dict(num_envs=0), dict(num_envs=2, threads=0), dict(num_envs=2, horizon=0),
                dict(num_envs=2, autoreset_mode="x")):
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
        thread.join(timeout=bound(60))
    assert len(done) == 2


def test_gymnasium_vector_conventions():
    """np_random and np_random_seed per environment, as SyncVectorEnv gives
    them, unwrapped, metadata, render, and close() that may be called
    twice."""
    env = trafficsim.VectorSignalControlEnv(2, render_mode="rgb_array", **SETTINGS)
    env.reset(seed=11)
    assert env.np_random_seed == (11, 12) and env.unwrapped is env
    singles = [trafficsim.SignalControlEnv(**SETTINGS) for _ in range(2)]
    for k, single in enumerate(singles):
        single.reset(seed=11 + k)
        assert env.np_random[k].random() == single.np_random.random()
    assert env.metadata["render_fps"] > 0 and env.metadata["render_modes"] == ["rgb_array"]
    frames = env.render()
    assert len(frames) == 2 and frames[0].shape == (400, 500, 3)
    assert not env.closed
    env.close()
    env.close()
    assert env.closed


@pytest.mark.parametrize(
    "seed, worlds",
    [
        (7, [7, 8, 9]),
        ([3, None, 5], [3, None, 5]),
        (np.random.SeedSequence(4).spawn(3), np.random.SeedSequence(4).spawn(3)),
    ],
)
def test_seeds_reach_each_world_as_gymnasium_hands_them_out(seed, worlds):
    env = trafficsim.VectorSignalControlEnv(3, **SETTINGS)
    env.reset(seed=99)  # a None in the list goes on from here
    first, _ = env.reset(seed=seed)
    previous = trafficsim.SignalControlEnv(**SETTINGS)
    previous.reset(seed=99 + 1)
    for i, world_seed in enumerate(worlds):
        single = previous if world_seed is None else trafficsim.SignalControlEnv(**SETTINGS)
        observation, _ = single.reset(seed=world_seed)
        np.testing.assert_array_equal(first[i], observation)
        assert env.np_random[i].random() == single.np_random.random(), i


# A seed of the list is refused as a single environment refuses it.
@pytest.mark.parametrize(
    "seed, kind",
    [(-1, ValueError), ([1, 2], ValueError), ([1, -2, 3], refusal(ValueError)),
     (2.0, TypeError), (np.int64(2), TypeError), ([1, 2.5, 3], refusal(TypeError))],
)
def test_bad_seeds_raise_and_change_nothing(seed, kind):
    env = trafficsim.VectorSignalControlEnv(3, **SETTINGS)
    env.reset(seed=1)
    env.step(np.ones((3, 9)))
    before = [w.__getstate__() for w in env.worlds]
    with pytest.raises(kind):
        env.reset(seed=seed)
    assert [w.__getstate__() for w in env.worlds] == before


def test_a_reset_mask_resets_only_its_worlds():
    env = trafficsim.VectorSignalControlEnv(3, **SETTINGS)
    observations, _ = env.reset(seed=2)
    stepped, *_ = env.step(np.ones((3, 9)))
    mask = np.array([False, True, False])
    again, info = env.reset(options={"reset_mask": mask})
    np.testing.assert_array_equal(again[mask], observations[mask])
    np.testing.assert_array_equal(again[~mask], stepped[~mask])
    assert (info["_steps"] == mask).all() and (info["vehicle_count"][~mask] == 0).all()


def test_a_thousand_worlds_run():
    env = trafficsim.VectorSignalControlEnv(1024, passes_per_step=1, horizon=3)
    observations, _ = env.reset(seed=5)
    for _ in range(4):
        observations, rewards, _, truncated, _ = env.step(np.zeros((1024, 9), dtype=bool))
    assert observations.shape == (1024, 73) and rewards.shape == (1024,)


def test_what_can_be_read_of_a_vector_world_is_its_world_stepped_alone():
    """The vector environment keeps its worlds in a compact form of its own;
    everything a user reads of one (views, render, counts, a pickle, and
    the views taken before the steps, read again) is what a single
    environment's world stepped the same way gives, bit for bit, and a
    world changed or measured between steps goes on as that one does."""
    import pickle

    n = 3
    vector = trafficsim.VectorSignalControlEnv(n, arrival_rate=0.3, passes_per_step=7,
                                               horizon=None, threads=2)
    singles = [trafficsim.SignalControlEnv(arrival_rate=0.3, passes_per_step=7, horizon=None)
               for _ in range(n)]
    vector.reset(seed=5)
    for i, single in enumerate(singles):
        single.reset(seed=5 + i)
    early = vector.worlds[0].grid()
    rng = np.random.default_rng(12)
    for step in range(60):
        actions = rng.random((n, 9)) < 0.2
        vector.step(actions)
        for i, single in enumerate(singles):
            single.step(actions[i])
        if step == 20:  # a change between steps, made on both
            vector.worlds[1].toggle("C")
            singles[1].world.toggle("C")
        if step == 30:
            vector.worlds[2].measuring = True
        if step % 9 == 0 or step == 59:
            for i, single in enumerate(singles):
                ours, theirs = vector.worlds[i], single.world
                for view in ("grid", "lights", "vehicles"):
                    np.testing.assert_array_equal(getattr(ours, view)(), getattr(theirs, view)())
                np.testing.assert_array_equal(ours.render(), theirs.render())
                assert (ours.vehicle_count(), ours.signal_ticks()) == (
                    theirs.vehicle_count(), theirs.signal_ticks())
                copy = pickle.loads(pickle.dumps(ours))
                np.testing.assert_array_equal(copy.grid(), theirs.grid())
            np.testing.assert_array_equal(early, singles[0].world.grid())
    assert vector.worlds[2].totals()["passes"] == 29 * 7


def test_what_a_step_returns_stays_the_callers_while_later_steps_reuse_memory():
    """A step's arrays are made in memory that later steps use again once
    the caller lets go of an array: whatever the caller keeps, whole, as a
    view or as one of the info's arrays, holds what that step returned,
    also after the environment has gone; what it drops is used again."""

    def run(keep):
        env = trafficsim.VectorSignalControlEnv(WORLDS, **SETTINGS)
        env.reset(seed=3)
        kept = []
        actions = np.random.default_rng(3).integers(0, 2, (STEPS, WORLDS, 9))
        for step, action in enumerate(actions):
            observations, rewards, terminated, truncated, infos = env.step(action)
            kept.append(keep(step, observations, rewards, truncated, infos))
        env.close()
        return kept

    def everything(step, observations, rewards, truncated, infos):
        return observations, rewards, truncated, infos["arrivals_placed"], infos["queued_at"]

    def some(step, observations, rewards, truncated, infos):
        # Every third step whole, the others a view or one array each.
        if step % 3 == 0:
            return everything(step, observations, rewards, truncated, infos)
        if step % 3 == 1:
            return observations[:, trafficsim.QUEUES], rewards
        return (infos["arrivals_placed"],)

    copies = [[np.copy(a) for a in arrays] for arrays in run(everything)]
    kept = run(some)
    del run  # the environments have gone; their arrays stay
    for step, (arrays, expected) in enumerate(zip(kept, copies)):
        if step % 3 == 0:
            wanted = expected
        elif step % 3 == 1:
            wanted = [expected[0][:, trafficsim.QUEUES], expected[1]]
        else:
            wanted = [expected[3]]
        for got, want in zip(arrays, wanted):
            np.testing.assert_array_equal(got, want, err_msg=f"step {step}")
    held = [a for arrays in kept for a in arrays]
    assert not any(
        np.shares_memory(a, b) for i, a in enumerate(held) for b in held[i + 1 :]
    ), "two steps' arrays share memory"


def _masks(infos):
    return [key for key in infos if key.startswith("_") and key[1:] in infos]


def test_each_info_key_has_a_mask_of_its_own():
    """Writing into one key's mask leaves the others as they were, in a
    reset's info (whole and partial), a step's and final_info, as
    SyncVectorEnv makes a mask for each key."""
    env = trafficsim.VectorSignalControlEnv(2, horizon=1, autoreset_mode="SameStep")
    _, reset = env.reset(seed=0)
    _, partial = env.reset(options={"reset_mask": np.array([True, False])})
    *_, stepped = env.step(np.zeros((2, 9)))
    for infos in (reset, partial, stepped, stepped["final_info"]):
        masks = _masks(infos)
        assert len(masks) >= len(trafficsim._core.INFO_KEYS)
        before = {key: infos[key].copy() for key in masks}
        infos[masks[0]][0] = not infos[masks[0]][0]
        for key in masks[1:]:
            np.testing.assert_array_equal(infos[key], before[key], err_msg=key)


@pytest.mark.parametrize("passes", [1, 3, 7, 255, 257, 300])
def test_long_runs_draw_their_arrivals_as_single_environments_do(passes):
    """Thousands of passes in steps that fall across the 256 passes of
    arrivals drawn ahead at every offset, for a constant demand and two
    that change over the episode, through autoresets: each world draws and
    steps as the single environment seeded as Gymnasium seeds it."""
    demands = ["uniform", "rush-hour", "surges"]
    horizon = max(2, 1100 // passes)
    settings = dict(passes_per_step=passes, horizon=horizon)
    vector = trafficsim.VectorSignalControlEnv(3, demand=demands, threads=2, **settings)
    singles = [trafficsim.SignalControlEnv(demand=d, **settings) for d in demands]
    vector.reset(seed=5)
    for i, single in enumerate(singles):
        single.reset(seed=5 + i)
    rng = np.random.default_rng(passes)
    ended = [False] * 3
    for step in range(3 * horizon + 2):
        actions = rng.random((3, 9)) < 0.1
        observations, rewards, _, truncated, infos = vector.step(actions)
        for i, single in enumerate(singles):
            if ended[i]:
                observation, info = single.reset()
                reward, ended[i] = 0.0, False
            else:
                observation, reward, _, ended[i], info = single.step(actions[i])
            assert (rewards[i], truncated[i]) == (reward, ended[i]), (i, step)
            np.testing.assert_array_equal(observations[i], observation, err_msg=f"{i}, {step}")
            for key in ("arrivals_placed", "arrivals_refused", "episode_arrivals_placed"):
                assert infos[key][i] == info[key], (key, i, step)
