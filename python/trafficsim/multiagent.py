"""Signal control with one agent per crossroads, in PettingZoo's parallel
interface: the same world, rules and determinism as SignalControlEnv."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _compat, _core
from ._one_call import Calls, one_call
from .env import SignalControlEnv


def unfinished(call: str) -> str:
    """Why no step can run after `call` ("step", "reset") stopped part of
    the way through."""
    return _core._unfinished(call, "")

__all__ = ["SignalControlParallelEnv"]


class SignalControlParallelEnv(_compat.ParallelEnv):  # type: ignore[misc, valid-type]
    """Signal control on a world of its own with the nine crossroads as
    agents, in PettingZoo's parallel interface.

    ## Description

    The world, its scenario, its rules, the arrivals, the passes a step,
    seeding, determinism and rendering are SignalControlEnv's, whose step
    this one runs (`env`). Agents are named as the crossroads
    (`layout.crossroads`): in the classic world as trafficsim.CROSSROADS
    (NW, N, NE, W, C, E, SW, S, SE), in any other scenario by row and column
    from the top left ("r0c0", "r0c1", ...). A subclass of
    pettingzoo.ParallelEnv when PettingZoo can be imported.

    ## Action Spaces

    Discrete(2) for each agent, carried out before the step's passes as
    the single environment's action_mode says: "flip" (1 flips its
    signals) or "phase" (1 asks for green on its north/south pair, 0 on
    its east/west pair).

    ## Observation Spaces

    Each agent's part of the single environment's observation, as its
    `observation` chooses:

    - "queues" (the default): Box(0, ..., (9,), int32), its four approach
      queues after the last pass (southbound, northbound, westbound,
      eastbound), the lights of those four signals (0 red, 1 green) and
      the signal clock;
    - "waiting_moving": (13,), its four approaches' waiting vehicles, their
      moving vehicles, the four lights and the clock;
    - "phase_time": (10,), as "queues", then the passes since its lights
      last changed.

    state() is the single environment's observation ((73,) int32 in the
    classic world's "queues"), in state_space.

    ## Rewards

    Each agent's, as `reward` chooses:

    - "waiting" (the default): minus the vehicles queued on its own
      approaches, summed over the step's passes (the single environment's
      info["queued_at"]);
    - "queue": minus its own approaches' queues after the step;
    - "pressure": minus the absolute pressure of its crossroads after the
      step (the single environment's "pressure" for it alone);
    - "delay" or a callable: the single environment's reward, the same for
      every agent (delay is not kept per crossroads).

    ## Episode End

    After the horizon every agent is truncated, and `agents` is empty until
    the next reset().

    ## Arguments

    arrival_rate, passes_per_step, horizon, render_mode, action_mode,
    demand, scenario, reward, observation: as SignalControlEnv takes them,
    and refuses them.

    ## Errors

    step() raises ValueError, changing nothing, unless it is given an
    action of 0 or 1 for exactly the agents in `agents`; RuntimeError
    before the first reset(), after the horizon, after a step that was
    interrupted (Ctrl-C) until the next reset(), and for a call of step(),
    reset() or close() that comes while another runs (from another thread,
    or from a signal handler inside a step), which touches nothing.

    ## Examples

    >>> import trafficsim
    >>> env = trafficsim.SignalControlParallelEnv(arrival_rate=0.1)
    >>> observations, infos = env.reset(seed=1)
    >>> env.agents[:3], observations["C"].shape
    (['NW', 'N', 'NE'], (9,))
    >>> actions = {agent: int(agent == "C") for agent in env.agents}
    >>> observations, rewards, terminations, truncations, infos = env.step(actions)
    >>> sorted(rewards) == sorted(env.agents), truncations["C"]
    (True, False)
    >>> grid = trafficsim.SignalControlParallelEnv(scenario="grid4x4")
    >>> observations, infos = grid.reset(seed=1)
    >>> grid.agents[:2], grid.agents[-1], observations["r3c3"].shape
    (['r0c0', 'r0c1'], 'r3c3', (9,))

    ## Version History

    - v0 (trafficsim_signals_v0): the first version. Since then: `demand`,
      and the "phase" action holds through the whole step, as the single
      environment's does.
    """

    metadata: dict[str, Any] = {
        "name": "trafficsim_signals_v0",
        **SignalControlEnv.metadata,
    }
    # The call guard (one_call), made first in __init__; None on an object
    # whose __init__ never ran, which Gymnasium's __del__ may still close.
    _calls: Calls | None = None


    def __init__(
        self,
        arrival_rate: float | None = None,
        passes_per_step: int = 10,
        horizon: int | None = 1000,
        render_mode: str | None = None,
        action_mode: str = "flip",
        demand: Any = None,
        scenario: Any = None,
        reward: Any = "waiting",
        observation: str = "queues",
    ) -> None:
        self._calls = Calls()
        # Why no step can run now (beyond the agents being done), or None.
        self._stuck: str | None = None
        self.env = SignalControlEnv(
            arrival_rate, passes_per_step, horizon, render_mode, action_mode, demand, scenario,
            reward, observation,
        )
        self.reward = self.env.reward
        self.observation = self.env.observation
        # The last observation, for state() of an observation the world
        # alone does not give.
        self._last: npt.NDArray[np.int32] = np.zeros(
            self.env.layout.observation_size, dtype=np.int32
        )
        self.render_mode = render_mode
        #: The scenario's layout (the single environment's).
        self.layout = self.env.layout
        self.possible_agents: list[str] = list(self.layout.crossroads)
        self._every_agent = frozenset(self.possible_agents)
        self.agents: list[str] = []
        whole = self.env.observation_space
        self.state_space = whole
        high = self._split_rows(whole.high)[0]
        low = np.zeros_like(high)
        self.observation_spaces = {
            agent: _compat.Box(low, high, dtype=np.int32) for agent in self.possible_agents
        }
        self.action_spaces = {agent: _compat.Discrete(2) for agent in self.possible_agents}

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

    @one_call
    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, npt.NDArray[np.int32]], dict[str, dict[str, Any]]]:
        """Starts an episode as SignalControlEnv.reset(seed=seed) does;
        returns each agent's observation and an empty info dict per agent."""
        # Until the reset is whole, an error (Ctrl-C) leaves no episode to step.
        self._stuck = unfinished("reset")
        observation, _ = self.env.reset(seed=seed, options=options)
        self._last = observation
        observations = self._split(observation)
        infos: dict[str, dict[str, Any]] = {agent: {} for agent in self.possible_agents}
        self.agents = list(self.possible_agents)
        self._stuck = None
        return observations, infos

    @one_call
    def step(self, actions: dict[str, Any]) -> tuple[
        dict[str, npt.NDArray[np.int32]],
        dict[str, float],
        dict[str, bool],
        dict[str, bool],
        dict[str, dict[str, Any]],
    ]:
        """One step of every agent: (observations, rewards, terminations,
        truncations, infos), each a dict by agent."""
        if self._stuck is not None:
            raise RuntimeError(self._stuck)
        if not self.agents:
            raise RuntimeError("call reset() before step(), and after the horizon")
        # Every agent is in `agents` while an episode runs.
        given = actions.keys() if isinstance(actions, dict) else set(actions)
        if given != self._every_agent:
            missing = [agent for agent in self.agents if agent not in given]
            extra = [str(agent) for agent in given if agent not in self._every_agent]
            raise ValueError(
                "step() needs an action for each agent in `agents`, and for no other: "
                + "; ".join(f"{what} {', '.join(names[:5])}{', ...' if len(names) > 5 else ''}"
                            for what, names in (("missing", missing), ("not an agent", extra))
                            if names)
            )
        action = self._action_of(actions)
        # Until the step is whole, an error (Ctrl-C) leaves an episode that
        # cannot go on.
        self._stuck = unfinished("step")
        observation, reward, terminated, truncated, info = self.env.step(action)
        self._last = observation
        agents = self.agents
        rewards = dict(zip(agents, self._rewards(observation, reward, info)))
        terminations = dict.fromkeys(agents, terminated)
        truncations = dict.fromkeys(agents, truncated)
        infos: dict[str, dict[str, Any]] = {agent: {} for agent in agents}
        observations = self._split(observation)
        if terminated or truncated:
            self.agents = []
        self._stuck = None
        return observations, rewards, terminations, truncations, infos

    def _rewards(
        self, observation: npt.NDArray[np.int32], reward: float, info: dict[str, Any]
    ) -> list[float]:
        """Each agent's reward, as the class's description says."""
        if self.reward == "waiting":
            return (-info["queued_at"].sum(axis=1)).astype(np.float64).tolist()
        queues = self.layout.by_crossroads(observation)[0].astype(np.float64)
        if self.reward == "queue":
            return (0.0 - queues.sum(axis=1)).tolist()
        if self.reward == "pressure":
            pressure = (queues - self.layout.beyond(queues)).sum(axis=1)
            return (0.0 - np.abs(pressure)).tolist()
        return [float(reward)] * self.layout.crossroads_count

    def state(self) -> npt.NDArray[np.int32]:
        """The whole observation of SignalControlEnv ((73,) in the classic
        world) of the world as it stands; for an observation other than
        "queues", the last reset's or step's (zeros before the first)."""
        if self.observation != "queues":
            return self._last.copy()
        observation = np.empty(self.layout.observation_size, dtype=np.int32)
        self.env.world._observe(observation)
        return observation

    def render(self) -> npt.NDArray[np.uint8] | None:
        return self.env.render()

    @one_call
    def close(self) -> None:
        self.env.close()

    def _action_of(self, actions: dict[str, Any]) -> npt.NDArray[np.bool_]:
        """The single environment's action of the agents' (ValueError,
        naming the agent, for a value that is not 0 or 1)."""
        values = [actions[agent] for agent in self.possible_agents]
        action = np.array(values)
        if action.dtype.kind in "biu" and action.shape == (len(values),) and (
            (action == 0) | (action == 1)
        ).all():
            return action.astype(bool)
        for agent, value in zip(self.possible_agents, values):
            if not (isinstance(value, (bool, int, np.integer, np.bool_)) and value in (0, 1)):
                raise ValueError(f"agent {agent}'s action must be 0 or 1, got {value!r}")
        raise ValueError(f"the agents' actions must each be 0 or 1, got {values!r}")

    def _split_rows(self, observation: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """Each crossroads' part of an observation, a row each: its four
        queues, its four lights and the clock."""
        layout = self.layout
        queues, lights, clock = layout.by_crossroads(observation)
        parts = [queues]
        if layout.moving is not None:
            parts.append(observation[..., layout.moving].reshape(queues.shape))
        parts += [lights, np.broadcast_to(clock, (layout.crossroads_count,))[:, None]]
        if layout.phase_time is not None:
            parts.append(observation[..., layout.phase_time][:, None])
        return np.concatenate(parts, axis=1)

    def _split(self, observation: npt.NDArray[np.int32]) -> dict[str, npt.NDArray[np.int32]]:
        # One array, a row per agent (each agent's observation a view of it).
        return dict(zip(self.possible_agents, self._split_rows(observation)))
