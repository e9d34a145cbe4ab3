"""Scenarios from Python: the named ones through every environment (spaces,
layout, agents, the info of open edges), the classic one as the default
world bit for bit, trips that add up, copies that go on, TOML files, the
scenarios refused with the field named, and the controllers on any
scenario (turn shares in max-pressure's pressures, a clearance held). The
vector environment against SyncVectorEnv on every named scenario is in
test_gymnasium.py; the world's rules on every scenario are the C++ tests'."""

import copy
import hashlib
import pickle

import numpy as np
import pytest

import trafficsim
from trafficsim import Scenario, controllers
from trafficsim.demand import Demand
from trafficsim.layout import Layout

NAMES = list(trafficsim.scenario.NAMES)
# Small enough to step a few hundred times in a test.
SMALL = [name for name in NAMES if name != "grid50x50"]


def digest(parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(np.ascontiguousarray(part).tobytes())
    return h.hexdigest()


def episode(env, steps=40, seed=3):
    """A digest of an episode with random actions, and the last info."""
    rng = np.random.default_rng(seed)
    observation, info = env.reset(seed=seed)
    parts = [observation]
    for _ in range(steps):
        action = rng.random(env.action_space.shape) < 0.2
        observation, reward, _, truncated, info = env.step(action)
        parts += [observation, np.float64(reward), np.bool_(truncated)]
    return digest(parts), info


# --- Every environment on the named scenarios ----------------------------------------


@pytest.mark.parametrize("name", NAMES)
def test_each_named_scenario_sizes_every_environment(name):
    scenario = Scenario.named(name)
    layout = scenario.layout
    n = scenario.crossroads
    assert (layout.crossroads_count, layout.observation_size) == (n, 8 * n + 1)
    assert layout.crossroads == scenario.crossroads_names and len(set(layout.crossroads)) == n

    env = trafficsim.SignalControlEnv(scenario=name, passes_per_step=5, render_mode="rgb_array")
    assert env.scenario is scenario and env.layout is layout
    assert env.observation_space.shape == (8 * n + 1,) and env.action_space.shape == (n,)
    observation, info = env.reset(seed=1)
    keys = list(trafficsim._core.INFO_KEYS) + (
        ["trips_finished", "trip_passes", "trip_delay", "trip_waiting", "trip_stops",
         "entry_waiting"] if scenario.open else []
    )
    assert list(info) == keys and info["queued_at"].shape == (n, 4)
    for _ in range(3):
        observation, *_ , info = env.step(np.ones(n, dtype=bool))
        assert observation in env.observation_space
    frame = env.render()
    cell = frame.shape[0] // scenario.height  # five pixels, fewer on a map of over 1,000
    assert frame.shape == (cell * scenario.height, cell * scenario.width, 3)
    assert cell == max(1, min(5, 1000 // max(scenario.width, scenario.height)))
    assert env.world.grid().shape == (scenario.width, scenario.height)

    vector = trafficsim.VectorSignalControlEnv(2, scenario=name, passes_per_step=5, threads=2)
    assert vector.single_observation_space == env.observation_space
    assert vector.action_space.shape == (2, n) and vector.layout is layout
    observations, infos = vector.reset(seed=1)
    assert observations.shape == (2, 8 * n + 1) and list(infos)[::2] == keys
    assert vector.get_attr("scenario") == (scenario, scenario)

    agents = trafficsim.SignalControlParallelEnv(scenario=name, passes_per_step=5)
    observations, _ = agents.reset(seed=1)
    assert agents.possible_agents == list(layout.crossroads)
    assert agents.state().shape == (8 * n + 1,) and observations[agents.agents[-1]].shape == (9,)
    _, rewards, *_ = agents.step(dict.fromkeys(agents.agents, 0))
    assert list(rewards) == agents.agents


def test_crossroads_are_named_by_row_and_column_and_the_classic_ones_as_their_buttons():
    assert Scenario.named("classic").crossroads_names == trafficsim.CROSSROADS
    grid = Scenario(rows=2, columns=3, edges="open")
    assert grid.crossroads_names == ("r0c0", "r0c1", "r0c2", "r1c0", "r1c1", "r1c2")
    env = trafficsim.SignalControlParallelEnv(scenario=grid)
    with pytest.raises(ValueError, match="missing r0c1, r0c2"):
        env.reset(seed=0) and env.step({"r0c0": 1, "r1c0": 0, "r1c1": 0, "r1c2": 0, "NW": 1})


@pytest.mark.parametrize("given", [None, "classic", Scenario.named("classic"), Scenario()])
def test_the_classic_scenario_is_the_default_world_bit_for_bit(given):
    default, _ = episode(trafficsim.SignalControlEnv(arrival_rate=0.2, passes_per_step=7))
    made, _ = episode(trafficsim.SignalControlEnv(arrival_rate=0.2, passes_per_step=7,
                                                  scenario=given))
    assert made == default
    env = trafficsim.SignalControlEnv(scenario=given)
    assert env.world.measuring and env.scenario.is_classic


@pytest.mark.parametrize("name", ["grid3x3", "arterial1x6", "grid4x4"])
def test_at_open_edges_every_arrival_placed_is_on_the_map_waiting_or_gone(name):
    """Over an episode: the arrivals placed are the vehicles on the map, the
    arrivals waiting in the entry queues and the trips finished; a trip
    takes at least the passes of the shortest way across the map."""
    scenario = Scenario.named(name)
    env = trafficsim.SignalControlEnv(scenario=name, arrival_rate=0.4, horizon=None)
    env.reset(seed=5)
    trips = passes = 0
    waited = False
    for _ in range(120):
        *_, info = env.step(np.zeros(scenario.crossroads))
        trips += info["trips_finished"]
        passes += info["trip_passes"]
        waited = waited or info["entry_waiting"] > 0
        assert info["episode_arrivals_placed"] == (
            info["vehicle_count"] + info["entry_waiting"] + trips
        )
    assert trips > 0 and waited and info["episode_arrivals_refused"] == 0
    assert passes >= trips * min(scenario.width, scenario.height) - trips


def test_entry_queues_refuse_arrivals_past_their_limit():
    scenario = Scenario(rows=1, columns=1, edges="open", start_vehicles=False, queue_limit=3)
    env = trafficsim.SignalControlEnv(scenario=scenario, arrival_rate=50, passes_per_step=1)
    env.reset(seed=1)
    *_, info = env.step(np.zeros(1))
    assert info["entry_waiting"] <= 3 * scenario.entry_lanes
    assert info["arrivals_refused"] > 0
    assert info["arrivals_placed"] + info["arrivals_refused"] > 100


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
@pytest.mark.parametrize("kind", ["world", "single", "vector"])
def test_a_copy_of_an_open_scenario_goes_on_bit_for_bit(kind, how):
    duplicate = {"pickle": lambda x: pickle.loads(pickle.dumps(x)), "deepcopy": copy.deepcopy}[how]
    scenario = Scenario(rows=2, columns=2, edges="open", left=0.2, right=0.1, clearance=2)
    if kind == "world":
        world = trafficsim.World(scenario=scenario)
        world.setup()
        for direction in ("east", "south", "north", "west") * 4:
            world.add(direction)
        world.tick(30)
        twin = duplicate(world)
        assert twin.scenario == world.scenario
        world.tick(200)
        twin.tick(200)
        assert twin.__getstate__() == world.__getstate__()
        return
    if kind == "single":
        env = trafficsim.SignalControlEnv(scenario=scenario, arrival_rate=0.3)
        shape = (scenario.crossroads,)
    else:
        env = trafficsim.VectorSignalControlEnv(3, scenario=scenario, arrival_rate=0.3, threads=2)
        shape = (3, scenario.crossroads)
    env.reset(seed=2)
    rng = np.random.default_rng(0)
    for _ in range(12):
        env.step(rng.random(shape) < 0.3)
    twin = duplicate(env)
    for _ in range(30):
        action = rng.random(shape) < 0.3
        ours, theirs = env.step(action), twin.step(action)
        assert digest(ours[:4]) == digest(theirs[:4])
        assert repr(ours[4]) == repr(theirs[4])


def test_a_world_of_a_scenario_takes_a_save_of_its_own_scenario_alone():
    grid = trafficsim.World(scenario=Scenario.named("grid4x4"))
    classic = trafficsim.World()
    with pytest.raises(ValueError, match="its own scenario"):
        classic.__setstate__(grid.__getstate__())
    with pytest.raises(ValueError, match="measures"):
        trafficsim.World(measuring=True, scenario=Scenario.named("grid4x4"))
    with pytest.raises(TypeError, match="trafficsim.Scenario"):
        trafficsim.World(scenario="grid4x4")


def stepped(name, action):
    env = trafficsim.SignalControlEnv(scenario=name)
    env.reset(seed=0)
    return env.step(action)


# --- Scenarios made and refused --------------------------------------------------------


def test_a_scenario_from_toml_is_the_one_made_from_its_numbers(tmp_path):
    path = tmp_path / "corridor.toml"
    path.write_text(
        'name = "corridor"\nrows = 1\ncolumns = 4\nedges = "open"\nleft = 0.1\nright = 0.2\n'
        "clearance = 2\ntable = 300\n[demand]\nlanes = 10\n[[demand.segment]]\npasses = 50\n"
        "rates = 0.1\nto = 0.3\n"
    )
    made = Scenario.from_toml(path)
    expected = Scenario(rows=1, columns=4, edges="open", left=0.1, right=0.2, clearance=2,
                        table=300, demand=Demand([(50, 0.1, 0.3)], lanes=10))
    assert made == expected and made.name == "corridor"
    assert Scenario.of(str(path)) == made
    env = trafficsim.SignalControlEnv(scenario=path)
    assert env.demand == made.demand and env.demand.width == made.entry_lanes == 10
    assert pickle.loads(pickle.dumps(made)) == made


BAD = [
    (dict(rows=0), ValueError, "rows must be from 1"),
    (dict(columns=101), ValueError, "columns must be from 1"),
    (dict(rows=2.0), TypeError, "rows must be a whole number"),
    (dict(row_spacing=4), ValueError, "row_spacing"),
    (dict(column_spacing=1001, edges="open"), ValueError, "column_spacing must be from 5"),
    (dict(table=0), ValueError, "table must be from 1"),
    (dict(rows=100, columns=100, row_spacing=1000, column_spacing=1000), ValueError, "MiB"),
    (dict(left=-0.1), ValueError, "left must be a share"),
    (dict(right=float("nan")), ValueError, "right must be a share"),
    (dict(left=0.6, right=0.5), ValueError, "left"),
    (dict(clearance=40), ValueError, "clearance"),
    (dict(signal_interval=0), ValueError, "signal_interval"),
    (dict(edges="closed"), ValueError, "edges must be one of"),
    (dict(queue_limit=10), ValueError, "queue_limit: arrivals queue at open edges alone"),
    (dict(rows=4, columns=4, start_vehicles=True), ValueError, "start_vehicles"),
    (dict(start_vehicles="yes"), TypeError, "start_vehicles"),
    (dict(demand=Demand.uniform(0.1, lanes=12)), ValueError, "demand has 12 rates a pass"),
    (dict(edges="open", demand=Demand.uniform(0.1, lanes=7)), ValueError, "12 entry lanes"),
]


@pytest.mark.parametrize("fields, error, words", BAD)
def test_a_bad_scenario_is_refused_naming_its_field(fields, error, words):
    with pytest.raises(error, match=words):
        Scenario(**fields)


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda: Scenario.named("grid5x5"), ValueError, "no scenario is named 'grid5x5'"),
        (lambda: Scenario.from_toml("rows = 2\nwidth = 3\n"), ValueError, "no field 'width'"),
        (lambda: Scenario.from_toml("rows = 0\n"), ValueError, "TOML text: rows"),
        (lambda: Scenario.from_toml("[demand]\nrate = 1\n"), ValueError, r"\[demand\] has no field"),
        (lambda: Scenario.from_toml("/no/such/scenario.toml"), ValueError, "cannot read"),
        (lambda: Scenario.from_toml("rows = [\n"), ValueError, "does not parse"),
        (lambda: trafficsim.SignalControlEnv(scenario=3), TypeError, "scenario must be"),
        (lambda: trafficsim.SignalControlEnv(scenario="grid4x4", demand=Demand.uniform(lanes=9)),
         ValueError, "demand has 9 rates"),
        (lambda: trafficsim.VectorSignalControlEnv(2, scenario="nope"), ValueError, "'nope'"),
        (lambda: stepped("grid4x4", np.zeros(9)), ValueError, "16"),
        (lambda: stepped("grid4x4", np.full(16, 2)), ValueError, "2 for r0c0"),
    ],
)
def test_bad_scenarios_and_their_uses_are_refused(make, error, words):
    with pytest.raises(error, match=words):
        make()


