"""The world from Python: views, commands, reset, rendering and scripts."""

import copy
import os
import re
import signal
import subprocess
import sys
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import trafficsim
from conftest import (
    CHILD_ENV,
    assert_same,
    bound,
    in_new_process,
    needs_text_pictures,
    run_child,
    snapshot,
)

SCRIPT = (
    "setup\nadd north\nadd east\nadd west\ntick 37\ntoggle C\nadd south\ntick 30\n"
    "setup\ntick 12\n"
)


def play(script):
    """Plays a driver script through the module's own functions."""
    for line in script.splitlines():
        words = line.split()
        if words[0] == "setup":
            trafficsim.setup()
        elif words[0] == "add":
            trafficsim.add(words[1])
        elif words[0] == "toggle":
            trafficsim.toggle(words[1])
        elif words[0] == "tick":
            trafficsim.tick(int(words[1]) if len(words) > 1 else 1)


def parse_dump(text):
    """The grid, lights and vehicle lines of the driver's dump."""
    lines = text.splitlines()
    start = lines.index("grid") + 1
    grid = np.array([[int(c) for c in row] for row in lines[start : start + 80]]).T
    start = lines.index("lights") + 1
    lights = np.array([[int(c) for c in row] for row in lines[start : start + 80]]).T
    vehicles = lines[lines.index("vehicles") + 1 : lines.index("end")]
    return grid, lights, vehicles


def test_views_show_what_the_drivers_dump_shows():
    play(SCRIPT)
    grid, lights, vehicles = parse_dump(trafficsim.run_script("dump\n"))
    np.testing.assert_array_equal(trafficsim.grid(), grid)
    np.testing.assert_array_equal(trafficsim.lights(), lights)
    table = trafficsim.vehicles()
    listed = [
        f"{slot} {v['x']} {v['y']} {v['heading']}"
        for slot, v in enumerate(table)
        if v["heading"] != 0
    ]
    assert listed == vehicles
    assert trafficsim.grid().shape == (trafficsim.GRID_WIDTH, trafficsim.GRID_HEIGHT)
    assert trafficsim.vehicles().dtype.names == ("x", "y", "heading")


def test_tick_n_is_n_single_ticks():
    trafficsim.setup()
    trafficsim.add("north")
    trafficsim.tick(123)
    after_one_call = snapshot()
    trafficsim.reset()
    trafficsim.setup()
    trafficsim.add("north")
    for _ in range(123):
        trafficsim.tick()
    assert_same(snapshot(), after_one_call)


def test_reset_gives_the_world_of_a_new_process():
    play(SCRIPT + "add east\nadd south\ntick 5\n")
    trafficsim.reset()
    here = trafficsim.run_script(SCRIPT + "dump\nstats\n")
    there = in_new_process(
        f"import trafficsim, sys; sys.stdout.write(trafficsim.run_script({SCRIPT + 'dump' + chr(10) + 'stats' + chr(10)!r}))"
    )
    assert here == there


def test_run_script_prints_what_the_driver_prints(tmp_path):
    driver = os.environ.get("TRAFFICSIM_HEADLESS")
    if not driver:
        pytest.skip("TRAFFICSIM_HEADLESS names no driver")
    script = SCRIPT + "stats\nsummary\ndump\n"
    (tmp_path / "s.txt").write_text(script)
    printed = subprocess.run([driver, str(tmp_path / "s.txt")], capture_output=True, check=True)
    assert trafficsim.run_script(script).encode() == printed.stdout


def test_the_version_is_the_projects():
    """trafficsim.__version__ is what project() in CMakeLists.txt sets, as
    the driver prints it."""
    assert re.fullmatch(r"[0-9]+(\.[0-9]+)*", trafficsim.__version__)
    driver = os.environ.get("TRAFFICSIM_HEADLESS")
    project = Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    if not driver and not project.exists():
        pytest.skip("no driver named by TRAFFICSIM_HEADLESS and no CMakeLists.txt beside the tests")
    if driver:
        printed = subprocess.run([driver, "--version"], capture_output=True, text=True, check=True)
        assert printed.stdout == f"trafficsim-headless {trafficsim.__version__}\n"
    if project.exists():
        set_there = re.search(r"^project\(trafficsim VERSION ([0-9.]+)", project.read_text(), re.M)
        assert set_there and set_there.group(1) == trafficsim.__version__


