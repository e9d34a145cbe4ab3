"""The vector environment as a Stable-Baselines3 VecEnv.

Stable-Baselines3 (SB3) trains on a gymnasium.Env, which it wraps in its
own DummyVecEnv, or on a VecEnv of its own API; a Gymnasium vector
environment is neither. VecSignalControlEnv gives VectorSignalControlEnv
that API, so SB3 steps every world in one call:

    from stable_baselines3 import PPO
    from trafficsim.sb3 import VecSignalControlEnv

    envs = VecSignalControlEnv(8, arrival_rate=0.05, action_mode="phase")
    PPO("MlpPolicy", envs, n_steps=256, seed=0).learn(20_000)

CrossroadsVecEnv makes an agent of each crossroads instead, all sharing
one policy: each row of the VecEnv is one crossroads of one world.

Importing this module imports SB3 (and with it PyTorch); importing
trafficsim does not."""

from __future__ import annotations

import warnings
from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

try:
    import gymnasium
    from stable_baselines3.common.vec_env import VecEnv
except ImportError as error:  # pragma: no cover - depends on the machine
    raise ImportError(
        f"trafficsim.sb3 needs Stable-Baselines3 2 or later and Gymnasium 1.0 or later ({error})"
    ) from error

from ._core import _read_action
from .policy import CROSSROADS_VIEW, crossroads_views
from .vector import PER_ENVIRONMENT, AutoresetMode, VectorSignalControlEnv

__all__ = ["CrossroadsVecEnv", "VecSignalControlEnv"]

# The keys a same-step autoreset adds to the vector environment's info dict,
# beside the single environment's keys and their masks.
_FINAL_KEYS = frozenset({"final_obs", "final_info"})

def _actions_given(adapter: Any) -> Any:
    """The actions step_async() gave `adapter`; AttributeError before any."""
    try:
        return adapter._actions
    except AttributeError:
        raise AttributeError(
            "step_wait() before step_async(): there are no actions to step with"
        ) from None