# --- Controllers on any scenario -------------------------------------------------------


SOUTH, NORTH, WEST, EAST = range(4)  # approaches, as the observation orders them


def test_max_pressure_weighs_the_queues_fed_by_the_turn_shares():
    """3 x 3 crossroads with open edges: the eastbound traffic at the
    centre feeds the eastbound queue to its right straight on, the
    northbound one above it by a left turn and the southbound one below by
    a right turn, each by its share; at the right edge straight on leaves
    the map. Max-pressure weighs them so."""
    scenario = Scenario(rows=3, columns=3, edges="open", left=0.25, right=0.5)
    queues = np.zeros((1, 9, 4), dtype=np.int64)
    queues[0, 5, EAST], queues[0, 1, NORTH], queues[0, 7, SOUTH] = 12, 4, 8
    queues[0, 2, NORTH], queues[0, 8, SOUTH] = 40, 80
    beyond = scenario.layout.beyond(queues)
    assert beyond[0, 4, EAST] == 0.25 * 12 + 0.25 * 4 + 0.5 * 8
    assert beyond[0, 5, EAST] == 0.25 * 40 + 0.5 * 80
    straight = Layout.of(Scenario(rows=3, columns=3, edges="open")).beyond(queues)
    assert straight[0, 4, EAST] == 12 and straight[0, 5, EAST] == 0
    assert straight.dtype == np.int64

    # 10 wait eastbound at the centre, 12 in the queue straight on: going
    # straight, its pressure is -2 and north/south (0) wins; with the
    # shares it feeds that queue by a quarter (10 - 3), and that queue
    # weighs on north/south too (by a left and a right turn): east/west.
    layout = scenario.layout
    observation = np.zeros((1, layout.observation_size), dtype=np.int32)
    observation[0, layout.lights] = np.tile([1, 1, 0, 0], 9)
    observed = layout.by_crossroads(observation)[0]
    observed[0, 4, EAST], observed[0, 5, EAST] = 10, 12
    turning = controllers.MaxPressure(scenario=scenario, action_mode="phase")
    going_straight = controllers.MaxPressure(scenario=Scenario(rows=3, columns=3, edges="open"),
                                             action_mode="phase")
    assert going_straight(observation)[0, 4]
    assert not turning(observation)[0, 4]