def test_the_package_holds_its_public_names_and_submodules_only():
    """No name the package's own code imports for itself (numpy as np,
    typing's Any, ...) shows among its public names."""
    public = {name for name in dir(trafficsim) if not name.startswith("_")}
    submodules = {name for name in public if isinstance(getattr(trafficsim, name), types.ModuleType)
                  and getattr(trafficsim, name).__name__ == f"trafficsim.{name}"}
    assert sorted(public - submodules - set(trafficsim.__all__)) == []
    assert all(hasattr(trafficsim, name) for name in trafficsim.__all__)


@pytest.mark.parametrize("view", ["grid", "lights", "vehicles", "congestion"])
def test_views_cannot_be_written(view):
    array = getattr(trafficsim, view)()
    assert not array.flags.writeable
    with pytest.raises(ValueError):
        array[0] = array[0]
    with pytest.raises(ValueError):
        array.setflags(write=True)


def test_views_stay_valid_and_live_across_reset():
    grid, vehicles = trafficsim.grid(), trafficsim.vehicles()
    trafficsim.setup()
    assert (grid == 2).sum() == 44
    assert vehicles[29]["y"] == 22
    trafficsim.reset()
    assert (grid == 0).all()
    assert (vehicles["heading"] == 0).all()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: trafficsim.add("up"), "unknown direction 'up'"),
        (lambda: trafficsim.add("East"), "unknown direction 'East'"),
        (lambda: trafficsim.toggle("nw"), "unknown crossroads 'nw'"),
        (lambda: trafficsim.tick(0), "from 1 to 100000000, got 0"),
        (lambda: trafficsim.tick(-5), "got -5"),
        (lambda: trafficsim.tick(trafficsim.MAX_PASSES + 1), "got 100000001"),
        (lambda: trafficsim.tick(2**63), f"got {2**63}"),
        (lambda: trafficsim.tick(2**64 + 1), f"got {2**64 + 1}"),
        (lambda: trafficsim.tick(-(2**70)), "from 1 to 100000000"),
        (lambda: trafficsim.run_script("setup\njump\n"), "line 2: unknown command 'jump'"),
    ],
)
def test_bad_arguments_raise_and_change_nothing(call, message):
    trafficsim.setup()
    trafficsim.tick(3)
    before = snapshot()
    with pytest.raises(ValueError, match=message):
        call()
    assert_same(snapshot(), before)


@pytest.mark.parametrize("n", [1.5, 2.0, "3", None, [1], True, False, np.True_])
def test_a_count_that_is_no_integer_raises_type_error(n):
    with pytest.raises(TypeError):
        trafficsim.tick(n)
    assert trafficsim.totals()["passes"] == 0


@pytest.mark.parametrize("value", [2, 1, 0, None, "yes", 1.0, np.int64(1)])
def test_measuring_is_true_or_false_and_nothing_else(value):
    with pytest.raises(TypeError, match=f"measuring must be True or False, got {value!r}"):
        trafficsim.World(measuring=value)
    world = trafficsim.World()
    with pytest.raises(TypeError, match="measuring must be True or False"):
        world.measuring = value
    assert world.measuring is False
    for flag in (True, np.True_, False, np.False_):  # numpy's bools are bools
        world.measuring = flag
        assert world.measuring is bool(flag)
        assert trafficsim.World(measuring=flag).measuring is bool(flag)


def test_any_integer_type_is_a_count():
    trafficsim.setup()
    trafficsim.tick(np.int64(3))
    trafficsim.tick(np.uint8(2))
    assert trafficsim.totals()["passes"] == 5


def read_png(path):
    """A PNG file's pixels: RGB (height, width, 3) and alpha (height,
    width), both uint8, read by pygame's image loader."""
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    pygame = pytest.importorskip("pygame")
    surface = pygame.image.load(str(path))
    rgb = pygame.surfarray.array3d(surface).transpose(1, 0, 2)
    return np.ascontiguousarray(rgb), pygame.surfarray.array_alpha(surface).T


