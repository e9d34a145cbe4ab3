"""trafficsim.policy without Stable-Baselines3: importing it imports
neither SB3 nor PyTorch, a file that is not a saved policy is refused
before either is needed, and loading one where SB3 is missing says what it
needs; the crossroads' views are the PettingZoo agents'. Saving, loading and
running a policy are in test_sb3.py, which runs with SB3."""

import json
import zipfile

import numpy as np
import pytest

import trafficsim
from conftest import run_child
from trafficsim import policy


def description(**changes):
    values = {
        "format": "trafficsim-policy", "version": 1, "algorithm": "PPO", "name": None,
        "agents": "crossroads", "scenario": "grid4x4", "action_mode": "phase",
        "passes_per_step": 5, "observation": "queues", "view": 9, "normalize": None,
        "training": {},
    }
    values.update(changes)
    return values


def archive(path, members):
    with zipfile.ZipFile(path, "w") as out:
        for name, data in members.items():
            out.writestr(name, data)
    return path


def raw(path, data):
    path.write_bytes(data)
    return path


def with_description(tmp_path, values, text=None):
    return archive(tmp_path / "policy.zip", {
        "trafficsim-policy.json": json.dumps(values) if text is None else text,
        "model.zip": b"",
    })


BAD_FILES = {
    "empty": lambda tmp: raw(tmp / "policy.zip", b""),
    "not a zip": lambda tmp: raw(tmp / "policy.zip", b"PK\x03\x04 not really"),
    "an SB3 model alone": lambda tmp: archive(tmp / "policy.zip", {"data": "{}", "policy.pth": b""}),
    "no model": lambda tmp: archive(tmp / "policy.zip", {"trafficsim-policy.json": json.dumps(description())}),
    "a description that does not parse": lambda tmp: with_description(tmp, None, text="{"),
    "a description not an object": lambda tmp: with_description(tmp, None, text="[1]"),
    "another format": lambda tmp: with_description(tmp, description(format="sb3")),
    "a later version": lambda tmp: with_description(tmp, description(version=2)),
    "an unknown algorithm": lambda tmp: with_description(tmp, description(algorithm="os.system")),
    "an unknown action mode": lambda tmp: with_description(tmp, description(action_mode="hold")),
    "passes a step of 0": lambda tmp: with_description(tmp, description(passes_per_step=0)),
    "an unknown scenario": lambda tmp: with_description(tmp, description(scenario="grid99")),
    "statistics of another size": lambda tmp: with_description(tmp, description(
        normalize={"mean": [0.0] * 8, "var": [1.0] * 8, "clip_obs": 10.0, "epsilon": 1e-8})),
    "a view no crossroads has": lambda tmp: with_description(tmp, description(view=10)),
}


@pytest.mark.parametrize("case", BAD_FILES)
def test_a_file_that_is_not_a_saved_policy_is_refused(case, tmp_path):
    path = BAD_FILES[case](tmp_path)
    with pytest.raises(ValueError, match="policy"):
        policy.load(path)


def test_a_missing_file_is_an_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        policy.load(tmp_path / "none.zip")


def test_importing_it_imports_neither_sb3_nor_torch_and_loading_says_what_it_needs(tmp_path):
    path = with_description(tmp_path, description())
    done = run_child(
        "import sys\n"
        "import trafficsim.policy\n"
        "print(sorted(m for m in ('stable_baselines3', 'torch') if m in sys.modules))\n"
        "sys.modules['stable_baselines3'] = None  # as where it is not installed\n"
        "try:\n"
        "    trafficsim.policy.load(sys.argv[1])\n"
        "except ImportError as error:\n"
        "    print(error)\n",
        str(path),
    )
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.splitlines()
    assert first == "[]"
    assert "stable-baselines3" in second


@pytest.mark.parametrize("scenario", ["classic", "grid4x4", "arterial1x6"])
def test_the_crossroads_views_are_the_pettingzoo_agents_observations(scenario):
    """Two worlds, stepped apart: each crossroads' row of crossroads_views
    is that agent's observation, in the order of the agents."""
    envs = [trafficsim.SignalControlParallelEnv(scenario=scenario, arrival_rate=0.2)
            for _ in range(2)]
    observations = [env.reset(seed=3 + k)[0] for k, env in enumerate(envs)]
    rng = np.random.default_rng(1)
    for _ in range(5):
        observations = [env.step({a: int(rng.integers(2)) for a in env.agents})[0] for env in envs]
    states = np.stack([env.state() for env in envs])
    views = policy.crossroads_views(envs[0].layout, states)
    expected = np.concatenate([[obs[a] for a in env.possible_agents]
                               for env, obs in zip(envs, observations)])
    assert views.dtype == np.int32 and views.shape == expected.shape
    np.testing.assert_array_equal(views, expected)
