"""SignalControlEnv: determinism, what it observes and rewards, and the
actions it refuses."""

import pickle
import tracemalloc

import numpy as np
import pytest

import trafficsim
from conftest import refusal, run_child
from trafficsim import _compat

NO_FLIPS = np.zeros(9, dtype=bool)


def episode(seed, actions, **settings):
    env = trafficsim.SignalControlEnv(**settings)
    observation, info = env.reset(seed=seed)
    steps = [(observation, 0.0, False, False, info)]
    for action in actions:
        steps.append(env.step(action))
    return steps


def random_actions(count, seed=7):
    return list(np.random.default_rng(seed).random((count, 9)) < 0.1)


def same_value(x, y):
    """Equal, for steps' parts: arrays by their values, dicts item by item."""
    if isinstance(x, dict):
        return isinstance(y, dict) and x.keys() == y.keys() and all(same_value(x[k], y[k]) for k in x)
    if isinstance(x, np.ndarray):
        return np.array_equal(x, y)
    return x == y


def same_steps(a, b):
    return len(a) == len(b) and all(
        all(same_value(p, q) for p, q in zip(x, y)) for x, y in zip(a, b)
    )


def test_same_seed_and_actions_give_the_same_episode_bit_for_bit():
    actions = random_actions(300)
    first = episode(11, actions, arrival_rate=0.2)
    again = episode(11, actions, arrival_rate=0.2)
    assert same_steps(first, again)
    assert not same_steps(first, episode(12, actions, arrival_rate=0.2))


def test_observation_is_queues_lights_and_clock():
    env = trafficsim.SignalControlEnv(arrival_rate=0.3, passes_per_step=1)
    env.reset(seed=3)
    for action in random_actions(60, seed=3):
        observation, reward, terminated, truncated, info = env.step(action)
        last = env.world.last_pass()
        np.testing.assert_array_equal(observation[:36], last["queues"].ravel())
        lights = env.world.lights()
        signals = [
            (cx - 1, cy - 2, cx + 1, cy + 2, cx + 2, cy - 1, cx - 2, cy + 1)
            for cx, cy in [(x, y) for y in (20, 40, 60) for x in (25, 50, 75)]
        ]
        expected = [lights[s[i], s[i + 1]] for s in signals for i in (0, 2, 4, 6)]
        np.testing.assert_array_equal(observation[36:72], expected)
        assert observation[72] == env.world.signal_ticks()
        assert reward == -last["waiting"]
        assert not terminated
    assert observation.dtype == np.int32 and observation.shape == env.observation_space.shape


def test_reward_sums_the_waiting_over_the_steps_passes():
    rewards = [step[1] for step in episode(5, [NO_FLIPS] * 5, passes_per_step=10)[1:]]
    singles = [step[1] for step in episode(5, [NO_FLIPS] * 50, passes_per_step=1)[1:]]
    # Arrivals are drawn per pass, so ten single passes are the same passes.
    assert rewards == [sum(singles[i : i + 10]) for i in range(0, 50, 10)]


def test_arrivals_fill_the_table_and_are_then_refused():
    env = trafficsim.SignalControlEnv(arrival_rate=2.0, passes_per_step=5, horizon=40)
    env.reset(seed=1)
    placed = refused = 0
    for step in range(40):
        *_, truncated, info = env.step(NO_FLIPS)
        placed += info["arrivals_placed"]
        refused += info["arrivals_refused"]
        assert truncated == (step == 39)
    assert placed == trafficsim.MAX_VEHICLES - 50 == info["episode_arrivals_placed"]
    assert refused == info["episode_arrivals_refused"] > 0
    assert env.world.vehicle_count() == trafficsim.MAX_VEHICLES


@pytest.mark.parametrize(
    "action",
    [
        np.zeros(8, dtype=bool),
        np.zeros((3, 3), dtype=bool),
        [0, 1, 2, 0, 0, 0, 0, 0, 0],
        ["a"] * 9,
        [True] * 10,
    ],
)
def test_a_wrong_action_raises_and_changes_nothing(action):
    env = trafficsim.SignalControlEnv()
    env.reset(seed=2)
    env.step(NO_FLIPS)
    before = pickle.dumps(env.world)
    with pytest.raises(ValueError):
        env.step(action)
    assert pickle.dumps(env.world) == before


def test_a_flip_reaches_its_crossroads():
    env = trafficsim.SignalControlEnv(arrival_rate=0.0, passes_per_step=1)
    observation, _ = env.reset(seed=0)
    flips = np.zeros(9, dtype=bool)
    flips[4] = True  # C
    flipped, *_ = env.step(flips)
    changed = np.flatnonzero(flipped[36:72] != observation[36:72])
    assert list(changed) == [16, 17, 18, 19]


