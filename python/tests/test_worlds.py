"""Worlds as values: many independent worlds in one process, in one thread
or several, measured on demand, pickled and copied whole, with views that
keep their world alive."""

import copy
import gc
import gzip
import pathlib
import pickle
import random
import sys
import threading
import zlib

import numpy as np
import pytest

import trafficsim
from conftest import bound, in_new_process
from test_env import NO_FLIPS, random_actions, same_steps


def random_commands(seed, count=300):
    """A reproducible list of (method, argument) calls on a world."""
    rng = random.Random(seed)
    commands = [("setup", None)]
    for _ in range(count):
        kind = rng.random()
        if kind < 0.35:
            commands.append(("add", rng.choice(trafficsim.DIRECTIONS)))
        elif kind < 0.45:
            commands.append(("toggle", rng.choice(trafficsim.CROSSROADS)))
        elif kind < 0.47:
            commands.append(("setup", None))
        else:
            commands.append(("tick", rng.randint(1, 60)))
    return commands


def play(world, commands):
    for method, argument in commands:
        call = getattr(world, method)
        call() if argument is None else call(argument)


def state_of(world):
    """Everything a world holds, its measures included, as bytes."""
    return pickle.dumps(world)


def played_alone(seeds):
    states = []
    for seed in seeds:
        world = trafficsim.World(measuring=True)
        play(world, random_commands(seed))
        states.append(state_of(world))
    return states


SEEDS = [1, 2, 3, 4]


def test_interleaved_worlds_equal_each_world_alone():
    worlds = [trafficsim.World(measuring=True) for _ in SEEDS]
    lists = [random_commands(seed) for seed in SEEDS]
    order = random.Random(0)
    cursors = [0] * len(worlds)
    while any(c < len(commands) for c, commands in zip(cursors, lists)):
        i = order.choice([i for i, c in enumerate(cursors) if c < len(lists[i])])
        play(worlds[i], [lists[i][cursors[i]]])
        cursors[i] += 1
    assert [state_of(world) for world in worlds] == played_alone(SEEDS)