class VecSignalControlEnv(VecEnv):
    """VectorSignalControlEnv behind Stable-Baselines3's VecEnv API.

    ## Description

    For the same settings, seeds and actions, it returns what SB3's
    DummyVecEnv of num_envs gymnasium.make(trafficsim.ENV_ID, ...)
    environments returns, bit for bit and type for type, so an algorithm
    that trains on one trains the same on the other: PPO's parameters after
    training are equal. Each environment is a world of the vector
    environment; they are stepped in one call into C++, spread over
    threads.

    - reset() returns the observations alone, int32 (num_envs, 73); each
      environment's reset info is in reset_infos.
    - step_async(actions), step_wait() (or step(actions)) return
      observations, rewards (float32), dones (bool) and a list of info
      dicts, one per environment: the single environment's keys (Python
      ints, and queued_at (9, 4) int64), then "TimeLimit.truncated". An
      episode that ends is reset in the same step: its info is the ended
      step's, with the ended episode's last observation as
      "terminal_observation", the observation is the new episode's first
      and reset_infos holds its reset info. Episodes are truncated after
      `horizon` steps, as gymnasium.make truncates them after
      max_episode_steps (both 1000 unless given); never terminated.
    - seed(s) seeds environment i with s + i at the next reset(), as
      DummyVecEnv does (a random s when None); set_options(...) is taken
      and, as the single environment ignores options, changes nothing.
    - render() tiles the worlds' maps and get_images() gives them, with
      render_mode="rgb_array"; close() closes the vector environment.
    - get_attr(name, indices) gives, for each environment asked for, what
      the single environment would: `world`, `demand`, `arrival_rate`,
      `np_random` and `np_random_seed` are that environment's own,
      `observation_space` and `action_space` the single environment's;
      any other name is the vector environment's attribute, which all
      share (render_mode, passes_per_step, horizon, action_mode, ...).
      set_attr sets an attribute of the vector environment, and
      env_method calls one of its methods once, both only for every
      environment at once (indices None or all of them; ValueError
      otherwise), since they share it; env_method("render") gives each
      world's map. env_is_wrapped is False for every environment: no
      Gymnasium wrapper wraps them.

    observation_space and action_space are the single environment's, as
    SB3's VecEnv has them: Box (73,) int32 and MultiBinary(9).

    ## Arguments

    `VecSignalControlEnv(num_envs, **settings)` makes its own
    VectorSignalControlEnv(num_envs, **settings, autoreset_mode=SAME_STEP):
    arrival_rate, passes_per_step, horizon, threads, render_mode,
    action_mode, demand, scenario, reward and observation, as
    VectorSignalControlEnv takes them.
    `VecSignalControlEnv(envs)` steps a VectorSignalControlEnv made in
    same-step autoreset (ValueError for another mode, TypeError for
    another kind of environment or for settings beside it). The vector
    environment is `vector_env`.

    ## Errors

    What DummyVecEnv refuses is refused with the same kind of error,
    before any environment steps or resets: actions with fewer rows than
    environments (IndexError) or that cannot be indexed by row
    (TypeError, or IndexError for a 0-d array), a row that is not 9
    values each a boolean or equal to 0 or 1 (ValueError), step_wait()
    before any step_async() (AttributeError), a step or a picture before
    the first reset() (gymnasium.error.ResetNeeded), a seed Gymnasium refuses
    (gymnasium.error.Error), options for fewer environments than there are
    (IndexError), an index past the last environment (IndexError), an
    unknown attribute (AttributeError). Stricter than DummyVecEnv, which
    ignores them: actions with more rows than environments raise
    IndexError.

    ## Examples

    >>> import numpy as np
    >>> from trafficsim.sb3 import VecSignalControlEnv
    >>> envs = VecSignalControlEnv(4, arrival_rate=0.1, horizon=2, threads=1)
    >>> envs.seed(1)
    [1, 2, 3, 4]
    >>> envs.reset().shape, envs.reset_infos[0]["vehicle_count"]
    ((4, 73), 50)
    >>> _ = envs.step(np.zeros((4, 9)))
    >>> observations, rewards, dones, infos = envs.step(np.zeros((4, 9)))
    >>> rewards.dtype, dones.tolist(), infos[0]["TimeLimit.truncated"]
    (dtype('float32'), [True, True, True, True], True)
    >>> infos[0]["steps"], infos[0]["terminal_observation"].shape, envs.reset_infos[0]["steps"]
    (2, (73,), 0)
    """

    def __init__(self, envs: int | VectorSignalControlEnv, **settings: Any) -> None:
        if isinstance(envs, VectorSignalControlEnv):
            if settings:
                raise TypeError(
                    "VecSignalControlEnv(envs) takes a vector environment as it is; "
                    f"got settings beside it: {', '.join(settings)}"
                )
            if envs.autoreset_mode != AutoresetMode.SAME_STEP:
                raise ValueError(
                    "Stable-Baselines3 resets an environment in the step that ends its episode: "
                    "make the vector environment with autoreset_mode=AutoresetMode.SAME_STEP, "
                    f"not {envs.autoreset_mode}"
                )
        elif isinstance(envs, int) and not isinstance(envs, bool):
            if "autoreset_mode" in settings:
                raise TypeError(
                    "VecSignalControlEnv resets in the same step, as Stable-Baselines3 does: "
                    "autoreset_mode is not a setting of it"
                )
            envs = VectorSignalControlEnv(envs, autoreset_mode=AutoresetMode.SAME_STEP, **settings)
        else:
            raise TypeError(
                "VecSignalControlEnv takes the number of environments and their settings, or a "
                f"VectorSignalControlEnv; got {type(envs).__name__}"
            )
        #: The VectorSignalControlEnv that steps the environments.
        self.vector_env = envs
        # VecEnv's constructor reads render_mode through get_attr.
        super().__init__(envs.num_envs, envs.single_observation_space, envs.single_action_space)
        self.metadata = envs.metadata
        self._reset_yet = False

    def reset(self) -> npt.NDArray[np.int32]:
        """Resets every environment, seeded as seed() said (once), and
        returns the first observations; reset_infos holds the infos."""
        n = self.num_envs
        for i in range(n):  # DummyVecEnv reads each environment's options
            self._options[i]
        observations, infos = self.vector_env.reset(seed=list(self._seeds))
        self.reset_infos = self._info_dicts(infos)
        self._reset_yet = True
        self._reset_seeds()
        self._reset_options()
        return observations

    def step_async(self, actions: npt.NDArray[Any]) -> None:
        self._actions = actions

    def step_wait(self) -> tuple[
        npt.NDArray[np.int32], npt.NDArray[np.float32], npt.NDArray[np.bool_], list[dict[str, Any]]
    ]:
        actions = _actions_given(self)
        rows = self._rows(actions)
        observations, rewards, terminated, truncated, infos = self.vector_env.step(rows)
        dones = terminated | truncated
        dicts = self._info_dicts(infos)
        # Where an episode ended, the step's info is the ended episode's, and
        # the new one's first info is its reset info.
        ended = []
        if "final_obs" in infos:
            ended = np.flatnonzero(infos["_final_obs"]).tolist()
            finals = self._info_dicts(infos["final_info"], ended)
            for i, final in zip(ended, finals):
                self.reset_infos[i] = dicts[i]
                dicts[i] = final
        for info, cut_short in zip(dicts, (truncated & ~terminated).tolist()):
            info["TimeLimit.truncated"] = cut_short
        for i in ended:
            dicts[i]["terminal_observation"] = infos["final_obs"][i]
        return observations, rewards.astype(np.float32), dones, dicts

    def close(self) -> None:
        self.vector_env.close()

    def get_images(self) -> Sequence[npt.NDArray[np.uint8] | None]:
        if self.render_mode != "rgb_array":
            warnings.warn(  # DummyVecEnv's words
                f"The render mode is {self.render_mode}, "
                "but this method assumes it is `rgb_array` to obtain images."
            )
            return [None] * self.num_envs
        self._check_reset("render")
        images = self.vector_env.render()
        assert images is not None
        return list(images)

    def get_attr(self, attr_name: str, indices: Any = None) -> list[Any]:
        """Each environment's `attr_name`, as the class's description says."""
        chosen = self._indices(indices)
        if attr_name in PER_ENVIRONMENT:
            values = self.vector_env.get_attr(attr_name)
            return [values[i] for i in chosen]
        value = getattr(self.vector_env, attr_name)
        return [value] * len(chosen)

    def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
        """Sets the vector environment's `attr_name`, which every
        environment shares."""
        self._every_one(indices, "set_attr")
        if attr_name in PER_ENVIRONMENT:
            raise AttributeError(f"{attr_name} is each environment's own and cannot be set")
        setattr(self.vector_env, attr_name, value)

    def env_method(
        self, method_name: str, *method_args: Any, indices: Any = None, **method_kwargs: Any
    ) -> list[Any]:
        """render: each environment's map (None unless the render mode is
        "rgb_array"); another name calls the vector environment's method
        once, and gives its result for every environment."""
        if method_name == "render":
            chosen = self._indices(indices)
            self._check_reset("render")
            images = self.vector_env.render(*method_args, **method_kwargs)
            return [None if images is None else images[i] for i in chosen]
        method = getattr(self.vector_env, method_name)
        self._every_one(indices, "env_method")
        return [method(*method_args, **method_kwargs)] * self.num_envs

    def env_is_wrapped(self, wrapper_class: type, indices: Any = None) -> list[bool]:
        return [False] * len(self._indices(indices))

    def _indices(self, indices: Any) -> list[int]:
        """The environments `indices` names, as DummyVecEnv reads it: None
        for all, an int or ints (negative from the end); IndexError past
        the last."""
        every = range(self.num_envs)
        return [every[i] for i in self._get_indices(indices)]

    def _check_reset(self, call: str) -> None:
        """As Gymnasium's OrderEnforcing refuses a step or a picture of an
        environment made by gymnasium.make before its first reset."""
        if not self._reset_yet:
            raise gymnasium.error.ResetNeeded(
                f"Cannot call env.{call}() before calling env.reset()"
            )

    def _every_one(self, indices: Any, call: str) -> None:
        if sorted(set(self._indices(indices))) != list(range(self.num_envs)):
            raise ValueError(
                f"{call} acts on the vector environment, which every environment shares: "
                "pass indices=None"
            )

    def _rows(self, actions: Any) -> Any:
        """`actions` as the vector environment takes them: a row per
        environment, read as DummyVecEnv reads them (actions[i] for
        environment i), refused as it refuses them before any environment
        steps."""
        n = self.num_envs
        if isinstance(actions, np.ndarray) and actions.ndim == 2 and len(actions) == n:
            self._check_reset("step")
            return actions  # the vector environment refuses other widths and values
        rows = []
        scenario = self.vector_env.scenario.core
        for i in range(n):
            row = actions[i]
            self._check_reset("step")
            rows.append(_read_action(row, scenario))
        if hasattr(actions, "__len__") and len(actions) > n:
            raise IndexError(
                f"actions must have a row per environment ({n}), got {len(actions)} rows"
            )
        return np.array(rows)

    def _info_dicts(self, infos: dict[str, Any], rows: Any = None) -> list[dict[str, Any]]:
        """The vector environment's info dict as the single environments'
        dicts of environments `rows` (None: all), in their keys' order:
        counts as Python ints, arrays as each one's own row."""
        columns = []
        for key, value in infos.items():
            if key.startswith("_") or key in _FINAL_KEYS:
                continue
            values = value if rows is None else value[rows]
            columns.append((key, values.tolist() if values.ndim == 1 else list(values)))
        keys = [key for key, _ in columns]
        return [dict(zip(keys, row)) for row in zip(*(values for _, values in columns))]


