"""Many signal-control environments stepped in one call, spread over cores."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from .env import (
    SignalControlEnv,
    _EnvBase,
    _gymnasium,
    _Box,
    _action_rows,
    _MultiBinary,
    _spaces,
    _whole_number,
)
from .sweep import usable_cores

# Gymnasium's vector base class and autoreset modes where it is there, so
# that its vector wrappers take the environment; otherwise what that class
# gives its environments.
if _gymnasium is not None:  # pragma: no cover - depends on the machine
    from gymnasium.vector import AutoresetMode as _AutoresetMode
    from gymnasium.vector import VectorEnv as _VectorBase

    _NEXT_STEP: Any = _AutoresetMode.NEXT_STEP
else:
    _NEXT_STEP = "NextStep"

    class _VectorBase(_EnvBase):  # type: ignore[no-redef]
        """What gymnasium.vector.VectorEnv gives a vector environment beside
        the single environment's base: `closed`, and close() that calls
        close_extras() once."""

        closed: bool = False
        num_envs: int

        def close(self, **kwargs: Any) -> None:
            if self.closed:
                return
            self.close_extras(**kwargs)
            self.closed = True

        def close_extras(self, **kwargs: Any) -> None:
            pass

        def __repr__(self) -> str:
            return f"{type(self).__name__}(num_envs={self.num_envs})"

__all__ = ["VectorSignalControlEnv"]

_CROSSROADS = len(_core.CROSSROADS)
_APPROACHES = 4 * _CROSSROADS
# Arrivals are drawn per world this many passes at a time (4 KiB a world):
# one world's draws are one stream, however the blocks fall.
_ARRIVAL_BLOCK_PASSES = 256


class VectorSignalControlEnv(_VectorBase):
    """`num_envs` SignalControlEnv worlds stepped together, with Gymnasium's
    vector interface (a gymnasium.vector.VectorEnv when Gymnasium can be
    imported, and otherwise the same attributes and methods, np_random,
    closed and close_extras among them): num_envs, single_observation_space,
    single_action_space, observation_space (num_envs, 73), action_space
    (num_envs, 9), reset(*, seed=None, options=None), step(actions) and
    close(); metadata["autoreset_mode"] is Gymnasium's "next step" mode.

    step(actions): actions of shape (num_envs, 9), booleans or 0 and 1, in
    the order of trafficsim.CROSSROADS; returns observations (int32,
    (num_envs, 73)), rewards (float64, (num_envs,)), terminations and
    truncations (bool, (num_envs,)) and an info dict of arrays (arrivals
    placed and refused in the step, steps of the episode, vehicle count,
    queued_at (num_envs, 9, 4)). The whole step is one call into C++
    without the GIL, the worlds spread over `threads` threads (oneTBB; None:
    the cores this process may use, which also bound any larger number; 1:
    the calling thread). A thread that gets no core in time (another
    program has it) takes no part, and the others do its worlds.

    Autoreset, "next step": a world whose episode ended (truncated after
    `horizon` steps) is reset by the next step(), whose action for it is
    ignored; that step returns its first observation, reward 0 and neither
    terminated nor truncated.

    Each world draws its arrivals from a generator of its own:
    reset(seed=s) seeds world i with numpy's SeedSequence(s).spawn(num_envs)[i],
    so world i gives, bit for bit and for any thread count, the episodes of
    a SignalControlEnv reset with that spawned seed (and reset without a
    seed at each later episode) given the same actions. ValueError for an
    action of another shape or with values other than 0 and 1, TypeError
    for one of another dtype (floats); neither changes anything.

    Memory: about 74 KiB per environment, for any passes_per_step: its
    world (66 KiB) and 4 KiB of arrivals drawn ahead. The worlds
    (`worlds`, a tuple) are not measured; set a world's `measuring` to True
    for its totals() (a step of it then costs a measured pass).

    Ctrl-C: a step looks for signals between rounds of about 32,768 world
    passes (a few hundredths of a second of one thread's work), whatever
    num_envs and passes_per_step are, and raises KeyboardInterrupt there.
    Every world is then after whole passes, but not all after the same
    number, and the episodes cannot go on: step() raises RuntimeError until
    reset() starts new ones, which it does as after any step (the arrival
    streams go on, unless a seed is given).

    TypeError for a setting of the wrong type (num_envs, threads,
    passes_per_step or horizon that is not a whole number), ValueError for
    one out of range.
    """

    metadata: dict[str, Any] = {"autoreset_mode": _NEXT_STEP, "render_modes": []}

    def __init__(
        self,
        num_envs: int,
        arrival_rate: float = 0.05,
        passes_per_step: int = 10,
        horizon: int = 1000,
        threads: int | None = None,
    ) -> None:
        num_envs = _whole_number("num_envs", num_envs, 1)
        if threads is not None:
            threads = _whole_number("threads", threads, 1)
        # The single environment checks the settings and describes the spaces.
        single = SignalControlEnv(arrival_rate, passes_per_step, horizon)
        self.num_envs = num_envs
        self.arrival_rate = single.arrival_rate
        self.passes_per_step = single.passes_per_step
        self.horizon = single.horizon
        self.threads = usable_cores() if threads is None else int(threads)
        self.render_mode = None
        self.spec = None
        self.single_observation_space = single.observation_space
        self.single_action_space = single.action_space
        low = np.tile(single.observation_space.low, (self.num_envs, 1))
        high = np.tile(single.observation_space.high, (self.num_envs, 1))
        if _spaces is not None:  # pragma: no cover - depends on the machine
            self.observation_space = _spaces.Box(low, high, dtype=np.int32)
            self.action_space = _spaces.MultiBinary((self.num_envs, _CROSSROADS))
        else:
            self.observation_space = _Box(low, high, np.int32)
            self.action_space = _MultiBinary((self.num_envs, _CROSSROADS))
        n = self.num_envs
        # Unmeasured: a step counts only the queues it needs.
        self._worlds = tuple(_core.World() for _ in range(n))
        # A long step runs in calls of at most a block of passes each: the
        # memory stays the same for any passes_per_step, and Ctrl-C is seen
        # between two calls.
        self._block = _ARRIVAL_BLOCK_PASSES
        self._arrivals = np.zeros((n, self._block, 4), dtype=np.int32)
        self._cursors = np.full(n, self._block, dtype=np.int64)  # nothing drawn ahead
        # Passes every world has drawn ahead at least (the block less the
        # largest cursor), kept so that most steps need not look.
        self._headroom = 0
        self._rngs: list[np.random.Generator] = []
        self._steps = np.zeros(n, dtype=np.int64)
        self._ended = np.zeros(n, dtype=bool)
        self._observations = np.zeros((n, _core.OBSERVATION_SIZE), dtype=np.int32)
        self._no_actions = np.zeros((n, _CROSSROADS), dtype=np.uint8)
        # A step that did not finish (Ctrl-C) leaves episodes that cannot go on.
        self._broken = False

    @property
    def worlds(self) -> tuple[_core.World, ...]:
        """The environments' worlds, world i of environment i: a tuple, as
        an environment keeps its worlds for its life (each world's episode
        and arrivals belong to it). Read them, or set a world's `measuring`;
        a step holds every world it steps until it is over."""
        return self._worlds

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[npt.NDArray[np.int32], dict[str, Any]]:
        """Starts an episode in every world: fresh, Setup, and, with a seed or
        the first time, each world's arrival generator from the seed's
        spawned SeedSequence. Returns observations (num_envs, 73) and an
        info dict of arrays."""
        del options
        super().reset(seed=seed)  # the environment's own np_random, as Gymnasium seeds it
        if seed is not None or not self._rngs:
            children = np.random.SeedSequence(seed).spawn(self.num_envs)
            self._rngs = [np.random.Generator(np.random.PCG64(c)) for c in children]
            self._cursors[:] = self._block
        self._headroom = self._block - int(self._cursors.max())
        for i in range(self.num_envs):
            self._reset_world(i)
        self._ended[:] = False
        self._broken = False
        return self._observations.copy(), {
            "steps": self._steps.copy(),
            "vehicle_count": np.array([w.vehicle_count() for w in self.worlds]),
        }

    def step(self, actions: Any) -> tuple[
        npt.NDArray[np.int32],
        npt.NDArray[np.float64],
        npt.NDArray[np.bool_],
        npt.NDArray[np.bool_],
        dict[str, Any],
    ]:
        """One step of every world; see the class's description."""
        if not self._rngs:
            raise RuntimeError("call reset() before step()")
        if self._broken:
            raise RuntimeError(
                "the last step was interrupted part of the way through its passes: "
                "call reset() before the next step"
            )
        rows = _action_rows(actions, self.num_envs)
        n = self.num_envs
        resetting = self._ended
        active = ~resetting
        queued = np.zeros((n, _APPROACHES), dtype=np.int64)
        # Arrivals placed and refused, waiting vehicles (added up over the
        # calls) and the vehicle count, per world.
        counts = np.zeros((n, 4), dtype=np.int64)
        remaining = self.passes_per_step
        self._broken = True
        while remaining > 0:
            take = min(remaining, self._block)
            if self._headroom < take:
                self._draw_ahead(take, active)
            _core._vector_step(
                self._worlds, active, rows, self._arrivals, self._cursors, take,
                self._observations, queued, counts, self.threads,
            )
            self._headroom -= take
            rows = self._no_actions  # the flips come before the step's first pass only
            remaining -= take
        self._broken = False
        if resetting.any():
            for i in np.flatnonzero(resetting):
                self._reset_world(i)
                counts[i, 3] = self.worlds[i].vehicle_count()
        self._steps += active
        truncated = active & (self._steps >= self.horizon)
        self._ended = truncated.copy()
        placed, refused, waiting, vehicles = counts.T.copy()
        info = {
            "arrivals_placed": placed,
            "arrivals_refused": refused,
            "steps": self._steps.copy(),
            "vehicle_count": vehicles,
            "queued_at": queued.reshape(n, _CROSSROADS, 4),
        }
        rewards = -waiting.astype(np.float64)
        return self._observations.copy(), rewards, np.zeros(n, dtype=bool), truncated, info

    def close_extras(self, **kwargs: Any) -> None:
        """Nothing to release early: the worlds go with the environment."""

    def _reset_world(self, i: int) -> None:
        world = self.worlds[i]
        world.reset()
        world.setup()
        world._observe(self._observations[i])
        self._steps[i] = 0

    def _draw_ahead(self, passes: int, active: npt.NDArray[np.bool_]) -> None:
        """Makes every active world's arrivals hold `passes` from its cursor,
        drawing on from its own stream: what is left moves to the front."""
        short = np.flatnonzero((self._cursors > self._block - passes) & active)
        for i in short:
            left = self._block - int(self._cursors[i])
            self._arrivals[i, :left] = self._arrivals[i, self._block - left :]
            self._arrivals[i, left:] = self._rngs[i].poisson(
                self.arrival_rate, size=(self._block - left, 4)
            )
            self._cursors[i] = 0
        self._headroom = self._block - int(self._cursors.max())
