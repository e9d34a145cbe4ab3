"""Rewards and observations a study chooses (reward=, observation=) on
every environment, and the trip measures at open edges: each choice
against its definition recomputed here, the vector environment against
SyncVectorEnv of single ones on each, the checkers of Gymnasium, PettingZoo
and Stable-Baselines3 on each, and the info's trip sums against the trips
under way."""

import warnings

import numpy as np
import pytest

import trafficsim
from trafficsim.layout import MAX_PHASE_TIME

REWARDS = ["delay", "pressure", "queue"]
OBSERVATIONS = ["waiting_moving", "phase_time"]
SCENARIOS = ["classic", "grid4x4"]


def minus_vehicles(info, observation):
    """A reward of a study's own: minus the vehicles on the map, and a
    tenth of the first queue."""
    return -float(info["vehicle_count"]) - 0.1 * float(observation[0])


def episode(steps=30, seed=2, flips=0.2, **settings):
    """(observations, rewards, infos) of a run with random flips."""
    env = trafficsim.SignalControlEnv(**settings)
    observation, info = env.reset(seed=seed)
    rng = np.random.default_rng(seed)
    observations, rewards, infos = [observation], [], [info]
    for _ in range(steps):
        observation, reward, _, _, info = env.step(rng.random(env.action_space.shape) < flips)
        observations.append(observation)
        rewards.append(reward)
        infos.append(info)
    return env, observations, rewards, infos


# --- Settings -----------------------------------------------------------------------


def makers():
    yield "single", lambda **s: trafficsim.SignalControlEnv(**s)
    yield "vector", lambda **s: trafficsim.VectorSignalControlEnv(2, threads=1, **s)
    yield "parallel", lambda **s: trafficsim.SignalControlParallelEnv(**s)


@pytest.mark.parametrize("name, make", list(makers()))
def test_unknown_choices_are_refused_naming_the_argument_and_the_choices(name, make):
    for argument, value in [("reward", "speed"), ("reward", 3), ("observation", "pixels"),
                            ("observation", None)]:
        with pytest.raises(ValueError) as raised:
            make(**{argument: value})
        message = str(raised.value)
        assert argument in message and repr(value) in message, (name, message)
        choices = trafficsim.env.REWARDS if argument == "reward" else trafficsim.env.OBSERVATIONS
        assert all(choice in message for choice in choices), (name, message)


@pytest.mark.parametrize("name, make", [m for m in makers() if m[0] != "parallel"])
def test_the_choices_are_fixed_when_it_is_made(name, make):
    env = make(reward="queue", observation="phase_time")
    assert (env.reward, env.observation) == ("queue", "phase_time")
    for argument in ("reward", "observation"):
        with pytest.raises(AttributeError, match="fixed"):
            setattr(env, argument, "delay")


def test_the_defaults_are_todays_bit_for_bit():
    _, obs0, rew0, info0 = episode(scenario="grid4x4")
    _, obs1, rew1, info1 = episode(scenario="grid4x4", reward="waiting", observation="queues")
    assert all(a.tobytes() == b.tobytes() for a, b in zip(obs0, obs1))
    assert np.array(rew0).tobytes() == np.array(rew1).tobytes()
    assert [-i["vehicle_count"] for i in info0] == [-i["vehicle_count"] for i in info1]


# --- Each choice against its definition --------------------------------------------------


