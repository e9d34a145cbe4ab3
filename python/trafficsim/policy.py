"""Saved policies: a policy trained with Stable-Baselines3 (SB3) and the
normalisation it was trained behind, in one file, loaded back as a
controller of trafficsim.controllers' kind.

    from trafficsim import policy

    policy.save(model, normalize, "ppo-grid4x4.zip", training={"steps": 2_000_000})
    controller = policy.load("ppo-grid4x4.zip")
    actions = controller(observations, starts)  # bool (n, crossroads)

A policy acts for one of two kinds of agent (`agents`):

- "crossroads": an agent at each crossroads, all sharing the policy (as
  trafficsim.sb3.CrossroadsVecEnv trains it). Each sees its crossroads'
  view, crossroads_views() of the world's observation: its four approach
  queues (southbound, northbound, westbound, eastbound), the lights of
  those four signals and the signal clock, as the PettingZoo environment's
  agents see it; its action is Discrete(2). Such a policy drives any
  scenario whose crossroads' view has the same size.
- "world": one agent for the whole world (trafficsim.sb3.VecSignalControlEnv),
  which sees the world's observation and acts with MultiBinary(crossroads):
  only for a scenario whose observations have the same size.

## The file

A zip archive of two members, written whole (through a temporary file
renamed over the target: the old file stays whole until the new one is):

- "trafficsim-policy.json": {"format": "trafficsim-policy", "version": 1,
  "algorithm" (the SB3 class: "PPO", "A2C"), "name" (or null), "agents",
  "scenario" (a named scenario's name, or the scenario's fields with its
  demand's segments), "action_mode", "passes_per_step", "observation"
  ("queues": the environments' default observation), "view" (the size of
  an agent's observation), "normalize" (null, or VecNormalize's observation
  statistics: "mean", "var", "count", "clip_obs", "epsilon"; floats as
  JSON writes them, exactly), "training" (what the trainer states: steps,
  seconds, cores, ...), "versions" (of SB3, PyTorch, NumPy, Python)};
- "model.zip": the model as SB3's own save() writes it.

## Errors

load() raises ValueError for a file that is not a saved policy (not a zip,
no or a bad description, a format or version it does not know, a view the
scenario's crossroads do not have), OSError for one it cannot read, and
ImportError, naming stable-baselines3, where SB3 or PyTorch is missing.
Importing this module imports neither.
"""

from __future__ import annotations

import copy
import dataclasses
import io
import json
import math
import os
import platform
import zipfile
from typing import Any

import numpy as np
import numpy.typing as npt

from ._files import write_file
from .demand import Demand
from .env import ACTION_MODES
from .layout import SIGNALS_PER_CROSSROADS, Layout
from .scenario import NAMES, Scenario

__all__ = ["AGENTS", "FORMAT", "SavedPolicy", "crossroads_views", "load", "save"]

#: The format's name and version, in every file's description.
FORMAT = "trafficsim-policy"
VERSION = 1
#: The kinds of agent a policy acts for.
AGENTS = ("crossroads", "world")
#: The observations a saved policy may be trained on.
OBSERVATIONS = ("queues",)
#: The SB3 algorithms a file may hold.
ALGORITHMS = ("PPO", "A2C")

_DESCRIPTION = "trafficsim-policy.json"
_MODEL = "model.zip"
# An agent's view at a crossroads: its queues, its lights and the clock.
CROSSROADS_VIEW = 2 * SIGNALS_PER_CROSSROADS + 1


