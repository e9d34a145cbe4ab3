"""The benchmark: the same table, byte for byte, whatever runs it (one
thread or several, a thread pool, a process pool, a local Dask cluster);
its figures those of each episode's own world; its intervals, medians, the
column relative to fixed time and the "reacts" column; the tables of other
scenarios; a user's controller beside the standard ones, from Python and
from the command line; its files; its bad input."""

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
    return table.text(), table.csv(), table.markdown(times=False), table.episodes_csv()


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
    text, csv, markdown, _ = alone
    names = [line.split(",")[1] for line in csv.splitlines()[1:]]
    assert names[:7] == ["fixed time", "Webster", "longest queue first", "max-pressure",
                         "self-organising", "learned linear rule", "centre_flipper"]
    assert [line.split(",")[0] for line in csv.splitlines()[1::7]] == ["uniform", "tidal", "ramp"]
    assert markdown.count("\n| ") == 2 * (1 + 3 * 7)  # the means, then the medians
    assert "2 episodes a row (seeds 3, 8), 12 steps of 5 passes" in text


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: benchmark.run(standard=False, settings=TINY), ValueError, "no controllers"),
        (lambda: benchmark.run([42], settings=TINY), TypeError, "callable"),
        (lambda: benchmark.run(demands=["nope"], settings=TINY), ValueError, "'nope'"),
        (lambda: benchmark.run([trafficsim.controllers.FixedTime()], demands=["uniform"],
                               settings=TINY),
         ValueError, "two controllers are named 'fixed time'"),
        (lambda: benchmark.run(scenario="nowhere", settings=TINY), ValueError,
         "no scenario is named 'nowhere'"),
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
        (dict(seeds=(0,), steps=5, min_green=-1), ValueError, "min_green must be 0 or more"),
        (dict(seeds=(0,), steps=5, min_green=2.5), TypeError, "min_green must be a whole number"),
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
    assert files[:3] == ["episodes.csv", "results.csv", "results.md"]
    # A row in each table, and its time beneath them.
    assert (out / "results.md").read_text().count("centre_flipper") == 2 * 6 + 1
    assert "Time each controller took on 2 cores" in (out / "results.md").read_text()
    assert (out / "episodes.csv").read_text().count("centre_flipper") == 6 * 2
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


# --- Intervals, medians, the relative and "reacts" columns -------------------------------


SAMPLE = [3.1, 1.41, 4.159, 1.5, 9.26, 5.35, 8.97, 9.3]


def intervals_of(identities):
    return [repr(benchmark.bootstrap(SAMPLE, identity)) for identity in identities]


IDENTITIES = [("fixed time", "uniform", "delay"), ("max-pressure", "tidal", "stops"), ()]


@pytest.mark.threads
def test_the_bootstrap_interval_is_the_same_bytes_on_threads_and_processes():
    alone = intervals_of(IDENTITIES)
    with concurrent.futures.ThreadPoolExecutor(8) as threads:
        many = list(threads.map(intervals_of, [IDENTITIES] * 16))
    with concurrent.futures.ProcessPoolExecutor(2) as processes:
        apart = list(processes.map(intervals_of, [IDENTITIES] * 2))
    assert many == [alone] * 16 and apart == [alone] * 2
    assert len(set(alone)) == 3  # each row's identity seeds a generator of its own


@pytest.mark.parametrize(
    "values, median, interval",
    [
        # The same value every time: every resample's mean is it.
        ([5.0, 5.0, 5.0], 5.0, (5.0, 5.0)),
        # Resampled means 0, 0.5, 1 with chances 1/4, 1/2, 1/4: the 2.5th
        # and 97.5th percentiles are 0 and 1.
        ([0.0, 1.0], 0.5, (0.0, 1.0)),
        # Means k/4, k ~ Binomial(4, 1/4): P(0) = 0.32 > 0.025, and
        # P(k <= 2) = 0.949 < 0.975 < P(k <= 3) = 0.996.
        ([0.0, 0.0, 1.0, 0.0], 0.0, (0.0, 0.75)),
        # Odd and even counts: the middle value, or the mean of the two.
        ([2.0, 9.0, 4.0], 4.0, None),
        ([2.0, 9.0, 4.0, 7.0], 5.5, None),
    ],
)
def test_a_small_sample_gives_the_interval_and_median_worked_by_hand(values, median, interval):
    mean, middle, low, high = benchmark.summary(values, ("a", "b", "c"))
    assert mean == sum(values) / len(values) and middle == median
    if interval is not None:
        assert (low, high) == interval
    assert low <= mean <= high


