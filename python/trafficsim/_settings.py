"""An environment's settings as attributes: those that may change between
calls are checked when set, as the constructor checks them; the others are
fixed when the environment is made, and setting one later says so."""

from __future__ import annotations

from typing import Any, Callable

__all__ = ["Checked", "Fixed"]


class _Setting:
    """A setting kept in the environment's __dict__ under `_name`, so that
    copies and pickles carry it as they carry any attribute."""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name
        self.slot = "_" + name

    def __get__(self, env: Any, owner: type | None = None) -> Any:
        if env is None:
            return self
        try:
            return env.__dict__[self.slot]
        except KeyError:
            raise AttributeError(f"{type(env).__name__} has no {self.name} yet") from None


class Checked(_Setting):
    """A setting that may change between calls: `check` takes the value
    given and returns what is kept, or raises as the constructor does
    (TypeError, ValueError)."""

    def __init__(self, check: Callable[[Any], Any]) -> None:
        self.check = check

    def __set__(self, env: Any, value: Any) -> None:
        env.__dict__[self.slot] = self.check(value)


class Fixed(_Setting):
    """A setting fixed when the environment is made: its constructor sets
    it once; any later setting raises AttributeError, saying how to make an
    environment with another value."""

    def __set__(self, env: Any, value: Any) -> None:
        if self.slot in env.__dict__:
            kind = type(env).__name__
            raise AttributeError(
                f"{self.name} of a {kind} is fixed when it is made: make a new "
                f"{kind}({self.name}=...) for another"
            )
        env.__dict__[self.slot] = value