def test_a_phase_action_asks_for_green_and_flips_only_where_it_is_missing():
    """action_mode "phase": 1 wants green on the north/south pair, 0 on the
    east/west pair; asking for what a crossroads shows changes nothing."""
    env = trafficsim.SignalControlEnv(arrival_rate=0.0, passes_per_step=1, action_mode="phase")
    observation, _ = env.reset(seed=0)
    _, lights, _ = trafficsim.layout.by_crossroads(observation)
    showing = lights[:, 0].copy()  # each crossroads' north/south light
    kept, *_ = env.step(showing)
    np.testing.assert_array_equal(trafficsim.layout.by_crossroads(kept)[1], lights)
    wanted = np.array([1, 0, 1, 0, 1, 0, 1, 0, 1])
    turned, *_ = env.step(wanted)
    _, after, _ = trafficsim.layout.by_crossroads(turned)
    np.testing.assert_array_equal(after[:, 0], wanted)
    np.testing.assert_array_equal(after[:, 1], wanted)
    np.testing.assert_array_equal(after[:, 2], 1 - wanted)


def test_without_a_horizon_no_episode_ends():
    env = trafficsim.SignalControlEnv(passes_per_step=1, horizon=None)
    env.reset(seed=0)
    assert not any(env.step(NO_FLIPS)[3] for _ in range(3000))


def test_spaces_describe_actions_and_observations():
    env = trafficsim.SignalControlEnv()
    assert env.observation_space.shape == (73,)
    assert env.action_space.shape == (9,)
    assert np.dtype(env.observation_space.dtype) == np.int32


def test_gymnasium_conventions():
    env = trafficsim.SignalControlEnv(arrival_rate=0.2)
    with pytest.raises(TypeError):
        env.reset(5)  # seed and options are keyword-only
    env.reset(seed=5)
    assert isinstance(env.np_random, np.random.Generator)
    assert env.np_random_seed == 5
    assert env.unwrapped is env and env.spec is None
    assert env.metadata["render_modes"] == ["human", "rgb_array"] and env.render_mode is None
    assert env.metadata["render_fps"] > 0
    # Gymnasium seeds with PCG64 over the seed's SeedSequence: the same
    # draws as numpy.random.default_rng(seed).
    assert env.np_random.random() == np.random.default_rng(5).random()
    env.close()


# What Gymnasium's own base refuses, numpy's integers among them.
@pytest.mark.parametrize(
    "seed, kind",
    [(-1, ValueError), (1.5, TypeError), ("7", TypeError), (np.int64(3), TypeError)],
)
def test_a_bad_seed_raises(seed, kind):
    with pytest.raises(refusal(kind), match="(?i)seed"):
        trafficsim.SignalControlEnv().reset(seed=seed)


def test_without_a_seed_an_episode_draws_fresh_entropy_once():
    env = trafficsim.SignalControlEnv(arrival_rate=0.5)
    env.reset()
    first = env.np_random_seed
    env.reset()
    assert env.np_random_seed == first  # no seed: the generator goes on


def test_stand_in_spaces_sample_and_contain_as_gymnasiums_do():
    """The stand-ins, whether or not Gymnasium's own spaces are in use (its
    are held against them in test_gymnasium.py)."""
    env = trafficsim.SignalControlEnv(arrival_rate=0.3, passes_per_step=2)
    observations = _compat.StandInBox(
        env.observation_space.low, env.observation_space.high, dtype=np.int32
    )
    actions = _compat.StandInMultiBinary(9)
    assert observations.high[-1] == trafficsim.SIGNAL_INTERVAL - 1
    assert observations.high[0] == trafficsim.MAX_VEHICLES
    assert list(observations.high[36:72]) == [1] * 36
    for space in (observations, actions):
        assert space.seed(3) == 3
        first = [space.sample() for _ in range(20)]
        space.seed(3)
        assert all(np.array_equal(a, b) for a, b in zip(first, [space.sample() for _ in range(20)]))
        assert all(space.contains(sample) for sample in first)
        assert all(sample.dtype == space.dtype and sample.shape == space.shape for sample in first)
    assert actions.contains([0, 1, 1, 0, 0, 0, 0, 0, 1])
    assert not actions.contains([0, 2, 1, 0, 0, 0, 0, 0, 1])
    assert not actions.contains(np.zeros(8, dtype=np.int8))
    observation, _ = env.reset(seed=1)
    for action in random_actions(50, seed=1):
        assert observations.contains(observation)
        observation, *_ = env.step(action)
    too_high = observation.copy()
    too_high[-1] = trafficsim.SIGNAL_INTERVAL
    assert not observations.contains(too_high)
    assert not observations.contains(observation.astype(np.float64))
    assert not observations.contains(observation[:-1])


