"""One call at a time on an environment.

An environment's step, reset and close read and write its episode's state
and the arrays its worlds are stepped through, without a lock: a second
call that came in while one runs, from another thread or from a signal
handler that the running step let run between two of its rounds, would
step worlds past the arrivals drawn for them or mix two steps' results.
Gymnasium environments are not meant to be called from two threads at
once; these refuse the second call, before it touches anything, so that
the first ends as if it had run alone.

The guard is taken and let go in C++ (_core._one_call), around the call
itself, so that a KeyboardInterrupt can never land between taking it and
the call's `try`, nor leave it taken.
"""

from __future__ import annotations

import functools
from typing import Any, Callable, TypeVar

from . import _core

__all__ = ["Calls", "one_call"]

Method = TypeVar("Method", bound=Callable[..., Any])

#: An environment's guard, in its `_calls`: taken, it refuses. Copied or
#: pickled with its environment, it comes out free, as a new environment's.
Calls = _core._Calls


def one_call(method: Method) -> Method:
    """`method` of an environment with a Calls in `_calls` (None: an
    environment whose __init__ stopped before it made one, which takes
    calls unguarded), made to refuse with RuntimeError, before it runs,
    while another call so made is running on the same environment."""
    call = _core._one_call

    def refusing(self: Any, *args: Any, **kwargs: Any) -> Any:
        return call(self._calls, method, self, *args, **kwargs)

    return functools.wraps(method)(refusing)  # type: ignore[return-value]