def test_render_is_the_map_as_png_draws_it(tmp_path):
    play(SCRIPT)
    trafficsim.run_script(f"png {tmp_path}/map.png\n")
    rgb, alpha = read_png(tmp_path / "map.png")
    rgb[alpha == 0] = 0  # never drawn: the window's black
    rendered = trafficsim.render()
    assert rendered.shape == (400, 500, 3) and rendered.dtype == np.uint8
    np.testing.assert_array_equal(rendered, rgb)


@pytest.mark.skipif(trafficsim.DRAWS_TEXT, reason="this build draws plots and heatmaps")
@pytest.mark.parametrize("picture", ["plot p.png", "heatmap h.png"])
def test_without_qt_a_picture_with_text_is_refused_before_anything_runs(tmp_path, picture):
    before = snapshot()
    with pytest.raises(RuntimeError) as refused:
        trafficsim.run_script(f"setup\ntick 5\npng {tmp_path}/map.png\n{picture}\n")
    message = str(refused.value)
    assert message.startswith(f"line 4: {picture.split()[0]} cannot run"), message
    assert "without Qt" in message and "apt-get install qt6-base-dev" in message, message
    assert_same(snapshot(), before)
    assert list(tmp_path.iterdir()) == []


def test_the_map_is_drawn_in_every_build(tmp_path):
    """png and frames need no Qt: in every build they write the map."""
    trafficsim.run_script(f"setup\ntick 3\npng {tmp_path}/map.png\nframes {tmp_path}/film 2\n")
    for name in ("map.png", "film/frame-000001.png", "film/frame-000002.png"):
        assert (tmp_path / name).read_bytes().startswith(b"\x89PNG\r\n\x1a\n"), name


def test_run_script_reports_a_file_it_cannot_write(tmp_path):
    with pytest.raises(OSError, match="cannot write"):
        trafficsim.run_script(f"setup\npng {tmp_path}/missing/map.png\n")


# --- Exit, interrupts and threads: in child interpreters, where status matters --------------


WRITES_IMAGES = """
import sys, threading, trafficsim
folder = sys.argv[2]
def write():
    trafficsim.run_script(
        f"setup\\ntrace {folder}/t.csv\\ntick 200\\nplot {folder}/plot.png\\n"
        f"heatmap {folder}/heat.png\\npng {folder}/map.png\\n"
    )
if sys.argv[1] == "thread":
    worker = threading.Thread(target=write)
    worker.start()
    worker.join()
else:
    write()
"""


@needs_text_pictures
@pytest.mark.threads
@pytest.mark.parametrize("where", ["main", "thread"])
def test_an_interpreter_that_wrote_images_exits_cleanly(tmp_path, where):
    done = run_child(WRITES_IMAGES, where, str(tmp_path))
    assert done.returncode == 0, done.stderr
    for name in ("plot.png", "heat.png", "map.png"):
        assert (tmp_path / name).read_bytes().startswith(b"\x89PNG"), name