class Plan:
    """An open-loop plan: the same actions at the same step of every
    episode, whatever it sees."""

    name = "plan"

    def __init__(self, crossroads=9, steps=64):
        self.table = np.random.default_rng(7).random((steps, crossroads)) < 0.3
        self.step = 0

    def __call__(self, observations, starts=None):
        if starts is not None and starts.any():
            self.step = 0
        actions = np.repeat(self.table[self.step][None], len(observations), axis=0)
        self.step += 1
        return actions


@pytest.fixture(scope="module")
def planned():
    return benchmark.run([Plan()], demands=["uniform", "tidal"], settings=TINY, progress=False)


def test_reacts_names_an_open_loop_plan_for_what_it_is(planned):
    reacts = {(row.demand, row.controller): row.reacts for row in planned.rows}
    for demand in ("uniform", "tidal"):
        assert reacts[demand, "fixed time"] == 0.0
        assert reacts[demand, "plan"] == 0.0  # its own actions are the replayed ones
        assert reacts[demand, "longest queue first"] > 0.0
    cells = {(row[0], row[1]): row[-1] for row in planned.cells()[1:]}
    assert cells["uniform", "fixed time"] == "no 0.0 %"
    assert cells["uniform", "longest queue first"].startswith("yes ")
    # One seed: nothing to replay on.
    single = benchmark.run([Plan()], standard=False, demands=["uniform"], progress=False,
                           settings=benchmark.Settings(seeds=(4,), steps=5))
    assert single.rows[0].reacts is None and single.cells()[1][-1] == "n/a"


def test_vs_fixed_time_is_the_headline_over_fixed_times(planned):
    fixed = {row.demand: row for row in planned.rows if row.controller == "fixed time"}
    for row in planned.rows:
        ratio, low, high = row.vs_fixed_time
        assert ratio == row.mean_wait / fixed[row.demand].mean_wait
        assert low <= ratio <= high
        if row.controller == "fixed time":
            assert (ratio, low, high) == (1.0, 1.0, 1.0)
    alone = benchmark.run([Plan()], standard=False, demands=["uniform"], settings=TINY,
                          progress=False)
    assert alone.rows[0].vs_fixed_time is None and alone.cells()[1][-2] == "n/a"


def mean_of_episodes(table):
    """The mean of each figure over each row's lines of episodes.csv."""
    lines = list(__import__("csv").DictReader(table.episodes_csv().splitlines()))
    rows = {}
    for line in lines:
        rows.setdefault((line["controller"], line["demand"]), []).append(line)
    return rows


@pytest.mark.parametrize("scenario", [None, "grid3x3"])
def test_episodes_csv_holds_each_episode_the_table_is_the_mean_of(scenario):
    table = benchmark.run(scenario=scenario, demands=["uniform", "surges"], settings=TINY,
                          search=False, progress=False)
    by_row = mean_of_episodes(table)
    assert len(by_row) == len(table.rows)
    for row in table.rows:
        lines = by_row[row.controller, row.demand]
        assert [int(line["seed"]) for line in lines] == list(TINY.seeds)
        for field, mean in row.means.items():
            if field in row.medians:
                values = [float(line[field]) for line in lines]
                assert mean == pytest.approx(np.mean(values), rel=1e-15, nan_ok=True), field
    results = list(__import__("csv").DictReader(table.csv().splitlines()))
    assert [float(r[table.figures[0].field]) for r in results] == [
        row.means[table.figures[0].field] for row in table.rows]