@pytest.mark.parametrize("scenario", SCENARIOS)
@pytest.mark.parametrize("reward", REWARDS + [minus_vehicles])
@pytest.mark.parametrize("observation", OBSERVATIONS)
def test_a_choice_changes_what_is_reported_never_the_episode(scenario, reward, observation):
    """The same seed and actions give the same world whatever is chosen:
    the queues, lights and clock are today's wherever the layout puts them."""
    _, base, waiting, infos = episode(scenario=scenario)
    env, chosen, rewards, chosen_infos = episode(
        scenario=scenario, reward=reward, observation=observation
    )
    plain = trafficsim.layout.Layout.of(env.scenario)
    layout = env.layout
    assert layout.observation == observation and env.observation_space.shape == (
        layout.observation_size,
    )
    for a, b in zip(base, chosen):
        assert env.observation_space.contains(b)
        for part in ("queues", "lights"):
            assert np.array_equal(a[getattr(plain, part)], b[getattr(layout, part)])
        assert a[plain.clock] == b[layout.clock]
    assert [i["vehicle_count"] for i in infos] == [i["vehicle_count"] for i in chosen_infos]
    if callable(reward):
        assert rewards == [reward(i, o) for i, o in zip(chosen_infos[1:], chosen[1:])]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_queue_and_pressure_are_those_of_the_last_pass(scenario):
    env, observations, queue, _ = episode(scenario=scenario, reward="queue")
    _, _, pressure, _ = episode(scenario=scenario, reward="pressure")
    layout = env.layout
    for k, observation in enumerate(observations[1:]):
        queues = layout.by_crossroads(observation)[0].astype(np.float64)
        assert queue[k] == -queues.sum()
        expected = np.abs((queues - layout.beyond(queues)).sum(axis=1)).sum()
        assert pressure[k] == pytest.approx(-expected, abs=1e-9)
    assert min(queue) < 0 and min(pressure) < 0
    assert all(np.signbit(r) == (r < 0) for r in queue + pressure)  # no -0.0


def test_delay_at_wrapping_edges_is_at_least_the_waiting():
    """Every vehicle that stood made no plain step, and a hop alone is
    delay too: in the classic world the delay of a step is its waiting plus
    its hops without a step."""
    _, _, waiting, _ = episode(scenario="classic", steps=60, flips=0.3)
    _, _, delay, _ = episode(scenario="classic", steps=60, flips=0.3, reward="delay")
    assert all(d <= w for d, w in zip(delay, waiting))
    assert sum(delay) < sum(waiting)  # some hops alone, at lights just turned green


def test_waiting_moving_counts_the_vehicles_on_each_approach():
    env, observations, _, infos = episode(scenario="grid4x4", observation="waiting_moving",
                                          steps=40)
    layout = env.layout
    for observation, info in zip(observations[1:], infos[1:]):
        waiting, moving = observation[layout.queues], observation[layout.moving]
        assert (moving >= 0).all() and (waiting >= 0).all()
        assert waiting.sum() + moving.sum() <= info["vehicle_count"]
    assert sum(o[layout.moving].sum() for o in observations[1:]) > 0


@pytest.mark.parametrize("action_mode", ["flip", "phase"])
def test_phase_time_counts_the_passes_since_each_crossroads_last_changed(action_mode):
    """Recomputed from the lights the observation shows after each step: a
    crossroads whose own light differs from the step before's changed in it
    (an action, or in "flip" the clock)."""
    passes = 7
    env = trafficsim.SignalControlEnv(passes_per_step=passes, observation="phase_time",
                                      action_mode=action_mode)
    layout = env.layout
    observation, _ = env.reset(seed=1)
    assert (observation[layout.phase_time] == 0).all()
    rng = np.random.default_rng(3)
    expected = np.zeros(layout.crossroads_count, dtype=np.int64)
    own = observation[layout.lights].reshape(-1, 4)[:, 0].copy()
    for step in range(38):  # not ending on a pass the clock flips every light
        action = rng.random(layout.crossroads_count) < 0.15
        # In "phase", asking for the phase it has changes nothing.
        changed = action if action_mode == "flip" else action != own.astype(bool)
        observation, *_ = env.step(action)
        clock = int(observation[layout.clock])
        own = np.where(changed, 1 - own, own)
        expected = np.where(changed, passes, expected + passes)
        if action_mode == "flip" and clock < passes:
            # The clock flipped every light `clock` passes before the end.
            own = 1 - own
            expected = np.minimum(expected, clock)
        assert (observation[layout.phase_time] == np.minimum(expected, MAX_PHASE_TIME)).all(), step
    assert (observation[layout.phase_time] > passes).any()


