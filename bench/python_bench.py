"""The Python package against its references, each measured in the same run
as the figure it is set against, medians of three:

- World.tick(10**6) from Python against the driver's `tick 1000000`: a
  world without measures against the driver without `stats`, and a measured
  world against the driver with `stats` (which measures every pass);
- worlds ticking in one thread and in two at once, each on a world of its own;
- SignalControlEnv steps per second with 1 and 10 passes a step;
- VectorSignalControlEnv of 64 worlds with one pass a step, on one thread
  and on two, against the single environment in the same rounds, and on two
  threads while another process keeps one of the cores busy; and, where
  Gymnasium can be imported, against its SyncVectorEnv and AsyncVectorEnv of
  64 single environments;
- sweep() of 200 episodes on one worker process and on two, and on one and
  two threads of this process.

Usage: python_bench.py DRIVER (with trafficsim on PYTHONPATH)."""

import concurrent.futures
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import trafficsim

ROUNDS = 3


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def median_of(call):
    return statistics.median(timed(call) for _ in range(ROUNDS))


def python_ticks(measuring):
    def run():
        world = trafficsim.World(measuring=measuring)
        world.setup()
        world.tick(10**6)

    return run


def passes_per_second(cores, passes=2 * 10**6):
    """Passes a second of one thread per core in `cores`, all at once, each
    pinned to its core and ticking a world of its own: the sum of each
    thread's own rate. The cores of a shared machine run at speeds that
    differ by up to half, so each thread's rate is its own, not the slowest
    thread's."""
    worlds = [trafficsim.World() for _ in cores]
    for world in worlds:
        world.setup()
    start = threading.Barrier(len(cores))
    rates = [0.0] * len(cores)

    def tick(index, core):
        os.sched_setaffinity(0, {core})  # this thread only
        start.wait()
        began = time.perf_counter()
        worlds[index].tick(passes)
        rates[index] = passes / (time.perf_counter() - began)

    running = [threading.Thread(target=tick, args=pair) for pair in enumerate(cores)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join()
    return sum(rates)


def driver_ticks(driver, script, folder):
    path = f"{folder}/script-{abs(hash(script))}.txt"
    with open(path, "w") as file:
        file.write(script)

    def run():
        subprocess.run([driver, path], check=True, stdout=subprocess.DEVNULL)

    return run


def env_steps_per_second(passes_per_step, steps):
    env = trafficsim.SignalControlEnv(arrival_rate=0.05, passes_per_step=passes_per_step)
    no_flips = np.zeros(9, dtype=bool)

    def run():
        env.reset(seed=1)
        for _ in range(steps):
            env.step(no_flips)

    return steps / median_of(run)


def warmed_steps_per_second(env, no_flips, steps, worlds=1):
    """Environment steps a second of `env` (steps times its worlds), timed
    once, past its first 2,000 steps: a full table, where every long
    episode ends up."""
    env.reset(seed=1)
    for _ in range(2_000):
        env.step(no_flips)

    def run():
        for _ in range(steps):
            env.step(no_flips)

    return steps * worlds / timed(run)


def vector_steps_per_second(threads, num_envs=64, batches=5_000):
    """A vector environment of `num_envs` worlds, one pass a step."""
    env = trafficsim.VectorSignalControlEnv(
        num_envs, arrival_rate=0.05, passes_per_step=1, horizon=10**9, threads=threads
    )
    return warmed_steps_per_second(env, np.zeros((num_envs, 9), dtype=bool), batches, num_envs)


def single_steps_per_second(steps=100_000):
    """The single environment as the vector's are timed, one pass a step."""
    env = trafficsim.SignalControlEnv(arrival_rate=0.05, passes_per_step=1, horizon=10**9)
    return warmed_steps_per_second(env, np.zeros(9, dtype=bool), steps)


def busy_core(core):
    """A process that keeps `core` busy until it is killed: another
    program on the machine."""
    return subprocess.Popen(
        [sys.executable, "-c", f"import os\nos.sched_setaffinity(0, {{{core}}})\nwhile True: pass"]
    )


def on_each_core(pair, rate):
    """The mean of `rate()` run pinned to each core of `pair` in turn: the
    cores of this machine drift apart in speed, and one run would measure
    whichever it got."""
    cores = os.sched_getaffinity(0)
    rates = []
    try:
        for core in pair:
            os.sched_setaffinity(0, {core})
            rates.append(rate())
    finally:
        os.sched_setaffinity(0, cores)
    return statistics.mean(rates)


def vector_figures(pair):
    """Single and vector environments taking turns on the two cores of
    `pair` (one thread on each core in turn, two threads on both), and two
    threads again with one of the cores kept busy by another process; the
    ratios within each round, medians over rounds."""
    rounds = []
    for _ in range(ROUNDS):
        single = on_each_core(pair, single_steps_per_second)
        one = on_each_core(pair, lambda: vector_steps_per_second(1))
        two = vector_steps_per_second(2)
        other = busy_core(max(pair))
        try:
            busy = vector_steps_per_second(2)
        finally:
            other.kill()
            other.wait()
        rounds.append((single, one, two, busy))
    single, one, two, busy = (statistics.median(column) for column in zip(*rounds))

    def ratio(a, b):
        return statistics.median(r[a] / r[b] for r in rounds)

    print(
        f"python: vector env of 64 worlds, 1 pass a step: 1 thread {one:,.0f} steps/s, "
        f"2 threads {two:,.0f} steps/s (target at least 1,000,000): {ratio(2, 1):.2f} x "
        f"(target at least 1.8), {ratio(2, 0):.1f} x the single env's {single:,.0f} "
        f"(target at least 5); 2 threads with one core busy {busy:,.0f} steps/s, "
        f"{ratio(3, 1):.2f} x 1 thread"
    )


def gymnasium_figures(rounds=ROUNDS):
    """The vector environment against what a Gymnasium user would use
    instead, in the same rounds: gymnasium.vector.SyncVectorEnv and
    AsyncVectorEnv of 64 single environments, one pass a step. Skipped
    without Gymnasium (bench.sh puts ../shared/pylibs on the path)."""
    try:
        from gymnasium.vector import AsyncVectorEnv, SyncVectorEnv
    except ImportError:
        print("python: vector env against Gymnasium's own vectors: skipped, no gymnasium")
        return
    settings = dict(arrival_rate=0.05, passes_per_step=1, horizon=10**9)
    no_flips = np.zeros((64, 9), dtype=bool)

    def ours():
        return vector_steps_per_second(2)

    def theirs(kind, steps):
        env = kind([lambda: trafficsim.SignalControlEnv(**settings)] * 64)
        try:
            return warmed_steps_per_second(env, no_flips, steps, 64)
        finally:
            env.close()

    figures = []
    for _ in range(rounds):
        figures.append((ours(), theirs(SyncVectorEnv, 500), theirs(AsyncVectorEnv, 200)))
    vector, sync, asynchronous = (statistics.median(column) for column in zip(*figures))
    over_sync = statistics.median(f[0] / f[1] for f in figures)
    over_async = statistics.median(f[0] / f[2] for f in figures)
    print(
        f"python: vector env of 64 worlds, 1 pass a step, 2 threads {vector:,.0f} steps/s: "
        f"{over_sync:.1f} x Gymnasium's SyncVectorEnv of 64 single envs ({sync:,.0f} steps/s), "
        f"{over_async:.0f} x its AsyncVectorEnv ({asynchronous:,.0f} steps/s)"
    )


def episode(seed):
    """One episode of a sweep: 1,000 steps of 10 passes, flipping C now and
    then; returns its summed reward."""
    env = trafficsim.SignalControlEnv(arrival_rate=0.05, passes_per_step=10, horizon=1000)
    env.reset(seed=seed)
    flips = np.zeros(9, dtype=bool)
    total = 0.0
    truncated = False
    step = 0
    while not truncated:
        flips[4] = step % 7 == 0
        _, reward, _, truncated, _ = env.step(flips)
        total += reward
        step += 1
    return total


def sweep_seconds(workers, kind):
    def run():
        if kind == "processes":
            pool = concurrent.futures.ProcessPoolExecutor(
                max_workers=workers, mp_context=multiprocessing.get_context("forkserver")
            )
        else:
            pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
        with pool:
            trafficsim.sweep(episode, range(200), executor=pool, progress=False)

    return median_of(run)


def main():
    driver = sys.argv[1]
    folder = tempfile.mkdtemp()
    measured = driver_ticks(driver, "setup\ntick 1000000\nstats\n", folder)
    bare = driver_ticks(driver, "setup\ntick 1000000\n", folder)
    # Both on one core: the cores of a shared machine differ in speed from
    # minute to minute, and a comparison across them would measure that.
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    runs = {
        "python bare": python_ticks(False),
        "driver bare": bare,
        "python measured": python_ticks(True),
        "driver measured": measured,
    }
    times = {name: [] for name in runs}
    for _ in range(ROUNDS):  # taking turns, so that noise falls on all alike
        for name, run in runs.items():
            times[name].append(timed(run))
    median = {name: statistics.median(t) for name, t in times.items()}
    for kind, driver_kind in (("bare", "without stats"), ("measured", "with stats")):
        python, reference = median[f"python {kind}"], median[f"driver {kind}"]
        print(
            f"python: World(measuring={kind == 'measured'}).tick(10**6) {python:.3f} s; "
            f"driver tick 1000000 {driver_kind} {reference:.3f} s: "
            f"{python / reference:.3f} x (target at most 1.10)"
        )
    os.sched_setaffinity(0, cores)
    if len(cores) >= 2:
        pair = sorted(cores)[:2]
        one, two = [], []
        for _ in range(ROUNDS):
            # One thread on each core in turn, then both at once.
            one.append(statistics.mean(passes_per_second([core]) for core in pair))
            two.append(passes_per_second(pair))
        speedup = statistics.median(t / o for t, o in zip(two, one))
        print(
            f"python: worlds ticking in threads, a world each: 1 thread "
            f"{statistics.median(one) / 1e6:.2f} M passes/s, 2 threads "
            f"{statistics.median(two) / 1e6:.2f} M passes/s: {speedup:.2f} x "
            f"(target at least 1.8)"
        )
        vector_figures(pair)
        gymnasium_figures()
    for passes, steps in ((1, 100_000), (10, 20_000)):
        rate = env_steps_per_second(passes, steps)
        target = " (target at least 100,000)" if passes == 1 else ""
        print(f"python: env steps per second with {passes} passes a step: {rate:,.0f}{target}")
    for kind in ("processes", "threads"):
        one, two = sweep_seconds(1, kind), sweep_seconds(2, kind)
        # Threads share the GIL for the Python side of every step; only the
        # passes run at once there, so the target is the processes'.
        target = "target at least 1.8; " if kind == "processes" else ""
        print(
            f"python: sweep of 200 episodes on {kind}: 1 {one:.2f} s, 2 {two:.2f} s: "
            f"{one / two:.2f} x faster ({target}{multiprocessing.cpu_count()} cores)"
        )


if __name__ == "__main__":
    main()
