"""The environments with Gymnasium itself, checked by its own functions and
classes: the vector environment against SyncVectorEnv of single ones, bit
for bit; registration, make and make_vec; check_env; common wrappers; the
stand-in spaces against Gymnasium's. The test command runs this with
Gymnasium 1.0.0 and 1.3.0 (../shared/pylibs); without Gymnasium it skips."""

import warnings

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")

import trafficsim  # noqa: E402
from trafficsim import _compat  # noqa: E402
from gymnasium.vector import SyncVectorEnv  # noqa: E402
from gymnasium.vector.utils import batch_space  # noqa: E402

MODES = hasattr(gymnasium.vector, "AutoresetMode")  # Gymnasium 1.1 and later
N = 4


def same(ours, theirs, where="value"):
    """Equal in value, type and dtype, all the way down."""
    if isinstance(theirs, dict):
        assert isinstance(ours, dict) and ours.keys() == theirs.keys(), (where, ours.keys())
        for key in theirs:
            same(ours[key], theirs[key], f"{where}[{key!r}]")
    elif isinstance(theirs, np.ndarray):
        assert isinstance(ours, np.ndarray), where
        assert (ours.dtype, ours.shape) == (theirs.dtype, theirs.shape), where
        if theirs.dtype == object:
            for k, item in enumerate(theirs):
                same(ours[k], item, f"{where}[{k}]")
        else:
            assert np.array_equal(ours, theirs), where
            # Bit for bit: a reward of -0.0 is not one of 0.0.
            assert ours.tobytes() == theirs.tobytes(), where
    elif isinstance(theirs, (tuple, list)):
        assert type(ours) is type(theirs) and len(ours) == len(theirs), where
        for k, (a, b) in enumerate(zip(ours, theirs)):
            same(a, b, f"{where}[{k}]")
    else:
        assert type(ours) is type(theirs) and ours == theirs, where


def pair(settings, **vector):
    """Ours and Gymnasium's SyncVectorEnv of N single environments."""
    ours = trafficsim.VectorSignalControlEnv(N, threads=2, **settings, **vector)
    extra = {"autoreset_mode": vector["autoreset_mode"]} if "autoreset_mode" in vector else {}
    theirs = SyncVectorEnv([lambda: trafficsim.SignalControlEnv(**settings)] * N, **extra)
    return ours, theirs


SEEDINGS = {
    "int": lambda: 42,
    "list": lambda: [5, 17, 0, 8],
    "spawned": lambda: np.random.SeedSequence(3).spawn(N),
}
ACTIONS = {"bool": np.bool_, "int": np.int64, "float": np.float32}


@pytest.mark.parametrize(
    "mode, passes, action_mode",
    [("NextStep", 3, "flip"), ("NextStep", 300, "phase")]
    + ([("SameStep", 3, "flip"), ("SameStep", 300, "phase")] if MODES else []),
)
@pytest.mark.parametrize("seeding", SEEDINGS)
@pytest.mark.parametrize("kind", ACTIONS)
def test_the_vector_environment_is_syncvectorenv_of_single_ones(
    mode, passes, action_mode, seeding, kind
):
    """Across three autoresets and a reset without a seed, with random
    actions: observations, rewards, terminations, truncations and the
    whole info dict, bit for bit."""
    settings = dict(arrival_rate=0.3, passes_per_step=passes, horizon=5, action_mode=action_mode)
    ours, theirs = pair(settings, **({"autoreset_mode": mode} if MODES else {}))
    same(ours.action_space, theirs.action_space)
    same(ours.observation_space, theirs.observation_space)
    if MODES:
        assert ours.metadata["autoreset_mode"] == theirs.metadata["autoreset_mode"]
    same(ours.reset(seed=SEEDINGS[seeding]()), theirs.reset(seed=SEEDINGS[seeding]()), "reset")
    if seeding == "int":
        same(ours.np_random_seed, theirs.np_random_seed)
    rng = np.random.default_rng(1)
    for step in range(18):
        actions = (rng.random((N, 9)) < 0.2).astype(ACTIONS[kind])
        same(ours.step(actions), theirs.step(actions.copy()), f"step {step}")
        if step == 11:
            same(ours.reset(), theirs.reset(), "reset without a seed")