def crossroads_views(layout: Layout, observations: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Each crossroads' view of observations (n, observation_size) laid out
    as `layout` says: (n * crossroads, 9), world by world and in each the
    crossroads in the layout's order, each row its four approach queues,
    the lights of those four signals and the clock; of the observations'
    dtype. What the PettingZoo environment's agents observe."""
    queues, lights, clock = layout.by_crossroads(observations)
    n, c = len(observations), layout.crossroads_count
    views = np.empty((n, c, CROSSROADS_VIEW), dtype=observations.dtype)
    views[..., :SIGNALS_PER_CROSSROADS] = queues
    views[..., SIGNALS_PER_CROSSROADS : 2 * SIGNALS_PER_CROSSROADS] = lights
    views[..., -1] = clock[:, None]
    return views.reshape(n * c, CROSSROADS_VIEW)


def _needs_sb3(what: str) -> ImportError:
    return ImportError(
        f"{what} needs stable-baselines3 (2 or later) and PyTorch: install them "
        "(pip install stable-baselines3) to load or save a policy"
    )


def _sb3() -> Any:
    try:
        import stable_baselines3
    except ImportError as error:
        raise _needs_sb3("trafficsim.policy") from error
    return stable_baselines3


# --- Scenarios in the description --------------------------------------------------------


def _scenario_entry(scenario: Scenario) -> Any:
    """A scenario as JSON: its name where it is the named one, else its
    fields, with its demand's segments."""
    if scenario.name in NAMES and Scenario.named(scenario.name) == scenario:
        return scenario.name
    entry: dict[str, Any] = {}
    for field in dataclasses.fields(scenario):
        value = getattr(scenario, field.name)
        if field.name == "demand" and value is not None:
            demand = Demand.of(value)
            value = {
                "segments": [[s.passes, list(s.start), list(s.end)] for s in demand.segments],
                "repeat": demand.repeat, "name": demand.name, "description": demand.description,
            }
        entry[field.name] = value
    return entry


def _scenario_of(entry: Any) -> Scenario:
    if isinstance(entry, str):
        return Scenario.named(entry)
    if not isinstance(entry, dict):
        raise ValueError(f"a scenario is a name or its fields, got {entry!r}")
    values = dict(entry)
    demand = values.get("demand")
    if isinstance(demand, dict):
        values["demand"] = Demand([tuple(s) for s in demand["segments"]], repeat=demand["repeat"],
                                  name=demand["name"], description=demand["description"])
    return Scenario(**values)


# --- Saving ------------------------------------------------------------------------------


def _trained_on(vec_normalize: Any, model: Any) -> Any:
    """The trafficsim environment under SB3's wrappers (CrossroadsVecEnv
    or VecSignalControlEnv), or None."""
    envs = vec_normalize if vec_normalize is not None else getattr(model, "env", None)
    for _ in range(20):
        if envs is None or hasattr(envs, "vector_env"):
            return envs
        envs = getattr(envs, "venv", None)
    return None


def save(
    model: Any,
    vec_normalize: Any,
    path: str | os.PathLike[str],
    *,
    scenario: Any = None,
    action_mode: str | None = None,
    passes_per_step: int | None = None,
    observation: str = "queues",
    agents: str | None = None,
    name: str | None = None,
    training: dict[str, Any] | None = None,
) -> None:
    """Writes `model` (an SB3 PPO or A2C) and the observation statistics of
    `vec_normalize` (a VecNormalize, or None for a policy trained without
    one) to `path`, as the module's description says.

    scenario, action_mode and passes_per_step are the environment's it was
    trained on: by default those of the CrossroadsVecEnv or
    VecSignalControlEnv under vec_normalize (or the model's env), and
    `agents` too ("crossroads" or "world"); given, they must be given where
    there is none. `observation`: "queues", the default observation.
    `name`: the controller's name in tables (None: the algorithm's).
    `training`: what the training was (steps, seconds, cores, ...), a dict
    of what JSON holds. TypeError or ValueError for a setting it cannot
    record, OSError, with the old file whole, where the write fails."""
    sb3 = _sb3()
    algorithm = type(model).__name__
    if algorithm not in ALGORITHMS or not isinstance(model, getattr(sb3, algorithm)):
        raise TypeError(f"save() takes a model of SB3's {' or '.join(ALGORITHMS)}, got {model!r}")
    trained_on = _trained_on(vec_normalize, model)
    vector = getattr(trained_on, "vector_env", None)
    if scenario is None and vector is not None:
        scenario = vector.scenario
    if action_mode is None:
        action_mode = getattr(vector, "action_mode", None)
    if passes_per_step is None:
        passes_per_step = getattr(vector, "passes_per_step", None)
    if agents is None and trained_on is not None:
        agents = "crossroads" if hasattr(trained_on, "crossroads") else "world"
    if action_mode is None or passes_per_step is None or agents is None:
        raise TypeError("save() needs action_mode, passes_per_step and agents where the model "
                        "was not trained on a trafficsim SB3 environment")
    scenario = Scenario.of(scenario)
    if action_mode not in ACTION_MODES:
        raise ValueError(f"action_mode must be one of {ACTION_MODES}, got {action_mode!r}")
    if agents not in AGENTS:
        raise ValueError(f"agents must be one of {AGENTS}, got {agents!r}")
    if observation not in OBSERVATIONS:
        raise ValueError(f"observation must be one of {OBSERVATIONS}, got {observation!r}")
    if isinstance(passes_per_step, bool) or not isinstance(passes_per_step, (int, np.integer)) \
            or passes_per_step < 1:
        raise ValueError(f"passes_per_step must be a whole number, 1 or more, got {passes_per_step!r}")
    view = _view(Layout.of(scenario), agents)
    shape = model.observation_space.shape
    if shape != (view,):
        raise ValueError(f"the model observes {shape}, but a {agents} agent of {scenario!r} sees ({view},)")
    normalize = None
    if vec_normalize is not None and vec_normalize.norm_obs:
        rms = vec_normalize.obs_rms
        normalize = {"mean": np.asarray(rms.mean, dtype=np.float64).tolist(),
                     "var": np.asarray(rms.var, dtype=np.float64).tolist(),
                     "count": float(rms.count), "clip_obs": float(vec_normalize.clip_obs),
                     "epsilon": float(vec_normalize.epsilon)}
    import torch

    description = {
        "format": FORMAT, "version": VERSION, "algorithm": algorithm, "name": name,
        "agents": agents, "scenario": _scenario_entry(scenario), "action_mode": action_mode,
        "passes_per_step": int(passes_per_step), "observation": observation, "view": view,
        "normalize": normalize, "training": training or {},
        "versions": {"stable-baselines3": sb3.__version__, "torch": torch.__version__,
                     "numpy": np.__version__, "python": platform.python_version()},
    }
    text = json.dumps(description, indent=1, allow_nan=False)
    buffer = io.BytesIO()
    model.save(buffer)
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
        out.writestr(_DESCRIPTION, text)
        out.writestr(_MODEL, buffer.getvalue())
    write_file(path, archive.getvalue())


def _view(layout: Layout, agents: str) -> int:
    return CROSSROADS_VIEW if agents == "crossroads" else layout.observation_size


# --- Loading -----------------------------------------------------------------------------


class SavedPolicy:
    """A saved policy as a controller: `controller(observations, starts=None)`
    as trafficsim.controllers describes it (observations int (n,
    observation_size) of `scenario`'s layout; actions bool (n,
    crossroads)), each agent's observation normalised with the training's
    statistics, frozen, then the policy's most likely action. It keeps no
    state between calls, so `starts` is only checked, and a copy is the
    same object; it pickles (to run in another process) as its file's
    description and model.

    name, action_mode, scenario (a Scenario), layout, passes_per_step,
    observation, agents, algorithm, training (a dict) and description (the
    file's, whole) say what it is; model is the SB3 model."""

    def __init__(self, description: dict[str, Any], model: Any, scenario: Scenario,
                 model_bytes: bytes = b"") -> None:
        self.description = description
        self.model = model
        # The model as the file holds it, to pickle the controller by (for
        # another process): the loaded model holds functions that do not.
        self._model_bytes = model_bytes
        self.algorithm: str = description["algorithm"]
        self.name: str = description["name"] or self.algorithm
        self.action_mode: str = description["action_mode"]
        self.passes_per_step: int = description["passes_per_step"]
        self.observation: str = description["observation"]
        self.agents: str = description["agents"]
        self.training: dict[str, Any] = description["training"]
        self.scenario = scenario
        self.layout = Layout.of(scenario)
        normalize = description["normalize"]
        self._normalize = normalize is not None
        if normalize is not None:
            self._mean = np.array(normalize["mean"], dtype=np.float64)
            self._var = np.array(normalize["var"], dtype=np.float64)
            self._clip = normalize["clip_obs"]
            self._epsilon = normalize["epsilon"]

    def __deepcopy__(self, memo: dict[int, Any]) -> SavedPolicy:
        # No state of an episode to start again; PyTorch's modules need not copy.
        return self

    def __copy__(self) -> SavedPolicy:
        return self

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuilt, (self.description, self._model_bytes, self.scenario))

    def normalized(self, views: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
        """Agents' observations as the policy sees them: as VecNormalize's
        normalize_obs gives them with the training's statistics."""
        if not self._normalize:
            return views.astype(np.float32)
        scaled = np.clip((views - self._mean) / np.sqrt(self._var + self._epsilon),
                         -self._clip, self._clip)
        return scaled.astype(np.float32)

    def __call__(self, observations: Any, starts: Any = None) -> npt.NDArray[np.bool_]:
        values = observations if isinstance(observations, np.ndarray) else np.asarray(observations)
        size = self.layout.observation_size
        if values.dtype.kind not in "iu":
            raise TypeError(f"observations must be integers (int32, as the environments give "
                            f"them), got dtype {values.dtype}")
        if values.ndim != 2 or values.shape[1] != size:
            raise ValueError(f"observations must have shape (n, {size}), a row per environment "
                             f"of {self.scenario!r}; got shape {values.shape}")
        if starts is not None:
            starts = np.asarray(starts)
            if starts.dtype != np.bool_:
                raise TypeError(f"starts must be None or booleans, got dtype {starts.dtype}")
            if starts.shape != (len(values),):
                raise ValueError(f"starts must have shape ({len(values)},), one per row of the "
                                 f"observations; got shape {starts.shape}")
        n, c = len(values), self.layout.crossroads_count
        views = crossroads_views(self.layout, values) if self.agents == "crossroads" else values
        actions, _ = self.model.policy.predict(self.normalized(views), deterministic=True)
        return np.asarray(actions).reshape(n, c).astype(bool)

    def __repr__(self) -> str:
        return (f"<SavedPolicy {self.name!r}: {self.algorithm}, {self.agents} agents, "
                f"{self.action_mode} actions, {self.scenario!r}>")


def _description(path: str | os.PathLike[str]) -> tuple[dict[str, Any], bytes]:
    """The file's description, checked, and its model's bytes; ValueError
    for a file that is not a saved policy."""
    not_one = f"'{os.fspath(path)}' is not a saved trafficsim policy"
    try:
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
            if _DESCRIPTION not in names or _MODEL not in names:
                raise ValueError(f"{not_one}: it has no {_DESCRIPTION} and {_MODEL}")
            text = archive.read(_DESCRIPTION)
            model = archive.read(_MODEL)
    except zipfile.BadZipFile as error:
        raise ValueError(f"{not_one}: {error}") from None
    try:
        description = json.loads(text)
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ValueError(f"{not_one}: its {_DESCRIPTION} does not parse ({error})") from None
    if not isinstance(description, dict) or description.get("format") != FORMAT:
        raise ValueError(f"{not_one}: its {_DESCRIPTION} is not of the format {FORMAT!r}")
    if description.get("version") != VERSION:
        raise ValueError(f"{not_one} of version {VERSION}: it is of version "
                         f"{description.get('version')!r}")
    checks = {
        "algorithm": lambda v: v in ALGORITHMS,
        "name": lambda v: v is None or isinstance(v, str),
        "agents": lambda v: v in AGENTS,
        "action_mode": lambda v: v in ACTION_MODES,
        "passes_per_step": lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= 1,
        "observation": lambda v: v in OBSERVATIONS,
        "view": lambda v: isinstance(v, int) and v >= 1,
        "normalize": lambda v: v is None or (isinstance(v, dict) and len(v.get("mean", ())) ==
                                             len(v.get("var", ())) == description.get("view")
                                             and all(math.isfinite(x) for x in v["var"])),
        "training": lambda v: isinstance(v, dict),
        "scenario": lambda v: isinstance(v, (str, dict)),
    }
    for key, check in checks.items():
        if key not in description or not check(description[key]):
            raise ValueError(f"{not_one}: its {_DESCRIPTION} has no valid {key!r} "
                             f"(got {description.get(key)!r})")
    return description, model


def load(path: str | os.PathLike[str], scenario: Any = None) -> SavedPolicy:
    """The saved policy at `path` as a controller (SavedPolicy), for the
    scenario it was trained on or for `scenario` (a Scenario, a name or a
    TOML file): ValueError where an agent of that scenario sees a view of
    another size than the policy's (a "world" policy on a scenario of other
    observations), or for a file that is not a saved policy; ImportError
    where SB3 or PyTorch is missing."""
    description, model_bytes = _description(path)
    try:
        trained = _scenario_of(description["scenario"])
    except (TypeError, ValueError, KeyError) as error:
        raise ValueError(f"'{os.fspath(path)}' is not a saved trafficsim policy: its scenario "
                         f"cannot be made ({error})") from None
    target = trained if scenario is None else Scenario.of(scenario)
    view = _view(Layout.of(target), description["agents"])
    if view != description["view"]:
        raise ValueError(
            f"the policy in '{os.fspath(path)}' ({description['agents']} agents, trained on "
            f"{trained!r}) sees observations of {description['view']}, but on {target!r} "
            f"its agents see {view}"
        )
    return _rebuilt(description, model_bytes, target, where=os.fspath(path))


def _rebuilt(description: dict[str, Any], model_bytes: bytes, scenario: Scenario,
             where: str = "the policy") -> SavedPolicy:
    """A SavedPolicy of a file's checked description and model."""
    sb3 = _sb3()
    algorithm = getattr(sb3, description["algorithm"])
    # The schedules are training's alone; constants keep load() from
    # unpickling functions of another Python.
    custom = {"learning_rate": 0.0, "lr_schedule": lambda _: 0.0, "clip_range": lambda _: 0.0}
    try:
        model = algorithm.load(io.BytesIO(model_bytes), device="cpu", custom_objects=custom)
    except (zipfile.BadZipFile, KeyError, ValueError, RuntimeError) as error:
        raise ValueError(f"'{where}' is not a saved trafficsim policy: its model does "
                         f"not load ({error})") from None
    if model.observation_space.shape != (description["view"],):
        raise ValueError(f"'{where}' is not a saved trafficsim policy: its model "
                         f"observes {model.observation_space.shape}, its description says "
                         f"({description['view']},)")
    return SavedPolicy(copy.deepcopy(description), model, scenario, model_bytes)
