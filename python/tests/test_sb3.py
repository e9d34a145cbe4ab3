"""The vector environment under Stable-Baselines3, checked against SB3's own
DummyVecEnv of gymnasium.make environments: step by step, and through PPO
and A2C, whose parameters after training must be equal bit for bit; its
wrappers over it; the errors DummyVecEnv raises. The test command runs this
with SB3 2.4.1 and Gymnasium 1.0.0 (../shared/pylibs); without SB3 or
PyTorch it skips."""

import copy
import io
import json
import pickle
import zipfile

import numpy as np
import pytest

pytest.importorskip("torch")
pytest.importorskip("stable_baselines3")

import gymnasium  # noqa: E402
import torch  # noqa: E402
from stable_baselines3 import A2C, PPO  # noqa: E402
from stable_baselines3.common.vec_env import (  # noqa: E402
    DummyVecEnv,
    VecCheckNan,
    VecMonitor,
    VecNormalize,
)

import trafficsim  # noqa: E402
from conftest import run_child  # noqa: E402
from test_gymnasium import same  # noqa: E402
from trafficsim.sb3 import VecSignalControlEnv  # noqa: E402

N = 3


def pair(n=N, horizon=5, **settings):
    """The adapter and DummyVecEnv of n gymnasium.make environments, with
    the same settings and episode length."""
    ours = VecSignalControlEnv(n, horizon=horizon, threads=2, **settings)

    def make(i):
        single = dict(settings)
        if isinstance(settings.get("demand"), list):
            single["demand"] = settings["demand"][i]
        return lambda: gymnasium.make(trafficsim.ENV_ID, max_episode_steps=horizon, **single)

    return ours, DummyVecEnv([make(i) for i in range(n)])


def same_step(ours, theirs, actions):
    same(list(ours.step(actions)), list(theirs.step(actions)))
    same(ours.reset_infos, theirs.reset_infos)


ACTIONS = {
    "float32": lambda rows: rows.astype(np.float32),  # as PPO's policy gives them
    "bool": lambda rows: rows.astype(bool),
    "int": lambda rows: rows.astype(np.int64),
    "lists": lambda rows: rows.tolist(),
}


@pytest.mark.parametrize(
    "settings",
    [
        dict(arrival_rate=0.3, passes_per_step=3, action_mode="flip"),
        dict(arrival_rate=0.1, passes_per_step=300, action_mode="phase"),
        dict(demand=["surges", "rush-hour", "uniform"], passes_per_step=40),
        dict(scenario="arterial1x6", arrival_rate=0.2, passes_per_step=30),
    ],
    ids=["flip", "phase", "demands", "scenario"],
)
@pytest.mark.parametrize("kind", ACTIONS)
def test_the_adapter_steps_as_dummyvecenv_of_gymnasium_make(settings, kind):
    """Observations, rewards, dones and info dicts, terminal observations
    and reset infos, across three truncations, a reset without a seed (the
    arrivals go on) and one with another."""
    ours, theirs = pair(**settings)
    same(ours.observation_space, theirs.observation_space)
    same(ours.action_space, theirs.action_space)
    (width,) = ours.action_space.shape
    rng = np.random.default_rng(5)
    for seed in (42, None, 7):
        if seed is not None:
            assert ours.seed(seed) == theirs.seed(seed)
        same(ours.reset(), theirs.reset())
        same(ours.reset_infos, theirs.reset_infos)
        for _ in range(15):
            same_step(ours, theirs, ACTIONS[kind](rng.integers(0, 2, (N, width))))
    # The last step ended every episode: the next is the new ones' first.
    observations, rewards, dones, infos = ours.step(np.zeros((N, width)))
    assert (observations.dtype, rewards.dtype, dones.dtype) == (np.int32, np.float32, np.bool_)
    assert not dones.any() and all(info["steps"] == 1 for info in infos)