@pytest.mark.parametrize("name", ["arterial1x6", "grid4x4"])
@pytest.mark.parametrize("kind", ["fixed time", "longest queue first", "max-pressure",
                                  "self-organising", "learned linear rule"])
def test_each_controller_drives_an_open_scenario_in_either_mode(name, kind):
    """Actions of the scenario's shape in both modes, and in "phase" mode
    every step ends with the lights asked for (seven passes a step: the
    clock turns within steps)."""
    scenario = Scenario.named(name).with_demand(None)
    for action_mode in ("phase", "flip"):
        made = {c.name: c for c in controllers.standard(action_mode, 7, scenario)}[kind]
        env = trafficsim.VectorSignalControlEnv(2, scenario=scenario, arrival_rate=0.2,
                                                passes_per_step=7, horizon=None,
                                                action_mode=action_mode, threads=1)
        observations, _ = env.reset(seed=3)
        for _ in range(60):
            asked = made(observations)
            assert asked.shape == (2, scenario.crossroads)
            observations, *_ = env.step(asked)
            if action_mode == "phase":
                north_south = env.layout.by_crossroads(observations)[1][..., 0] == 1
                np.testing.assert_array_equal(north_south, asked)


def test_a_controller_holds_a_crossroads_in_its_clearance():
    scenario = Scenario(rows=1, columns=2, edges="open", clearance=5)
    layout = scenario.layout
    observation = np.zeros((1, layout.observation_size), dtype=np.int32)
    observation[0, layout.lights] = [1, 1, 0, 0, 0, 0, 0, 0]  # the second all red: clearing
    observation[0, layout.queues] = [0, 0, 9, 9, 0, 0, 9, 9]  # both want east/west
    assert controllers.LongestQueueFirst(scenario=scenario)(observation).tolist() == [[True, False]]
    phase = controllers.LongestQueueFirst(scenario=scenario, action_mode="phase")
    observation[0, layout.lights] = [1, 1, 0, 0, 1, 1, 0, 0]
    assert phase(observation).tolist() == [[False, False]]
    observation[0, layout.lights] = [1, 1, 0, 0, 0, 0, 0, 0]
    observation[0, layout.queues] = [9, 9, 0, 0, 9, 9, 0, 0]  # now north/south
    assert phase(observation).tolist() == [[True, False]]  # the second as asked last


def test_a_controller_refuses_observations_of_another_scenario():
    made = controllers.MaxPressure(scenario="grid4x4")
    with pytest.raises(ValueError, match=r"\(n, 129\)"):
        made(np.zeros((1, 73), dtype=np.int32))
    assert "grid4x4" in repr(made) and "scenario" not in repr(controllers.MaxPressure())
