"""The world from Python: views, commands, reset, rendering and scripts."""

import os
import subprocess

import numpy as np
import pytest

import trafficsim
from conftest import assert_same, in_new_process, snapshot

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


def test_render_is_the_map_as_png_draws_it(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    play(SCRIPT)
    trafficsim.run_script(f"png {tmp_path}/map.png\n")
    png = image.imread(str(tmp_path / "map.png"))
    rgb = np.round(png[:, :, :3] * 255).astype(np.uint8)
    rgb[png[:, :, 3] == 0] = 0  # never drawn: the window's black
    rendered = trafficsim.render()
    assert rendered.shape == (400, 500, 3) and rendered.dtype == np.uint8
    np.testing.assert_array_equal(rendered, rgb)


def test_run_script_reports_a_file_it_cannot_write(tmp_path):
    with pytest.raises(OSError, match="cannot write"):
        trafficsim.run_script(f"setup\npng {tmp_path}/missing/map.png\n")
