"""The Python examples: learn_signals.py with --quick runs to the end in a
child process, prints its table the same way every time and writes its
chart safely; longest_queue.py prints what the guide shows. (The rules they
run are trafficsim.controllers', tested in test_controllers.py.)"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import bound

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"
CONTROLLERS = ("standard timing", "longest queue first", "learned rule")
NUMBER = r"\s+(-?[0-9.]+)"

try:
    import matplotlib  # noqa: F401

    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False


def learn_signals(*args, cwd, path_first=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*map(str, path_first), *sys.path]))
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "learn_signals.py"), "--quick", *args],
        env=env, cwd=cwd, capture_output=True, text=True, timeout=bound(300),
    )


def table(stdout):
    """Each controller's mean_wait, worst, crossings/1000 and mean return."""
    rows = {}
    for name in CONTROLLERS:
        match = re.search(rf"^{name}{NUMBER * 4}$", stdout, re.MULTILINE)
        assert match, f"no row for {name} in:\n{stdout}"
        rows[name] = [float(x) for x in match.groups()]
    return rows


def test_quick_run_prints_the_three_controllers_and_writes_the_chart(tmp_path):
    chart = tmp_path / "curve.png"
    done = learn_signals("--chart", str(chart), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = table(done.stdout)
    for name, (wait, worst, crossings, mean_return) in rows.items():
        assert 0 <= wait <= worst, name
        assert crossings > 0 and mean_return < 0, name
    # Three generations already take the rule well past doing nothing.
    assert rows["learned rule"][3] > rows["standard timing"][3]
    if HAVE_MATPLOTLIB:
        assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        umask = os.umask(0o022)
        os.umask(umask)
        assert chart.stat().st_mode & 0o777 == 0o666 & ~umask  # as any new file
        assert sorted(p.name for p in tmp_path.iterdir()) == ["curve.png"]  # no temporary left
    else:
        assert "matplotlib is not installed" in done.stdout and not chart.exists()


@pytest.mark.threads
def test_quick_run_prints_the_same_for_any_thread_count(tmp_path):
    printed = []
    for threads in ("1", "2"):
        chart = tmp_path / f"curve-{threads}.png"
        done = learn_signals("--chart", str(chart), "--threads", threads, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        printed.append(done.stdout.replace(str(chart), "CHART"))
    assert printed[0] == printed[1]


def test_without_matplotlib_the_chart_is_skipped_with_a_note(tmp_path):
    hidden = tmp_path / "hidden" / "matplotlib"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text("raise ImportError('hidden for the test')\n")
    chart = tmp_path / "curve.png"
    done = learn_signals("--chart", str(chart), cwd=tmp_path, path_first=[hidden.parent])
    assert done.returncode == 0, done.stderr
    assert "matplotlib is not installed" in done.stdout and not chart.exists()
    table(done.stdout)


@pytest.mark.skipif(not HAVE_MATPLOTLIB, reason="needs python3-matplotlib")
@pytest.mark.parametrize("where", ["missing/curve.png", "a folder"])
def test_a_chart_that_cannot_be_written_is_reported_and_leaves_nothing(tmp_path, where):
    (tmp_path / "a folder").mkdir()
    before = sorted(p.name for p in tmp_path.iterdir())
    done = learn_signals("--chart", str(tmp_path / where), cwd=tmp_path)
    assert done.returncode == 1
    assert "could not write the chart" in done.stderr
    table(done.stdout)  # the table comes first all the same
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert list((tmp_path / "a folder").iterdir()) == []


@pytest.mark.skipif(not HAVE_MATPLOTLIB, reason="needs python3-matplotlib")
def test_a_chart_written_through_a_link_replaces_its_target_and_the_link_stays(tmp_path):
    """As every file the package writes: the link is followed, and only
    the regular file it names is replaced."""
    (tmp_path / "a folder").mkdir()
    (tmp_path / "a link").symlink_to(tmp_path / "a folder" / "curve.png")
    done = learn_signals("--chart", str(tmp_path / "a link"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "a link").is_symlink()
    assert (tmp_path / "a folder" / "curve.png").read_bytes().startswith(b"\x89PNG")


def test_longest_queue_prints_the_table_the_guide_shows(tmp_path):
    guide = EXAMPLES.parents[1] / "docs" / "python.md"
    if not guide.exists():
        pytest.skip("no docs/ beside the tests")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "longest_queue.py")],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=bound(300),
    )
    assert done.returncode == 0, done.stderr
    assert f"```\n{done.stdout}```\n" in guide.read_text()


