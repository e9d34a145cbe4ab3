"""A Gymnasium-style environment for signal control on the trafficsim world."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core

try:  # Gymnasium, where it is installed; Debian does not package it.
    import gymnasium as _gymnasium
    from gymnasium import spaces as _spaces
except ImportError:  # pragma: no cover - depends on the machine
    _gymnasium = None
    _spaces = None

__all__ = ["SignalControlEnv"]

_CROSSROADS = len(_core.CROSSROADS)
_APPROACHES = 4 * _CROSSROADS
# Arrivals are drawn for this many passes at a time: one call into numpy's
# generator for many steps is what keeps a step cheap, and a fixed block keeps
# the memory they take the same for any passes_per_step (256 KiB of counts,
# twice that while numpy draws them).
_ARRIVAL_BLOCK_PASSES = 16384
# Far above what the roads take (three lanes an edge, 150 entries an
# episode); beyond it a count per pass would no longer fit the world's
# 32-bit numbers.
MAX_ARRIVAL_RATE = 1000.0


def _generator(seed: Any) -> tuple[np.random.Generator, int]:
    """A generator as Gymnasium seeds one: PCG64 over numpy's SeedSequence
    of `seed` (fresh entropy for None; a SeedSequence, as spawned for the
    worlds of a vector environment, as it is), and the entropy it came
    from. A seed is what Gymnasium takes: None or a Python int of 0 or more
    (numpy's integers are refused, as Gymnasium refuses them); TypeError
    for another type, ValueError for a negative int."""
    if isinstance(seed, np.random.SeedSequence):
        sequence = seed
    elif seed is None or (isinstance(seed, int) and seed >= 0):
        sequence = np.random.SeedSequence(seed)
    elif isinstance(seed, int):
        raise ValueError(f"a seed must be 0 or more, got {seed!r}")
    else:
        raise TypeError(f"a seed must be None or a Python int, got {type(seed).__name__}")
    return np.random.Generator(np.random.PCG64(sequence)), int(sequence.entropy)


def _whole_number(name: str, value: Any, low: int, high: int | None = None) -> int:
    """`value` as an int: TypeError unless it is a Python or numpy integer
    (not a bool, nor a float however whole), ValueError below `low` or
    above `high`."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, got {value!r}")
    if value < low or (high is not None and value > high):
        bounds = f"from {low} to {high}" if high is not None else f"{low} or more"
        raise ValueError(f"{name} must be {bounds}, got {value!r}")
    return int(value)


def _rate(value: Any) -> float:
    """An arrival rate as a float: TypeError unless it is a real number,
    ValueError outside 0 to MAX_ARRIVAL_RATE (NaN included)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"arrival_rate must be a number, got {value!r}")
    if not 0 <= value <= MAX_ARRIVAL_RATE:
        raise ValueError(f"arrival_rate must be from 0 to {MAX_ARRIVAL_RATE:g}, got {value!r}")
    return float(value)


class _Space:
    """What Gymnasium's spaces offer, where Gymnasium is missing: shape,
    dtype, a generator of their own (seed, np_random), sample() and
    contains()."""

    def __init__(self, shape: tuple[int, ...], dtype: Any) -> None:
        self.shape = shape
        self.dtype = np.dtype(dtype)
        self._np_random: np.random.Generator | None = None

    @property
    def np_random(self) -> np.random.Generator:
        if self._np_random is None:
            self.seed()
        assert self._np_random is not None
        return self._np_random

    def seed(self, seed: int | None = None) -> int:
        """Seeds the space's own generator, as sample() draws from it, and
        returns the seed it came from, as Gymnasium's spaces do."""
        self._np_random, entropy = _generator(seed)
        return entropy

    def __contains__(self, x: Any) -> bool:
        return self.contains(x)


class _Box(_Space):
    """Gymnasium's Box, for whole numbers between bounds (both included)."""

    def __init__(self, low: npt.NDArray[Any], high: npt.NDArray[Any], dtype: Any) -> None:
        super().__init__(low.shape, dtype)
        self.low = low.astype(dtype)
        self.high = high.astype(dtype)

    def sample(self) -> npt.NDArray[Any]:
        return self.np_random.integers(self.low, self.high, endpoint=True, dtype=self.dtype)

    def contains(self, x: Any) -> bool:
        x = x if isinstance(x, np.ndarray) else np.asarray(x)
        return bool(
            np.can_cast(x.dtype, self.dtype)
            and x.shape == self.shape
            and np.all(x >= self.low)
            and np.all(x <= self.high)
        )

    def __repr__(self) -> str:
        return f"Box({self.low.min()}, {self.high.max()}, {self.shape}, {self.dtype})"