# Demands that change over the episode, each world its own: segment
# boundaries inside steps and across blocks of arrivals, repeats, and the
# constant ones beside them.
DEMANDS = [
    trafficsim.Demand([(400, 0.05, 0.6), (300, 0.6)], repeat=True),
    "tidal",
    trafficsim.Demand([(250, (0.5, 0.0, 0.1, 0.2)), (1, 0.02)]),
    "main-street",
]


@pytest.mark.parametrize("mode", ["NextStep"] + (["SameStep"] if MODES else []))
@pytest.mark.parametrize("passes", [3, 300])
def test_the_vector_environment_with_demands_is_syncvectorenv_of_single_ones(mode, passes):
    """Each world with a demand of its own, across autoresets and a reset
    without a seed: bit for bit what SyncVectorEnv of single environments
    with the same demands gives."""
    settings = dict(passes_per_step=passes, horizon=4)
    extra = {"autoreset_mode": mode} if MODES else {}
    ours = trafficsim.VectorSignalControlEnv(N, threads=2, demand=DEMANDS, **settings, **extra)
    theirs = SyncVectorEnv(
        [lambda d=d: trafficsim.SignalControlEnv(demand=d, **settings) for d in DEMANDS], **extra
    )
    same(ours.reset(seed=7), theirs.reset(seed=7), "reset")
    rng = np.random.default_rng(4)
    for step in range(14):
        actions = rng.random((N, 9)) < 0.2
        same(ours.step(actions), theirs.step(actions.copy()), f"step {step}")
        if step == 9:
            same(ours.reset(), theirs.reset(), "reset without a seed")


@pytest.mark.parametrize("mode", ["NextStep"] + (["SameStep"] if MODES else []))
@pytest.mark.parametrize("name", list(trafficsim.scenario.NAMES))
def test_on_every_named_scenario_the_vector_environment_is_syncvectorenv_of_single_ones(
    name, mode
):
    """Its own demand, a reset without a seed and autoresets: bit for bit,
    the open edges' info (trips, their passes, the entry queues) included;
    at city scale, fewer steps."""
    steps = 6 if name == "grid50x50" else 14
    settings = dict(scenario=name, passes_per_step=23, horizon=4)
    ours, theirs = pair(settings, **({"autoreset_mode": mode} if MODES else {}))
    same(ours.observation_space, theirs.observation_space)
    same(ours.reset(seed=3), theirs.reset(seed=3), "reset")
    crossroads = trafficsim.Scenario.named(name).crossroads
    rng = np.random.default_rng(6)
    for step in range(steps):
        actions = rng.random((N, crossroads)) < 0.2
        same(ours.step(actions), theirs.step(actions.copy()), f"step {step}")
        if step == steps // 2:
            same(ours.reset(), theirs.reset(), "reset without a seed")


# Every demand pattern, on several scenarios, with step lengths that end
# inside the block of arrivals drawn ahead (256 passes) and across it, in
# every autoreset mode; 12 worlds on 3 threads, so that the worlds are
# stepped, and their arrivals drawn, in the workers.
THREADED = [
    ("uniform", "classic", 257, "NextStep"),
    ("rush-hour", "classic", 129, "SameStep"),
    ("tidal", "grid3x3", 255, "NextStep"),
    ("main-street", "arterial1x6", 61, "SameStep"),
    ("surges", "grid4x4", 97, "Disabled"),
    ("gridlock", "grid6x6", 37, "NextStep"),
    (trafficsim.Demand([(40, 0.05, 0.6), (70, 0.6)], repeat=True), "classic", 3, "Disabled"),
]


