"""The environments' Gymnasium ids, registered when the package is imported
where Gymnasium 1.0 or later can be imported.

ENV_ID, "trafficsim/SignalControl-v0": gymnasium.make(ENV_ID, **settings)
makes a SignalControlEnv behind Gymnasium's checker wrappers, and
gymnasium.make_vec(ENV_ID, num_envs, **settings) a VectorSignalControlEnv
(vectorization_mode "vector_entry_point", the default) or Gymnasium's
SyncVectorEnv or AsyncVectorEnv of single ones ("sync", "async").

Made this way, an episode's length is Gymnasium's max_episode_steps (1000
unless given): single environments get Gymnasium's TimeLimit and no
horizon of their own, the vector environment takes it as its horizon, so
one rule truncates every episode, at the same step whichever way it is
made. `horizon` is refused there (TypeError): pass max_episode_steps."""

from __future__ import annotations

from typing import Any

from . import _compat
from .env import SignalControlEnv
from .vector import VectorSignalControlEnv

ENV_ID = "trafficsim/SignalControl-v0"
MAX_EPISODE_STEPS = 1000


def _without_horizon(settings: dict[str, Any]) -> None:
    if "horizon" in settings:
        raise TypeError(
            f"{ENV_ID} made by Gymnasium ends its episodes after max_episode_steps "
            "(Gymnasium's own setting); pass max_episode_steps=..., not horizon"
        )


def make_single(**settings: Any) -> SignalControlEnv:
    """The entry point of gymnasium.make: truncated by Gymnasium's TimeLimit."""
    _without_horizon(settings)
    return SignalControlEnv(horizon=None, **settings)


def make_vector(
    num_envs: int = 1, max_episode_steps: int | None = None, **settings: Any
) -> VectorSignalControlEnv:
    """The vector entry point of gymnasium.make_vec: max_episode_steps is its
    horizon."""
    _without_horizon(settings)
    return VectorSignalControlEnv(num_envs, horizon=max_episode_steps, **settings)


def register() -> None:
    """Registers ENV_ID with Gymnasium, unless it is there already."""
    gymnasium = _compat.gymnasium
    if gymnasium is None or ENV_ID in gymnasium.registry:
        return
    gymnasium.register(
        id=ENV_ID,
        entry_point=make_single,
        vector_entry_point=make_vector,
        max_episode_steps=MAX_EPISODE_STEPS,
    )
