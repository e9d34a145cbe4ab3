"""Signals in long calls: Python's handlers run mid-call on the main thread
whatever else runs, and only the signals Python handles are watched. Each
case runs in a child interpreter beside a busy Python thread, with a bound
on every wait that ends a hang, never one that times the call."""

import signal
import subprocess
import sys
import time

import pytest
from conftest import CHILD_ENV, bound

# The child prints "started" and makes a long call (half a minute unless
# something stops it) beside a busy Python thread; it prints how the call
# ended.
LONG_CALL = """
import _thread, signal, sys, threading, time, numpy as np, trafficsim
how = sys.argv[1]
stop = False

def spin():
    while not stop:
        pass

threading.Thread(target=spin, daemon=True).start()

def raising(signum, frame):
    raise KeyboardInterrupt

if how == "new handler":  # a handler set after the extension was imported
    signal.signal(signal.SIGUSR1, raising)
elif how == "default":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
elif how == "ignored":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
elif how == "interrupt_main":  # no signal at all
    threading.Timer(0.5, _thread.interrupt_main).start()
world = trafficsim.World()
world.setup()
passes = 3_000_000 if how == "ignored" else 10**8
print("started", flush=True)
try:
    if how == "vector":
        env = trafficsim.VectorSignalControlEnv(8, passes_per_step=10**7, threads=1)
        env.reset(seed=1)
        env.step(np.zeros((8, 9)))
    else:
        world.tick(passes)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
stop = True
"""

CASES = {
    # how: the signal the parent sends (or None), and what the child prints
    "sigint": (signal.SIGINT, "interrupted"),
    "vector": (signal.SIGINT, "interrupted"),
    "new handler": (signal.SIGUSR1, "interrupted"),
    "interrupt_main": (None, "interrupted"),
    "ignored": (signal.SIGINT, "finished"),
}


@pytest.mark.parametrize("how", list(CASES))
def test_a_long_call_beside_a_busy_thread_runs_python_handlers_at_once(how):
    """A signal that Python handles stops the call within a few seconds
    (it would run for half a minute), also one whose handler was set after the
    extension was imported, and _thread.interrupt_main(), which sends no
    signal; an ignored one does nothing."""
    sent, expected = CASES[how]
    child = subprocess.Popen(
        [sys.executable, "-c", LONG_CALL, how], env=CHILD_ENV,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.5)
        if sent is not None:
            child.send_signal(sent)
        out, err = child.communicate(timeout=bound(20))
    finally:
        child.kill()
    assert (child.returncode, out) == (0, expected + "\n"), err


def test_a_signal_set_back_to_its_default_ends_the_process_as_it_would():
    """signal.signal(SIGINT, SIG_DFL): Ctrl-C ends the process, as it does
    without the extension; nothing of the extension's stands in the way."""
    child = subprocess.Popen(
        [sys.executable, "-c", LONG_CALL, "default"], env=CHILD_ENV,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        child.communicate(timeout=bound(20))
    finally:
        child.kill()
    assert child.returncode == -signal.SIGINT