def _same_step_env(envs: Any, settings: dict[str, Any], kind: str) -> VectorSignalControlEnv:
    """The vector environment `kind` steps: `envs` itself (made in same-step
    autoreset, with no settings beside it) or one made of the number of
    worlds and the settings."""
    if isinstance(envs, VectorSignalControlEnv):
        if settings:
            raise TypeError(f"{kind}(envs) takes a vector environment as it is; "
                            f"got settings beside it: {', '.join(settings)}")
        if envs.autoreset_mode != AutoresetMode.SAME_STEP:
            raise ValueError(
                "Stable-Baselines3 resets an environment in the step that ends its episode: "
                "make the vector environment with autoreset_mode=AutoresetMode.SAME_STEP, "
                f"not {envs.autoreset_mode}"
            )
        return envs
    if isinstance(envs, int) and not isinstance(envs, bool):
        if "autoreset_mode" in settings:
            raise TypeError(f"{kind} resets in the same step, as Stable-Baselines3 does: "
                            "autoreset_mode is not a setting of it")
        return VectorSignalControlEnv(envs, autoreset_mode=AutoresetMode.SAME_STEP, **settings)
    raise TypeError(f"{kind} takes the number of worlds and their settings, or a "
                    f"VectorSignalControlEnv; got {type(envs).__name__}")


