"""Threads and signals around worlds: what crashed, hung or freed a world
while it was in use. Each case runs in a child interpreter with a bounded
wait, so that a crash or a hang fails the case instead of the test run."""

from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import needs_text_pictures, run_child

pytestmark = pytest.mark.threads


DROPS_WORLDS = """
import gc, threading
import numpy as np
from trafficsim import _core

n, block = 32, 256
worlds = [_core.World() for _ in range(n)]
for world in worlds:
    world.setup()
steps = _core._VectorSteps(worlds, block)
stop = threading.Event()

def drop():
    k = 0
    while not stop.is_set():
        worlds[k % n] = _core.World()
        gc.collect()
        k += 1

dropper = threading.Thread(target=drop)
dropper.start()
steps.arrivals[:] = np.random.default_rng(1).poisson(0.2, size=(n, block, 4))
for _ in range(30):
    steps.cursors[:] = 0
    steps.step(np.zeros((n, 9), dtype=np.uint8), np.ones(n, dtype=bool), block, 2, False, True)
    assert (steps.cursors == block).all()
stop.set()
dropper.join()
print("stepped")
"""


def test_vector_steps_keep_the_worlds_another_thread_drops():
    done = run_child(DROPS_WORLDS)
    assert (done.returncode, done.stdout) == (0, "stepped\n"), done.stderr


FIRST_PLOTS = """
import sys, threading, trafficsim
folder = sys.argv[1]
worlds = [trafficsim.World() for _ in range(2)]
for k, world in enumerate(worlds):
    world.run_script(f"setup\\ntrace {folder}/t{k}.csv\\ntick 50\\n")
start = threading.Barrier(2)

def draw(k):
    start.wait()
    worlds[k].run_script(f"plot {folder}/plot{k}.png\\nheatmap {folder}/heat{k}.png\\n")

threads = [threading.Thread(target=draw, args=(k,)) for k in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("drawn")
"""


@needs_text_pictures
def test_two_threads_drawing_the_first_plot_of_a_process_at_once(tmp_path):
    """Twenty fresh interpreters, two threads each reaching the process's
    first plot and heatmap together: every one ends well, every image
    written."""
    folders = [tmp_path / str(k) for k in range(20)]
    for folder in folders:
        folder.mkdir()
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda folder: run_child(FIRST_PLOTS, str(folder), timeout=60), folders))
    for folder, done in zip(folders, runs):
        assert (done.returncode, done.stdout) == (0, "drawn\n"), (folder, done.stderr)
        for k in range(2):
            for image in (f"plot{k}.png", f"heat{k}.png"):
                assert (folder / image).read_bytes().startswith(b"\x89PNG"), (folder, image)


HANDLER_READS = """
import signal, sys, trafficsim
what, folder = sys.argv[1], sys.argv[2]
world = trafficsim.World(measuring=True)
world.setup()
seen = []

def read(signum, frame):
    seen.append(world.vehicle_count() + world.signal_ticks())

signal.signal(signal.SIGALRM, read)
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
if what == "tick":
    world.tick(3_000_000)
elif what == "script":
    world.run_script(f"trace {folder}/t.csv\\ntick 2000000\\n")
elif what == "env":
    env = trafficsim.SignalControlEnv(passes_per_step=1_000_000)
    world = env.world
    env.reset(seed=1)
    env.step([0] * 9)
else:
    env = trafficsim.VectorSignalControlEnv(8, passes_per_step=100_000)
    env.reset(seed=1)
    world = env.worlds[3]
    env.step([[0] * 9] * 8)
signal.setitimer(signal.ITIMER_REAL, 0)
print("handled", len(seen) > 0)
"""


@pytest.mark.parametrize("what", ["tick", "script", "env", "vector"])
def test_a_signal_handler_may_read_the_world_a_long_call_steps(tmp_path, what):
    done = run_child(HANDLER_READS, what, str(tmp_path), timeout=60)
    assert (done.returncode, done.stdout) == (0, "handled True\n"), done.stderr
