"""Where a call of the vector environment's step goes: the whole step()
against the C++ step it makes, at 64 worlds on two threads and on every
core; and the C++ step of 4 worlds on one thread against 8 on two, which
is the second thread's wake-up (a thread is woken for 4 worlds or more).

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/vector_call_cost.py [--rounds N]

Each figure is the median over N rounds (default 5) of the mean time of a
call over 2,000 calls, after 2,000 warm-up steps that fill the tables as
long episodes do; the figures of a round are taken one after another in one
process, so their differences are within the round."""

import argparse
import os
import statistics
import time

import numpy as np

import trafficsim

CALLS = 2000


def per_call(call):
    call()
    start = time.perf_counter()
    for _ in range(CALLS):
        call()
    return (time.perf_counter() - start) / CALLS * 1e6


def environment(worlds, threads):
    env = trafficsim.VectorSignalControlEnv(
        worlds, arrival_rate=0.05, passes_per_step=1, horizon=10**9, threads=threads
    )
    env.reset(seed=1)
    actions = np.zeros((worlds, 9), dtype=bool)
    for _ in range(2000):
        env.step(actions)
    return env, actions


def c_step(worlds, threads):
    """The C++ step alone, one pass, on the steady state's worlds: the
    call step() makes, without the Python around it."""
    env, _ = environment(worlds, threads)
    steps = env._steps
    actions = np.zeros((worlds, 9), dtype=np.uint8)

    def call():
        steps.step(actions, 1, 0, threads, False)

    return call


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    rounds = parser.parse_args().rounds
    cores = len(os.sched_getaffinity(0))
    figures = {}
    for threads in sorted({2, cores}):
        figures[f"step(), 64 worlds, {threads} threads"] = (
            lambda threads=threads: (lambda e: lambda: e[0].step(e[1]))(environment(64, threads))
        )
        figures[f"C++ step, 64 worlds, {threads} threads"] = lambda threads=threads: c_step(64, threads)
    figures["C++ step, 4 worlds, 1 thread"] = lambda: c_step(4, 1)
    figures["C++ step, 8 worlds, 2 threads"] = lambda: c_step(8, 2)
    times = {name: [] for name in figures}
    for _ in range(rounds):
        for name, make in figures.items():
            times[name].append(per_call(make()))
    for name, taken in times.items():
        print(
            f"{name}: {statistics.median(taken):.1f} us a call "
            f"(range {min(taken):.1f} to {max(taken):.1f}, {rounds} rounds)"
        )


if __name__ == "__main__":
    main()