def test_an_episode_ends_in_its_own_step_with_its_last_observation():
    """The step that reaches the horizon reports the ended episode, with
    its last observation, and returns the next one's first."""
    ours = VecSignalControlEnv(N, arrival_rate=0.2, horizon=2)
    envs = trafficsim.VectorSignalControlEnv(N, arrival_rate=0.2, horizon=None)
    ours.seed(3)
    envs.reset(seed=3)
    first = ours.reset()
    ours.step(np.ones((N, 9)))
    envs.step(np.ones((N, 9)))
    observations, _, dones, infos = ours.step(np.zeros((N, 9)))
    last, _, _, _, _ = envs.step(np.zeros((N, 9)))
    assert dones.all()
    for i, info in enumerate(infos):
        assert info["TimeLimit.truncated"] is True and info["steps"] == 2
        np.testing.assert_array_equal(info["terminal_observation"], last[i])
        assert ours.reset_infos[i]["steps"] == 0
    np.testing.assert_array_equal(observations, first)  # Setup's world, whatever the seed


def parameters(model):
    return [p.detach().clone() for p in model.policy.parameters()]


def wrapped(envs, wrappers):
    for wrapper in wrappers:
        envs = wrapper(envs)
    return envs


@pytest.mark.parametrize(
    "algorithm, options, wrappers",
    [
        (PPO, dict(n_steps=128, batch_size=64, n_epochs=2), ()),
        (PPO, dict(n_steps=128, batch_size=64, n_epochs=2), (VecMonitor, VecNormalize)),
        (A2C, dict(n_steps=8), ()),
    ],
    ids=["PPO", "PPO-VecMonitor-VecNormalize", "A2C"],
)
def test_training_on_the_adapter_gives_dummyvecenvs_parameters(algorithm, options, wrappers):
    """After 2,048 steps of 4 environments over 20 episodes, on one torch
    thread: the same parameters, bit for bit, and not those it started
    from."""
    torch.set_num_threads(1)
    trained = []
    for envs in pair(4, horizon=100, arrival_rate=0.05, action_mode="phase"):
        model = algorithm("MlpPolicy", wrapped(envs, wrappers), seed=0, device="cpu", **options)
        start = parameters(model)
        model.learn(2048)
        trained.append(parameters(model))
        assert not all(torch.equal(a, b) for a, b in zip(start, trained[-1]))
    assert len(trained[0]) == len(trained[1])
    for ours, theirs in zip(*trained):
        assert torch.equal(ours, theirs)


def without_times(infos):
    """The infos without VecMonitor's time of each episode's end."""
    return [{key: {**value, "t": None} if key == "episode" else value
             for key, value in info.items()} for info in infos]


def test_sb3s_wrappers_over_it_give_what_they_give_over_dummyvecenv():
    """VecMonitor's episode returns and lengths, VecNormalize's
    observations, rewards and terminal observations, VecCheckNan finding
    nothing."""
    layers = (VecMonitor, VecNormalize, lambda v: VecCheckNan(v, raise_exception=True))
    ours, theirs = (wrapped(envs, layers) for envs in pair(horizon=7, arrival_rate=0.2))
    for envs in (ours, theirs):
        envs.seed(11)
    same(ours.reset(), theirs.reset())
    rng = np.random.default_rng(2)
    episodes = 0
    for _ in range(30):
        actions = rng.integers(0, 2, (N, 9)).astype(np.float32)
        *mine, my_infos = ours.step(actions)
        *its, its_infos = theirs.step(actions)
        same(mine, its)
        same(without_times(my_infos), without_times(its_infos))
        episodes += sum("episode" in info for info in my_infos)
    assert episodes == 4 * N
    assert mine[0].dtype == np.float32 and np.abs(mine[0]).max() <= 10  # normalised and clipped
    same(ours.get_original_obs(), theirs.get_original_obs())
    same(ours.get_original_reward(), theirs.get_original_reward())


def refused(action):
    """The type of the error `action` raises, or None."""
    try:
        action()
    except Exception as error:  # noqa: BLE001 - the kind is what is compared
        return type(error)
    return None


def stepping(actions, reset=True):
    def step(envs):
        if reset:
            envs.reset()
        envs.step_async(actions)
        envs.step_wait()
    return step


def resetting(seed=None, options=None):
    def reset(envs):
        if seed is not None:
            envs.seed(seed)
        if options is not None:
            envs.set_options(options)
        envs.reset()
    return reset