@pytest.mark.threads
def test_worlds_in_threads_equal_each_world_alone():
    worlds = [trafficsim.World(measuring=True) for _ in SEEDS]
    start = threading.Barrier(len(worlds))

    def run(world, seed):
        start.wait(timeout=bound(30))
        play(world, random_commands(seed))
        world.tick(20_000)

    threads = [threading.Thread(target=run, args=pair) for pair in zip(worlds, SEEDS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    alone = []
    for seed in SEEDS:
        world = trafficsim.World(measuring=True)
        play(world, random_commands(seed))
        world.tick(20_000)
        alone.append(state_of(world))
    assert [state_of(world) for world in worlds] == alone


def test_a_world_is_untouched_by_the_default_world_and_others():
    world = trafficsim.World(measuring=True)
    play(world, random_commands(5))
    before = state_of(world)
    trafficsim.setup()
    trafficsim.tick(100)
    other = trafficsim.World()
    play(other, random_commands(6))
    assert state_of(world) == before


def test_a_new_world_is_the_world_of_a_new_process():
    world = trafficsim.World(measuring=True)
    assert world.vehicle_count() == 50 and world.signal_ticks() == 0
    assert not world.grid().any() and world.lights().all()
    play(world, random_commands(7))
    world.reset()
    assert state_of(world) == state_of(trafficsim.World(measuring=True))


def test_module_functions_act_on_the_default_world():
    commands = random_commands(8)
    play(trafficsim.default_world(), commands)
    world = trafficsim.World(measuring=True)
    play(world, commands)
    assert state_of(world) == state_of(trafficsim.default_world())
    np.testing.assert_array_equal(trafficsim.grid(), world.grid())
    assert repr(trafficsim.totals()) == repr(world.totals())


# --- Measures on demand ---------------------------------------------------------------


@pytest.mark.parametrize("read", ["last_pass", "totals", "congestion"])
def test_measures_of_an_unmeasured_world_raise(read):
    world = trafficsim.World()
    world.setup()
    world.tick(10)
    with pytest.raises(RuntimeError, match="measuring=True"):
        getattr(world, read)()


def test_measuring_starts_afresh_on_the_world_as_it_stands():
    unmeasured = trafficsim.World()
    measured = trafficsim.World(measuring=True)
    for world in (unmeasured, measured):
        world.setup()
        world.tick(50)
    # The same world, measured from here on, the other one all along: the
    # same pass, but totals only since measuring started.
    unmeasured.measuring = True
    assert unmeasured.totals()["passes"] == 0
    for world in (unmeasured, measured):
        world.tick(30)
    assert repr(unmeasured.last_pass()["queues"]) == repr(measured.last_pass()["queues"])
    assert unmeasured.totals()["passes"] == 30
    np.testing.assert_array_equal(unmeasured.grid(), measured.grid())
    # An unmeasured world steps exactly as a measured one.
    unmeasured.measuring = False
    for world in (unmeasured, measured):
        world.tick(100)
    np.testing.assert_array_equal(unmeasured.vehicles(), measured.vehicles())
    with pytest.raises(RuntimeError):
        unmeasured.totals()


# --- Pickling and copying ------------------------------------------------------------


@pytest.mark.parametrize("measuring", [False, True])
@pytest.mark.parametrize("how", ["pickle", "deepcopy", "copy"])
def test_a_copy_goes_on_bit_for_bit(how, measuring):
    world = trafficsim.World(measuring=measuring)
    play(world, random_commands(9))
    duplicate = {
        "pickle": lambda w: pickle.loads(pickle.dumps(w)),
        "deepcopy": copy.deepcopy,
        "copy": copy.copy,
    }[how](world)
    assert duplicate is not world and duplicate.measuring == measuring
    assert state_of(duplicate) == state_of(world)
    more = random_commands(10)
    play(world, more)
    play(duplicate, more)
    assert state_of(duplicate) == state_of(world)
    if measuring:
        assert repr(duplicate.totals()) == repr(world.totals())
        np.testing.assert_array_equal(duplicate.congestion(), world.congestion())


def test_a_pickled_world_goes_on_in_another_process(tmp_path):
    world = trafficsim.World(measuring=True)
    play(world, random_commands(11))
    saved = tmp_path / "world.pickle"
    saved.write_bytes(pickle.dumps(world))
    more = random_commands(12)
    play(world, more)
    code = f"""
import pickle, sys, trafficsim
sys.path.insert(0, {str(__import__("os").path.dirname(__file__))!r})
from test_worlds import play, random_commands
world = pickle.loads(open({str(saved)!r}, "rb").read())
play(world, random_commands(12))
sys.stdout.write(pickle.dumps(world).hex())
"""
    assert bytes.fromhex(in_new_process(code)) == state_of(world)


# The parts of a save as the version that wrote format 2 wrote them: a
# measured world after 51 passes, 93 slots handed out, the clock at 11 (made
# as tests/worlds_test.cpp says). Formats 1 and 2 hold these parts, 1 without
# the queues; format 3 holds them in one run of bytes.
SAVES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "saves"
OLD_PARTS = {
    part: gzip.decompress((SAVES / f"format2-measured.{part}.gz").read_bytes())
    for part in ("world", "measures", "queues")
}
NO_QUEUES = bytes(len(OLD_PARTS["queues"]))


def old_state(**changes):
    """A save of format 2 from the old parts, with some of its fields
    changed; a field changed to None is left out."""
    fields = {"tag": "trafficsim.World", "version": 2, "measuring": True} | OLD_PARTS | changes
    return tuple(value for value in fields.values() if value is not None)


def with_checksum(body):
    return body + zlib.crc32(body).to_bytes(4, sys.byteorder)


def loaded(state):
    world = trafficsim.World()
    world.__setstate__(state)
    return world


def damaged_count(world_bytes):
    # The vehicle count follows the grids and the table of 200 slots.
    data = bytearray(world_bytes)
    offset = 2 * 4 * trafficsim.GRID_WIDTH * trafficsim.GRID_HEIGHT + 12 * 200
    data[offset : offset + 4] = (999).to_bytes(4, "little", signed=True)
    return bytes(data)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"version": 0}, "format 0 cannot be read here"),
        ({"version": 1}, "not a saved trafficsim World"),  # format 1 has no queues
        ({"version": 3}, "not a saved trafficsim World"),  # format 3 is one run of bytes
        ({"tag": "something else"}, "not a saved trafficsim World"),
        ({"world": b"short"}, "cut short"),
        ({"measures": b""}, "cut short"),
        ({"queues": b"\0" * 4}, "queues is cut short"),
        ({"world": OLD_PARTS["world"] + b"\0"}, "world is too long"),
        ({"world": "text"}, "world must be bytes"),
        ({"measuring": 1}, "measuring must be True or False"),
        ({"measuring": "yes"}, "measuring must be True or False"),
        (
            {"world": damaged_count(OLD_PARTS["world"])},
            "world is one the rules cannot reach: VehicleCount is 999, not 50..200",
        ),
    ],
)
def test_a_save_of_another_format_or_damaged_is_refused(change, message):
    restored = trafficsim.World()
    before = restored.__getstate__()
    with pytest.raises(ValueError, match=message):
        restored.__setstate__(old_state(**change))
    assert restored.__getstate__() == before