class _MultiBinary(_Space):
    """Gymnasium's MultiBinary: n values (or an array of shape n) of 0 or
    1, int8."""

    def __init__(self, n: int | tuple[int, ...]) -> None:
        super().__init__((n,) if isinstance(n, int) else tuple(n), np.int8)
        self.n = n

    def sample(self) -> npt.NDArray[np.int8]:
        return self.np_random.integers(0, 2, size=self.shape, dtype=self.dtype)

    def contains(self, x: Any) -> bool:
        x = x if isinstance(x, np.ndarray) else np.asarray(x)
        return bool(x.shape == self.shape and np.all((x == 0) | (x == 1)))

    def __repr__(self) -> str:
        return f"MultiBinary({self.n})"


# Gymnasium's base class where it is there, so that its wrappers take the
# environment; otherwise what that class gives its environments.
if _gymnasium is not None:  # pragma: no cover - depends on the machine
    _EnvBase: Any = _gymnasium.Env
else:

    class _EnvBase:
        """What gymnasium.Env gives an environment: metadata, render_mode,
        its registration record (None here), np_random (seeded by
        reset(seed=...), or from fresh entropy when first used), unwrapped
        and close()."""

        metadata: dict[str, Any] = {"render_modes": []}
        render_mode: str | None = None
        spec: Any = None
        _np_random: np.random.Generator | None = None
        _np_random_seed: int | None = None

        def _seeded(self) -> None:
            if self._np_random is None:
                self._np_random, self._np_random_seed = _generator(None)

        @property
        def np_random(self) -> np.random.Generator:
            self._seeded()
            assert self._np_random is not None
            return self._np_random

        @np_random.setter
        def np_random(self, value: np.random.Generator) -> None:
            self._np_random, self._np_random_seed = value, -1

        @property
        def np_random_seed(self) -> int:
            self._seeded()
            assert self._np_random_seed is not None
            return self._np_random_seed

        @property
        def unwrapped(self) -> Any:
            return self

        def reset(
            self, *, seed: int | None = None, options: dict[str, Any] | None = None
        ) -> Any:
            if seed is not None:
                self._np_random, self._np_random_seed = _generator(seed)

        def close(self) -> None:
            pass


