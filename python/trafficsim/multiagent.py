"""Signal control with one agent per crossroads, in PettingZoo's parallel
interface: the same world, rules and determinism as SignalControlEnv."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from .env import SignalControlEnv, _Box, _Space, _spaces

try:  # PettingZoo's base class, where it is installed; Debian does not package it.
    from pettingzoo import ParallelEnv as _ParallelBase
except ImportError:  # pragma: no cover - depends on the machine
    _ParallelBase = object

__all__ = ["SignalControlParallelEnv"]

# What one crossroads observes: its four approach queues (southbound,
# northbound, westbound, eastbound), the lights of those four signals and the
# signal clock.
_AGENT_OBSERVATION = 9


class _Discrete(_Space):
    """Gymnasium's Discrete: a whole number from 0 to n - 1, int64."""

    def __init__(self, n: int) -> None:
        super().__init__((), np.int64)
        self.n = n
        self.start = 0

    def sample(self) -> np.int64:
        return self.np_random.integers(0, self.n, dtype=np.int64)

    def contains(self, x: Any) -> bool:
        if isinstance(x, (int, np.integer)) and not isinstance(x, bool):
            return 0 <= int(x) < self.n
        return False

    def __repr__(self) -> str:
        return f"Discrete({self.n})"


class SignalControlParallelEnv(_ParallelBase):  # type: ignore[misc, valid-type]
    """Signal control on a world of its own with the nine crossroads as
    agents, in PettingZoo's parallel interface (a subclass of
    pettingzoo.ParallelEnv when PettingZoo can be imported).

    Agents are named as the crossroads (trafficsim.CROSSROADS). Each step,
    each agent acts with 0 or 1: 1 flips its crossroads' signals before the
    step's passes. Each observes (int32, shape (9,)) its four approach
    queues of the last pass (southbound, northbound, westbound, eastbound),
    the lights of those four signals (0 red, 1 green) and the signal clock,
    and is rewarded with minus the vehicles queued on its own approaches,
    summed over the step's passes. Everything else (arrivals, passes a step,
    horizon, seeding, determinism) is SignalControlEnv's, whose step this
    one runs: env.observation[4 c : 4 c + 4] and its lights are agent c's.

    After the horizon every agent is truncated and `agents` is empty until
    the next reset(). step() raises ValueError, changing nothing, unless it
    is given an action of 0 or 1 for exactly the agents in `agents`, and
    RuntimeError before the first reset(), after the horizon, and after a
    step that was interrupted (Ctrl-C), until the next reset().
    """

    metadata: dict[str, Any] = {"name": "trafficsim_signals_v0", "render_modes": ["rgb_array"]}

    def __init__(
        self,
        arrival_rate: float = 0.05,
        passes_per_step: int = 10,
        horizon: int = 1000,
        render_mode: str | None = None,
    ) -> None:
        self.env = SignalControlEnv(arrival_rate, passes_per_step, horizon, render_mode)
        self.render_mode = render_mode
        self.possible_agents: list[str] = list(_core.CROSSROADS)
        self.agents: list[str] = []
        whole = self.env.observation_space
        low = np.zeros(_AGENT_OBSERVATION, dtype=np.int32)
        high = np.concatenate(
            [whole.high[:4], whole.high[36:40], whole.high[-1:]]
        ).astype(np.int32)
        self.observation_spaces = {}
        self.action_spaces = {}
        for agent in self.possible_agents:
            if _spaces is not None:  # pragma: no cover - depends on the machine
                self.observation_spaces[agent] = _spaces.Box(low, high, dtype=np.int32)
                self.action_spaces[agent] = _spaces.Discrete(2)
            else:
                self.observation_spaces[agent] = _Box(low, high, np.int32)
                self.action_spaces[agent] = _Discrete(2)

    def observation_space(self, agent: str) -> Any:
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> Any:
        return self.action_spaces[agent]

    @property
    def num_agents(self) -> int:
        return len(self.agents)

    @property
    def max_num_agents(self) -> int:
        return len(self.possible_agents)

    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, npt.NDArray[np.int32]], dict[str, dict[str, Any]]]:
        """Starts an episode as SignalControlEnv.reset(seed=seed) does;
        returns each agent's observation and an empty info dict per agent."""
        observation, _ = self.env.reset(seed=seed, options=options)
        self.agents = list(self.possible_agents)
        return self._split(observation), {agent: {} for agent in self.agents}

    def step(self, actions: dict[str, Any]) -> tuple[
        dict[str, npt.NDArray[np.int32]],
        dict[str, float],
        dict[str, bool],
        dict[str, bool],
        dict[str, dict[str, Any]],
    ]:
        """One step of every agent: (observations, rewards, terminations,
        truncations, infos), each a dict by agent."""
        if not self.agents:
            raise RuntimeError("call reset() before step(), and after the horizon")
        if set(actions) != set(self.agents):
            raise ValueError(
                f"step() needs an action for each of {', '.join(self.agents)}; "
                f"got {', '.join(map(str, actions)) or 'none'}"
            )
        flips = np.zeros(len(self.possible_agents), dtype=bool)
        for index, agent in enumerate(self.possible_agents):
            value = actions[agent]
            if not (isinstance(value, (bool, int, np.integer, np.bool_)) and value in (0, 1)):
                raise ValueError(f"agent {agent}'s action must be 0 or 1, got {value!r}")
            flips[index] = bool(value)
        observation, _, terminated, truncated, info = self.env.step(flips)
        queued = info["queued_at"].sum(axis=1)
        agents = self.agents
        rewards = {agent: -float(queued[i]) for i, agent in enumerate(agents)}
        terminations = {agent: terminated for agent in agents}
        truncations = {agent: truncated for agent in agents}
        infos: dict[str, dict[str, Any]] = {agent: {} for agent in agents}
        observations = self._split(observation)
        if terminated or truncated:
            self.agents = []
        return observations, rewards, terminations, truncations, infos

    def state(self) -> npt.NDArray[np.int32]:
        """The whole observation of SignalControlEnv, shape (73,)."""
        observation = np.empty(_core.OBSERVATION_SIZE, dtype=np.int32)
        self.env.world._observe(observation)
        return observation

    def render(self) -> npt.NDArray[np.uint8] | None:
        return self.env.render()

    def close(self) -> None:
        self.env.close()

    def _split(self, observation: npt.NDArray[np.int32]) -> dict[str, npt.NDArray[np.int32]]:
        clock = observation[-1:]
        return {
            agent: np.concatenate(
                [observation[4 * c : 4 * c + 4], observation[36 + 4 * c : 40 + 4 * c], clock]
            )
            for c, agent in enumerate(self.possible_agents)
        }