# Actions DummyVecEnv refuses, as it reads a row per environment.
BAD_ACTIONS = {
    "fewer rows": np.zeros((N - 1, 9)),
    "a 0-d array": np.zeros(()),
    "no array": None,
    "a number": 5,
    "one row": np.zeros(N),
    "rows of 8": np.zeros((N, 8)),
    "rows of (9, 1)": np.zeros((N, 9, 1)),
    "a value of 2": np.full((N, 9), 2),
    "NaN": np.full((N, 9), np.nan),
    "strings": [["1"] * 9] * N,
    "a short row in lists": [[0] * 9] * (N - 1) + [[0] * 8],
}
BAD_INPUT = {
    "a step before reset": stepping(np.zeros((N, 9)), reset=False),
    "step_wait before step_async": lambda envs: envs.step_wait(),
    **{name: stepping(actions) for name, actions in BAD_ACTIONS.items()},
    "a negative seed": resetting(seed=-1),
    "a float seed": resetting(seed=1.5),
    "a numpy seed": resetting(seed=np.int64(1)),
    "a string seed": resetting(seed="1"),
    "options for fewer": resetting(options=[{}] * (N - 1)),
    "options not a list": resetting(options=5),
    "an unknown attribute": lambda envs: envs.get_attr("no_such_thing"),
    "an index past the last": lambda envs: envs.get_attr("render_mode", N),
    "indices past the last": lambda envs: envs.get_attr("render_mode", [0, N]),
    "an unknown method": lambda envs: envs.env_method("no_such_thing"),
    "a picture before reset": lambda envs: envs.env_method("render"),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_raises_what_dummyvecenv_raises(case):
    ours, theirs = pair()
    kind = refused(lambda: BAD_INPUT[case](theirs))
    assert kind is not None
    assert refused(lambda: BAD_INPUT[case](ours)) is kind


@pytest.mark.parametrize("case", [*BAD_ACTIONS, "more rows"])
def test_a_refused_step_changes_nothing(case):
    """Where DummyVecEnv has stepped the environments before the one whose
    action it refuses, the adapter has stepped none. More rows than
    environments, which DummyVecEnv ignores, are refused too."""
    ours, twin = (VecSignalControlEnv(N, arrival_rate=0.2, threads=1) for _ in range(2))
    for envs in (ours, twin):
        envs.seed(4)
        envs.reset()
        envs.step(np.ones((N, 9)))
    actions = np.zeros((N + 1, 9)) if case == "more rows" else BAD_ACTIONS[case]
    with pytest.raises(IndexError if case == "more rows" else (IndexError, TypeError, ValueError)):
        ours.step(actions)
    same_step(ours, twin, np.ones((N, 9)))


def test_the_settings_it_is_made_with_are_checked():
    next_step = trafficsim.VectorSignalControlEnv(2)
    same_step_envs = trafficsim.VectorSignalControlEnv(2, autoreset_mode="SameStep")
    for make, kind in [
        (lambda: VecSignalControlEnv(next_step), ValueError),
        (lambda: VecSignalControlEnv(same_step_envs, horizon=5), TypeError),
        (lambda: VecSignalControlEnv(2, autoreset_mode="SameStep"), TypeError),
        (lambda: VecSignalControlEnv("2"), TypeError),
        (lambda: VecSignalControlEnv(True), TypeError),
    ]:
        assert refused(make) is kind
    wrapping = VecSignalControlEnv(same_step_envs)
    assert wrapping.vector_env is same_step_envs and wrapping.num_envs == 2


def test_attributes_and_methods_are_each_single_environments():
    ours, theirs = pair(render_mode="rgb_array", demand=["uniform", "tidal", "main-street"],
                        action_mode="phase")
    assert refused(ours.get_images) is refused(theirs.get_images) is gymnasium.error.ResetNeeded
    for envs in (ours, theirs):
        envs.seed(9)
        envs.reset()
        for _ in range(3):
            envs.step(np.ones((N, 9)))
    for name in ("render_mode", "passes_per_step", "action_mode", "np_random_seed",
                 "observation_space", "action_space", "arrival_rate", "demand"):
        for indices in (None, 1, [2, 0], -1):
            assert ours.get_attr(name, indices) == theirs.get_attr(name, indices), (name, indices)
    worlds = ours.get_attr("world")
    assert worlds == list(ours.vector_env.worlds)
    for mine, its in zip(worlds, theirs.get_attr("world")):
        np.testing.assert_array_equal(mine.grid(), its.grid())
    assert ours.get_attr("np_random", 2)[0] is ours.vector_env.np_random[2]
    # Pictures, one per world and tiled.
    same(ours.env_method("render", indices=[1, 2]), theirs.env_method("render", indices=[1, 2]))
    same(list(ours.get_images()), list(theirs.get_images()))
    same(ours.render(), theirs.render())
    assert ours.render().shape == (800, 1000, 3)
    assert ours.env_is_wrapped(gymnasium.Wrapper) == [False] * N
    # Shared settings are the vector environment's, set for all at once.
    ours.set_attr("curriculum", 3)
    assert ours.get_attr("curriculum", [0, 2]) == [3, 3] and ours.vector_env.curriculum == 3
    for call, kind in [
        (lambda: ours.set_attr("curriculum", 4, indices=[0]), ValueError),
        (lambda: ours.set_attr("world", None), AttributeError),
        (lambda: ours.env_method("reset", indices=1), ValueError),
    ]:
        assert refused(call) is kind
    assert ours.vector_env.curriculum == 3


def test_without_rgb_array_there_are_no_images():
    ours, theirs = pair()
    for envs in (ours, theirs):
        envs.reset()
        with pytest.warns(UserWarning, match="render mode is None"):
            assert list(envs.get_images()) == [None] * N
        assert envs.env_method("render") == [None] * N


def test_importing_trafficsim_imports_neither_sb3_nor_torch():
    done = run_child(
        "import sys, gymnasium, trafficsim\n"
        "gymnasium.make(trafficsim.ENV_ID).reset(seed=0)\n"
        "trafficsim.VectorSignalControlEnv(2).reset(seed=0)\n"
        "print(sorted(m for m in ('stable_baselines3', 'torch') if m in sys.modules))\n"
        "import trafficsim.sb3\n"
        "print(sorted(m for m in ('stable_baselines3', 'torch') if m in sys.modules))\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[]", "['stable_baselines3', 'torch']"]


def test_without_sb3_the_module_says_what_it_needs():
    done = run_child(
        "import sys\n"
        "sys.modules['stable_baselines3'] = None  # as where it is not installed\n"
        "import trafficsim\n"
        "try:\n"
        "    import trafficsim.sb3\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("trafficsim.sb3 needs Stable-Baselines3")


def test_the_ppo_example_trains_saves_and_sets_itself_against_the_controllers(tmp_path):
    """examples/python/train_ppo.py --quick: PPO, an agent a crossroads of
    grid4x4, trains on the adapter and runs the held-out episodes beside
    the standard controllers, the same figures twice (on 1 thread and 2);
    with --save, the classic world's single agent, written to a file that
    loads as a controller recording the run."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    from conftest import CHILD_ENV, bound
    from trafficsim import policy

    script = Path(__file__).resolve().parents[2] / "examples" / "python" / "train_ppo.py"

    def run(*extra):
        return subprocess.run([sys.executable, str(script), "--quick", *extra], env=CHILD_ENV,
                              cwd=tmp_path, capture_output=True, text=True, timeout=bound(300))

    runs = [run("--threads", "1"), run("--threads", "2")]
    for done in runs:
        assert done.returncode == 0, done.stderr
    assert runs[0].stdout == runs[1].stdout
    lines = runs[0].stdout.splitlines()
    assert lines[0].startswith("grid4x4: 16 crossroads")
    for name in ("fixed time", "longest queue first", "learned linear rule", "PPO, 2,048 steps",
                 "trained: 2,048 timesteps (64 steps of each of 2 worlds)",
                 "beats longest queue first: "):
        assert any(line.startswith(name) for line in lines), name
    assert "2,048 timesteps" in runs[0].stderr and "torch thread" in runs[0].stderr
    assert os.listdir(tmp_path) == []

    saved = run("--scenario", "classic", "--agents", "world", "--passes", "10",
                "--action-mode", "flip", "--save", "policy.zip", "--name", "PPO (world)")
    assert saved.returncode == 0, saved.stderr
    assert "loaded back, 'PPO (world)' gives the same figures" in saved.stdout
    assert os.listdir(tmp_path) == ["policy.zip"]
    loaded = policy.load(tmp_path / "policy.zip")
    assert (loaded.name, loaded.agents, loaded.action_mode, loaded.passes_per_step,
            loaded.scenario.name) == ("PPO (world)", "world", "flip", 10, "classic")
    training = loaded.training
    assert (training["timesteps"], training["world_steps"], training["torch_threads"]) == (2048, 1024, 1)
    assert training["seconds"] > 0 and training["cores"] >= 1
    assert set(training["held_out"]["mean_return"]) >= {"fixed time", "PPO, 2,048 steps"}


# --- An agent a crossroads: CrossroadsVecEnv -----------------------------------------------


@pytest.mark.parametrize(
    "settings",
    [
        dict(scenario="grid4x4", arrival_rate=0.1, passes_per_step=5, action_mode="phase"),
        dict(scenario="classic", arrival_rate=0.3, passes_per_step=3, action_mode="flip"),
        dict(scenario="arterial1x6", demand="surges", passes_per_step=20, action_mode="phase"),
    ],
    ids=["grid4x4", "classic", "arterial"],
)
def test_the_crossroads_rows_are_the_pettingzoo_agents(settings):
    """Two worlds over three episodes (seeded, then going on): each row's
    observation, reward and done are those of the PettingZoo environment's
    agent at that crossroads on the same seed, the terminal observation its
    last one."""
    from trafficsim import SignalControlParallelEnv
    from trafficsim.sb3 import CrossroadsVecEnv

    worlds, horizon = 2, 4
    ours = CrossroadsVecEnv(worlds, horizon=horizon, threads=2, **settings)
    theirs = [SignalControlParallelEnv(horizon=horizon, **settings) for _ in range(worlds)]
    agents = theirs[0].possible_agents
    c = len(agents)
    assert ours.num_envs == worlds * c and ours.crossroads == c
    assert ours.seed(8) == [8, 9]

    def rows(per_world):
        return np.stack([np.asarray(part[a]) for part in per_world for a in agents])

    observations = ours.reset()
    expected = rows([env.reset(seed=8 + w)[0] for w, env in enumerate(theirs)])
    same(observations, expected)
    assert all(ours.observation_space.contains(row) for row in observations)
    same(ours.observation_space, theirs[0].observation_space(agents[0]))
    rng = np.random.default_rng(4)
    ended = 0
    for step in range(3 * horizon):
        actions = rng.integers(0, 2, ours.num_envs)
        observations, rewards, dones, infos = ours.step(actions)
        results = [env.step(dict(zip(agents, actions[w * c:(w + 1) * c].tolist())))
                   for w, env in enumerate(theirs)]
        last = rows([r[0] for r in results])
        np.testing.assert_array_equal(rewards, rows([r[1] for r in results]).astype(np.float32))
        assert rewards.dtype == np.float32 and dones.dtype == np.bool_ and len(infos) == ours.num_envs
        np.testing.assert_array_equal(dones, rows([r[3] for r in results]))
        if dones.any():
            ended += 1
            assert dones.all()
            for i, info in enumerate(infos):
                assert info["TimeLimit.truncated"] is True
                same(info["terminal_observation"], last[i])
            last = rows([env.reset()[0] for env in theirs])  # the arrivals go on
        else:
            assert infos == [{}] * ours.num_envs
        same(observations, last)
    assert ended == 3


def test_the_crossroads_adapter_passes_the_checks_and_trains():
    """Spaces SB3 takes, observations in the space, no NaN (VecCheckNan),
    and PPO learns on it through VecMonitor and VecNormalize: a VecMonitor
    episode for every crossroads of every world that ended one."""
    from stable_baselines3.common.env_checker import _check_box_obs, _check_obs
    from stable_baselines3.common.utils import check_for_correct_spaces
    from trafficsim.sb3 import CrossroadsVecEnv

    envs = CrossroadsVecEnv(3, scenario="grid4x4", arrival_rate=0.1, horizon=16, threads=2,
                            passes_per_step=5, action_mode="phase")
    check_for_correct_spaces(envs, envs.observation_space, gymnasium.spaces.Discrete(2))
    _check_box_obs(envs.observation_space)
    for row in envs.reset():
        _check_obs(row, envs.observation_space, "reset")
    observations, *_ = envs.step(np.ones(envs.num_envs, dtype=np.int64))
    for row in observations:
        _check_obs(row, envs.observation_space, "step")
    episodes = []

    class Count(VecMonitor):
        def step_wait(self):
            observations, rewards, dones, infos = super().step_wait()
            episodes.extend(info["episode"]["l"] for info in infos if "episode" in info)
            return observations, rewards, dones, infos

    counted = Count(CrossroadsVecEnv(2, scenario="grid4x4", arrival_rate=0.1, horizon=16,
                                     passes_per_step=5, action_mode="phase"))
    wrapped_envs = VecNormalize(VecCheckNan(counted, raise_exception=True))
    torch.set_num_threads(1)
    model = PPO("MlpPolicy", wrapped_envs, n_steps=32, batch_size=128, n_epochs=1, seed=0,
                device="cpu")
    start = parameters(model)
    model.learn(32 * 32 * 2)
    assert not all(torch.equal(a, b) for a, b in zip(start, parameters(model)))
    assert episodes == [16] * (len(episodes)) and len(episodes) == 4 * 32  # 4 episodes, 32 rows


CROSSROADS_BAD_INPUT = {
    "a step before reset": (stepping(np.zeros(32), reset=False), gymnasium.error.ResetNeeded),
    "step_wait before step_async": (lambda envs: envs.step_wait(), AttributeError),
    "fewer actions": (stepping(np.zeros(31), reset=False), ValueError),
    "more actions": (stepping(np.zeros(33), reset=False), ValueError),
    "a value of 2": (stepping(np.full(32, 2), reset=False), ValueError),
    "NaN": (stepping(np.full(32, np.nan), reset=False), ValueError),
    "strings": (stepping(np.array(["1"] * 32), reset=False), ValueError),
    "an index past the last": (lambda envs: envs.get_attr("render_mode", 32), IndexError),
    "set_attr for one row": (lambda envs: envs.set_attr("horizon", 3, indices=[0]), ValueError),
}


@pytest.mark.parametrize("case", CROSSROADS_BAD_INPUT)
def test_the_crossroads_adapter_refuses_bad_input_and_changes_nothing(case):
    """Refused before any world steps: the next step is the twin's."""
    from trafficsim.sb3 import CrossroadsVecEnv

    fresh = case in ("a step before reset", "step_wait before step_async")
    ours, twin = (CrossroadsVecEnv(2, scenario="grid4x4", arrival_rate=0.2, threads=1)
                  for _ in range(2))
    if not fresh:
        for envs in (ours, twin):
            envs.seed(4)
            envs.reset()
            envs.step(np.ones(32))
    call, kind = CROSSROADS_BAD_INPUT[case]
    with pytest.raises(kind):
        call(ours)
    if not fresh:
        same(list(ours.step(np.ones(32))), list(twin.step(np.ones(32))))


# --- Saved policies ----------------------------------------------------------------------


def trained(agents="crossroads", scenario="grid4x4", steps=512, **settings):
    """A briefly trained PPO, behind VecNormalize, on a trafficsim adapter."""
    from trafficsim.sb3 import CrossroadsVecEnv

    torch.set_num_threads(1)
    make = CrossroadsVecEnv if agents == "crossroads" else VecSignalControlEnv
    settings = {"arrival_rate": 0.1, "horizon": 20, "passes_per_step": 5,
                "action_mode": "phase", **settings}
    normalized = VecNormalize(make(2, scenario=scenario, threads=1, **settings))
    model = PPO("MlpPolicy", normalized, n_steps=16, batch_size=32, n_epochs=1, seed=0,
                device="cpu")
    model.learn(steps)
    return model, normalized


def some_observations(scenario, n=6, steps=12, seed=5):
    """Observations of a vector environment of `scenario` along the way."""
    envs = trafficsim.VectorSignalControlEnv(n, scenario=scenario, arrival_rate=0.3, threads=1)
    observations, _ = envs.reset(seed=seed)
    rng = np.random.default_rng(seed)
    seen = [observations]
    for _ in range(steps):
        actions = rng.integers(0, 2, (n, envs.scenario.crossroads)).astype(bool)
        seen.append(envs.step(actions)[0])
    return np.concatenate(seen)


@pytest.mark.parametrize("agents, scenario", [("crossroads", "grid4x4"), ("world", "classic")])
def test_a_saved_policy_loads_back_acting_as_the_model_on_normalised_observations(
        agents, scenario, tmp_path):
    """The loaded controller's actions are the model's own deterministic
    predict() on VecNormalize's normalised observations, for each
    crossroads' view or the world's; what the file records is what it was
    trained with."""
    from trafficsim import policy

    model, normalized = trained(agents, scenario)
    path = tmp_path / "policy.zip"
    policy.save(model, normalized, path, name="mine", training={"timesteps": 512, "seconds": 1.5})
    loaded = policy.load(path)
    assert (loaded.name, loaded.action_mode, loaded.scenario, loaded.passes_per_step,
            loaded.observation, loaded.agents) == (
        "mine", "phase", trafficsim.Scenario.named(scenario), 5, "queues", agents)
    assert loaded.training == {"timesteps": 512, "seconds": 1.5}
    observations = some_observations(scenario)
    layout = trafficsim.Scenario.named(scenario).layout
    views = policy.crossroads_views(layout, observations) if agents == "crossroads" else observations
    normalized.training = False
    expected, _ = model.predict(normalized.normalize_obs(views), deterministic=True)
    actions = loaded(observations, np.ones(len(observations), dtype=bool))
    assert actions.dtype == np.bool_ and actions.shape == (len(observations), layout.crossroads_count)
    np.testing.assert_array_equal(actions, expected.reshape(actions.shape))
    assert actions.any() and not actions.all()  # not a policy that does one thing
    # The statistics are frozen: more training behind the wrapper changes nothing loaded.
    normalized.training = True
    model.learn(256)
    np.testing.assert_array_equal(loaded(observations), actions)
    assert copy.deepcopy(loaded) is loaded
    again = pickle.loads(pickle.dumps(loaded))  # as to another process
    assert (again.name, again.scenario, again.agents) == (loaded.name, loaded.scenario, agents)
    np.testing.assert_array_equal(again(observations), actions)
    # Without a name, the algorithm's; a second save replaces the first whole.
    policy.save(model, normalized, path)
    assert policy.load(path).name == "PPO"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["policy.zip"]


def test_a_crossroads_policy_drives_another_scenario_and_a_world_policy_refuses_one(tmp_path):
    """A policy an agent a crossroads, trained on grid4x4, drives the
    arterial and the classic world in the vector environment; one for the
    classic world as a whole refuses grid4x4, whose observations differ."""
    from trafficsim import policy

    path = tmp_path / "crossroads.zip"
    policy.save(*trained(), path)
    for scenario in ("arterial1x6", "classic"):
        controller = policy.load(path, scenario=scenario)
        assert controller.scenario == trafficsim.Scenario.named(scenario)
        envs = trafficsim.VectorSignalControlEnv(3, scenario=scenario, action_mode="phase",
                                                 passes_per_step=5, threads=1)
        observations, _ = envs.reset(seed=0)
        starts = np.ones(3, dtype=bool)
        for _ in range(10):
            actions = controller(observations, starts)
            assert actions.shape == (3, envs.scenario.crossroads)
            observations, *_ = envs.step(actions)
            starts = None
        for call, kind in [
            (lambda: controller(some_observations("grid4x4", n=2, steps=0)), ValueError),
            (lambda: controller(observations.astype(np.float32)), TypeError),
            (lambda: controller(observations, np.ones(3, dtype=int)), TypeError),
            (lambda: controller(observations, np.ones(2, dtype=bool)), ValueError),
        ]:
            assert refused(call) is kind
    world = tmp_path / "world.zip"
    policy.save(*trained("world", "classic"), world)
    assert policy.load(world, scenario="classic").agents == "world"
    with pytest.raises(ValueError, match="73"):
        policy.load(world, scenario="grid4x4")


def test_saving_records_what_it_is_given_and_refuses_what_it_cannot(tmp_path):
    from trafficsim import policy

    model, normalized = trained(steps=64)
    scenario = trafficsim.Scenario(rows=2, columns=2, edges="open", start_vehicles=False,
                                   demand=trafficsim.Demand([(30, 0.1, 0.2), (30, 0.05)],
                                                            lanes=8, name="ramp"),
                                   name="small")
    path = tmp_path / "p.zip"
    policy.save(model, normalized, path, scenario=scenario, action_mode="flip", passes_per_step=7)
    loaded = policy.load(path)
    assert loaded.scenario == scenario and loaded.scenario.demand.name == "ramp"
    assert (loaded.action_mode, loaded.passes_per_step) == ("flip", 7)
    for kwargs, kind in [
        (dict(observation="phase_time"), ValueError),
        (dict(action_mode="hold"), ValueError),
        (dict(agents="world"), ValueError),  # a world of grid4x4 sees 129
    ]:
        with pytest.raises(kind):
            policy.save(model, normalized, path, **kwargs)
    with pytest.raises(TypeError):
        policy.save(object(), normalized, path)
    with pytest.raises(OSError):
        policy.save(model, normalized, tmp_path)  # a folder is not replaced
    with pytest.raises(OSError):
        policy.save(model, normalized, tmp_path / "no" / "p.zip")
    assert policy.load(path).scenario == scenario  # the file as it was
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.zip"]


def test_the_crossroads_adapters_settings_are_checked():
    from trafficsim.sb3 import CrossroadsVecEnv

    next_step = trafficsim.VectorSignalControlEnv(2, scenario="grid4x4")
    same_step_envs = trafficsim.VectorSignalControlEnv(2, scenario="grid4x4",
                                                       autoreset_mode="SameStep")
    for make, kind in [
        (lambda: CrossroadsVecEnv(next_step), ValueError),
        (lambda: CrossroadsVecEnv(same_step_envs, horizon=5), TypeError),
        (lambda: CrossroadsVecEnv(2, autoreset_mode="SameStep"), TypeError),
        (lambda: CrossroadsVecEnv(2, reward="waiting"), TypeError),
        (lambda: CrossroadsVecEnv(2, observation="phase_time"), ValueError),
        (lambda: CrossroadsVecEnv("2"), TypeError),
    ]:
        assert refused(make) is kind
    wrapping = CrossroadsVecEnv(same_step_envs)
    assert wrapping.vector_env is same_step_envs and wrapping.num_envs == 32
    assert CrossroadsVecEnv(1, observation="queues").num_envs == 9


def test_the_committed_grid4x4_policy_loads_and_drives_grid4x4():
    """docs/benchmark/ppo-grid4x4.zip, which the benchmark loads: what it
    records, and a few steps of the held-out episodes' worlds."""
    from pathlib import Path

    from trafficsim import policy

    path = Path(__file__).resolve().parents[2] / "docs" / "benchmark" / "ppo-grid4x4.zip"
    if not path.exists():  # the tests run from elsewhere than a clone
        pytest.skip("no docs/benchmark beside the tests")
    torch.set_num_threads(1)
    loaded = policy.load(path)
    assert (loaded.name, loaded.agents, loaded.action_mode, loaded.passes_per_step,
            loaded.scenario.name) == ("PPO", "crossroads", "phase", 5, "grid4x4")
    assert loaded.training["timesteps"] == 4_194_304 and loaded.training["torch_threads"] == 1
    envs = trafficsim.VectorSignalControlEnv(2, scenario="grid4x4", action_mode="phase",
                                             passes_per_step=5, threads=1)
    observations, _ = envs.reset(seed=[0, 1])
    for _ in range(20):
        actions = loaded(observations)
        assert actions.shape == (2, 16) and actions.dtype == np.bool_
        observations, *_ = envs.step(actions)


def test_a_file_whose_model_is_not_one_is_refused(tmp_path):
    """A description that is right over a model.zip SB3 cannot load."""
    from trafficsim import policy

    good = tmp_path / "good.zip"
    policy.save(*trained(steps=64), good)
    with zipfile.ZipFile(good) as archive:
        text = archive.read("trafficsim-policy.json")
    not_a_model = io.BytesIO()
    with zipfile.ZipFile(not_a_model, "w") as out:
        out.writestr("data", "{}")
    for model in (b"", b"not a zip", not_a_model.getvalue()):
        bad = tmp_path / "bad.zip"
        with zipfile.ZipFile(bad, "w") as out:
            out.writestr("trafficsim-policy.json", text)
            out.writestr("model.zip", model)
        with pytest.raises(ValueError, match="its model"):
            policy.load(bad)
    # A model of another view than its description says.
    world = tmp_path / "world.zip"
    policy.save(*trained("world", "classic", steps=32), world)
    with zipfile.ZipFile(world) as archive:
        model = archive.read("model.zip")
    with zipfile.ZipFile(tmp_path / "mixed.zip", "w") as out:
        out.writestr("trafficsim-policy.json", text)
        out.writestr("model.zip", model)
    with pytest.raises(ValueError, match="observes"):
        policy.load(tmp_path / "mixed.zip")
    assert json.loads(text)["view"] == 9