INTERRUPTED = """
import os, sys, numpy as np, trafficsim
what, folder = sys.argv[1], sys.argv[2]
world = trafficsim.default_world()
trafficsim.setup()
print("started", flush=True)
try:
    if what == "tick":
        trafficsim.tick(10**8)
    elif what == "script":
        trafficsim.run_script(f"stats\\ntrace {folder}/t.csv\\ntick 100000000\\n")
    elif what == "env":
        env = trafficsim.SignalControlEnv(arrival_rate=0.1, passes_per_step=10**8)
        world = env.world
        env.reset(seed=1)
        env.step([0] * 9)
    else:
        env = trafficsim.VectorSignalControlEnv(4, arrival_rate=0.1, passes_per_step=10**8)
        env.reset(seed=1)
        world = env.worlds[0]
        world.measuring = True
        env.step([[0] * 9] * 4)
except KeyboardInterrupt as interrupt:
    passes = world.totals()["passes"]
    # A whole pass: the signal clock and the measures agree on how many ran.
    print("interrupted", passes > 0, world.signal_ticks() == passes % 40, flush=True)
    print(repr(getattr(interrupt, "output", None)), flush=True)
    if what in ("env", "vector"):  # refused until a reset starts the episodes again
        actions = [0] * 9 if what == "env" else [[0] * 9] * 4
        try:
            env.step(actions)
        except RuntimeError as refused:
            print("refused:", refused, flush=True)
        if what == "vector":  # the worlds left out of a partial reset stay where they stopped
            env.reset(options={"reset_mask": np.array([True, False, False, False])})
            try:
                env.step(actions)
                print("partial reset: stepped", flush=True)
            except RuntimeError:
                print("partial reset: refused", flush=True)
        env.passes_per_step = 300
        env.reset()
        print("stepped", np.ravel(env.step(actions)[4]["steps"]).tolist(), flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


@pytest.mark.parametrize(
    "what", ["tick", "script", "env", pytest.param("vector", marks=pytest.mark.threads)]
)
def test_ctrl_c_stops_a_long_call_after_a_whole_pass(tmp_path, what):
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED, what, str(tmp_path)],
        env=CHILD_ENV,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.5)  # well into the long call
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=bound(30))
    finally:
        child.kill()
    assert child.returncode == 3, (out, err)
    lines = out.splitlines()
    assert lines[0] == "interrupted True True"
    if what in ("env", "vector"):
        assert lines[2].startswith("refused: the last step was interrupted")
        if what == "vector":
            assert lines.pop(3) == "partial reset: refused"
        assert lines[3] == ("stepped [1]" if what == "env" else "stepped [1, 1, 1, 1]")
    if what == "script":
        assert lines[1].startswith("'tick=0 vehicles=45 ")
        rows = (tmp_path / "t.csv").read_text()
        assert rows.endswith("\n") and rows.count("\n") > 1
        assert [p.name for p in tmp_path.iterdir()] == ["t.csv"]


@pytest.mark.threads
def test_reads_from_another_thread_see_the_world_between_passes():
    """A long tick lets go of its world every few thousand passes; a copy
    taken by another thread meanwhile is a world after whole passes, its
    clock and its measures of one and the same pass."""
    world = trafficsim.World(measuring=True)
    world.setup()
    passes = 400_007
    seen = []
    ticking = threading.Thread(target=world.tick, args=(passes,))
    ticking.start()
    while ticking.is_alive():
        copy_ = copy.deepcopy(world)
        seen.append((copy_.totals()["passes"], copy_.signal_ticks()))
    ticking.join()
    seen.append((world.totals()["passes"], world.signal_ticks()))
    assert all(clock == done % 40 for done, clock in seen), seen
    assert seen[-1][0] == passes


# --- Scripts: output kept on failure, measures as the module's own calls -----------------


def test_a_failing_script_keeps_what_it_printed(tmp_path):
    with pytest.raises(OSError, match="cannot write") as failure:
        trafficsim.run_script(f"setup\nstats\ntick 2\npng {tmp_path}/missing/map.png\nstats\n")
    assert failure.value.output.startswith("tick=0 vehicles=45 moving=0 ")
    assert failure.value.output.count("\n") == 1


def test_a_script_moves_the_modules_measures_as_its_commands_would():
    play(SCRIPT)
    by_calls = snapshot() | {"last": repr(trafficsim.last_pass())}
    trafficsim.reset()
    trafficsim.run_script(SCRIPT)
    assert_same(snapshot() | {"last": repr(trafficsim.last_pass())}, by_calls)
    # And they go on alike: waiting times restarted by the script's setup.
    trafficsim.tick(9)
    after_script = snapshot()
    trafficsim.reset()
    play(SCRIPT + "tick 9\n")
    assert_same(snapshot(), after_script)


# --- Arrays handed in are used as they are ------------------------------------------------


@pytest.mark.parametrize(
    "observation, error",
    [
        (np.zeros(73, dtype=np.int64), "int32, got int64"),
        (np.zeros(73, dtype=np.float32), "int32, got float32"),
        (np.zeros(146, dtype=np.int32)[::2], "C-contiguous"),
        (list(range(73)), "numpy array of int32, got list"),
    ],
)
def test_an_output_array_of_another_kind_raises_type_error(observation, error):
    trafficsim.setup()
    with pytest.raises(TypeError, match=error):
        trafficsim.default_world()._observe(observation)
    assert trafficsim.totals()["passes"] == 0


# --- Objects whose __init__ never ran -------------------------------------------------

UNMADE = """
import pickle, sys
import numpy as np
import trafficsim
from trafficsim import _core

