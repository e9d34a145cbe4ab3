"""The default world: the World the module-level functions act on."""

from __future__ import annotations

import threading

from ._core import World

_PROCESS_WORLD = World(measuring=True)
# The world of the sweep() task a thread runs, while it runs it.
_task = threading.local()


def default_world() -> World:
    """The World the functions of the trafficsim module act on: one
    measured world for the whole process, except in a thread running a
    sweep() task, where it is that task's own."""
    world: World | None = getattr(_task, "world", None)
    return _PROCESS_WORLD if world is None else world


def set_task_world(world: World | None) -> None:
    """Makes `world` this thread's default world, or, given None, the
    process's again."""
    _task.world = world
