"""Long calls beside a busy Python thread: each call's time alone and
beside a thread that runs Python without a pause, taking turns, and the
ratio of the two (the goal: within 1.1 times). A long call runs without the
GIL; one that took it back to ask for signals now and then waited out the
busy thread's switch interval each time.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/busy_thread.py [--rounds N]

Each figure is the median over N rounds (default 3); in a round every call
runs alone and then beside the busy thread, one after the other in one
process. The vector step "in a worker thread" is called from a thread of
its own, with the main thread asleep (alone) or busy."""

import argparse
import os
import statistics
import threading
import time

import numpy as np

import trafficsim


def tick():
    world = trafficsim.World()
    world.setup()
    return lambda: world.tick(3_000_000)


def script():
    world = trafficsim.World()
    return lambda: world.run_script("setup\ntick 3000000\n")


def single_step():
    env = trafficsim.SignalControlEnv(passes_per_step=3_000_000, horizon=None)
    env.reset(seed=1)
    return lambda: env.step(np.zeros(9))


def vector_step():
    env = trafficsim.VectorSignalControlEnv(64, passes_per_step=5000, horizon=None, threads=1)
    env.reset(seed=1)
    actions = np.zeros((64, 9))
    return lambda: env.step(actions)


def in_worker(make):
    def made():
        call = make()

        def run():
            worker = threading.Thread(target=call)
            worker.start()
            worker.join()

        return run

    return made


CALLS = {
    "World.tick(3,000,000)": tick,
    "run_script, 3,000,000 passes": script,
    "SignalControlEnv step of 3,000,000 passes": single_step,
    "vector step, 64 worlds x 5,000 passes, 1 thread": vector_step,
    "the same in a worker thread": in_worker(vector_step),
}


class Busy:
    """A thread that runs Python until the block ends."""

    def __enter__(self):
        self.going = True
        self.thread = threading.Thread(target=self.spin)
        self.thread.start()
        return self

    def spin(self):
        count = 0
        while self.going:
            count += 1

    def __exit__(self, *exc):
        self.going = False
        self.thread.join()


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    rounds = parser.parse_args().rounds
    print(f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable; "
          f"trafficsim from {os.path.dirname(trafficsim.__file__)}")
    for name, make in CALLS.items():
        call = make()
        call()  # warm
        alone, busy = [], []
        for _ in range(rounds):
            alone.append(timed(call))
            with Busy():
                busy.append(timed(call))
        a, b = statistics.median(alone), statistics.median(busy)
        print(f"{name}: alone {a:.3f} s, beside a busy thread {b:.3f} s: {b / a:.2f} times "
              f"(median of {rounds})")


if __name__ == "__main__":
    main()