@pytest.mark.parametrize("version", [1, 2])
def test_a_save_of_an_earlier_format_still_loads(version):
    queues = OLD_PARTS["queues"] if version == 2 else None
    world = loaded(old_state(version=version, queues=queues))
    assert world.measuring
    assert (world.totals()["passes"], world.vehicle_count(), world.signal_ticks()) == (51, 93, 11)
    # Saved again, the parts are as they were; format 1 had no queues.
    old = OLD_PARTS | {"queues": queues or NO_QUEUES}
    body = b"\1" + old["world"] + old["measures"] + old["queues"]
    assert world.__getstate__() == ("trafficsim.World", 3, with_checksum(body))
    copied = pickle.loads(pickle.dumps(world))
    world.tick(50)
    copied.tick(50)
    assert world.totals()["passes"] == 101
    assert state_of(copied) == state_of(world)


def test_a_save_is_its_parts_in_one_run_with_their_checksum():
    world = loaded(old_state())
    parts = OLD_PARTS
    whole = b"\1" + parts["world"] + parts["measures"] + parts["queues"]
    assert world.__getstate__() == ("trafficsim.World", 3, with_checksum(whole))
    # An unmeasured world's save holds no measures.
    world.measuring = False
    unmeasured = with_checksum(b"\0" + parts["world"] + parts["queues"])
    assert world.__getstate__() == ("trafficsim.World", 3, unmeasured)
    assert loaded(world.__getstate__()).__getstate__()[2] == unmeasured


def flipped(save, at, bit=0):
    data = bytearray(save)
    data[at] ^= 1 << bit
    return bytes(data)


def fixed_count(save):
    """The save with the vehicle count past the table, and a checksum that
    matches it."""
    world = 1 + len(OLD_PARTS["world"])
    return with_checksum(b"\1" + damaged_count(save[1:world]) + save[world:-4])


# Where the number of passes stands in a measured save: past the flag, the
# world, the slots' places and waiting times, the known count and the last
# pass's figures.
PASSES_AT = 1 + len(OLD_PARTS["world"]) + 3420


