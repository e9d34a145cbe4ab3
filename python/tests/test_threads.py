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
import trafficsim
from trafficsim import _compat, _core, env

n, block = 32, 256
worlds = [_core.World() for _ in range(n)]
steps = _core._VectorSteps(worlds, [trafficsim.Demand.uniform(0.2)] * n, block, "NextStep",
                           _compat.generator, env.episode_generator)
steps.reset([_compat.generator(k) for k in range(n)], None)
stop = threading.Event()

def drop():
    k = 0
    while not stop.is_set():
        worlds[k % n] = _core.World()
        gc.collect()
        k += 1

dropper = threading.Thread(target=drop)
dropper.start()
for k in range(30):
    steps.step(np.zeros((n, 9), dtype=np.uint8), block, 0, 2, False)
    assert (steps.view("cursors") == block).all()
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


# --- One call at a time on an environment ------------------------------------------

# What an environment of each kind is made with, and one step of it.
ENVIRONMENTS = """
import numpy as np, trafficsim

def make(kind):
    if kind == "single":
        return trafficsim.SignalControlEnv(arrival_rate=0.3, passes_per_step=40, horizon=None)
    if kind == "agents":
        return trafficsim.SignalControlParallelEnv(arrival_rate=0.3, passes_per_step=40, horizon=None)
    return trafficsim.VectorSignalControlEnv(3, arrival_rate=0.3, passes_per_step=300, horizon=None,
                                             threads=2)

def act(env, kind):
    if kind == "single":
        return env.step([1, 0, 0, 0, 1, 0, 0, 0, 0])
    if kind == "agents":
        return env.step({agent: int(agent == "C") for agent in env.possible_agents})
    return env.step(np.eye(3, 9, dtype=np.int8))

def state(env, kind, result):
    observation = result[0]
    if kind == "agents":
        observation = np.concatenate([observation[a] for a in env.possible_agents])
    return np.asarray(observation).tolist()

def one_call_at_a_time(error):
    return isinstance(error, RuntimeError) and "one call at a time" in str(error)
"""

HAMMERED = ENVIRONMENTS + """
import sys, threading
kind = sys.argv[1]
sys.setswitchinterval(1e-6)
env = make(kind)
env.reset(seed=1)
done, other = [], []
start = threading.Barrier(4)

def hammer(k):
    start.wait()
    for i in range(300):
        try:
            if k == 3 and i % 50 == 49:
                env.reset(seed=1)
                done.append("reset")
            else:
                act(env, kind)
                done.append("step")
        except Exception as error:
            if not one_call_at_a_time(error):
                other.append(repr(error))

threads = [threading.Thread(target=hammer, args=(k,)) for k in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
# Every call either ran whole or was refused: what stands is a fresh
# environment's after the same steps since the last reset.
fresh = make(kind)
fresh.reset(seed=1)
for _ in range(done[::-1].index("reset") if "reset" in done else len(done)):
    act(fresh, kind)
got, expected = act(env, kind), act(fresh, kind)
env.reset(seed=5)
fresh.reset(seed=5)
again = [state(env, kind, act(env, kind)) == state(fresh, kind, act(fresh, kind)) for _ in range(3)]
print(other, done.count("step") > 0, state(env, kind, got) == state(fresh, kind, expected), again)
"""


@pytest.mark.parametrize("kind", ["single", "agents", "vector"])
def test_threads_hammering_one_environment_get_results_or_a_refusal(kind):
    """Four threads call one environment at once: each call runs whole or
    is refused with RuntimeError before it touches anything, so the
    environment goes on as if the calls that ran had run alone."""
    done = run_child(HAMMERED, kind, timeout=240)
    assert (done.returncode, done.stdout) == (0, "[] True True [True, True, True]\n"), done.stderr


HANDLER_CALLS = ENVIRONMENTS + """
import signal, sys
kind, call, catch = sys.argv[1], sys.argv[2], sys.argv[3] == "catch"
if kind == "vector":
    env = trafficsim.VectorSignalControlEnv(1024, passes_per_step=256, threads=4)
    fresh = trafficsim.VectorSignalControlEnv(1024, passes_per_step=256, threads=4)
    act = lambda e, kind: e.step(np.zeros((1024, 9), dtype=np.int8))
else:
    env = make(kind)
    fresh = make(kind)
    env.passes_per_step = fresh.passes_per_step = 50_000
    if kind == "agents":
        env.env.passes_per_step = fresh.env.passes_per_step = 50_000
env.reset(seed=1)
fresh.reset(seed=1)
refused = []

def handler(signum, frame):
    try:
        if call == "reset":
            env.reset(seed=2)
        else:
            act(env, kind)
    except RuntimeError as error:
        if not catch or not one_call_at_a_time(error):
            signal.setitimer(signal.ITIMER_REAL, 0)  # one error: none while it unwinds
            raise
        refused.append(error)

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
try:
    result = act(env, kind)
    outcome = "stepped"
except RuntimeError as error:
    outcome = "refused" if one_call_at_a_time(error) else repr(error)
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_DFL)
same = None
if outcome == "stepped":
    same = state(env, kind, result) == state(fresh, kind, act(fresh, kind))
else:
    try:
        act(env, kind)
        outcome += ", then stepped"
    except RuntimeError as error:
        outcome += ", then " + ("stuck" if "interrupted" in str(error) else repr(error))
env.reset(seed=3)
fresh.reset(seed=3)
again = state(env, kind, act(env, kind)) == state(fresh, kind, act(fresh, kind))
print(outcome, len(refused) > 0 if catch else None, same, again)
"""