OPEN = """
name = "corridor"
rows = 1
columns = 3
edges = "open"
start_vehicles = false
[demand]
lanes = 8
[[demand.segment]]
passes = 1
rates = 0.1
"""


def test_an_open_scenario_measures_trips_and_queues(tmp_path):
    """Each figure from the episode's own steps: throughput and the mean
    queue from the info keys, the backlog at the end."""
    scenario = trafficsim.Scenario.named("grid3x3")
    table = benchmark.run([centre_flipper], standard=False, scenario=scenario,
                          demands=["uniform"], settings=TINY, progress=False)
    row = table.rows[0]
    trips, queued, seed = [], [], TINY.seeds[0]
    env = trafficsim.SignalControlEnv(scenario=scenario, demand=benchmark.lane_demand(
        scenario, "uniform"), passes_per_step=TINY.passes_per_step, horizon=TINY.steps)
    env.reset(seed=seed)
    for _ in range(TINY.steps):
        *_, info = env.step(np.zeros(9, dtype=bool) | (np.arange(9) == 4))
        trips.append(info["trips_finished"])
        queued.append(info["queued_at"].sum())
    first = next(f for c, d, s, f in table.episodes if s == seed)
    assert first["throughput"] == 1000 * sum(trips) / (TINY.steps * TINY.passes_per_step)
    assert first["queue"] == sum(queued) / (TINY.steps * TINY.passes_per_step * 4 * 9)
    assert first["backlog"] == info["entry_waiting"]
    assert row.controller == "centre_flipper" and set(row.means) == {
        "throughput", "travel_time", "delay", "waiting_time", "stops", "queue", "backlog"}


def test_a_pattern_on_open_edges_is_a_rate_on_every_lane_of_its_edge():
    grid = trafficsim.Scenario.named("grid4x4")
    tidal = benchmark.lane_demand(grid, "tidal")
    assert tidal.width == grid.entry_lanes and tidal.name == "tidal"
    rates = tidal.rates(0, 1)[0].tolist()
    assert rates == [0.09] * 4 + [0.02] * 4 + [0.02] * 4 + [0.09] * 4
    # Wrapping edges, and a demand a lane already, are left as they are.
    assert benchmark.lane_demand(None, "tidal") == trafficsim.Demand.named("tidal")
    lanes = trafficsim.Demand.uniform(0.1, lanes=16)
    assert benchmark.lane_demand(grid, lanes) is lanes


# --- Scenarios and seeds on the command line ---------------------------------------------