@pytest.mark.parametrize(
    "damage, message",
    [
        # A bit flipped in the number of passes made it 2**38 + 51 in a save
        # without a checksum, and it loaded.
        (lambda s: flipped(s, PASSES_AT + 4, 6), "damaged: its checksum does not match"),
        (lambda s: flipped(s, 0), "damaged: its checksum does not match"),
        (lambda s: flipped(s, 1 + len(OLD_PARTS["world"]) // 2, 3), "checksum does not match"),
        (lambda s: flipped(s, len(s) - 1, 7), "checksum does not match"),
        (lambda s: s[:-1], "cut short or too long"),
        (lambda s: s + b"\0", "cut short or too long"),
        (lambda s: b"", "a saved World of 0 bytes is cut short or too long"),
        (lambda s: s.decode("latin-1"), "save must be bytes"),
        (fixed_count, "world is one the rules cannot reach: VehicleCount is 999"),
    ],
)
def test_a_damaged_save_is_refused_and_changes_nothing(damage, message):
    save = loaded(old_state()).__getstate__()[2]
    assert int.from_bytes(save[PASSES_AT : PASSES_AT + 8], sys.byteorder) == 51
    target = trafficsim.World(measuring=True)
    play(target, random_commands(3, count=40))
    grid = target.grid()
    before, grid_before = target.__getstate__(), grid.copy()
    with pytest.raises(ValueError, match=message):
        target.__setstate__(("trafficsim.World", 3, damage(save)))
    assert target.__getstate__() == before
    np.testing.assert_array_equal(grid, grid_before)


@pytest.mark.parametrize(
    "state, message",
    [
        (
            ("trafficsim.World", 6, b""),
            "format 6 cannot be read here: this trafficsim reads formats 1 to 5",
        ),
        (("trafficsim.World", 3), "not a saved trafficsim World"),
        (("trafficsim.World", 4, b"\0" * 16), "damaged"),
        (("trafficsim.World", 3, b"", b""), "not a saved trafficsim World"),
        (["trafficsim.World", 3, b""], "not a saved trafficsim World"),
    ],
)
def test_a_save_of_an_unknown_format_or_shape_is_refused(state, message):
    world = trafficsim.World()
    before = world.__getstate__()
    with pytest.raises(ValueError, match=message):
        world.__setstate__(state)
    assert world.__getstate__() == before


def test_setstate_on_a_live_world_takes_the_save_and_keeps_its_views():
    source = trafficsim.World(measuring=True)
    source.setup()
    source.tick(41)
    target = trafficsim.World()
    target.add("east")
    grid = target.grid()
    target.__setstate__(source.__getstate__())
    assert state_of(target) == state_of(source)
    np.testing.assert_array_equal(grid, source.grid())
    assert repr(target.totals()) == repr(source.totals())


# --- Views ------------------------------------------------------------------------------


def test_views_keep_their_world_alive_and_read_only():
    world = trafficsim.World(measuring=True)
    world.setup()
    world.tick(40)
    views = [world.grid(), world.lights(), world.vehicles(), world.congestion()]
    expected = [view.copy() for view in views]
    del world
    gc.collect()
    # New worlds would take the memory of a freed one; the views' does not go.
    crowd = [trafficsim.World(measuring=True) for _ in range(20)]
    for other in crowd:
        other.setup()
        other.add("east")
        other.tick(3)
    for view, copied in zip(views, expected):
        np.testing.assert_array_equal(view, copied)
        assert isinstance(view.base, trafficsim.World)
        with pytest.raises(ValueError):
            view.setflags(write=True)


# --- Environments ----------------------------------------------------------------------


def test_interleaved_environments_equal_each_alone():
    settings = [dict(arrival_rate=0.3, passes_per_step=3), dict(arrival_rate=0.1)]
    seeds = [21, 22]
    actions = [random_actions(120, seed=s) for s in seeds]

    def alone(i):
        env = trafficsim.SignalControlEnv(**settings[i])
        steps = [env.reset(seed=seeds[i])[0]]
        steps += [env.step(a)[:4] for a in actions[i]]
        return steps

    envs = [trafficsim.SignalControlEnv(**s) for s in settings]
    together = [[env.reset(seed=seed)[0]] for env, seed in zip(envs, seeds)]
    for step in range(120):
        for i, env in enumerate(envs):
            together[i].append(env.step(actions[i][step])[:4])
    for i in range(2):
        expected = alone(i)
        assert len(together[i]) == len(expected)
        np.testing.assert_array_equal(together[i][0], expected[0])
        for got, want in zip(together[i][1:], expected[1:]):
            np.testing.assert_array_equal(got[0], want[0])
            assert got[1:] == want[1:]


def test_a_pickled_environment_goes_on_bit_for_bit():
    env = trafficsim.SignalControlEnv(arrival_rate=0.2, passes_per_step=4, horizon=50)
    env.reset(seed=31)
    actions = random_actions(40, seed=31)
    for action in actions[:15]:
        env.step(action)
    duplicate = pickle.loads(pickle.dumps(env))
    assert duplicate.world is not env.world
    rest = actions[15:]
    assert same_steps([env.step(a) for a in rest], [duplicate.step(a) for a in rest])
    assert state_of(duplicate.world) == state_of(env.world)
    assert same_steps([env.step(NO_FLIPS)], [duplicate.step(NO_FLIPS)])


def world_reads(world):
    """Every answer a World gives without changing it."""
    observation = np.empty(trafficsim._core.OBSERVATION_SIZE, dtype=np.int32)
    world._observe(observation)
    reads = {
        "grid": world.grid().copy(),
        "lights": world.lights().copy(),
        "vehicles": world.vehicles().copy(),
        "vehicle_count": world.vehicle_count(),
        "signal_ticks": world.signal_ticks(),
        "measuring": world.measuring,
        "render": world.render(),
        "observation": observation,
        "state": world.__getstate__(),
        "script": world.run_script("stats\nsummary\ndump\n"),
    }
    if world.measuring:
        reads |= {
            "congestion": world.congestion().copy(),
            "last_pass": repr(world.last_pass()),
            "totals": repr(world.totals()),
        }
    return reads


def env_reads(env):
    """Every answer an environment gives without changing it."""
    single = env.env if isinstance(env, trafficsim.SignalControlParallelEnv) else env
    reads = {f"world {key}": value for key, value in world_reads(single.world).items()}
    reads |= {
        name: repr(getattr(single, name))
        for name in ("arrival_rate", "passes_per_step", "horizon", "render_mode", "metadata",
                     "observation_space", "action_space", "np_random_seed")
    }
    reads["np_random"] = repr(single.np_random.bit_generator.state)
    if single is not env:
        reads |= {
            "state": env.state(),
            "agents": repr(env.agents),
            "agent spaces": repr([(env.observation_space(a), env.action_space(a))
                                  for a in env.possible_agents]),
            "render": env.render(),
        }
    return reads


def assert_same_reads(copied, original):
    assert copied.keys() == original.keys()
    for key, value in original.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(copied[key], value, err_msg=key)
        else:
            assert copied[key] == value, key


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
@pytest.mark.parametrize("kind", ["world", "measured world", "single", "parallel"])
def test_a_copy_answers_every_read_as_the_original(kind, how):
    """Right after the copy, and before any further step: the last step's
    queues (the observation, the per-crossroads state) are the original's."""
    duplicate = {"pickle": lambda x: pickle.loads(pickle.dumps(x)), "deepcopy": copy.deepcopy}[how]
    if kind in ("world", "measured world"):
        env = trafficsim.SignalControlEnv(arrival_rate=0.3, passes_per_step=7)
        env.world.measuring = kind == "measured world"
        env.reset(seed=8)
        for action in random_actions(12, seed=8):
            env.step(action)
        original = env.world
        queues = slice(-4 - len(NO_QUEUES), -4)
        assert original.__getstate__()[2][queues] != NO_QUEUES
        assert_same_reads(world_reads(duplicate(original)), world_reads(original))
        return
    env = (trafficsim.SignalControlEnv if kind == "single" else trafficsim.SignalControlParallelEnv)(
        arrival_rate=0.3, passes_per_step=7, render_mode="rgb_array"
    )
    env.reset(seed=8)
    for action in random_actions(12, seed=8):
        env.step(action if kind == "single" else dict(zip(trafficsim.CROSSROADS, action.tolist())))
    assert_same_reads(env_reads(duplicate(env)), env_reads(env))
