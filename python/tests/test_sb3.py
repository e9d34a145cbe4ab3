"""The vector environment under Stable-Baselines3, checked against SB3's own
DummyVecEnv of gymnasium.make environments: step by step, and through PPO
and A2C, whose parameters after training must be equal bit for bit; its
wrappers over it; the errors DummyVecEnv raises. The test command runs this
with SB3 2.4.1 and Gymnasium 1.0.0 (../shared/pylibs); without SB3 or
PyTorch it skips."""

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


def test_the_ppo_example_trains_and_sets_itself_against_the_controllers(tmp_path):
    """examples/python/train_ppo.py --quick: PPO trains on the adapter and
    runs the benchmark's held-out episodes beside the standard controllers,
    the same figures twice."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    from conftest import CHILD_ENV, bound

    script = Path(__file__).resolve().parents[2] / "examples" / "python" / "train_ppo.py"
    runs = [
        subprocess.run([sys.executable, str(script), "--quick", *extra], env=CHILD_ENV,
                       cwd=tmp_path, capture_output=True, text=True, timeout=bound(300))
        for extra in ([], ["--threads", "2"])
    ]
    for done in runs:
        assert done.returncode == 0, done.stderr
    assert runs[0].stdout == runs[1].stdout
    lines = runs[0].stdout.splitlines()
    for name in ("fixed time", "longest queue first", "learned linear rule", "PPO, 1,024 steps"):
        assert any(line.startswith(name) for line in lines), name
    assert any(line.startswith("beats longest queue first: ") for line in lines)
    assert os.listdir(tmp_path) == []