class SignalControlEnv(_EnvBase):
    """Signal control on a trafficsim world of its own, with the Gymnasium
    interface (reset, step, observation_space, action_space).

    Each step: the action, 9 booleans in the order of trafficsim.CROSSROADS
    (NW, N, NE, W, C, E, SW, S, SE), flips those crossroads at once; then
    `passes_per_step` passes run. Before each pass, vehicles arrive at each
    of the four edges (entering eastbound, westbound, northbound and
    southbound) in numbers drawn from a Poisson distribution with mean
    `arrival_rate` (0 to MAX_ARRIVAL_RATE, 1000) by the environment's
    `np_random`, which reset(seed=...) seeds as Gymnasium does; the lane of
    each still comes from the world's own lane generator, which reset()
    restarts.

    Gymnasium's conventions: a subclass of gymnasium.Env when Gymnasium can
    be imported (so its wrappers take it), and otherwise the same attributes
    and methods (np_random, np_random_seed, unwrapped, render_mode,
    metadata, close, and the registration record, None), with stand-in spaces that offer shape, dtype,
    sample(), contains() and seed() as Gymnasium's do; the observation's
    bounds come from the world's constants.

    Observation (int32, shape (73,)): the 36 approach queues of the last pass
    (crossroads in the order above, each southbound, northbound, westbound,
    eastbound), the 36 lights of the same signals (0 red, 1 green) and the
    signal clock (0 to 39). Reward: minus the waiting vehicles summed over the
    step's passes. The episode never terminates; it is truncated after
    `horizon` steps.

    The world's own rules stay: vehicles wrap at the edges and stay, and at
    most 150 vehicles can be added after each reset, so arrivals raise the
    density until the table is full and later ones are refused. The info
    dict reports the arrivals placed and refused in the step, and in the
    episode so far, and after a step `queued_at` (int64, shape (9, 4), as
    the observation's queues): each approach's queue summed over the
    step's passes.

    The same seed and the same actions give the same episode, bit for bit.
    Memory stays the same for any setting: arrivals are drawn 16,384 passes
    at a time (about 1 MiB while drawing), whatever passes_per_step is.
    Ctrl-C stops a long step after a whole pass with KeyboardInterrupt; the
    episode cannot go on from there: step() raises RuntimeError until
    reset() starts the next one.

    TypeError for a setting of the wrong type (a passes_per_step or horizon
    that is not a whole number, 2.5 or 10.0 included; an arrival_rate that
    is not a number), ValueError for one out of range.

    Each environment owns its World (the attribute `world`, measured), so
    any number of environments in one process are independent: interleaved
    steps give exactly what each gives alone, and environments in different
    threads step at once. An environment pickles and deep-copies with its
    world and its arrival generator, and the copy goes on bit for bit.
    """

    metadata: dict[str, Any] = {"render_modes": ["rgb_array"]}

    def __init__(
        self,
        arrival_rate: float = 0.05,
        passes_per_step: int = 10,
        horizon: int = 1000,
        render_mode: str | None = None,
    ) -> None:
        arrival_rate = _rate(arrival_rate)
        passes_per_step = _whole_number("passes_per_step", passes_per_step, 1, _core.MAX_PASSES)
        horizon = _whole_number("horizon", horizon, 1)
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f"render_mode must be None or 'rgb_array', got {render_mode!r}")
        self.arrival_rate = float(arrival_rate)
        self.passes_per_step = int(passes_per_step)
        self.horizon = int(horizon)
        self.render_mode = render_mode
        high = np.full(_core.OBSERVATION_SIZE, _core.MAX_VEHICLES, dtype=np.int32)
        high[_APPROACHES : 2 * _APPROACHES] = 1
        high[-1] = _core.SIGNAL_INTERVAL - 1
        low = np.zeros(_core.OBSERVATION_SIZE, dtype=np.int32)
        if _spaces is not None:  # pragma: no cover - depends on the machine
            self.observation_space = _spaces.Box(low, high, dtype=np.int32)
            self.action_space = _spaces.MultiBinary(_CROSSROADS)
        else:
            self.observation_space = _Box(low, high, np.int32)
            self.action_space = _MultiBinary(_CROSSROADS)
        self.world = _core.World(measuring=True)
        self._started = False
        self._arrivals = np.zeros((0, 4), dtype=np.int32)
        self._next = 0
        self._steps = 0
        self._placed = 0
        self._refused = 0
        # A step that did not finish (Ctrl-C) leaves an episode that cannot
        # go on.
        self._broken = False

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[npt.NDArray[np.int32], dict[str, Any]]:
        """Starts an episode: the world as a fresh process has it, Setup, and
        the arrival generator `np_random` seeded with `seed` whenever one is
        given (an int, or a numpy SeedSequence such as the vector
        environment spawns), as Gymnasium seeds it; otherwise the arrivals
        go on where the last episode left them (the first time without a
        seed, from fresh entropy). Returns the first observation and
        an info dict. `options` is accepted and ignored. ValueError for a
        seed that is not None or a whole number of 0 or more."""
        del options
        if isinstance(seed, np.random.SeedSequence):
            self._np_random, self._np_random_seed = _generator(seed)
        else:
            super().reset(seed=seed)
        if seed is not None or not self._started:
            # Arrivals drawn ahead come from the stream before the seed.
            self._arrivals = np.zeros((0, 4), dtype=np.int32)
            self._next = 0
        self._started = True
        self._broken = False
        self.world.reset()
        self.world.setup()
        self._steps = 0
        self._placed = 0
        self._refused = 0
        observation = np.empty(_core.OBSERVATION_SIZE, dtype=np.int32)
        self.world._observe(observation)
        return observation, self._info(0, 0)

    def step(
        self, action: Any
    ) -> tuple[npt.NDArray[np.int32], float, bool, bool, dict[str, Any]]:
        """Flips the crossroads the action marks, runs the step's passes with
        their arrivals and returns (observation, reward, terminated,
        truncated, info). Raises ValueError, changing nothing, for an action
        that is not 9 booleans (or 0 and 1); RuntimeError before reset(), and
        after a step that was interrupted until the next reset()."""
        if not self._started:
            raise RuntimeError("call reset() before step()")
        if self._broken:
            raise RuntimeError(
                "the last step was interrupted part of the way through its passes: "
                "call reset() before the next step"
            )
        flips = _flips_of(action)
        observation = np.empty(_core.OBSERVATION_SIZE, dtype=np.int32)
        queued = np.zeros(_APPROACHES, dtype=np.int64)
        placed = refused = waiting = 0
        remaining = self.passes_per_step
        self._broken = True
        while remaining > 0:
            if self._next == len(self._arrivals):
                self._draw_arrivals()
            take = min(remaining, len(self._arrivals) - self._next)
            arrivals = self._arrivals[self._next : self._next + take]
            self._next += take
            remaining -= take
            # The flips come before the step's first pass only.
            counts = self.world._env_step(flips, arrivals, observation, queued)
            flips = 0
            placed += counts[0]
            refused += counts[1]
            waiting += counts[2]
        self._broken = False
        self._steps += 1
        self._placed += placed
        self._refused += refused
        truncated = self._steps >= self.horizon
        info = self._info(placed, refused)
        info["queued_at"] = queued.reshape(_CROSSROADS, 4)
        return observation, -float(waiting), False, truncated, info

    def render(self) -> npt.NDArray[np.uint8] | None:
        """The map as the window draws it, (400, 500, 3) RGB, when the
        render mode is "rgb_array"; None otherwise."""
        return self.world.render() if self.render_mode == "rgb_array" else None

    def close(self) -> None:
        """Nothing to release early: the world goes with the environment."""

    def _draw_arrivals(self) -> None:
        # numpy draws a block value by value, so the draws come in the same
        # order however the blocks fall.
        self._arrivals = self.np_random.poisson(
            self.arrival_rate, size=(_ARRIVAL_BLOCK_PASSES, 4)
        ).astype(np.int32)
        self._next = 0

    def _info(self, placed: int, refused: int) -> dict[str, Any]:
        return {
            "arrivals_placed": placed,
            "arrivals_refused": refused,
            "episode_arrivals_placed": self._placed,
            "episode_arrivals_refused": self._refused,
            "steps": self._steps,
            "vehicle_count": self.world.vehicle_count(),
        }


