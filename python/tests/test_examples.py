"""The Python examples: learn_signals.py with --quick runs to the end in a
child process, prints its table the same way every time and writes its
chart safely; its linear rule sees what longest queue first sees."""

import importlib
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import trafficsim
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
@pytest.mark.parametrize("where", ["missing/curve.png", "a folder", "a link"])
def test_a_chart_that_cannot_be_written_is_reported_and_leaves_nothing(tmp_path, where):
    (tmp_path / "a folder").mkdir()
    (tmp_path / "a link").symlink_to(tmp_path / "a folder" / "curve.png")
    before = sorted(p.name for p in tmp_path.iterdir())
    done = learn_signals("--chart", str(tmp_path / where), cwd=tmp_path)
    assert done.returncode == 1
    assert "could not write the chart" in done.stderr
    table(done.stdout)  # the table comes first all the same
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert list((tmp_path / "a folder").iterdir()) == []
    assert (tmp_path / "a link").is_symlink()


@pytest.fixture
def example(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    return importlib.import_module("learn_signals")


@pytest.mark.threads
def test_the_rule_with_weights_one_and_minus_one_is_longest_queue_first(example):
    env = trafficsim.VectorSignalControlEnv(6, arrival_rate=0.2, passes_per_step=7, horizon=60)
    observations, _ = env.reset(seed=3)
    rng = np.random.default_rng(5)
    rule = example.LinearRule([1, -1, 0, 0, 0, 0, 0])
    flips = 0
    for _ in range(60):
        got = rule(observations)
        want = np.array([example.longest_queue_first(row) for row in observations])
        np.testing.assert_array_equal(got, want)
        flips += got.sum()
        observations, *_ = env.step(got | (rng.random((6, 9)) < 0.2))
    assert flips > 0


def test_the_rule_counts_the_steps_since_the_lights_changed(example):
    # Flips when the age in steps is above 10.5; the queues do not count.
    rule = example.LinearRule([0, 0, -1.05, 1, 0, 0, 0])
    observation = np.zeros((1, 73), dtype=np.int32)
    observation[0, 36:72] = np.tile([1, 1, 0, 0], 9)  # north-south green everywhere
    ages = list(range(12))
    assert [rule(observation)[0, 0] for _ in ages] == [age > 10.5 for age in ages]
    observation[0, 36:40] = [0, 0, 1, 1]  # the first crossroads changed, the rest did not
    assert rule(observation)[0].tolist() == [False] + [True] * 8


@pytest.mark.parametrize(
    "crossroads, approach, reaches",
    [
        ("NW", 0, "W"),  # southbound, down the column
        ("SW", 0, "NW"),  # and round the bottom edge to the top
        ("C", 1, "N"),  # northbound
        ("N", 1, "S"),  # round the top edge
        ("C", 2, "W"),  # westbound
        ("W", 2, "E"),  # round the left edge
        ("C", 3, "E"),  # eastbound
        ("SE", 3, "SW"),  # round the right edge
    ],
)
def test_traffic_joins_the_same_lane_at_the_next_crossroads(example, crossroads, approach, reaches):
    index = example.NEXT_APPROACHES[trafficsim.CROSSROADS.index(crossroads), approach]
    assert divmod(index, 4) == (trafficsim.CROSSROADS.index(reaches), approach)


@pytest.mark.parametrize("north_south_green", [True, False])
def test_the_queue_beyond_counts_for_the_pair_it_follows(example, north_south_green):
    observation = np.zeros((1, 73), dtype=np.int32)
    lights = [1, 1, 0, 0] if north_south_green else [0, 0, 1, 1]
    observation[0, 36:72] = np.tile(lights, 9)
    observation[0, 4 * trafficsim.CROSSROADS.index("W") + 0] = 7  # W's southbound queue
    values = example.LinearRule(np.zeros(7)).features(observation)[0, 0]
    features = dict(zip(example.FEATURES, values))
    # NW's southbound traffic joins it: beyond NW's green pair when north-south is green.
    assert features["beyond green"] == (0.7 if north_south_green else 0)
    assert features["beyond red"] == (0 if north_south_green else 0.7)
    assert features["red"] == features["green"] == 0 and features["constant"] == 1


@pytest.mark.skipif(not HAVE_MATPLOTLIB, reason="needs python3-matplotlib")
def test_the_demand_chart_is_drawn(tmp_path):
    chart = tmp_path / "demand.png"
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "demand_patterns.py"), "--chart", str(chart)],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert [p.name for p in tmp_path.iterdir()] == ["demand.png"]  # no temporary left
