"""Where a call of the vector environment's step goes: the whole step()
against the C++ step it makes, and the C++ step of two worlds on one thread
and on two (the second thread's wake-up) and of 64 worlds.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/vector_call_cost.py [--rounds N]

Each figure is the median over N rounds (default 5) of the mean time of a
call over 2,000 calls, after 2,000 warm-up steps that fill the tables as
long episodes do; the figures of a round are taken one after another in one
process, so their differences are within the round."""

import argparse
import statistics
import time

import numpy as np

import trafficsim
from trafficsim import _core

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
    """The C++ step alone, one pass, over fresh arrivals of the steady
    state's worlds: every call finds its rows ready."""
    env, _ = environment(worlds, threads)
    stepper = _core._VectorSteps(env.worlds, CALLS + 2)
    stepper.arrivals[:] = np.random.default_rng(1).poisson(0.05, stepper.arrivals.shape)
    actions = np.zeros((worlds, 9), dtype=np.uint8)
    active = np.ones(worlds, dtype=bool)

    def call():
        stepper.step(actions, active, 1, threads, False, True)

    return call


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    rounds = parser.parse_args().rounds
    figures = {
        "step(), 64 worlds, 2 threads": lambda: (lambda e: lambda: e[0].step(e[1]))(
            environment(64, 2)
        ),
        "C++ step, 64 worlds, 2 threads": lambda: c_step(64, 2),
        "C++ step, 2 worlds, 1 thread": lambda: c_step(2, 1),
        "C++ step, 2 worlds, 2 threads": lambda: c_step(2, 2),
    }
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
