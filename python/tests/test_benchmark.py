"""The benchmark: the same table, byte for byte, whatever runs it (one
thread or several, a thread pool, a process pool, a local Dask cluster);
its figures those of each episode's own world; a user's controller beside
the standard ones, from Python and from the command line; its files; its
bad input."""

import concurrent.futures
import os
import subprocess
import sys

import numpy as np
import pytest

import trafficsim
from conftest import CHILD_ENV, bound
from trafficsim import benchmark

# Small enough for every way of running it.
TINY = benchmark.Settings(seeds=(3, 8), steps=12, passes_per_step=5)
DEMANDS = ["uniform", "tidal", trafficsim.Demand([(30, 0.0, 0.4)], name="ramp")]


def centre_flipper(observations, starts=None):
    """A controller of the user's: flips C every step."""
    actions = np.zeros((len(observations), 9), dtype=bool)
    actions[:, 4] = True
    return actions


def tables(**how):
    table = benchmark.run([centre_flipper], demands=DEMANDS, settings=TINY, progress=False, **how)
    return table.text(), table.csv(), table.markdown()


@pytest.fixture(scope="module")
def alone():
    return tables(threads=1)


@pytest.mark.threads
@pytest.mark.parametrize("how", ["threads", "thread pool", "process pool", "dask"])
def test_the_table_is_the_same_however_it_runs(alone, how):
    if how == "threads":
        assert tables(threads=4) == alone
    elif how == "thread pool":
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            assert tables(executor=pool) == alone
    elif how == "process pool":
        with concurrent.futures.ProcessPoolExecutor(2) as pool:
            assert tables(executor=pool) == alone
    else:
        distributed = pytest.importorskip("distributed")
        with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                      host="127.0.0.1", dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            assert tables(executor=client) == alone


def test_each_row_is_its_episodes_as_single_environments_give_them(alone):
    """The row of longest queue first on tidal, from single environments
    reset with the benchmark's seeds and driven by the same controller."""
    table = benchmark.run(demands=["tidal"], settings=TINY, progress=False)
    row = next(r for r in table.rows if r.controller == "longest queue first")
    waits, returns = [], []
    for seed in TINY.seeds:
        env = trafficsim.SignalControlEnv(demand="tidal", passes_per_step=TINY.passes_per_step,
                                          horizon=TINY.steps)
        env.world.measuring = True
        controller = trafficsim.controllers.LongestQueueFirst()
        observation, _ = env.reset(seed=seed)
        total, starts = 0.0, np.ones(1, dtype=bool)
        for _ in range(TINY.steps):
            observation, reward, _, _, _ = env.step(controller(observation[None], starts)[0])
            starts = None
            total += reward
        waits.append(env.world.totals()["mean_wait"])
        returns.append(total)
    assert row.mean_wait == pytest.approx(np.mean(waits), rel=1e-15)
    assert row.worst_wait == max(waits)
    assert row.mean_return == pytest.approx(np.mean(returns), rel=1e-15)
    assert row.episodes == 2 and row.jams == 0


def test_a_users_controller_runs_beside_the_standard_ones(alone):
    text, csv, markdown = alone
    names = [line.split(",")[1] for line in csv.splitlines()[1:]]
    assert names[:6] == ["fixed time", "longest queue first", "max-pressure", "self-organising",
                         "learned linear rule", "centre_flipper"]
    assert [line.split(",")[0] for line in csv.splitlines()[1::6]] == ["uniform", "tidal", "ramp"]
    assert markdown.count("\n| ") == 1 + 3 * 6
    assert "2 episodes a row (seeds 3, 8), 12 steps of 5 passes" in text


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: benchmark.run(standard=False, settings=TINY), ValueError, "no controllers"),
        (lambda: benchmark.run([42], settings=TINY), TypeError, "callable"),
        (lambda: benchmark.run(demands=["nope"], settings=TINY), ValueError, "'nope'"),
    ],
)
def test_bad_input_is_refused(call, kind, message):
    with pytest.raises(kind, match=message):
        call()


