"""The named scenarios' memory and speed: a world's bytes per cell, vehicle
updates a second on one core against SUMO on a net of the same geometry
and demand, the city's cost per crossroads, and the per-crossroads agents'
step against the world's own passes.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/scenarios.py [--rounds N]
       [--only memory|updates|city|agents] [--sumo-seconds S] [--json FILE]

- memory: for each named scenario, Scenario.world_bytes (what a world of it
  holds with its entry queues full) over its cells, and the resident
  memory a process grows by per world of a vector environment (4 to 64
  worlds, unmeasured) stepped for 500 passes of the scenario's demand.
- updates: grid10x10 (open edges, no turns, fixed time: the world's own
  clock) at 0.05 and 0.2 arrivals a lane a pass, in vehicle updates a
  second (the vehicles on the map summed over the passes, over the
  seconds) on one core: a single environment of 100 passes a step, and a
  vector environment of 16 worlds of 10 passes a step on one thread.
  Against SUMO (`sumo` on PATH: Debian's package) on the net netgenerate
  --grid makes of the same geometry (10 x 10 junctions, 187.5 m apart
  east-west and 150 m north-south, a cell being 7.5 m and a pass a second,
  one lane each way, 7.5 m/s, fixed-time signals of an 80 s cycle) with a
  straight flow on every entry lane at the same rate (vehicles a second),
  run headless for --sumo-seconds simulated seconds (3,600), its own UPS
  figure. Each round runs ours, then SUMO; the ratio is taken within it.
- city: grid50x50 (2,500 crossroads) stepped as one world (a single
  environment of 10 passes a step) and as a vector environment of 4
  worlds on one thread and on every core: microseconds a world pass and
  nanoseconds a crossroads a pass.
- agents: grid50x50's PettingZoo step (2,500 agents, 10 passes a step)
  against the same world's 10 passes by World.tick, from the same state.

Every figure is the median of N rounds (default 3), each after the
scenario's demand has filled its roads."""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import trafficsim
from trafficsim import Demand, Scenario
from trafficsim._files import write_file

RATES = (0.05, 0.2)


def timed(run, seconds=0.5):
    """Calls run() until `seconds` have gone; (calls, elapsed)."""
    calls, start = 0, time.perf_counter()
    while True:
        run()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls, elapsed


# --- Memory ----------------------------------------------------------------------------


# Run in a fresh interpreter for each scenario, so that no memory freed by
# another is taken again.
GROWTH = """
import re, sys
import numpy as np
import trafficsim
def resident():
    with open("/proc/self/status") as status:
        return int(re.search(r"VmRSS:\\s+(\\d+)", status.read()).group(1)) * 1024
name, count = sys.argv[1], int(sys.argv[2])
scenario = trafficsim.Scenario.named(name)
trafficsim.VectorSignalControlEnv(1, scenario=name, threads=1).reset(seed=0)
before = resident()
envs = trafficsim.VectorSignalControlEnv(count, scenario=name, passes_per_step=500,
                                         horizon=None, threads=1)
envs.reset(seed=1)
envs.step(np.zeros((count, scenario.crossroads)))
print((resident() - before) / count)
"""