def _flips_of(action: Any) -> int:
    """The action as a bit per crossroads; ValueError unless it is 9 values,
    each a boolean or 0 or 1."""
    values = action if isinstance(action, np.ndarray) else np.asarray(action)
    if values.shape != (_CROSSROADS,):
        raise ValueError(
            f"an action is {_CROSSROADS} booleans, one per crossroads "
            f"({', '.join(_core.CROSSROADS)}); got shape {values.shape}"
        )
    flips = 0
    bit = 1
    for value in values.tolist():
        if value is True or (value == 1 and not isinstance(value, str)):
            flips |= bit
        elif not (value is False or (value == 0 and not isinstance(value, str))):
            raise ValueError(f"an action's values must be booleans or 0 and 1, got {action!r}")
        bit <<= 1
    return flips


def _action_rows(actions: Any, rows: int) -> npt.NDArray[np.uint8]:
    """`actions` (rows, 9) as C-ordered uint8 0 and 1, a row per
    environment. ValueError for another shape or values other than 0 and
    1; TypeError for a dtype other than bool or whole numbers."""
    values = actions if isinstance(actions, np.ndarray) else np.asarray(actions)
    if values.shape != (rows, _CROSSROADS):
        raise ValueError(
            f"actions must have shape ({rows}, {_CROSSROADS}): a row per environment, "
            f"a value per crossroads; got shape {values.shape}"
        )
    if values.dtype == np.bool_:
        return np.ascontiguousarray(values).view(np.uint8)
    if not np.issubdtype(values.dtype, np.integer):
        raise TypeError(f"actions must be booleans or whole numbers, got {values.dtype}")
    if not np.all((values == 0) | (values == 1)):
        raise ValueError("actions' values must be 0 or 1")
    return np.ascontiguousarray(values, dtype=np.uint8)
