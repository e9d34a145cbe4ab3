"""One call at a time on an environment.

An environment's step, reset and close read and write its episode's state
and the arrays its worlds are stepped through, without a lock: a second
call that came in while one runs, from another thread or from a signal
handler that the running step let run between two of its rounds, would
step worlds past the arrivals drawn for them or mix two steps' results.
Gymnasium environments are not meant to be called from two threads at
once; these refuse the second call, before it touches anything, so that
the first ends as if it had run alone.
"""

from __future__ import annotations

import functools
import threading
from typing import Any, Callable, TypeVar

__all__ = ["Calls", "one_call"]

Method = TypeVar("Method", bound=Callable[..., Any])


class Calls:
    """The lock an environment's calls take in turn, never waiting: taken,
    it refuses. Copied or pickled with its environment, it comes out free,
    as a new environment's."""

    __slots__ = ("_lock",)

    def __init__(self) -> None:
        self._lock = threading.Lock()

    def __reduce__(self) -> tuple[Any, ...]:
        return (Calls, ())

    def __deepcopy__(self, memo: dict[int, Any]) -> Calls:
        return Calls()


def one_call(method: Method) -> Method:
    """`method` of an environment with a Calls in `_calls`, made to refuse
    with RuntimeError, before it runs, while another call so made is
    running on the same environment."""
    message = (
        f"{method.__name__}() was called on a {{}} while another call of it (step, reset or "
        "close) is running, in another thread or in the call a signal handler interrupted: "
        "an environment takes one call at a time"
    )

    def refused(self: Any) -> RuntimeError:
        return RuntimeError(message.format(type(self).__name__))

    code = method.__code__
    if code.co_argcount == 2 and not code.co_kwonlyargcount and not code.co_flags & 0x0C:
        # A step's one argument, passed on without packing: this is on
        # every step's path.
        def refusing(self: Any, argument: Any) -> Any:
            lock = self._calls._lock
            if not lock.acquire(False):
                raise refused(self)
            try:
                return method(self, argument)
            finally:
                lock.release()

    else:

        def refusing(self: Any, *args: Any, **kwargs: Any) -> Any:  # type: ignore[misc]
            lock = self._calls._lock
            if not lock.acquire(False):
                raise refused(self)
            try:
                return method(self, *args, **kwargs)
            finally:
                lock.release()

    return functools.wraps(method)(refusing)  # type: ignore[return-value]