@pytest.mark.parametrize("kind", ["single", "agents", "vector"])
@pytest.mark.parametrize("call", ["reset", "step"])
@pytest.mark.parametrize("catch", [True, False])
def test_a_signal_handler_calling_the_environment_mid_step_is_refused(kind, call, catch):
    """A handler that resets or steps the environment while the same thread
    is inside a long step gets RuntimeError. Caught there, the step goes on
    and equals a fresh environment's; let through, it ends the step, which
    then cannot go on until a reset (unless the handler ran in the Python
    around the passes, before or after them). Either way a reset starts
    afresh."""
    done = run_child(HANDLER_CALLS, kind, call, "catch" if catch else "raise", timeout=240)
    assert done.returncode == 0, done.stderr
    if catch:
        assert done.stdout == "stepped True True True\n"
    else:
        assert done.stdout in ("refused, then stuck None None True\n",
                               "refused, then stepped None None True\n")


STEPS_AT_ONCE = """
import sys, threading
import numpy as np
import trafficsim
from trafficsim import _compat, _core, env
worlds = [_core.World() for _ in range(4)]
steps = _core._VectorSteps(worlds, [trafficsim.Demand.uniform(0.2)] * 4, 4096, "NextStep",
                           _compat.generator, env.episode_generator)
steps.reset([_compat.generator(k) for k in range(4)], None)
actions = np.zeros((4, 9), np.uint8)
other = {
    "step": lambda: steps.step(actions, 4096, 0, 2, False),
    "reset": lambda: steps.reset([None] * 4, None),
    "generators": steps.generators,
    "view": lambda: steps.view("cursors"),
}[sys.argv[1]]
start = threading.Barrier(2)
outcomes = []

def call(what):
    start.wait()
    try:
        what()
        outcomes.append("ran")
    except RuntimeError as error:
        outcomes.append("refused" if "one call at a time" in str(error) else repr(error))

threads = [threading.Thread(target=call, args=(what,))
           for what in (lambda: steps.step(actions, 4096, 0, 2, False), other)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
steps.reset([_compat.generator(k) for k in range(4)], None)
steps.step(actions, 4096, 0, 2, False)
fresh = trafficsim.VectorSignalControlEnv(4, arrival_rate=0.2, passes_per_step=4096, threads=2)
fresh.reset(seed=0)
fresh.step(actions)
print(sorted(outcomes), [w.__getstate__() for w in worlds] == [w.__getstate__() for w in fresh.worlds])
"""


@pytest.mark.parametrize("other", ["step", "reset", "generators", "view"])
def test_the_c_steps_refuse_any_call_while_a_step_runs(other):
    """Two threads call one _VectorSteps at once, a long step and another
    call: the one that comes second is refused and touches nothing (the
    worlds stand as a fresh environment's after the same steps), and no
    call reads what a step writes."""
    done = run_child(STEPS_AT_ONCE, other, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout in ("['ran', 'ran'] True\n", "['ran', 'refused'] True\n")


SPINS = """
import hashlib, threading
import numpy as np
import trafficsim

def run(seed, out):
    env = trafficsim.VectorSignalControlEnv(48, demand="rush-hour", passes_per_step=7, horizon=9,
                                            threads=4)
    env.reset(seed=seed)
    rng = np.random.default_rng(seed)
    h = hashlib.sha256()
    for _ in range(40):
        observations, rewards, _, truncated, infos = env.step(rng.random((48, 9)) < 0.2)
        for part in (observations, rewards, truncated, infos["arrivals_placed"]):
            h.update(part.tobytes())
    out[seed] = h.hexdigest()[:16]

out = {}
# Two environments stepped at once share the arena of 4 threads.
threads = [threading.Thread(target=run, args=(seed, out)) for seed in (1, 2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
run(3, out)
print(out[1], out[2], out[3])
"""


@pytest.mark.parametrize("spin", [None, "0", "1", "3000", "junk", "-5", "99999999"])
def test_the_workers_spin_setting_never_changes_a_step(spin):
    """TRAFFICSIM_SPIN_US, however long (or unreadable, and then the
    default), leaves every step as it is, with two environments stepping
    on the same threads at once, and the process ends cleanly with its
    workers spinning."""
    done = run_child(SPINS, environment={"TRAFFICSIM_SPIN_US": spin})
    default = run_child(SPINS, environment={"TRAFFICSIM_SPIN_US": None})
    assert done.returncode == 0, done.stderr
    assert done.stdout == default.stdout and len(done.stdout.split()) == 3