@pytest.mark.parametrize("demand, scenario, passes, mode", THREADED)
def test_on_threads_and_pickled_the_vector_environment_is_syncvectorenv_of_single_ones(
    demand, scenario, passes, mode
):
    """Bit for bit what SyncVectorEnv of single environments gives, across
    autoresets (or resets by mask when ended, without autoreset), a reset
    without a seed, and a pickled copy that goes on in the original's
    place; the blocks each world draws first are numpy's Generator.poisson,
    drawn here in Python, of the demand's rates."""
    import pickle

    from gymnasium.utils import seeding
    from trafficsim.env import episode_generator

    if not MODES and mode != "NextStep":
        pytest.skip("Gymnasium 1.0 has no autoreset modes")
    worlds = 12
    settings = dict(demand=demand, scenario=scenario, passes_per_step=passes, horizon=4)
    extra = {"autoreset_mode": mode} if MODES else {}
    ours = trafficsim.VectorSignalControlEnv(worlds, threads=3, **settings, **extra)
    theirs = SyncVectorEnv([lambda: trafficsim.SignalControlEnv(**settings)] * worlds, **extra)
    same(ours.reset(seed=11), theirs.reset(seed=11), "reset")
    crossroads = trafficsim.Scenario.named(scenario).crossroads
    rng = np.random.default_rng(2)
    for step in range(11):
        actions = rng.random((worlds, crossroads)) < 0.2
        got = ours.step(actions)
        same(got, theirs.step(actions.copy()), f"step {step}")
        if step == 0:
            pattern = trafficsim.Demand.named(demand) if isinstance(demand, str) else demand
            for i, drawn in enumerate(ours._steps.view("arrivals")):
                generator = seeding.np_random(11 + i)[0]
                if not pattern.constant:
                    generator = episode_generator(generator)
                # The step's passes drew this block last.
                block = len(drawn)
                for first in range(0, passes, block):
                    expected = generator.poisson(pattern.rates(first, block))
                assert np.array_equal(drawn, expected), i
        if mode == "Disabled" and got[3].any():
            same(ours.reset(options={"reset_mask": got[3].copy()}),
                 theirs.reset(options={"reset_mask": got[3].copy()}), f"reset {step}")
        if step == 3:
            ours = pickle.loads(pickle.dumps(ours))
        if step == 7:
            same(ours.reset(), theirs.reset(), "reset without a seed")


@pytest.mark.skipif(not MODES, reason="Gymnasium 1.0 has no autoreset modes")
def test_without_autoreset_the_vector_environment_is_syncvectorenv_of_single_ones():
    """AutoresetMode.DISABLED: episodes of different lengths, each world
    reset by a reset_mask when it ends, bit for bit what SyncVectorEnv
    gives; a step that comes before an ended world is reset is refused
    (SyncVectorEnv asserts), changing nothing."""
    settings = dict(demand="rush-hour", passes_per_step=7, horizon=3)
    ours, theirs = pair(settings, autoreset_mode="Disabled")
    same(ours.reset(seed=9), theirs.reset(seed=9), "reset")
    rng = np.random.default_rng(8)
    for step in range(12):
        actions = rng.random((N, 9)) < 0.2
        got, expected = ours.step(actions), theirs.step(actions.copy())
        same(got, expected, f"step {step}")
        ended = got[3]
        if ended.any():
            before = [w.__getstate__() for w in ours.worlds]
            with pytest.raises(RuntimeError, match="DISABLED"):
                ours.step(actions)
            assert [w.__getstate__() for w in ours.worlds] == before
            mask = ended.copy()
            mask[step % N] = True  # a world reset before its episode ended, too
            same(ours.reset(options={"reset_mask": mask}),
                 theirs.reset(options={"reset_mask": mask.copy()}), f"reset {step}")


def test_get_attr_set_attr_and_call_answer_as_syncvectorenv_does():
    """Each environment's attributes, a shared setting set on all, and
    call("render"): what SyncVectorEnv of single environments gives, and
    the same steps after the setting changed."""
    settings = dict(arrival_rate=0.2, passes_per_step=3, horizon=5, render_mode="rgb_array")
    ours, theirs = pair(settings)
    ours.reset(seed=1)
    theirs.reset(seed=1)
    for name in ("passes_per_step", "horizon", "action_mode", "render_mode", "arrival_rate",
                 "demand", "np_random_seed", "observation_space", "action_space", "metadata"):
        assert ours.get_attr(name) == theirs.get_attr(name), name
    for world, single in zip(ours.get_attr("world"), theirs.get_attr("world")):  # theirs measured
        same(world.grid(), single.grid(), "grid")
        same(world.vehicles(), single.vehicles(), "vehicles")
    assert [g.bit_generator.state for g in ours.get_attr("np_random")] == [
        g.bit_generator.state for g in theirs.get_attr("np_random")
    ]
    same(ours.call("render"), theirs.call("render"), "render")
    same(ours.call("horizon"), theirs.call("horizon"), "horizon")
    ours.set_attr("passes_per_step", 7)
    theirs.set_attr("passes_per_step", 7)
    actions = np.eye(N, 9, dtype=bool)
    same(ours.step(actions), theirs.step(actions.copy()), "step")
    with pytest.raises(AttributeError):
        ours.get_attr("no_such_attribute")
    with pytest.raises(AttributeError):
        theirs.get_attr("no_such_attribute")
    with pytest.raises(ValueError, match="share"):
        ours.set_attr("horizon", [1, 2, 3, 4])
    with pytest.raises(ValueError, match="length equal"):
        ours.set_attr("horizon", [1, 2])
    with pytest.raises(AttributeError):
        ours.set_attr("action_mode", "phase")
    assert ours.get_attr("horizon") == (5,) * N


