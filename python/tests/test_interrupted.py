"""An error at any line of an environment's own Python while it steps or
resets (a KeyboardInterrupt, as Ctrl-C raises between two bytecodes):
whatever the call changes, it changes all or none of, or the environment
is stuck until a reset; and its call guard is free again either way.

A trace function raises the error at the k-th line the call runs in the
package's own files, for every k in turn."""

import os
import sys

import numpy as np
import pytest

import trafficsim

PACKAGE = os.path.join(os.path.dirname(trafficsim.__file__), "")

SETTINGS = dict(passes_per_step=300, horizon=2)
KINDS = {
    "single": lambda: trafficsim.SignalControlEnv(arrival_rate=0.3, **SETTINGS),
    "single, rush hour": lambda: trafficsim.SignalControlEnv(demand="rush-hour", **SETTINGS),
    "agents": lambda: trafficsim.SignalControlParallelEnv(arrival_rate=0.3, **SETTINGS),
    "vector": lambda: trafficsim.VectorSignalControlEnv(
        3, demand=["uniform", "rush-hour", "tidal"], threads=2, **SETTINGS
    ),
    "vector, same step": lambda: trafficsim.VectorSignalControlEnv(
        3, demand=["uniform", "rush-hour", "tidal"], threads=2,
        autoreset_mode=trafficsim.AutoresetMode.SAME_STEP, **SETTINGS
    ),
}


def act(env, flips):
    """A step with crossroads `flips` (a set of indices) flipped."""
    row = [int(c in flips) for c in range(9)]
    if isinstance(env, trafficsim.SignalControlParallelEnv):
        return env.step(dict(zip(env.possible_agents, row)))
    if isinstance(env, trafficsim.VectorSignalControlEnv):
        return env.step(np.array([row] * env.num_envs))
    return env.step(row)


def same(a, b):
    """Whether two results hold the same values, arrays and dicts within."""
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, np.ndarray) and a.dtype == object:
        return isinstance(b, np.ndarray) and a.shape == b.shape and all(map(same, a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(a, b)
    return a == b


def interrupted(call, k):
    """Runs call() with KeyboardInterrupt raised at the k-th line it runs
    in the package's own files; whether it was raised (False when the call
    ran to its end in fewer lines)."""
    seen = 0

    def local(frame, event, arg):
        nonlocal seen
        if event == "line":
            seen += 1
            if seen == k:
                raise KeyboardInterrupt
        return local

    def tracer(frame, event, arg):
        return local if frame.f_code.co_filename.startswith(PACKAGE) else None

    sys.settrace(tracer)
    try:
        call()
    except KeyboardInterrupt:
        return True
    finally:
        sys.settrace(None)
    return False


def after(kind, steps):
    env = KINDS[kind]()
    env.reset(seed=1)
    for _ in range(steps):
        act(env, {0})
    return env


def outcome(env):
    """What the next steps give (up to a refusal, by its message), or
    "stuck" where they are refused until a reset."""
    got = []
    for _ in range(3):
        try:
            got.append(act(env, {4, 8}))
        except RuntimeError as error:
            message = str(error)
            assert "one call at a time" not in message
            if "interrupted" in message:
                return "stuck"
            got.append(message)  # the per-crossroads agents after the horizon
            break
    return got


@pytest.mark.parametrize(
    "kind, steps",
    # The agents' episode is over after two steps: a third is refused.
    [(kind, steps) for kind in KINDS for steps in (0, 1, 2) if (kind, steps) != ("agents", 2)],
)
def test_an_error_at_any_line_of_a_step_leaves_it_whole_none_or_stuck(kind, steps):
    """After `steps` steps of episodes two steps long, the next step is cut
    at each of its lines in turn: the steps after it are those of the
    environment that took that step whole, or of one that never took it,
    or are refused until a reset, which starts afresh."""
    whole, untaken = after(kind, steps), after(kind, steps)
    act(whole, {2})
    expected = (outcome(whole), outcome(untaken))
    fresh = KINDS[kind]()
    fresh.reset(seed=3)
    started = act(fresh, {1})
    k = 1
    while True:
        env = after(kind, steps)
        if not interrupted(lambda: act(env, {2}), k):
            break
        got = outcome(env)
        if got == "stuck":
            env.reset(seed=3)
            assert same(act(env, {1}), started), k
        else:
            assert any(same(got, e) for e in expected), k
        k += 1
    assert k > 3  # the step's lines were there to cut


@pytest.mark.parametrize("kind", list(KINDS))
def test_an_error_at_any_line_of_a_reset_leaves_it_whole_none_or_stuck(kind):
    """A reset cut at each of its lines: the steps after it are those after
    a whole reset, or after none, or are refused until a reset."""
    reset, unreset = after(kind, 1), after(kind, 1)
    reset.reset(seed=2)
    expected = (outcome(reset), outcome(unreset))
    k = 1
    while True:
        env = after(kind, 1)
        if not interrupted(lambda: env.reset(seed=2), k):
            break
        got = outcome(env)
        if got == "stuck":
            env.reset(seed=2)
            assert same(outcome(env), expected[0]), k
        else:
            assert any(same(got, e) for e in expected), k
        k += 1
    assert k > 2