# --- The vector environment is SyncVectorEnv of single ones ----------------------------


@pytest.mark.parametrize("scenario", SCENARIOS)
@pytest.mark.parametrize(
    "reward, observation",
    [(r, "queues") for r in REWARDS + [minus_vehicles]] + [("waiting", o) for o in OBSERVATIONS]
    + [("pressure", "phase_time")],
)
@pytest.mark.parametrize("mode", ["NextStep", "SameStep"])
def test_the_vector_environment_is_syncvectorenv_on_each_choice(scenario, reward, observation,
                                                               mode):
    gymnasium = pytest.importorskip("gymnasium")
    from gymnasium.vector import SyncVectorEnv
    from test_gymnasium import MODES, same

    if mode == "SameStep" and not MODES:
        pytest.skip("Gymnasium before 1.1 has no same-step autoreset")
    extra = {"autoreset_mode": mode} if MODES else {}
    settings = dict(scenario=scenario, passes_per_step=9, horizon=4, reward=reward,
                    observation=observation, arrival_rate=0.3)
    n = 3
    ours = trafficsim.VectorSignalControlEnv(n, threads=2, **settings, **extra)
    theirs = SyncVectorEnv([lambda: trafficsim.SignalControlEnv(**settings)] * n, **extra)
    same(ours.observation_space, theirs.observation_space)
    same(ours.reset(seed=3), theirs.reset(seed=3), "reset")
    rng = np.random.default_rng(5)
    for step in range(13):
        actions = rng.random((n, ours.layout.crossroads_count)) < 0.25
        same(ours.step(actions), theirs.step(actions.copy()), f"step {step}")
    del gymnasium


# --- The checkers on each choice ----------------------------------------------------------


CHOICES = [("waiting", o) for o in OBSERVATIONS] + [(r, "queues") for r in REWARDS]


@pytest.mark.parametrize("reward, observation", CHOICES)
def test_gymnasium_check_env_on_each_choice(reward, observation):
    gymnasium = pytest.importorskip("gymnasium")
    from gymnasium.utils.env_checker import check_env

    env = gymnasium.make(trafficsim.ENV_ID, scenario="grid4x4", reward=reward,
                         observation=observation)
    assert env.unwrapped.layout.observation == observation
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_env(env.unwrapped, skip_render_check=True)
    assert [str(w.message) for w in caught] == []
    vector = gymnasium.make_vec(trafficsim.ENV_ID, 2, reward=reward, observation=observation)
    assert (vector.unwrapped.reward, vector.unwrapped.observation) == (reward, observation)


@pytest.mark.parametrize("reward, observation", CHOICES + [(minus_vehicles, "queues")])
def test_pettingzoo_api_test_on_each_choice(reward, observation):
    pytest.importorskip("pettingzoo")
    from pettingzoo.test import parallel_api_test

    env = trafficsim.SignalControlParallelEnv(scenario="grid4x4", passes_per_step=3,
                                              horizon=30, reward=reward,
                                              observation=observation)
    parallel_api_test(env, num_cycles=40)
    observations, _ = env.reset(seed=1)
    whole = env.state()
    size = {"queues": 9, "waiting_moving": 13, "phase_time": 10}[observation]
    assert observations["r0c0"].shape == (size,)
    assert env.state_space.contains(whole)


def test_pettingzoo_rewards_are_each_crossroads_share():
    layout = trafficsim.layout.Layout.of(trafficsim.Scenario.named("grid4x4"))
    for reward in ("queue", "pressure", "delay"):
        env = trafficsim.SignalControlParallelEnv(scenario="grid4x4", passes_per_step=5,
                                                  reward=reward)
        single = trafficsim.SignalControlEnv(scenario="grid4x4", passes_per_step=5,
                                             reward=reward)
        env.reset(seed=4)
        single.reset(seed=4)
        for _ in range(20):
            _, rewards, *_ = env.step({agent: 0 for agent in env.agents})
            _, whole, *_ = single.step(np.zeros(layout.crossroads_count))
            total = sum(rewards.values())
            if reward == "delay":
                assert set(rewards.values()) == {whole}
            elif reward == "queue":
                assert total == whole
            else:  # the whole's is the sum of each crossroads' absolute pressure
                assert total == pytest.approx(whole)