def test_the_command_takes_a_scenario_by_name_or_file_and_a_count_of_seeds(tmp_path):
    (tmp_path / "corridor.toml").write_text(OPEN)
    named = command("--quick", "--scenario", "grid3x3", "--seeds", "3", "--no-search",
                    "--controller", "test_benchmark:centre_flipper", cwd=tmp_path)
    assert named.returncode == 0, named.stderr
    assert named.stdout.startswith(
        "grid3x3: 3 episodes a row (seeds 0 to 2), 30 steps of 5 passes, min green 10 passes\n")
    assert "trips/1000" in named.stdout and "centre_flipper" in named.stdout
    filed = command("--quick", "--scenario", "corridor.toml", "--passes-per-step", "4",
                    "--min-green", "8", "--no-search", cwd=tmp_path)
    assert filed.returncode == 0, filed.stderr
    assert filed.stdout.startswith(
        "corridor: 2 episodes a row (seeds 0 to 1), 30 steps of 4 passes, min green 8 passes\n")
    assert "delay" in filed.stdout and "fixed time" in filed.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["--scenario", "nowhere"], "--scenario: no scenario is named 'nowhere': classic, grid3x3"),
        (["--scenario", "missing.toml"], "--scenario: "),
        (["--seeds", "0"], "--seeds must be 1 or more"),
        (["--min-green", "-1"], "--min-green must be 0 or more"),
    ],
)
def test_the_command_refuses_an_unknown_scenario_and_bad_counts(tmp_path, args, message):
    done = command("--quick", *args, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert message in done.stderr and "Traceback" not in done.stderr


def test_a_saved_policy_runs_as_a_controller(tmp_path):
    pytest.importorskip("stable_baselines3")
    policy = pytest.importorskip("trafficsim.policy")
    from stable_baselines3 import PPO

    from trafficsim.sb3 import VecSignalControlEnv

    envs = VecSignalControlEnv(2, passes_per_step=10, horizon=20, action_mode="phase")
    model = PPO("MlpPolicy", envs, n_steps=16, batch_size=16, n_epochs=1, seed=0, device="cpu")
    model.learn(32)
    path = tmp_path / "policy.zip"
    policy.save(model, None, str(path))
    done = command("--quick", "--no-search", "--controller", str(path), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    name = policy.load(str(path)).name
    assert done.stdout.count(name) == 2 * 6  # a row on each pattern, in both tables
    # Its model's threads do not follow it into the pool's workers.
    pooled = command("--quick", "--no-search", "--controller", str(path), "--processes", "2",
                     cwd=tmp_path)
    assert pooled.returncode == 0, pooled.stderr
    assert pooled.stdout == done.stdout


def test_a_scenarios_table_has_the_best_fixed_cycle_searched_on_training_seeds(tmp_path):
    table = benchmark.run(scenario="arterial1x6", demands=["main-street"], settings=TINY,
                          progress=False)
    names = [row.controller for row in table.rows]
    assert names[-2:] == ["learned linear rule", "best fixed cycle"] and "green wave" in names
    assert not set(benchmark.TRAINING_SEEDS) & set(TINY.seeds)
    reacts = {row.controller: row.reacts for row in table.rows}
    # Plans, whatever they were fitted to, do not react.
    assert reacts["best fixed cycle"] == reacts["Webster"] == reacts["green wave"] == 0.0
    assert table.search_seconds is not None and set(table.times) == set(names)
    with pytest.raises(ValueError, match="training seeds"):
        benchmark.run(scenario="grid3x3", demands=["uniform"], progress=False,
                      settings=benchmark.Settings(seeds=benchmark.TRAINING_SEEDS[:2], steps=3))


def test_the_delay_curve_gives_each_controllers_delay_at_each_rate(tmp_path):
    pytest.importorskip("matplotlib")
    curve = benchmark.delay_curve([centre_flipper], standard=False, scenario="grid3x3",
                                  rates=(0.02, 0.2), settings=TINY, progress=False)
    assert [row.demand for row in curve.table.rows] == ["uniform 0.02", "uniform 0.2"]
    assert curve.table.rows[0].delay < curve.table.rows[1].delay
    written = curve.write(str(tmp_path / "curve" / "delay.png"))
    assert sorted(os.path.basename(path) for path in written) == [
        "delay.csv", "delay.md", "delay.png"]
    assert (tmp_path / "curve" / "delay.png").read_bytes()[:4] == b"\x89PNG"
    with pytest.raises(ValueError, match="open edges"):
        benchmark.delay_curve(scenario="classic", settings=TINY)


def test_the_benchmark_page_shows_each_scenarios_table_as_written():
    """docs/benchmark/README.md holds each table of means its folders'
    results.md hold, and names the command that makes each."""
    root = __import__("pathlib").Path(__file__).resolve().parents[2] / "docs" / "benchmark"
    if not (root / "README.md").exists():
        pytest.skip("no documents beside the tests")
    page = (root / "README.md").read_text()
    for name in ("grid3x3", "grid4x4", "arterial1x6", "grid10x10", "classic"):
        written = (root / name / "results.md").read_text()
        means = written.split("of the mean:\n\n")[1].split("\n\nMedians")[0]
        assert means in page, name
        scenario = "" if name == "classic" else f"--scenario {name} "
        commands = [line for line in page.splitlines()
                    if line.startswith(f"python3 -m trafficsim.benchmark {scenario}")
                    and line.endswith(f" --out docs/benchmark/{name}")]
        assert len(commands) == 1, name