rng = np.random.default_rng(int(sys.argv[1]))
made = _core.World(measuring=True)
made.setup()
made.tick(37)
saved = made.__getstate__()
observation = np.zeros(73, np.int32)
calls = {
    "measuring": lambda w: w.measuring,
    "set measuring": lambda w: setattr(w, "measuring", True),
    "setup": lambda w: w.setup(),
    "add": lambda w: w.add("east"),
    "toggle": lambda w: w.toggle("C"),
    "tick": lambda w: w.tick(1),
    "reset": lambda w: w.reset(),
    "vehicle_count": lambda w: w.vehicle_count(),
    "signal_ticks": lambda w: w.signal_ticks(),
    "grid": lambda w: w.grid(),
    "lights": lambda w: w.lights(),
    "vehicles": lambda w: w.vehicles(),
    "congestion": lambda w: w.congestion(),
    "last_pass": lambda w: w.last_pass(),
    "totals": lambda w: w.totals(),
    "render": lambda w: w.render(),
    "run_script": lambda w: w.run_script("tick 1"),
    "_observe": lambda w: w._observe(observation),
    "scenario": lambda w: w.scenario,
    "__getstate__": lambda w: w.__getstate__(),
    "__reduce__": lambda w: w.__reduce__(),
    "pickle": lambda w: pickle.dumps(w),
    "in _VectorSteps": lambda w: _core._VectorSteps(
        [w], [trafficsim.Demand.uniform()], 4, "NextStep", None, None
    ),
}
names = list(calls)
wrong = []
for k in range(3000):
    world = _core.World.__new__(_core.World)
    for name in rng.choice(names, size=3):
        try:
            calls[name](world)
            wrong.append(name + " ran")
        except TypeError as error:
            if "never made" not in str(error):
                wrong.append(name + ": " + str(error))
    if k % 7 == 0:  # a damaged save leaves it unmade
        try:
            world.__setstate__(("trafficsim.World", 2, True, b"", b"", b""))
        except ValueError:
            pass
        try:
            world.vehicle_count()
            wrong.append("made by a damaged save")
        except TypeError:
            pass
    world.__setstate__(saved)
    if world.__getstate__() != saved or repr(world.totals()) != repr(made.totals()):
        wrong.append("loaded differently")
steps = _core._VectorSteps.__new__(_core._VectorSteps)
for name, call in [("step", lambda: steps.step(np.zeros((1, 9), np.uint8), 1, 0, 1, False)),
                   ("reset", lambda: steps.reset([None], None)), ("view", lambda: steps.view("counts")),
                   ("stuck", lambda: steps.stuck), ("__reduce__", lambda: steps.__reduce__())]:
    try:
        call()
        wrong.append("_VectorSteps " + name + " ran")
    except TypeError:
        pass
print(wrong[:5])
"""


def test_an_object_whose_init_never_ran_refuses_every_call_but_setstate(tmp_path):
    """World.__new__(World), as copyreg and some serializers make one: every
    call raises TypeError, and __setstate__ makes it whole. Eight children
    side by side, each of 3000 such objects: none crashes or hangs."""
    with ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(lambda seed: run_child(UNMADE, str(seed), timeout=240), range(8)))
    for seed, done in enumerate(runs):
        assert (done.returncode, done.stdout, done.stderr) == (0, "[]\n", ""), seed


def test_init_on_a_live_world_is_refused():
    world = trafficsim.World()
    world.setup()
    with pytest.raises(TypeError, match="already made"):
        world.__init__(True)
    assert not world.measuring
    assert world.vehicle_count() == 50