@pytest.mark.parametrize("reward, observation", CHOICES)
def test_sb3_check_env_on_each_choice(reward, observation):
    pytest.importorskip("torch")
    pytest.importorskip("stable_baselines3")
    from stable_baselines3.common.env_checker import check_env
    from trafficsim.sb3 import VecSignalControlEnv

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # SB3's advice on Box bounds, not an error
        check_env(trafficsim.SignalControlEnv(reward=reward, observation=observation))
    envs = VecSignalControlEnv(2, reward=reward, observation=observation, threads=1)
    envs.reset()
    observations, rewards, _, _ = envs.step(np.zeros((2, 9), dtype=np.int64))
    assert observations.shape == (2, envs.vector_env.layout.observation_size)


# --- Trip measures --------------------------------------------------------------------


@pytest.mark.parametrize("passes", [1, 6])
def test_the_info_trip_sums_and_the_trips_under_way_add_up(passes):
    """Over an episode on grid4x4: what finished (the info's sums) and what
    is under way at the end make the totals that the step's delay reward
    and, at one pass a step, the waiting reward and the entry queues give
    pass by pass."""
    env = trafficsim.SignalControlEnv(scenario="grid4x4", reward="delay", arrival_rate=0.15,
                                      passes_per_step=passes, horizon=None)
    waiting_env = trafficsim.SignalControlEnv(scenario="grid4x4", arrival_rate=0.15,
                                              passes_per_step=passes, horizon=None)
    _, info = env.reset(seed=9)
    waiting_env.reset(seed=9)
    sums = dict.fromkeys(["trips_finished", "trip_delay", "trip_waiting", "trip_stops",
                          "arrivals_placed", "trip_passes"], 0)
    delay = waiting = 0.0
    rng = np.random.default_rng(1)
    for _ in range(600 // passes):
        action = rng.random(16) < 0.1
        _, reward, _, _, info = env.step(action)
        _, stood, _, _, waiting_info = waiting_env.step(action)
        delay -= reward
        waiting -= stood
        waiting += waiting_info["entry_waiting"] * passes  # exact at one pass a step
        for key in sums:
            sums[key] += info[key]
    under = env.world.trips_under_way()
    assert set(under) == {"vehicles", "delay", "waiting", "stops"}
    assert sums["trips_finished"] > 20 and under["vehicles"] > 0
    assert sums["trips_finished"] + under["vehicles"] == sums["arrivals_placed"]
    assert sums["trip_delay"] + under["delay"] == delay
    if passes == 1:
        assert sums["trip_waiting"] + under["waiting"] == waiting
    assert 0 < sums["trip_stops"] + under["stops"] <= sums["trip_waiting"] + under["waiting"]
    assert sums["trip_waiting"] <= sums["trip_delay"] < sums["trip_passes"]


def lone_world():
    scenario = trafficsim.Scenario(rows=1, columns=1, edges="open", start_vehicles=False,
                                   signal_interval=1_000_000)
    world = trafficsim.World(scenario=scenario.core)
    world.setup()
    return world


def test_a_lone_vehicle_through_green_has_no_delay_and_one_held_at_red_its_wait():
    green = lone_world()
    green.add("east")
    green.tick(1)
    assert green.trips_under_way() == {"vehicles": 1, "delay": 0, "waiting": 0, "stops": 0}
    red = lone_world()
    red.toggle("r0c0")  # east/west red
    red.add("east")
    red.tick(40)
    under = red.trips_under_way()
    assert under["vehicles"] == 1 and under["stops"] == 1
    assert under["delay"] == under["waiting"] > 10  # it stood each pass it had no step
    red.toggle("r0c0")
    red.tick(1)
    after = red.trips_under_way()
    assert after["delay"] == under["delay"] + 1 and after["waiting"] == under["waiting"]
    green.tick(200)
    assert green.trips_under_way()["vehicles"] == 0


def test_an_arrival_in_its_queue_is_under_way_with_its_wait():
    world = lone_world()
    world.add("east")
    world.add("east")  # the entry cell is taken in the first pass: it waits one
    assert world.trips_under_way() == {"vehicles": 2, "delay": 0, "waiting": 0, "stops": 0}
    world.tick(1)
    assert world.trips_under_way() == {"vehicles": 2, "delay": 1, "waiting": 1, "stops": 0}


def test_trips_under_way_needs_open_edges():
    with pytest.raises(ValueError, match="open edges"):
        trafficsim.World().trips_under_way()


def test_a_pickled_world_keeps_its_trips_measures():
    import pickle

    world = lone_world()
    world.toggle("r0c0")
    for _ in range(3):
        world.add("east")
        world.add("west")
    world.tick(30)
    under = world.trips_under_way()
    assert under["stops"] > 0 and under["delay"] > under["waiting"] - 1
    state = world.__getstate__()
    assert state[1] == 5
    copy = pickle.loads(pickle.dumps(world))
    assert copy.trips_under_way() == under
    for w in (world, copy):
        w.toggle("r0c0")
        w.tick(25)
    assert copy.trips_under_way() == world.trips_under_way()


@pytest.mark.parametrize("reward, observation", [("delay", "phase_time"), ("pressure", "waiting_moving")])
def test_a_pickled_environment_goes_on_with_its_choices(reward, observation):
    import pickle

    envs = trafficsim.VectorSignalControlEnv(2, scenario="grid4x4", passes_per_step=4, threads=1,
                                             reward=reward, observation=observation)
    envs.reset(seed=2)
    rng = np.random.default_rng(0)
    for _ in range(5):
        envs.step(rng.random((2, 16)) < 0.3)
    copy = pickle.loads(pickle.dumps(envs))
    assert (copy.reward, copy.observation) == (reward, observation)
    for _ in range(5):
        actions = rng.random((2, 16)) < 0.3
        ours, theirs = envs.step(actions), copy.step(actions)
        for a, b in zip(ours[:4], theirs[:4]):
            assert np.asarray(a).tobytes() == np.asarray(b).tobytes()


def test_steps_pickled_before_the_choices_go_on_with_the_defaults():
    """A vector environment's steps as saved before there were rewards and
    observations to choose (13 parts, no rows for the trips' delay, waiting
    and stops) load with the defaults and go on as the steps they were."""
    envs = trafficsim.VectorSignalControlEnv(2, scenario="grid4x4", passes_per_step=4, threads=1)
    envs.reset(seed=2)
    actions = np.zeros((2, 16), dtype=bool)
    for _ in range(30):
        envs.step(actions)
    import pickle

    # A copy's state, so that the two steps have worlds of their own.
    make, args, state = pickle.loads(pickle.dumps(envs._steps)).__reduce__()
    rows = np.frombuffer(state[11], dtype=np.int64).reshape(-1, 2)
    info_rows = len(rows)
    kept = [r for r in range(info_rows) if r not in range(5, 9)]  # the four rows added
    earlier = state[:11] + (rows[kept].tobytes(),) + state[12:13]
    loaded = make(*args)
    loaded.__setstate__(earlier)
    with pytest.raises(ValueError, match="not a saved"):
        make(*args).__setstate__(state[:14])
    for _ in range(5):
        ours = envs._steps.step(actions, 4, 1000, 1, False)
        theirs = loaded.step(actions, 4, 1000, 1, False)
        for a, b in zip(ours[:4], theirs[:4]):
            assert np.asarray(a).tobytes() == np.asarray(b).tobytes()
        for key in ours[4]:
            assert np.array_equal(ours[4][key], theirs[4][key]), key