def test_the_package_builds_on_gymnasium():
    env = trafficsim.SignalControlEnv()
    vector = trafficsim.VectorSignalControlEnv(2)
    assert _compat.gymnasium is gymnasium
    assert isinstance(env, gymnasium.Env) and isinstance(vector, gymnasium.vector.VectorEnv)
    assert isinstance(env.observation_space, gymnasium.spaces.Box)
    assert isinstance(env.action_space, gymnasium.spaces.MultiBinary)
    assert vector.action_space == batch_space(env.action_space, 2)
    assert vector.observation_space == batch_space(env.observation_space, 2)


# Gymnasium's own refusals; the vector environment refuses with the same kind.
@pytest.mark.parametrize(
    "call",
    [
        lambda env: env.step(np.zeros((N, 8), dtype=bool)),
        lambda env: env.step(np.full((N, 9), 2)),
        lambda env: env.step(np.full((N, 9), 0.5)),
        lambda env: env.step([["1"] * 9] * N),
        lambda env: env.reset(seed=np.int64(3)),
        lambda env: env.reset(seed=2.0),
        lambda env: env.reset(seed=[1, 2.5, 3, 4]),
        lambda env: env.reset(seed=[1, -2, 3, 4]),
    ],
)
def test_bad_input_is_refused_as_gymnasium_refuses_it(call):
    ours, theirs = pair(dict(arrival_rate=0.3, passes_per_step=2, horizon=5))
    ours.reset(seed=1)
    theirs.reset(seed=1)
    with pytest.raises(Exception) as refused:
        call(theirs)
    before = [world.__getstate__() for world in ours.worlds]
    with pytest.raises(refused.type):
        call(ours)
    assert [world.__getstate__() for world in ours.worlds] == before


# --- Registration ---------------------------------------------------------------------


def test_make_gives_the_environment_behind_gymnasiums_checkers():
    env = gymnasium.make(trafficsim.ENV_ID, arrival_rate=0.2)
    assert isinstance(env.unwrapped, trafficsim.SignalControlEnv)
    assert env.spec.max_episode_steps == 1000 and env.unwrapped.horizon is None
    wrappers = []
    while env is not env.unwrapped:
        wrappers.append(type(env).__name__)
        env = env.env
    assert {"TimeLimit", "OrderEnforcing", "PassiveEnvChecker"} <= set(wrappers)
    with pytest.raises(TypeError, match="max_episode_steps"):
        gymnasium.make(trafficsim.ENV_ID, horizon=5)


@pytest.mark.parametrize("steps", [None, 7])
def test_one_rule_ends_episodes_however_they_are_made(steps):
    """make's TimeLimit, make_vec's vector entry point and its sync and
    async vectors truncate at the same step: max_episode_steps."""
    extra = {} if steps is None else {"max_episode_steps": steps}
    length = steps or 1000
    single = gymnasium.make(trafficsim.ENV_ID, passes_per_step=1, **extra)
    single.reset(seed=0)
    ends = [k for k in range(1, length + 2) if single.step(np.zeros(9, dtype=bool))[3]]
    assert ends[0] == length
    for mode in ("vector_entry_point", "sync", "async"):
        vector = gymnasium.make_vec(
            trafficsim.ENV_ID, num_envs=2, vectorization_mode=mode, passes_per_step=1, **extra
        )
        if mode == "vector_entry_point":
            assert isinstance(vector, trafficsim.VectorSignalControlEnv)
        vector.reset(seed=0)
        truncated = [vector.step(np.zeros((2, 9), dtype=bool))[3] for _ in range(length)]
        assert truncated[-1].all() and not any(t.any() for t in truncated[:-1]), mode
        vector.close()