@pytest.mark.parametrize(
    "fields, kind, message",
    [
        (dict(seeds=(), steps=5), ValueError, "seeds must hold one seed or more"),
        (dict(seeds=(0, -1), steps=5), ValueError, "each of seeds must be 0 or more, got -1"),
        (dict(seeds=(0.5,), steps=5), TypeError, "each of seeds must be a whole number, got 0.5"),
        (dict(seeds=(True,), steps=5), TypeError, "each of seeds must be a whole number"),
        (dict(seeds=3, steps=5), TypeError, "seeds must be a sequence"),
        (dict(seeds=(0,), steps=0), ValueError, "^steps must be 1 or more, got 0"),
        (dict(seeds=(0,), steps=2.0), TypeError, "steps must be a whole number"),
        (dict(seeds=(0,), steps=True), TypeError, "steps must be a whole number"),
        (dict(seeds=(0,), steps=5, passes_per_step=0), ValueError,
         "passes_per_step must be from 1 to 100000000, got 0"),
        (dict(seeds=(0,), steps=5, passes_per_step="10"), TypeError, "passes_per_step"),
    ],
)
def test_settings_check_their_own_fields_and_name_them(fields, kind, message):
    with pytest.raises(kind, match=message):
        benchmark.Settings(**fields)


def test_settings_take_any_sequence_of_seeds_as_a_tuple():
    settings = benchmark.Settings(seeds=range(2), steps=np.int64(3))
    assert settings == benchmark.Settings(seeds=(0, 1), steps=3)
    assert type(settings.steps) is int and hash(settings) == hash(benchmark.Settings((0, 1), 3))


def command(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "trafficsim.benchmark", *args], env=CHILD_ENV, cwd=cwd,
        capture_output=True, text=True, timeout=bound(300),
    )


def test_the_command_prints_the_table_and_writes_its_files(tmp_path):
    out = tmp_path / "results"
    done = command("--quick", "--threads", "2", "--out", str(out),
                   "--controller", "test_benchmark:centre_flipper", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    again = command("--quick", "--processes", "2", "--controller", "test_benchmark:centre_flipper",
                    cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert done.stdout == again.stdout  # the table, byte for byte
    assert "centre_flipper" in done.stdout and "took " in done.stderr
    files = sorted(p.name for p in out.iterdir())
    assert files[:2] == ["results.csv", "results.md"]
    assert (out / "results.md").read_text().count("centre_flipper") == 6
    if "results.png" in files:
        assert (out / "results.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--controller", "nosuchmodule:x"], 2, "cannot find the controller"),
        (["--controller", "plain"], 2, "module:name"),
        (["--threads", "0"], 2, "--threads must be 1 or more"),
        (["--processes", "0"], 2, "--processes must be 1 or more"),
        (["--processes", "-1"], 2, "--processes must be 1 or more"),
        (["--out", "/proc/version"], 1, "trafficsim.benchmark"),
    ],
)
def test_the_command_refuses_bad_input(tmp_path, args, status, message):
    done = command("--quick", *args, cwd=tmp_path)
    assert done.returncode == status, done.stderr
    assert message in done.stderr and "Traceback" not in done.stderr
    if status == 2:
        assert done.stdout == ""  # refused before anything ran


def test_the_documents_show_the_full_benchmark_as_it_runs():
    """The table the README and docs/python.md show is what the full
    benchmark prints here, to the last digit."""
    root = __import__("pathlib").Path(__file__).resolve().parents[2]
    documents = [root / "README.md", root / "docs" / "python.md"]
    if not all(path.exists() for path in documents):
        pytest.skip("no documents beside the tests")
    text = benchmark.run(progress=False).text()
    for path in documents:
        assert text in path.read_text(), path.name


@pytest.mark.parametrize("progress", [True, False])
def test_a_progress_bar_shows_when_asked_for(capsys, progress):
    pytest.importorskip("tqdm")
    table = benchmark.run(demands=["uniform"], settings=TINY, progress=progress)
    err = capsys.readouterr().err
    assert ("it" in err or "step" in err) == progress, err
    assert table.rows