@pytest.mark.parametrize(
    "settings, kind",
    [
        ({"arrival_rate": -1}, ValueError),
        ({"arrival_rate": float("nan")}, ValueError),
        ({"arrival_rate": float("inf")}, ValueError),
        ({"arrival_rate": 1e10}, ValueError),  # its counts would not fit the world's numbers
        ({"arrival_rate": "0.1"}, TypeError),
        ({"arrival_rate": True}, TypeError),
        ({"passes_per_step": 0}, ValueError),
        ({"passes_per_step": trafficsim.MAX_PASSES + 1}, ValueError),
        ({"passes_per_step": 2.5}, TypeError),
        ({"passes_per_step": 10.0}, TypeError),
        ({"horizon": 0}, ValueError),
        ({"horizon": 10.7}, TypeError),
        ({"horizon": "10"}, TypeError),
        ({"render_mode": "ansi"}, ValueError),
        ({"action_mode": "switch"}, ValueError),
    ],
)
def test_bad_settings_raise(settings, kind):
    with pytest.raises(kind):
        trafficsim.SignalControlEnv(**settings)
    if "render_mode" not in settings:
        with pytest.raises(kind):
            trafficsim.VectorSignalControlEnv(2, **settings)


@pytest.mark.parametrize(
    "settings, kind",
    [
        ({"num_envs": 0}, ValueError),
        ({"num_envs": 2.0}, TypeError),
        ({"num_envs": 2, "threads": 0}, ValueError),
        ({"num_envs": 2, "threads": 1.5}, TypeError),
    ],
)
def test_bad_vector_settings_raise(settings, kind):
    with pytest.raises(kind):
        trafficsim.VectorSignalControlEnv(**settings)


@pytest.mark.parametrize("kind", ["single", "vector"])
def test_settings_changed_later_are_checked_or_refused(kind):
    """passes_per_step and horizon (and a vector environment's threads) may
    change between calls, checked as the constructor checks them; the other
    settings are fixed, and setting one says how to have another."""
    vector = kind == "vector"
    env = trafficsim.VectorSignalControlEnv(2) if vector else trafficsim.SignalControlEnv()
    bad = [("passes_per_step", 0, ValueError), ("passes_per_step", -3, ValueError),
           ("passes_per_step", 2.5, TypeError), ("horizon", 0, ValueError),
           ("horizon", -1, ValueError), ("horizon", "7", TypeError)]
    if vector:
        bad += [("threads", 0, ValueError), ("threads", True, TypeError)]
    for name, value, error in bad:
        before = getattr(env, name)
        with pytest.raises(error, match=name):
            setattr(env, name, value)
        assert getattr(env, name) == before
    fixed = ["action_mode", "arrival_rate", "demand", "render_mode"]
    fixed += ["num_envs", "demands", "autoreset_mode"] if vector else []
    for name in fixed:
        with pytest.raises(AttributeError, match=f"{name} of a {type(env).__name__} is fixed"):
            setattr(env, name, getattr(env, name))
    env.passes_per_step, env.horizon = 7, 2
    env.reset(seed=0)
    zeros = np.zeros((2, 9) if vector else 9)
    env.step(zeros)
    observation, _, _, truncated, _ = env.step(zeros)
    assert np.all(truncated) and np.all(observation[..., trafficsim.CLOCK] == 14)


@pytest.mark.parametrize("kind", ["single", "vector", "agents"])
def test_step_takes_its_argument_by_its_name(kind):
    """step(action=...) (actions= for the vector and per-crossroads
    environments), as inspect.signature names it."""
    import inspect

    make = {"single": trafficsim.SignalControlEnv,
            "vector": lambda: trafficsim.VectorSignalControlEnv(2),
            "agents": trafficsim.SignalControlParallelEnv}[kind]
    action = {"single": np.zeros(9), "vector": np.zeros((2, 9)),
              "agents": dict.fromkeys(trafficsim.CROSSROADS, 0)}[kind]
    results = []
    for by_name in (False, True):
        env = make()
        env.reset(seed=2)
        name = next(iter(inspect.signature(env.step).parameters))
        results.append(env.step(**{name: action}) if by_name else env.step(action))
    assert repr(results[0]) == repr(results[1])