def test_make_vec_modes_give_the_same_steps():
    runs = []
    for mode in ("vector_entry_point", "sync", "async"):
        vector = gymnasium.make_vec(
            trafficsim.ENV_ID, num_envs=3, vectorization_mode=mode, arrival_rate=0.3,
            passes_per_step=4, max_episode_steps=6,
        )
        rng = np.random.default_rng(2)
        steps = [vector.reset(seed=9)]
        steps += [vector.step(rng.random((3, 9)) < 0.3) for _ in range(14)]
        vector.close()
        runs.append(steps)
    same(runs[0], runs[1])
    same(runs[0], runs[2])


def test_make_vec_takes_the_autoreset_mode_as_a_keyword():
    """What the README shows: make_vec(id, n, autoreset_mode=...) with the
    package's AutoresetMode, which is Gymnasium's own where it has one
    (1.1 and later) and the package's enum of the same values on 1.0."""
    vector = gymnasium.make_vec(trafficsim.ENV_ID, 2, autoreset_mode=trafficsim.AutoresetMode.SAME_STEP)
    assert vector.unwrapped.autoreset_mode is trafficsim.AutoresetMode.SAME_STEP
    assert vector.metadata["autoreset_mode"] is trafficsim.AutoresetMode.SAME_STEP
    if hasattr(gymnasium.vector, "AutoresetMode"):
        assert trafficsim.AutoresetMode is gymnasium.vector.AutoresetMode
    vector.close()


def test_the_registered_id_takes_a_scenario():
    single = gymnasium.make(trafficsim.ENV_ID, scenario="grid4x4")
    assert single.observation_space.shape == (129,) and single.action_space.shape == (16,)
    vector = gymnasium.make_vec(trafficsim.ENV_ID, 2, scenario="grid4x4")
    assert vector.unwrapped.scenario == trafficsim.Scenario.named("grid4x4")
    assert vector.action_space.shape == (2, 16)
    for env in (single, vector):
        env.close()


def test_the_registered_id_takes_a_demand():
    single = gymnasium.make(trafficsim.ENV_ID, demand="tidal")
    assert single.unwrapped.demand == trafficsim.Demand.named("tidal")
    vector = gymnasium.make_vec(trafficsim.ENV_ID, 2, demand=["tidal", "rush-hour"])
    assert vector.unwrapped.demands == tuple(map(trafficsim.Demand.named, ["tidal", "rush-hour"]))
    synced = gymnasium.make_vec(trafficsim.ENV_ID, 2, vectorization_mode="sync", demand="surges")
    assert synced.unwrapped.envs[0].unwrapped.demand == trafficsim.Demand.named("surges")
    for env in (single, vector, synced):
        env.close()


@pytest.mark.parametrize("scenario", [None, "arterial1x6"])
def test_check_env_passes_without_a_warning(display, scenario):
    """Gymnasium's checker on a made environment (unwrapped, as the checker
    asks), every declared render mode included where a display is open."""
    from gymnasium.utils.env_checker import check_env

    env = gymnasium.make(trafficsim.ENV_ID, render_mode="rgb_array", scenario=scenario)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_env(env.unwrapped, skip_render_check=display is None)
    assert [str(w.message) for w in caught] == []


