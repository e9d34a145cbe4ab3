"""Gymnasium and PettingZoo where they are installed, and stand-ins where
they are not: the base classes, spaces, seeding and autoreset modes the
environments are built on.

Gymnasium 1.0 and later is used (1.0 has no AutoresetMode, which came with
1.1); an older one, or none, gives the stand-ins, which offer what the
environments and their users reach for: the base classes' attributes, and
spaces with shape, dtype, low and high, sample(), contains(), seed() and
equality, accepting and refusing what Gymnasium's own do. Debian packages
neither library."""

from __future__ import annotations

import enum
from typing import Any

import numpy as np
import numpy.typing as npt


def _release(module: Any) -> tuple[int, ...]:
    """The leading numbers of a module's __version__, (0,) when unknown."""
    numbers = []
    for part in str(getattr(module, "__version__", "0")).split("."):
        digits = "".join(ch for ch in part if ch.isdigit())
        if not digits:
            break
        numbers.append(int(digits))
    return tuple(numbers) or (0,)


try:
    import gymnasium as _gymnasium
except ImportError:  # pragma: no cover - depends on the machine
    _gymnasium = None
if _gymnasium is not None and _release(_gymnasium) < (1, 0):  # pragma: no cover
    _gymnasium = None

try:  # pragma: no cover - depends on the machine
    import pettingzoo as _pettingzoo
except ImportError:  # pragma: no cover - depends on the machine
    _pettingzoo = None

#: Gymnasium (1.0 or later) when it is used, else None.
gymnasium: Any = _gymnasium
#: PettingZoo when it is used, else None.
pettingzoo: Any = _pettingzoo


# --- Seeding ---------------------------------------------------------------------


def generator(seed: Any) -> tuple[np.random.Generator, int]:
    """A generator as Gymnasium seeds one: PCG64 over numpy's SeedSequence
    of `seed` (fresh entropy for None; a SeedSequence as it is), and the
    entropy it came from. A seed is what Gymnasium takes, None or a Python
    int of 0 or more (numpy's integers are refused, as Gymnasium refuses
    them), and besides a SeedSequence. Any other is refused with
    Gymnasium's own error where Gymnasium is in use, and otherwise
    TypeError for another type, ValueError for a negative int."""
    if isinstance(seed, np.random.SeedSequence):
        sequence = seed
    elif _gymnasium is not None:  # pragma: no cover - depends on the machine
        return _gymnasium.utils.seeding.np_random(seed)
    elif seed is None or (isinstance(seed, int) and seed >= 0):
        sequence = np.random.SeedSequence(seed)
    elif isinstance(seed, int):
        raise ValueError(f"a seed must be 0 or more, got {seed!r}")
    else:
        raise TypeError(f"a seed must be None or a Python int, got {type(seed).__name__}")
    return np.random.Generator(np.random.PCG64(sequence)), int(sequence.entropy)


# --- Autoreset modes ---------------------------------------------------------------

if _gymnasium is not None and hasattr(_gymnasium.vector, "AutoresetMode"):
    AutoresetMode: Any = _gymnasium.vector.AutoresetMode
else:

    class AutoresetMode(enum.Enum):  # type: ignore[no-redef]
        """Gymnasium's autoreset modes (Gymnasium 1.1 and later), with the
        same values, where Gymnasium has none."""

        NEXT_STEP = "NextStep"
        SAME_STEP = "SameStep"
        DISABLED = "Disabled"


# --- Stand-in spaces -------------------------------------------------------------


class _Space:
    """What Gymnasium's spaces offer: shape, dtype, a generator of their own
    (seed(), np_random), sample(), contains() and `in`."""

    def __init__(self, shape: tuple[int, ...], dtype: Any) -> None:
        self._shape = shape
        self.dtype = np.dtype(dtype)
        self._np_random: np.random.Generator | None = None

    @property
    def shape(self) -> tuple[int, ...]:
        return self._shape

    @property
    def np_random(self) -> np.random.Generator:
        if self._np_random is None:
            self.seed()
        assert self._np_random is not None
        return self._np_random

    def seed(self, seed: int | None = None) -> int:
        """Seeds the space's own generator, as sample() draws from it, and
        returns the seed it came from, as Gymnasium's spaces do."""
        self._np_random, entropy = generator(seed)
        return entropy

    def __contains__(self, x: Any) -> bool:
        return self.contains(x)

    def contains(self, x: Any) -> bool:  # pragma: no cover - every space has its own
        raise NotImplementedError


class StandInBox(_Space):
    """Gymnasium's Box, for whole numbers between bounds (both included)."""

    def __init__(self, low: npt.ArrayLike, high: npt.ArrayLike,
                 shape: tuple[int, ...] | None = None, dtype: Any = np.float32) -> None:
        if shape is None:
            shape = np.shape(low)
        super().__init__(tuple(shape), dtype)
        self.low = np.broadcast_to(np.asarray(low, dtype=self.dtype), self.shape).copy()
        self.high = np.broadcast_to(np.asarray(high, dtype=self.dtype), self.shape).copy()

    def sample(self) -> npt.NDArray[Any]:
        return self.np_random.integers(self.low, self.high, endpoint=True, dtype=self.dtype)

    def contains(self, x: Any) -> bool:
        if not isinstance(x, np.ndarray):
            try:
                x = np.asarray(x, dtype=self.dtype)
            except (ValueError, TypeError):
                return False
        return bool(
            np.can_cast(x.dtype, self.dtype)
            and x.shape == self.shape
            and np.all(x >= self.low)
            and np.all(x <= self.high)
        )

    def __eq__(self, other: Any) -> bool:
        return (
            isinstance(other, StandInBox)
            and self.shape == other.shape
            and self.dtype == other.dtype
            and np.allclose(self.low, other.low)
            and np.allclose(self.high, other.high)
        )

    def __repr__(self) -> str:
        return f"Box({self.low.min()}, {self.high.max()}, {self.shape}, {self.dtype})"