@pytest.mark.skipif(not HAVE_MATPLOTLIB, reason="needs python3-matplotlib")
def test_the_demand_chart_is_drawn(tmp_path):
    chart = tmp_path / "demand.png"
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "demand_patterns.py"), "--chart", str(chart)],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        capture_output=True, text=True, timeout=bound(300),
    )
    assert done.returncode == 0, done.stderr
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert [p.name for p in tmp_path.iterdir()] == ["demand.png"]  # no temporary left


def example(name, *args, cwd):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        cwd=cwd, capture_output=True, text=True, timeout=bound(60),
    )


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_every_example_takes_help_and_refuses_what_it_does_not_know(tmp_path, name):
    """--help prints the usage and does nothing else; an unknown argument is
    refused with status 2 before anything runs. Neither writes a file."""
    shown = example(name, "--help", cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith("usage: ") and shown.stderr == ""
    refused = example(name, "--no-such-option", cwd=tmp_path)
    assert refused.returncode == 2
    assert "unrecognized arguments: --no-such-option" in refused.stderr and refused.stdout == ""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not HAVE_MATPLOTLIB, reason="needs python3-matplotlib")
def test_a_chart_goes_to_the_current_folder_unless_told(tmp_path):
    """demand_patterns.py, told nothing, writes its chart where it is run,
    never over the picture in docs/."""
    done = example("demand_patterns.py", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert [p.name for p in tmp_path.iterdir()] == ["demand-patterns.png"]
    assert done.stdout == "chart: demand-patterns.png\n"


COMPARE_TIMINGS = EXAMPLES.parent / "compare-timings.sh"


@pytest.mark.parametrize(
    "driver, folder, status",
    [
        ("real", ".", 0),
        ("real", "missing", 1),  # the driver cannot write its heatmaps there
        ("/bin/false", ".", 1),
    ],
)
def test_compare_timings_fails_when_a_driver_fails(tmp_path, driver, folder, status):
    if driver == "real":
        driver = os.environ.get("TRAFFICSIM_HEADLESS")
        if not driver:
            pytest.skip("TRAFFICSIM_HEADLESS names no driver")
    done = subprocess.run(
        ["bash", str(COMPARE_TIMINGS), folder], env=dict(os.environ, DRIVER=driver),
        cwd=tmp_path, capture_output=True, text=True, timeout=bound(120),
    )
    assert done.returncode == status, done.stderr
    if status == 0:
        assert done.stdout.startswith("standard") and "C offset by 20" in done.stdout
        assert sorted(p.name for p in tmp_path.iterdir()) == ["timing-offset.png",
                                                              "timing-standard.png"]
    else:
        assert "compare-timings.sh: " in done.stderr


@pytest.mark.skipif(not HAVE_MATPLOTLIB, reason="scenario_maps.py draws with matplotlib")
def test_the_scenario_maps_are_drawn_for_every_named_scenario(tmp_path):
    import trafficsim

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "scenario_maps.py"), "--out", str(tmp_path / "maps")],
        env=env, capture_output=True, text=True, timeout=bound(300),
    )
    assert done.returncode == 0, done.stderr
    for name in trafficsim.scenario.NAMES:
        assert (tmp_path / "maps" / f"{name}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