def memory():
    rows = []
    for name in trafficsim.scenario.NAMES:
        scenario = Scenario.named(name)
        cells = scenario.width * scenario.height
        count = int(np.clip(256e6 // scenario.world_bytes, 4, 64))
        done = subprocess.run([sys.executable, "-c", GROWTH, name, str(count)], check=True,
                              capture_output=True, text=True)
        grown = float(done.stdout)
        rows.append({"scenario": name, "cells": cells, "table": scenario.table,
                     "world_bytes": scenario.world_bytes,
                     "bytes_per_cell": scenario.world_bytes / cells,
                     "resident_per_world": grown, "resident_per_cell": grown / cells})
    return rows


# --- Vehicle updates against SUMO ------------------------------------------------------


def ours(rate, kind):
    """Vehicle updates a second of grid10x10 at `rate` on one core."""
    demand = Demand.uniform(rate, lanes=Scenario.named("grid10x10").entry_lanes)
    if kind == "single environment":
        env = trafficsim.SignalControlEnv(scenario="grid10x10", demand=demand,
                                          passes_per_step=100, horizon=None)
        passes, action = 100, np.zeros(100)
    else:
        env = trafficsim.VectorSignalControlEnv(16, scenario="grid10x10", demand=demand,
                                                passes_per_step=10, horizon=None, threads=1)
        passes, action = 10, np.zeros((16, 100))
    env.reset(seed=1)
    for _ in range(3000 // passes):  # the roads fill
        env.step(action)
    updates = 0

    def step():
        nonlocal updates
        updates += int(np.sum(env.step(action)[4]["vehicle_count"])) * passes

    _, elapsed = timed(step, 1.0)
    return updates / elapsed


def sumo_net(folder: Path):
    net = folder / "grid.net.xml"
    subprocess.run(
        ["netgenerate", "--grid", "--grid.x-number", "10", "--grid.y-number", "10",
         "--grid.x-length", "187.5", "--grid.y-length", "150", "--grid.x-attach-length", "187.5",
         "--grid.y-attach-length", "150", "-L", "1", "-S", "7.5", "-j", "traffic_light",
         "--no-turnarounds", "--tls.cycle.time", "80", "--no-warnings", "-o", str(net)],
        check=True, capture_output=True,
    )
    return net


def sumo_flows(folder: Path, rate: float, seconds: int):
    letters = "ABCDEFGHIJ"
    flows = []
    for i, column in enumerate(letters):
        for name, source, target in (
            (f"e{i}", f"left{i}A{i}", f"J{i}right{i}"),
            (f"w{i}", f"right{i}J{i}", f"A{i}left{i}"),
            (f"n{i}", f"bottom{i}{column}0", f"{column}9top{i}"),
            (f"s{i}", f"top{i}{column}9", f"{column}0bottom{i}"),
        ):
            flows.append(f'  <flow id="{name}" begin="0" end="{seconds}" probability="{rate}" '
                         f'from="{source}" to="{target}" departSpeed="max"/>')
    path = folder / f"flows-{rate}.rou.xml"
    path.write_text('<routes>\n  <vType id="DEFAULT_VEHTYPE" maxSpeed="7.5"/>\n'
                    + "\n".join(flows) + "\n</routes>\n")
    return path


def sumo_ups(net: Path, flows: Path, seconds: int):
    done = subprocess.run(
        ["sumo", "-n", str(net), "-r", str(flows), "--end", str(seconds), "--no-step-log",
         "--no-warnings", "--duration-log.statistics", "--seed", "1"],
        check=True, capture_output=True, text=True,
    )
    return float(re.search(r"UPS: ([0-9.]+)", done.stdout).group(1))


def updates(rounds, sumo_seconds):
    have_sumo = shutil.which("sumo") is not None and shutil.which("netgenerate") is not None
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        net = sumo_net(folder) if have_sumo else None
        for rate in RATES:
            flows = sumo_flows(folder, rate, sumo_seconds) if have_sumo else None
            figures = {kind: [] for kind in ("single environment", "vector environment", "sumo")}
            for _ in range(rounds):
                for kind in ("single environment", "vector environment"):
                    figures[kind].append(ours(rate, kind))
                if have_sumo:
                    figures["sumo"].append(sumo_ups(net, flows, sumo_seconds))
            row = {"rate": rate}
            for kind, values in figures.items():
                if values:
                    row[kind] = statistics.median(values)
            if have_sumo:
                for kind in ("single environment", "vector environment"):
                    row[f"{kind} / sumo"] = statistics.median(
                        a / b for a, b in zip(figures[kind], figures["sumo"]))
            rows.append(row)
    return rows


# --- The city ------------------------------------------------------------------------


def city(rounds):
    scenario = Scenario.named("grid50x50")
    crossroads = scenario.crossroads
    rows = []
    for kind, threads in (("single world", None), ("vector, 1 thread", 1),
                          ("vector, every core", os.cpu_count())):
        times = []
        for _ in range(rounds):
            if threads is None:
                env = trafficsim.SignalControlEnv(scenario=scenario, horizon=None)
                action, worlds = np.zeros(crossroads), 1
            else:
                env = trafficsim.VectorSignalControlEnv(4, scenario=scenario, horizon=None,
                                                        threads=threads)
                action, worlds = np.zeros((4, crossroads)), 4
            env.reset(seed=2)
            for _ in range(200):  # 2,000 passes: the roads fill
                env.step(action)
            calls, elapsed = timed(lambda: env.step(action), 1.0)
            times.append(elapsed / (calls * 10 * worlds))
            vehicles = int(np.sum(env.step(action)[4]["vehicle_count"])) // worlds
        pass_time = statistics.median(times)
        rows.append({"kind": kind, "threads": threads or 1, "us_per_world_pass": pass_time * 1e6,
                     "ns_per_crossroads_pass": pass_time * 1e9 / crossroads,
                     "vehicles": vehicles})
    return rows


# --- The per-crossroads agents -----------------------------------------------------------


def agents(rounds):
    ratios, steps, ticks = [], [], []
    for _ in range(rounds):
        env = trafficsim.SignalControlParallelEnv(scenario="grid50x50", horizon=None)
        env.reset(seed=3)
        actions = dict.fromkeys(env.agents, 0)
        for _ in range(200):
            env.step(actions)
        world = trafficsim.World(scenario=env.env.scenario)
        saved = env.env.world.__getstate__()
        step_calls, step_time = timed(lambda: env.step(actions), 1.0)
        tick_time, tick_calls = 0.0, 0
        while tick_time < 1.0:  # the same state each time: the roads drain without arrivals
            world.__setstate__(saved)
            start = time.perf_counter()
            world.tick(10)
            tick_time += time.perf_counter() - start
            tick_calls += 1
        steps.append(step_time / step_calls)
        ticks.append(tick_time / tick_calls)
        ratios.append(steps[-1] / ticks[-1])
    return [{"agents": 2500, "step_ms": statistics.median(steps) * 1e3,
             "tick_10_ms": statistics.median(ticks) * 1e3,
             "step / passes": statistics.median(ratios)}]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=["memory", "updates", "city", "agents"])
    parser.add_argument("--sumo-seconds", type=int, default=3600)
    parser.add_argument("--json", type=Path)
    options = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores, trafficsim from {os.path.dirname(trafficsim.__file__)}, "
          f"median of {options.rounds} rounds")
    results = {}
    sections = {
        "memory": memory,
        "updates": lambda: updates(options.rounds, options.sumo_seconds),
        "city": lambda: city(options.rounds),
        "agents": lambda: agents(options.rounds),
    }
    for name, run in sections.items():
        if options.only not in (None, name):
            continue
        results[name] = run()
        print(f"\n{name}:")
        for row in results[name]:
            print("  " + ", ".join(f"{k} {v:,.3g}" if isinstance(v, float) else f"{k} {v}"
                                   for k, v in row.items()))
    if options.json:
        write_file(options.json, json.dumps({"cores": cores, **results}, indent=1).encode())


if __name__ == "__main__":
    main()