def test_long_steps_run_in_bounded_memory_and_match_single_passes():
    # Over 16,384 passes a step, so the arrivals of one step come from two
    # blocks of draws; the memory numpy takes must not grow with the step.
    long_step = 20_000
    tracemalloc.start()
    try:
        env = trafficsim.SignalControlEnv(arrival_rate=0.02, passes_per_step=long_step)
        env.reset(seed=9)
        steps = [env.step(NO_FLIPS) for _ in range(2)]
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 << 20
    env = trafficsim.SignalControlEnv(arrival_rate=0.02, passes_per_step=long_step // 4)
    env.reset(seed=9)
    quarters = [env.step(NO_FLIPS) for _ in range(8)]
    for i, (observation, reward, *_rest, info) in enumerate(steps):
        part = quarters[4 * i : 4 * i + 4]
        np.testing.assert_array_equal(observation, part[-1][0])
        assert reward == sum(step[1] for step in part)
        assert info["episode_arrivals_placed"] == part[-1][4]["episode_arrivals_placed"]


def test_a_huge_arrival_rate_is_refused_in_bulk_once_the_table_is_full():
    env = trafficsim.SignalControlEnv(arrival_rate=1000.0, passes_per_step=50)
    env.reset(seed=4)
    *_, info = env.step(NO_FLIPS)
    assert env.world.vehicle_count() == trafficsim.MAX_VEHICLES
    assert info["arrivals_placed"] == trafficsim.MAX_VEHICLES - 50
    assert info["arrivals_placed"] + info["arrivals_refused"] > 150_000


WATCHED = """
import numpy as np, trafficsim
env = trafficsim.SignalControlEnv(arrival_rate=0.3, render_mode="human")
import pygame
env.reset(seed=4)
for _ in range(3):
    assert env.step(np.ones(9)) is not None and env.render() is None
shown = pygame.surfarray.array3d(pygame.display.get_surface()).transpose(1, 0, 2)
env.close()
print("shown", np.array_equal(shown, env.world.render()))
"""


def test_a_human_render_shows_the_map_after_every_step(display):
    if display is None:
        pytest.skip("no display (Xvfb is not installed)")
    done = run_child(WATCHED, environment={"DISPLAY": display, "SDL_VIDEODRIVER": None})
    assert (done.returncode, done.stdout) == (0, "shown True\n"), done.stderr


@pytest.mark.parametrize("changes", [{"DISPLAY": None, "WAYLAND_DISPLAY": None},
                                     {"DISPLAY": ":9999", "WAYLAND_DISPLAY": None}])
def test_a_human_render_without_a_display_is_refused_when_made(changes):
    if changes["DISPLAY"] is not None:
        # Only pygame finds out that a display it was named cannot be
        # reached; without it, the refusal names pygame instead.
        pytest.importorskip("pygame")
    code = """
import trafficsim
try:
    trafficsim.SignalControlEnv(render_mode="human")
except RuntimeError as refused:
    print(refused)
"""
    done = run_child(code, environment=changes | {"SDL_VIDEODRIVER": None})
    assert done.returncode == 0 and "needs a display" in done.stdout, (done.stdout, done.stderr)


@pytest.mark.parametrize("kind", ["single", "vector", "agents"])
@pytest.mark.parametrize("north_south", [True, False])
def test_a_phase_asked_for_holds_at_every_pass_of_the_step(kind, north_south):
    """A policy that always asks for the same phase: stepped one pass at a
    time, every pass ends with those lights, the clock's turns included;
    stepped ten passes at a time, the same passes run (the same world
    after each ten)."""

    def make(passes):
        settings = dict(arrival_rate=0.2, passes_per_step=passes, horizon=None, action_mode="phase")
        if kind == "vector":
            return trafficsim.VectorSignalControlEnv(2, threads=1, **settings)
        if kind == "agents":
            return trafficsim.SignalControlParallelEnv(**settings)
        return trafficsim.SignalControlEnv(**settings)

    def step(env, want):
        if kind == "vector":
            return env.step(np.full((2, 9), want))[0][0]
        if kind == "agents":
            env.step({agent: int(want) for agent in env.agents})
            return env.state()
        return env.step(np.full(9, want))[0]

    def world(env):
        return (env.worlds[0] if kind == "vector" else env.env.world if kind == "agents"
                else env.world).__getstate__()

    by_pass, by_ten = make(1), make(10)
    by_pass.reset(seed=2)
    by_ten.reset(seed=2)
    lights = np.array([1, 1, 0, 0] * 9 if north_south else [0, 0, 1, 1] * 9)
    for _ in range(12):  # three turns of the clock
        for _ in range(10):
            observation = step(by_pass, north_south)
            np.testing.assert_array_equal(observation[trafficsim.LIGHTS], lights)
        step(by_ten, north_south)
        assert world(by_pass) == world(by_ten)