def test_common_wrappers_take_it():
    from gymnasium.wrappers import NormalizeObservation, RecordEpisodeStatistics, TimeAwareObservation
    from gymnasium.wrappers.vector import DictInfoToList
    from gymnasium.wrappers.vector import RecordEpisodeStatistics as VectorStatistics

    env = gymnasium.make(trafficsim.ENV_ID, passes_per_step=2, max_episode_steps=5)
    env = NormalizeObservation(TimeAwareObservation(RecordEpisodeStatistics(env)))
    env.reset(seed=0)
    for _ in range(5):
        observation, reward, terminated, truncated, info = env.step(env.action_space.sample())
    assert truncated and info["episode"]["l"] == 5 and observation.shape == (74,)

    # Each on its own: Gymnasium 1.0's own statistics wrapper gives an info
    # its list wrapper cannot read.
    ends = {}
    for wrapper in (VectorStatistics, DictInfoToList):
        vector = wrapper(trafficsim.VectorSignalControlEnv(3, passes_per_step=2, horizon=4))
        vector.reset(seed=0)
        for _ in range(4):
            *_, truncated, infos = vector.step(vector.action_space.sample())
        assert truncated.all()
        ends[wrapper] = infos
    assert (ends[VectorStatistics]["episode"]["l"] == 4).all()
    listed = ends[DictInfoToList]
    assert len(listed) == 3 and listed[1]["steps"] == 4 and listed[1]["queued_at"].shape == (9, 4)


# --- The stand-in spaces against Gymnasium's ------------------------------------------

SPACES = {
    "box": (lambda box: box(np.zeros(5, np.int32), np.full(5, 7, np.int32), dtype=np.int32),
            [np.arange(5, dtype=np.int32), np.arange(5), np.arange(5.0), np.full(5, 8, np.int32),
             [0, 1, 2, 3, 4], np.zeros(4, np.int32), np.zeros(5, np.int8), "abcde"]),
    "multibinary": (lambda multibinary: multibinary(9),
                    [np.ones(9), np.ones(9, np.int8), [0, 1] * 4 + [1], np.full(9, 2),
                     np.ones(8), (1,) * 9, "1" * 9]),
    "discrete": (lambda discrete: discrete(2),
                 [0, 1, 2, -1, True, np.int8(1), np.int64(1), 1.0, np.array(1), np.array([1]),
                  "1"]),
}
OURS = {"box": _compat.StandInBox, "multibinary": _compat.StandInMultiBinary,
        "discrete": _compat.StandInDiscrete}
THEIRS = {"box": gymnasium.spaces.Box, "multibinary": gymnasium.spaces.MultiBinary,
          "discrete": gymnasium.spaces.Discrete}


@pytest.mark.parametrize("name", SPACES)
def test_stand_in_spaces_accept_and_refuse_what_gymnasiums_do(name):
    make, values = SPACES[name]
    ours, theirs = make(OURS[name]), make(THEIRS[name])
    assert (ours.shape, ours.dtype) == (theirs.shape, theirs.dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Gymnasium warns as it casts a list
        for value in values:
            assert ours.contains(value) == theirs.contains(value), repr(value)
    for seed in (3, 0, None):
        assert type(ours.seed(seed)) is type(theirs.seed(seed))
    for seed in (-1, np.int64(3), 2.5, "7"):
        with pytest.raises(Exception) as refused:
            theirs.seed(seed)
        with pytest.raises((refused.type, TypeError, ValueError)):
            ours.seed(seed)
    sample = ours.sample()
    assert theirs.contains(sample) and np.asarray(sample).dtype == theirs.dtype


@pytest.mark.parametrize("name", ["box", "multibinary"])
def test_stand_in_batch_space_is_gymnasiums(name):
    make, _ = SPACES[name]
    ours = _compat.stand_in_batch_space(make(OURS[name]), 3)
    theirs = batch_space(make(THEIRS[name]), 3)
    assert (ours.shape, ours.dtype) == (theirs.shape, theirs.dtype)
    np.testing.assert_array_equal(ours.low, theirs.low)
    np.testing.assert_array_equal(ours.high, theirs.high)


def test_a_vector_environment_refused_its_settings_goes_quietly():
    """Gymnasium's VectorEnv closes itself when collected, the half-made one
    that refused a setting too: nothing may be printed then."""
    from conftest import run_child

    done = run_child(
        "import gc, trafficsim\n"
        "for bad in (dict(num_envs=0), dict(num_envs=2, threads=0), dict(num_envs=2, demand='x'),\n"
        "            dict(num_envs=4, max_episode_steps=50)):\n"
        "    try:\n"
        "        trafficsim.VectorSignalControlEnv(**bad)\n"
        "    except (TypeError, ValueError):\n"
        "        pass\n"
        "    gc.collect()\n"
    )
    assert (done.returncode, done.stderr) == (0, "")