class CrossroadsVecEnv(VecEnv):
    """Every crossroads of every world an agent, as rows of one
    Stable-Baselines3 VecEnv, so that one policy, shared by all the
    crossroads, learns from them all (parameter sharing, as the field's
    multi-agent baselines train signal control).

    ## Description

    It steps a VectorSignalControlEnv of `worlds` worlds; num_envs is
    worlds x crossroads, row w * crossroads + c being crossroads c (in the
    order of `layout.crossroads`) of world w.

    - observation_space: Box (9,) int32, a crossroads' view: its four
      approach queues after the last pass (southbound, northbound,
      westbound, eastbound), the lights of those four signals (0 red, 1
      green) and the signal clock, what the PettingZoo environment's agent
      at that crossroads observes (trafficsim.policy.crossroads_views).
    - action_space: Discrete(2), the crossroads' action as action_mode
      says ("flip" or "phase"); step() gathers the rows' actions into the
      vector environment's (worlds, crossroads) action.
    - reward, float32: minus the vehicles queued on the crossroads' own
      four approaches summed over the step's passes (the world's
      info["queued_at"], summed over the approaches), as the PettingZoo
      environment's agents are rewarded.
    - dones: every crossroads of a world is done when its episode ends
      (truncated after `horizon` steps, never terminated). The world is
      reset in the same step: its rows' infos hold "terminal_observation",
      each crossroads' view of the ended episode's last observation, and
      "TimeLimit.truncated"; the observations are the new episode's.
      Other infos are empty dicts, and reset_infos too.
    - seed(s) seeds world w with s + w at the next reset(), as the vector
      environment does (a random s when None), and returns the worlds'
      seeds.
    - get_attr gives the vector environment's attribute for every row;
      set_attr and env_method act on the vector environment, for every
      row at once (indices None); env_is_wrapped is False.
      get_images gives each row its world's map with render_mode="rgb_array".

    ## Arguments

    `CrossroadsVecEnv(worlds, **settings)` makes its own
    VectorSignalControlEnv(worlds, **settings, autoreset_mode=SAME_STEP)
    (scenario, arrival_rate, demand, passes_per_step, horizon, threads,
    render_mode, action_mode as it takes them; observation only "queues",
    the default, and no reward: each crossroads' are as above);
    `CrossroadsVecEnv(envs)` steps a VectorSignalControlEnv made in
    same-step autoreset (ValueError for another mode or observations other
    than the default's, TypeError for another kind or settings beside
    it).

    ## Errors

    Actions that are not num_envs values, each 0 or 1 (ValueError), step
    before reset() (gymnasium.error.ResetNeeded), step_wait() before
    step_async() (AttributeError), each before anything steps.

    ## Examples

    >>> import numpy as np
    >>> from trafficsim.sb3 import CrossroadsVecEnv
    >>> envs = CrossroadsVecEnv(2, scenario="grid4x4", horizon=3, threads=1)
    >>> envs.num_envs, envs.observation_space.shape, envs.action_space
    (32, (9,), Discrete(2))
    >>> envs.seed(1)
    [1, 2]
    >>> envs.reset().shape
    (32, 9)
    >>> observations, rewards, dones, infos = envs.step(np.zeros(32, dtype=np.int64))
    >>> rewards.shape, rewards.dtype, dones.any()
    ((32,), dtype('float32'), False)
    """

    def __init__(self, envs: int | VectorSignalControlEnv, **settings: Any) -> None:
        # Each crossroads' view and reward are its own part of the default
        # observation and of the queues: no other choice of the world's.
        if settings.get("observation", "queues") != "queues":
            raise ValueError("CrossroadsVecEnv gives each crossroads its part of the default "
                             f"observation, \"queues\"; got observation={settings['observation']!r}")
        if "reward" in settings:
            raise TypeError("CrossroadsVecEnv rewards each crossroads minus the vehicles queued on "
                            "its approaches: reward is not a setting of it")
        settings.pop("observation", None)
        envs = _same_step_env(envs, settings, "CrossroadsVecEnv")
        layout = envs.scenario.layout
        if envs.single_observation_space.shape != (layout.observation_size,):
            raise ValueError("CrossroadsVecEnv splits the default observation per crossroads; the "
                             f"vector environment observes {envs.single_observation_space.shape}")
        #: The VectorSignalControlEnv that steps the worlds.
        self.vector_env = envs
        #: Its scenario's layout.
        self.layout = layout
        #: Worlds and crossroads in each.
        self.worlds = envs.num_envs
        self.crossroads = self.layout.crossroads_count
        high = crossroads_views(self.layout, envs.single_observation_space.high[None]).max(axis=0)
        space = gymnasium.spaces.Box(np.zeros(CROSSROADS_VIEW, dtype=np.int32), high,
                                     dtype=np.int32)
        super().__init__(self.worlds * self.crossroads, space, gymnasium.spaces.Discrete(2))
        self.metadata = envs.metadata
        self._reset_yet = False
        self._world_seeds: list[int | None] = [None] * self.worlds
        self._empty_infos()

    def _empty_infos(self) -> None:
        self.reset_infos = [{} for _ in range(self.num_envs)]

    def seed(self, seed: int | None = None) -> Sequence[int | None]:  # type: ignore[override]
        """World w gets seed + w at the next reset(); a random seed when None."""
        if seed is None:
            seed = int(np.random.randint(0, np.iinfo(np.uint32).max, dtype=np.uint32))
        self._world_seeds = [seed + w for w in range(self.worlds)]
        return list(self._world_seeds)

    def reset(self) -> npt.NDArray[np.int32]:
        """Resets every world, seeded as seed() said (once), and returns
        every crossroads' view."""
        observations, _ = self.vector_env.reset(seed=list(self._world_seeds))
        self._world_seeds = [None] * self.worlds
        self._reset_options()
        self._empty_infos()
        self._reset_yet = True
        return crossroads_views(self.layout, observations)

    def step_async(self, actions: npt.NDArray[Any]) -> None:
        self._actions = actions

    def _gathered(self, actions: Any) -> npt.NDArray[np.bool_]:
        values = np.asarray(actions)
        n = self.num_envs
        if values.size != n or values.dtype.kind not in "biuf":
            raise ValueError(f"actions must be {n} values, one per crossroads of each world, each "
                             f"0 or 1; got {values.dtype} of shape {values.shape}")
        values = values.reshape(self.worlds, self.crossroads)
        if not ((values == 0) | (values == 1)).all():
            raise ValueError("each crossroads' action must be 0 or 1")
        return values.astype(bool)

    def step_wait(self) -> tuple[
        npt.NDArray[np.int32], npt.NDArray[np.float32], npt.NDArray[np.bool_], list[dict[str, Any]]
    ]:
        actions = _actions_given(self)
        if not self._reset_yet:
            raise gymnasium.error.ResetNeeded("Cannot call env.step() before calling env.reset()")
        gathered = self._gathered(actions)
        observations, _, terminated, truncated, infos = self.vector_env.step(gathered)
        queued = infos["queued_at"]
        c = self.crossroads
        ended: list[int] = []
        if "final_obs" in infos:
            ended = np.flatnonzero(infos["_final_obs"]).tolist()
            queued = queued.copy()
            queued[ended] = infos["final_info"]["queued_at"][ended]
        rewards = (-queued.sum(axis=-1)).reshape(-1).astype(np.float32)
        dones = np.repeat(terminated | truncated, c)
        dicts: list[dict[str, Any]] = [{} for _ in range(self.num_envs)]
        if ended:
            last = np.stack([infos["final_obs"][w] for w in ended])
            finals = crossroads_views(self.layout, last)
            cut_short = (truncated & ~terminated).tolist()
            for k, w in enumerate(ended):
                for j in range(c):
                    dicts[w * c + j] = {"TimeLimit.truncated": cut_short[w],
                                        "terminal_observation": finals[k * c + j]}
        self._empty_infos()
        return crossroads_views(self.layout, observations), rewards, dones, dicts

    def close(self) -> None:
        self.vector_env.close()

    def get_images(self) -> Sequence[npt.NDArray[np.uint8] | None]:
        if self.render_mode != "rgb_array":
            warnings.warn(
                f"The render mode is {self.render_mode}, "
                "but this method assumes it is `rgb_array` to obtain images."
            )
            return [None] * self.num_envs
        if not self._reset_yet:
            raise gymnasium.error.ResetNeeded("Cannot call env.render() before calling env.reset()")
        images = self.vector_env.render()
        assert images is not None
        return [images[i // self.crossroads] for i in range(self.num_envs)]

    def _rows(self, indices: Any) -> list[int]:
        every = range(self.num_envs)
        return [every[i] for i in self._get_indices(indices)]

    def _every_one(self, indices: Any, call: str) -> None:
        if sorted(set(self._rows(indices))) != list(range(self.num_envs)):
            raise ValueError(f"{call} acts on the vector environment, which every crossroads "
                             "shares: pass indices=None")

    def get_attr(self, attr_name: str, indices: Any = None) -> list[Any]:
        """The vector environment's `attr_name`, for each row asked for."""
        value = getattr(self.vector_env, attr_name)
        return [value] * len(self._rows(indices))

    def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
        self._every_one(indices, "set_attr")
        setattr(self.vector_env, attr_name, value)

    def env_method(
        self, method_name: str, *method_args: Any, indices: Any = None, **method_kwargs: Any
    ) -> list[Any]:
        """Calls the vector environment's method once, its result given for
        every row."""
        self._every_one(indices, "env_method")
        result = getattr(self.vector_env, method_name)(*method_args, **method_kwargs)
        return [result] * self.num_envs

    def env_is_wrapped(self, wrapper_class: type, indices: Any = None) -> list[bool]:
        return [False] * len(self._rows(indices))
