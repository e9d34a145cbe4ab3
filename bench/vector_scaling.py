"""The vector environment on every core count this machine has: its steps
a second (world steps, one pass a step) at 64, 1,024 and 16,384 worlds on
1 thread, 2 threads and every core this process may use; with another
process burning one core (pinned there), on every core against one thread;
step() against the C++ step it makes, on every core; and the CPU time the
process takes in the second after its last step, idle.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/vector_scaling.py [--rounds N] [--worlds N ...]
       [--json FILE]

Each figure is the median over N rounds (default 3) of a timed run of
about a quarter of a second, after the tables have filled as long
episodes fill them; within a round the thread counts take turns, so the
ratios to one thread are taken within each round. Printed per size: the
steps a second at each thread count, the ratio to one thread, and that
ratio over the thread count (the share of perfect scaling). To set one
build against another, bench/vector_turns.py runs this on each in turn.
TRAFFICSIM_SPIN_US sets how long the workers spin for the next step
(env/EnvStep.h)."""

import argparse
import json
import multiprocessing
import os
import statistics
import time

import numpy as np

import trafficsim
from trafficsim._files import write_file

WARM_STEPS = 300


def usable_cores():
    return len(os.sched_getaffinity(0))


def environment(worlds, threads):
    env = trafficsim.VectorSignalControlEnv(
        worlds, arrival_rate=0.05, passes_per_step=1, horizon=10**9, threads=threads
    )
    env.reset(seed=1)
    actions = np.zeros((worlds, 9), dtype=bool)
    for _ in range(WARM_STEPS):
        env.step(actions)
    return env, actions


def steps_a_second(env, actions, seconds=0.25):
    """World steps a second over about `seconds` of steps."""
    steps, start = 0, time.perf_counter()
    while True:
        for _ in range(10):
            env.step(actions)
        steps += 10
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return steps * env.num_envs / elapsed


def call_times(env, actions, seconds=0.25):
    """µs a call of step() and of the C++ step it makes (the same worlds,
    one pass, no Python around it), taking turns in blocks of ten."""
    steps = env._steps
    raw = actions.astype(np.uint8)
    threads = env.threads
    whole, inner = [], []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        start = time.perf_counter()
        for _ in range(10):
            env.step(actions)
        middle = time.perf_counter()
        for _ in range(10):
            steps.step(raw, 1, 0, threads, False)
        whole.append((middle - start) / 10)
        inner.append((time.perf_counter() - middle) / 10)
    return statistics.median(whole) * 1e6, statistics.median(inner) * 1e6


def idle_cpu(env, actions, seconds=1.0):
    """CPU seconds the whole process takes over `seconds` of sleep after
    a step, its workers left as the step left them, and over the next
    `seconds`."""
    for _ in range(20):
        env.step(actions)
    before = time.process_time()
    time.sleep(seconds)
    middle = time.process_time()
    time.sleep(seconds)
    return middle - before, time.process_time() - middle


def burn(stop, core):
    os.sched_setaffinity(0, {core})
    while not stop.is_set():
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--worlds", type=int, nargs="+", default=[64, 1024, 16384])
    parser.add_argument("--json", help="also write the figures there")
    args = parser.parse_args()
    cores = usable_cores()
    counts = sorted({1, 2, cores})
    busy_core = max(os.sched_getaffinity(0))
    figures = {}
    for worlds in args.worlds:
        envs = {threads: environment(worlds, threads) for threads in counts}
        rates = {threads: [] for threads in counts}
        busy, calls, idle = [], [], []
        for r in range(args.rounds):
            order = counts if r % 2 == 0 else counts[::-1]
            for threads in order:
                rates[threads].append(steps_a_second(*envs[threads]))
            calls.append(call_times(*envs[cores]))
            idle.append(idle_cpu(*envs[cores]))
            # Another process burns one core, pinned there: every core
            # against one thread.
            stop = multiprocessing.Event()
            other = multiprocessing.Process(target=burn, args=(stop, busy_core))
            other.start()
            try:
                time.sleep(0.05)
                busy.append(steps_a_second(*envs[cores]) / steps_a_second(*envs[1]))
            finally:
                stop.set()
                other.join()
        line = [f"vector scaling, {worlds} worlds, {cores} cores:"]
        for threads in counts:
            rate = statistics.median(rates[threads])
            ratios = [a / b for a, b in zip(rates[threads], rates[1])]
            ratio = statistics.median(ratios)
            line.append(f"{threads} threads {rate:,.0f} steps/s ({ratio:.2f} x one, "
                        f"{ratio / threads:.2f} of {threads} x; rounds "
                        + ", ".join(f"{x:,.0f}" for x in rates[threads]) + ")")
            figures[f"{worlds} worlds, {threads} threads"] = {
                "steps_a_second": rate, "ratio": ratio, "rounds": rates[threads],
                "ratios": ratios}
        figures[f"{worlds} worlds, busy core"] = {"ratio": statistics.median(busy), "rounds": busy}
        line.append(f"every core beside a busy one {statistics.median(busy):.2f} x one thread")
        whole = statistics.median(c[0] for c in calls)
        inner = statistics.median(c[1] for c in calls)
        per_round = [c[0] / c[1] for c in calls]
        figures[f"{worlds} worlds, call"] = {
            "step_us": whole, "cxx_us": inner, "ratio": statistics.median(per_round),
            "rounds": per_round}
        line.append(f"{cores} threads: step() {whole:.1f} us, its C++ step {inner:.1f} us "
                    f"({statistics.median(per_round):.3f} x)")
        first = [i[0] for i in idle]
        then = [i[1] for i in idle]
        figures[f"{worlds} worlds, idle cpu"] = {"seconds": statistics.median(first), "rounds": first}
        figures[f"{worlds} worlds, idle cpu later"] = {"seconds": statistics.median(then),
                                                       "rounds": then}
        line.append(f"idle after a step, {cores} threads: {statistics.median(first) * 1e3:.2f} ms "
                    f"of CPU over the next second, {statistics.median(then) * 1e3:.2f} ms over "
                    "the one after")
        print(" ".join(line[:1]) + "\n  " + "\n  ".join(line[1:]), flush=True)
        for env, _ in envs.values():
            env.close()
    one_64 = figures.get("64 worlds, 1 threads", {}).get("steps_a_second")
    one_1024 = figures.get("1024 worlds, 1 threads", {}).get("steps_a_second")
    if one_64 and one_1024:
        print(f"vector scaling: one thread at 1,024 worlds / at 64: {one_1024 / one_64:.2f}")
    if args.json:
        write_file(args.json, json.dumps({"cores": cores, "figures": figures}, indent=1).encode())


if __name__ == "__main__":
    main()
