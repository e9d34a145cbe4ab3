"""The Python package against its references, each measured in the same run
as the figure it is set against, medians of three:

- tick(10**6) from Python against the driver's `tick 1000000` (with `stats`,
  so that it measures every pass as tick() does; and, for the record, without);
- SignalControlEnv steps per second with 1 and 10 passes a step;
- sweep() of 200 episodes on one worker process and on two.

Usage: python_bench.py DRIVER (with trafficsim on PYTHONPATH)."""

import concurrent.futures
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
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


def python_ticks():
    trafficsim.reset()
    trafficsim.setup()
    trafficsim.tick(10**6)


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


def sweep_seconds(workers):
    def run():
        with concurrent.futures.ProcessPoolExecutor(
            max_workers=workers, mp_context=multiprocessing.get_context("forkserver")
        ) as pool:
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
    python_times, measured_times, bare_times = [], [], []
    for _ in range(ROUNDS):  # taking turns, so that noise falls on all alike
        python_times.append(timed(python_ticks))
        measured_times.append(timed(measured))
        bare_times.append(timed(bare))
    python, driver_measured, driver_bare = (
        statistics.median(t) for t in (python_times, measured_times, bare_times)
    )
    print(
        f"python: tick(10**6) {python:.3f} s; driver tick 1000000 with stats {driver_measured:.3f} s: "
        f"{python / driver_measured:.3f} x (target at most 1.10); "
        f"driver without measures {driver_bare:.3f} s: {python / driver_bare:.3f} x"
    )
    os.sched_setaffinity(0, cores)
    for passes, steps in ((1, 100_000), (10, 20_000)):
        rate = env_steps_per_second(passes, steps)
        target = " (target at least 100,000)" if passes == 1 else ""
        print(f"python: env steps per second with {passes} passes a step: {rate:,.0f}{target}")
    one, two = sweep_seconds(1), sweep_seconds(2)
    print(
        f"python: sweep of 200 episodes: 1 worker {one:.2f} s, 2 workers {two:.2f} s: "
        f"{one / two:.2f} x faster (target at least 1.8; {multiprocessing.cpu_count()} cores)"
    )


if __name__ == "__main__":
    main()