class StandInMultiBinary(_Space):
    """Gymnasium's MultiBinary: n values (or an array of shape n) of 0 or
    1, int8."""

    def __init__(self, n: int | tuple[int, ...]) -> None:
        super().__init__((n,) if isinstance(n, int) else tuple(n), np.int8)
        self.n = n

    def sample(self) -> npt.NDArray[np.int8]:
        return self.np_random.integers(0, 2, size=self.shape, dtype=self.dtype)

    def contains(self, x: Any) -> bool:
        if isinstance(x, (list, tuple)):
            x = np.array(x)
        return bool(
            isinstance(x, np.ndarray) and x.shape == self.shape and np.all((x == 0) | (x == 1))
        )

    def __eq__(self, other: Any) -> bool:
        return isinstance(other, StandInMultiBinary) and self.n == other.n

    def __repr__(self) -> str:
        return f"MultiBinary({self.n})"


class StandInDiscrete(_Space):
    """Gymnasium's Discrete: a whole number from 0 to n - 1, int64."""

    def __init__(self, n: int) -> None:
        super().__init__((), np.int64)
        self.n = np.int64(n)
        self.start = np.int64(0)

    def sample(self) -> np.int64:
        return self.np_random.integers(0, self.n, dtype=np.int64)

    def contains(self, x: Any) -> bool:
        if isinstance(x, int):
            value = np.int64(x)
        elif isinstance(x, (np.generic, np.ndarray)) and (
            np.issubdtype(x.dtype, np.integer) and x.shape == ()
        ):
            value = np.int64(x)
        else:
            return False
        return bool(self.start <= value < self.start + self.n)

    def __eq__(self, other: Any) -> bool:
        return (
            isinstance(other, StandInDiscrete) and self.n == other.n and self.start == other.start
        )

    def __repr__(self) -> str:
        return f"Discrete({self.n})"


def stand_in_batch_space(space: Any, n: int) -> StandInBox:
    """The space of n values of a stand-in space, as Gymnasium's batch_space
    makes it: a Box with the bounds repeated, and for MultiBinary a Box of
    0 and 1 of its dtype."""
    if isinstance(space, StandInMultiBinary):
        return StandInBox(0, 1, shape=(n, *space.shape), dtype=space.dtype)
    repeats = (n,) + (1,) * space.low.ndim
    return StandInBox(np.tile(space.low, repeats), np.tile(space.high, repeats), dtype=space.dtype)


if _gymnasium is not None:  # pragma: no cover - depends on the machine
    from gymnasium.vector.utils import batch_space

    Box: Any = _gymnasium.spaces.Box
    MultiBinary: Any = _gymnasium.spaces.MultiBinary
    Discrete: Any = _gymnasium.spaces.Discrete
else:
    Box = StandInBox
    MultiBinary = StandInMultiBinary
    Discrete = StandInDiscrete
    batch_space = stand_in_batch_space


# --- Base classes -------------------------------------------------------------------


class _StandInEnv:
    """What gymnasium.Env gives an environment: metadata, render_mode, its
    registration record (None here), np_random (seeded by reset(seed=...),
    or from fresh entropy when first used), np_random_seed, unwrapped and
    close()."""

    metadata: dict[str, Any] = {"render_modes": []}
    render_mode: str | None = None
    spec: Any = None
    _np_random: np.random.Generator | None = None
    _np_random_seed: int | None = None

    def _seeded(self) -> None:
        if self._np_random is None:
            self._np_random, self._np_random_seed = generator(None)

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

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> Any:
        if seed is not None:
            self._np_random, self._np_random_seed = generator(seed)

    def close(self) -> None:
        pass


class _StandInVectorEnv:
    """What gymnasium.vector.VectorEnv gives a vector environment: metadata,
    render_mode, spec, `closed`, unwrapped, and close() that calls
    close_extras() once."""

    metadata: dict[str, Any] = {}
    render_mode: str | None = None
    spec: Any = None
    closed: bool = False
    num_envs: int

    @property
    def unwrapped(self) -> Any:
        return self

    def close(self, **kwargs: Any) -> None:
        if self.closed:
            return
        self.close_extras(**kwargs)
        self.closed = True

    def close_extras(self, **kwargs: Any) -> None:
        pass

    def __repr__(self) -> str:
        return f"{type(self).__name__}(num_envs={self.num_envs})"


if _gymnasium is not None:  # pragma: no cover - depends on the machine
    Env: Any = _gymnasium.Env
    VectorEnv: Any = _gymnasium.vector.VectorEnv
else:
    Env = _StandInEnv
    VectorEnv = _StandInVectorEnv

if _pettingzoo is not None:  # pragma: no cover - depends on the machine
    ParallelEnv: Any = _pettingzoo.ParallelEnv
else:
    ParallelEnv = object
