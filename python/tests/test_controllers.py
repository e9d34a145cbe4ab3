"""The standard controllers: each against its rule written out plainly for
one crossroads of one world, on hand-made observations and on the vector
environment's; a batch row by row; state started again where `starts`
says, and only there; both action modes leading to the same lights; a few
hundred steps of the vector environment against fixed time; the input
they refuse. And the geometry they read, layout.NEXT_APPROACHES."""

import re
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

import trafficsim
from trafficsim import controllers, layout

ROOT = Path(__file__).resolve().parents[2]
CROSSROADS = trafficsim.CROSSROADS
INTERVAL = trafficsim.SIGNAL_INTERVAL
SOUTH, NORTH, WEST, EAST = range(4)  # approaches, as the observation orders them

ALL = {
    "fixed time": controllers.FixedTime,
    "Webster": controllers.Webster,
    "longest queue first": controllers.LongestQueueFirst,
    "max-pressure": controllers.MaxPressure,
    "self-organising": controllers.SelfOrganizing,
    "learned linear rule": controllers.LinearRule,
}


def observation(queues=(), north_south=True, clock=0):
    """One observation (73,): `queues` as (crossroads name, approach,
    vehicles) triples, zero elsewhere; `north_south` True (north/south
    green), False, or one such per crossroads."""
    values = np.zeros(layout.OBSERVATION_SIZE, dtype=np.int32)
    for name, approach, vehicles in queues:
        values[layout.QUEUES][4 * CROSSROADS.index(name) + approach] = vehicles
    green = np.broadcast_to(np.asarray(north_south, dtype=bool), (9,))
    values[layout.LIGHTS] = np.column_stack([green, green, ~green, ~green]).ravel()
    values[layout.CLOCK] = clock
    return values


def wanted(controller, observations, starts=None):
    """The lights a controller asks for, whatever its mode: True where a
    crossroads is to show green to its north/south pair."""
    actions = controller(observations, starts)
    assert actions.dtype == np.bool_ and actions.shape == (len(observations), 9)
    if controller.action_mode == "phase":
        return actions
    return actions != (observations[:, layout.LIGHTS][:, ::4] == 1)


# --- The geometry ---------------------------------------------------------


@pytest.mark.parametrize(
    "crossroads, approach, reaches",
    [
        ("NW", SOUTH, "W"),  # down the column
        ("SW", SOUTH, "NW"),  # and round the bottom edge to the top
        ("C", NORTH, "N"),
        ("N", NORTH, "S"),  # round the top edge
        ("C", WEST, "W"),
        ("W", WEST, "E"),  # round the left edge
        ("C", EAST, "E"),
        ("SE", EAST, "SW"),  # round the right edge
    ],
)
def test_traffic_joins_the_same_lane_at_the_next_crossroads(crossroads, approach, reaches):
    index = layout.NEXT_APPROACHES[CROSSROADS.index(crossroads), approach]
    assert divmod(index, 4) == (CROSSROADS.index(reaches), approach)


def test_each_queue_is_fed_by_exactly_one_approach_and_the_table_is_read_only():
    assert sorted(layout.NEXT_APPROACHES.ravel()) == list(range(layout.APPROACH_COUNT))
    with pytest.raises(ValueError):
        layout.NEXT_APPROACHES[0, 0] = 0


# --- The stateless rules, one crossroads at a time -------------------------

# Where each approach's traffic at C and at NW goes next, by hand: C's to its
# neighbours, NW's round two edges.
DOWNSTREAM = {"C": ("S", "N", "W", "E"), "NW": ("W", "SW", "NE", "N")}


def plain_longest_queue(own, north_south):
    vertical, horizontal = own[SOUTH] + own[NORTH], own[WEST] + own[EAST]
    return north_south if vertical == horizontal else vertical > horizontal


def plain_max_pressure(own, beyond, north_south):
    pressure = [own[a] - beyond[a] for a in range(4)]
    vertical, horizontal = pressure[SOUTH] + pressure[NORTH], pressure[WEST] + pressure[EAST]
    return north_south if vertical == horizontal else vertical > horizontal


# Own queues and those they feed (south, north, west, east), the lights,
# and the north/south green each rule wants, by hand.
PLAIN_CASES = [
    # case, own, beyond, north/south green, longest queue wants, max-pressure wants
    ("nothing waits", (0, 0, 0, 0), (0, 0, 0, 0), True, True, True),
    ("nothing waits, east/west green", (0, 0, 0, 0), (0, 0, 0, 0), False, False, False),
    ("more wait at red", (1, 0, 2, 1), (0, 0, 0, 0), True, False, False),
    ("more wait at red, east/west green", (2, 1, 1, 1), (0, 0, 0, 0), False, True, True),
    ("more wait at green", (3, 1, 0, 2), (0, 0, 0, 0), True, True, True),
    ("equal queues keep green", (2, 1, 0, 3), (0, 0, 0, 0), True, True, True),
    ("equal queues keep red", (2, 1, 0, 3), (0, 0, 0, 0), False, False, False),
    # The queues and the queues beyond disagree: more wait east/west, but
    # their way on is full.
    ("east/west longer, its way on full", (1, 1, 3, 2), (0, 0, 4, 4), True, False, True),
    ("east/west longer, its way on full, red", (1, 1, 3, 2), (0, 0, 4, 4), False, False, True),
    ("north/south longer, its way on fuller", (4, 2, 1, 1), (5, 3, 0, 1), True, True, False),
    ("equal pressures keep the lights", (3, 0, 1, 0), (2, 0, 0, 0), False, True, False),
    ("equal pressures keep the lights, green", (1, 0, 3, 0), (0, 0, 2, 0), True, False, True),
    ("pressures below 0 still compare", (0, 0, 1, 0), (2, 2, 3, 3), False, False, True),
]


@pytest.mark.parametrize("at", sorted(DOWNSTREAM))
@pytest.mark.parametrize("action_mode", ["flip", "phase"])
@pytest.mark.parametrize(
    "case, own, beyond, north_south, longest, pressure", PLAIN_CASES,
    ids=[c[0] for c in PLAIN_CASES],
)
def test_the_stateless_rules_as_written_out_for_one_crossroads(
    at, action_mode, case, own, beyond, north_south, longest, pressure
):
    queues = [(at, a, own[a]) for a in range(4)]
    queues += [(DOWNSTREAM[at][a], a, beyond[a]) for a in range(4)]
    lights = [not north_south] * 9
    lights[CROSSROADS.index(at)] = north_south  # the others show the other pair
    observations = observation(queues, lights)[None]
    c = CROSSROADS.index(at)
    assert plain_longest_queue(own, north_south) == longest
    assert plain_max_pressure(own, beyond, north_south) == pressure
    for controller, want in (
        (controllers.FixedTime(action_mode=action_mode), north_south),
        (controllers.LongestQueueFirst(action_mode=action_mode), longest),
        (controllers.MaxPressure(action_mode=action_mode), pressure),
    ):
        assert wanted(controller, observations)[0, c] == want, controller.name


# --- The self-organising rule ---------------------------------------------


class PlainSelfOrganizing:
    """The rule for one crossroads of one world, step by step; `held`: the
    environment holds the lights against the clock ("phase" mode)."""

    def __init__(self, threshold, min_green, passes, held):
        self.threshold, self.min_green, self.passes = threshold, min_green, passes
        self.held = held
        self.count = self.stood = self.clock = None

    def wants(self, own, north_south, clock):
        red = own[WEST] + own[EAST] if north_south else own[SOUTH] + own[NORTH]
        if self.clock is None:  # the episode's first observation
            self.count, self.stood = 0, clock
        elif not self.held and self.clock + self.passes >= INTERVAL:  # the clock flipped them
            self.count, self.stood = red * clock, clock
        else:
            self.count += red * self.passes
            self.stood += self.passes
        self.clock = clock
        switch = self.count >= self.threshold and self.stood >= self.min_green
        if switch:
            self.count = self.stood = 0
        return north_south != switch


T, F = True, False
# Each step: (clock, north/south green, C's queues south, north, west, east).
SELF_ORGANISING_CASES = [
    # case, threshold, min_green, passes a step, steps, switches (in both
    # modes, unless the case says "flip:" or "phase:", where the clock turns)
    ("switches when the count reaches the threshold", 50, 20, 10,
     [(0, T, (0, 0, 3, 0)), (10, T, (0, 0, 3, 0)), (20, T, (0, 0, 2, 1))], [F, F, T]),
    ("the queues at green do not count", 50, 0, 10,
     [(0, T, (9, 9, 0, 0)), (10, T, (9, 9, 0, 0)), (20, T, (9, 9, 0, 0))], [F, F, F]),
    ("east/west green counts north/south", 50, 0, 10,
     [(0, F, (2, 1, 0, 0)), (10, F, (2, 1, 0, 0)), (20, F, (2, 1, 9, 9))], [F, F, T]),
    ("min green holds a full count back", 50, 30, 10,
     [(0, T, (0, 0, 10, 0)), (10, T, (0, 0, 10, 0)), (20, T, (0, 0, 10, 0)),
      (30, T, (0, 0, 10, 0))], [F, F, F, T]),
    ("flip: a switch starts the count again", 50, 0, 10,
     [(0, T, (0, 0, 3, 0)), (10, T, (0, 0, 3, 0)), (20, T, (0, 0, 3, 0)),
      (30, F, (2, 2, 0, 0)), (0, T, (0, 0, 9, 0))], [F, F, T, F, F]),
    ("flip: the clock's flip starts the count again", 50, 0, 10,
     [(20, T, (0, 0, 2, 0)), (30, T, (0, 0, 2, 0)), (0, F, (2, 0, 0, 0)),
      (10, F, (2, 0, 0, 0)), (20, F, (2, 0, 0, 0)), (30, F, (2, 0, 0, 0))], [F, F, F, F, F, T]),
    ("flip: a flip within a step counts the passes since", 20, 0, 7,
     [(35, T, (0, 0, 0, 0)), (2, F, (5, 0, 0, 0)), (9, F, (5, 0, 0, 0))], [F, F, T]),
    ("flip: the lights stand since the clock flipped them", 0, 15, 7,
     [(28, T, (0, 0, 0, 0)), (35, T, (0, 0, 0, 0)), (2, F, (0, 0, 0, 0)),
      (9, F, (0, 0, 0, 0)), (16, F, (0, 0, 0, 0))], [T, F, F, F, T]),
    ("threshold 0 switches as soon as min green allows", 0, 20, 10,
     [(0, T, (0, 0, 0, 0)), (10, T, (0, 0, 0, 0)), (20, T, (0, 0, 0, 0))], [F, F, T]),
    ("nothing at red never switches", 1, 0, 10,
     [(0, T, (5, 5, 0, 0)), (10, T, (5, 5, 0, 0)), (20, T, (5, 5, 0, 0)),
      (30, T, (5, 5, 0, 0))], [F, F, F, F]),
    ("flip: a step of many cycles", 100, 0, 85,
     [(0, T, (0, 0, 9, 0)), (5, F, (9, 0, 0, 0)), (10, T, (0, 0, 9, 0))], [F, F, F]),
    ("phase: the clock's turn leaves the count going on", 50, 0, 10,
     [(20, T, (0, 0, 2, 0)), (30, T, (0, 0, 2, 0)), (0, T, (0, 0, 2, 0)),
      (10, T, (0, 0, 2, 0))], [F, F, F, T]),
    ("phase: a step of many cycles counts them all", 100, 0, 85,
     [(0, T, (0, 0, 9, 0)), (5, T, (0, 0, 9, 0))], [F, T]),
    ("phase: the lights stand through the clock's turns", 0, 15, 7,
     [(28, T, (0, 0, 0, 0)), (35, T, (0, 0, 0, 0)), (2, T, (0, 0, 0, 0)),
      (9, T, (0, 0, 0, 0))], [T, F, F, T]),
]


@pytest.mark.parametrize("action_mode", ["flip", "phase"])
@pytest.mark.parametrize(
    "case, threshold, min_green, passes, steps, switches", SELF_ORGANISING_CASES,
    ids=[c[0] for c in SELF_ORGANISING_CASES],
)
def test_the_self_organising_rule_as_written_out_for_one_crossroads(
    action_mode, case, threshold, min_green, passes, steps, switches
):
    if case.split(":")[0] in ("flip", "phase") and not case.startswith(action_mode):
        pytest.skip(f"a case of the other mode: {case}")
    rule = controllers.SelfOrganizing(threshold, min_green, passes, action_mode=action_mode)
    plain = PlainSelfOrganizing(threshold, min_green, passes, held=action_mode == "phase")
    c = CROSSROADS.index("C")
    got, written_out = [], []
    for clock, north_south, own in steps:
        observations = observation([("C", a, own[a]) for a in range(4)], north_south, clock)[None]
        got.append(bool(wanted(rule, observations)[0, c] != north_south))
        written_out.append(plain.wants(own, north_south, clock) != north_south)
    assert written_out == switches
    assert got == switches


# --- The linear rule -------------------------------------------------------


class PlainLinearRule:
    """The rule for one crossroads of one world, step by step: its features
    and whether it flips."""

    def __init__(self, weights):
        self.weights = weights
        self.north_south = self.age = None

    def features(self, own, beyond, north_south):
        if self.age is None:
            self.age = 0
        elif north_south != self.north_south:
            self.age = 0
        else:
            self.age = min(self.age + 1, controllers.AGE_CAP)
        self.north_south = north_south
        red, green = (WEST, EAST), (SOUTH, NORTH)
        if not north_south:
            red, green = green, red
        at_red = (own[red[0]] + own[red[1]]) / 10
        age = self.age / 10
        return [
            at_red,
            (own[green[0]] + own[green[1]]) / 10,
            1.0,
            age,
            age if at_red > 0 else 0.0,
            (beyond[red[0]] + beyond[red[1]]) / 10,
            (beyond[green[0]] + beyond[green[1]]) / 10,
        ]

    def score(self, features):
        return sum(w * f for w, f in zip(self.weights, features))


def test_the_learned_weights_are_those_the_guide_shows():
    text = (ROOT / "docs" / "python.md").read_text() if (ROOT / "docs").exists() else None
    if text is None:
        pytest.skip("no docs/ beside the tests")
    shown = re.search(r"^learned weights \(only their ratios matter\): (.*)$", text, re.MULTILINE)
    assert shown, "the guide shows no learned weights"
    assert shown.group(1) == ", ".join(
        f"{name} {w:+.3f}" for name, w in zip(controllers.FEATURES, controllers.LEARNED_WEIGHTS)
    )


@pytest.mark.parametrize(
    "north_south, at, vehicles, feature",
    [
        (True, (WEST,), 7, "red"),
        (True, (SOUTH, NORTH), 7, "green"),
        (False, (SOUTH,), 7, "red"),
        (False, (EAST,), 7, "green"),
    ],
)
def test_the_queues_count_for_the_pair_they_wait_at(north_south, at, vehicles, feature):
    queues = [("C", a, vehicles) for a in at]
    values = controllers.LinearRule(np.zeros(7)).features(observation(queues, north_south)[None])
    features = dict(zip(controllers.FEATURES, values[0, CROSSROADS.index("C")]))
    assert features[feature] == vehicles * len(at) / 10
    other = "green" if feature == "red" else "red"
    assert features[other] == 0 and features["constant"] == 1


@pytest.mark.parametrize("north_south", [True, False])
def test_the_queue_beyond_counts_for_the_pair_it_follows(north_south):
    # NW's southbound traffic joins W's southbound queue.
    values = controllers.LinearRule(np.zeros(7)).features(
        observation([("W", SOUTH, 7)], north_south)[None]
    )
    features = dict(zip(controllers.FEATURES, values[0, CROSSROADS.index("NW")]))
    assert features["beyond green"] == (0.7 if north_south else 0)
    assert features["beyond red"] == (0 if north_south else 0.7)
    assert features["red"] == features["green"] == 0 and features["constant"] == 1


def test_the_rule_counts_the_steps_since_the_lights_changed():
    # Flips when the age in steps is above 10.5; the queues do not count.
    rule = controllers.LinearRule([0, 0, -1.05, 1, 0, 0, 0])
    observations = observation()[None]
    ages = list(range(12))
    assert [rule(observations)[0, 0] for _ in ages] == [age > 10.5 for age in ages]
    lights = [False] + [True] * 8  # the first crossroads changed, the rest did not
    assert rule(observation(north_south=lights)[None])[0].tolist() == [False] + [True] * 8


def test_the_age_is_capped():
    rule = controllers.LinearRule(np.zeros(7))
    for _ in range(controllers.AGE_CAP + 5):
        features = rule.features(observation()[None])
    assert features[0, 0, controllers.FEATURES.index("age")] == controllers.AGE_CAP / 10


# --- Against the written-out rules on the environment's observations -------


def written_out_rules(passes, weights):
    return [(PlainSelfOrganizing(60, 14, passes, held=False), PlainLinearRule(weights))
            for _ in range(9)]


@pytest.mark.threads
@pytest.mark.parametrize("passes", [10, 7])
def test_the_stateful_rules_on_the_environments_observations(passes):
    """Each world and crossroads of a vector environment run by the
    self-organising rule (with random flips besides, so that the lights
    change by rule, by clock and by chance), against the written-out
    rules; episodes begin again at the autoresets."""
    worlds = 4
    env = trafficsim.VectorSignalControlEnv(
        worlds, arrival_rate=0.2, passes_per_step=passes, horizon=30, threads=2
    )
    observations, _ = env.reset(seed=3)
    weights = [1.3, -1.7, 0.2, 0.3, 0.5, 0.9, -0.8]
    organizing = controllers.SelfOrganizing(60, 14, passes)
    linear = controllers.LinearRule(weights)
    plain = [written_out_rules(passes, weights) for _ in range(worlds)]
    rng = np.random.default_rng(8)
    starts = ended = None
    switches = flips = 0
    for _ in range(100):
        if starts is not None:
            for i in np.flatnonzero(starts):
                plain[i] = written_out_rules(passes, weights)
        green = observations[:, layout.LIGHTS][:, ::4] == 1
        switch = wanted(organizing, observations, starts) != green
        features = linear.features(observations, starts)
        flip = np.einsum("wcf,f->wc", features, linear.weights[0]) > 0
        queues, _, clock = layout.by_crossroads(observations)
        beyond = observations[:, layout.QUEUES][:, layout.NEXT_APPROACHES]
        for i in range(worlds):
            for c in range(9):
                so, lin = plain[i][c]
                north_south = bool(green[i, c])
                wants = so.wants(queues[i, c], north_south, int(clock[i]))
                assert switch[i, c] == (wants != north_south)
                written_out = lin.features(queues[i, c], beyond[i, c], north_south)
                assert features[i, c].tolist() == written_out
                score = lin.score(written_out)
                if abs(score) > 1e-9:
                    assert flip[i, c] == (score > 0)
        switches += int(switch.sum())
        flips += int(flip.sum())
        observations, _, _, truncated, _ = env.step(switch ^ (rng.random((worlds, 9)) < 0.2))
        # Next-step autoreset: the step after an episode's last returns the
        # next one's first observation.
        starts, ended = ended, (truncated if truncated.any() else None)
    assert switches > 0 and flips > 0


@pytest.mark.threads
def test_the_linear_rule_with_weights_one_and_minus_one_is_longest_queue_first():
    env = trafficsim.VectorSignalControlEnv(6, arrival_rate=0.2, passes_per_step=7, horizon=60)
    observations, _ = env.reset(seed=3)
    rng = np.random.default_rng(5)
    rule = controllers.LinearRule([1, -1, 0, 0, 0, 0, 0])
    longest = controllers.LongestQueueFirst()
    flips = 0
    for _ in range(60):
        got = rule(observations)
        np.testing.assert_array_equal(got, longest(observations))
        flips += got.sum()
        observations, *_ = env.step(got | (rng.random((6, 9)) < 0.2))
    assert flips > 0


# --- Batches, starts and action modes ---------------------------------------


def observation_runs(rng, n, steps, passes=10):
    """Made-up observations of n environments over `steps` calls: random
    queues, lights that change at random now and then, each clock moving
    on by `passes` from a start of its own."""
    runs = np.zeros((steps, n, layout.OBSERVATION_SIZE), dtype=np.int32)
    runs[..., layout.QUEUES] = rng.integers(0, 9, (steps, n, layout.APPROACH_COUNT))
    green = np.logical_xor.accumulate(rng.random((steps, n, 9)) < 0.2, axis=0)
    lights = np.stack([green, green, ~green, ~green], axis=-1)
    runs[..., layout.LIGHTS] = lights.reshape(steps, n, layout.APPROACH_COUNT)
    begin = rng.integers(0, INTERVAL, n)
    runs[..., layout.CLOCK] = (begin + passes * np.arange(steps)[:, None]) % INTERVAL
    return runs


def made(name, action_mode="flip"):
    if name == "self-organising":  # low enough to switch on these queues
        return controllers.SelfOrganizing(threshold=40, min_green=10, action_mode=action_mode)
    if name.startswith("held "):  # a minimum green
        return ALL[name[5:]](min_green=20, action_mode=action_mode)
    if name == "fixed cycle":
        return controllers.FixedCycle([20, 30, 40] * 3, 0.5, [0, 10, 20] * 3,
                                      action_mode=action_mode)
    return ALL[name](action_mode=action_mode)


@pytest.mark.parametrize("action_mode", ["flip", "phase"])
@pytest.mark.parametrize(
    "name", [*ALL, "held longest queue first", "held max-pressure", "fixed cycle"])
def test_a_batch_gives_row_for_row_what_each_environment_alone_gets(name, action_mode):
    n, steps = 5, 30
    runs = observation_runs(np.random.default_rng(1), n, steps)
    batch = made(name, action_mode)
    rows = [made(name, action_mode) for _ in range(n)]
    acted = np.zeros(n, dtype=bool)
    for observations in runs:
        got = batch(observations)
        for i, row in enumerate(rows):
            np.testing.assert_array_equal(got[i : i + 1], row(observations[i : i + 1]))
        acted |= got.any(axis=1) if action_mode == "flip" else ~got.all(axis=1)
    assert acted.all() or name == "fixed time"


@pytest.mark.parametrize("name", ["Webster", "held longest queue first", "held max-pressure",
                                  "self-organising", "learned linear rule"])
def test_the_state_starts_again_where_starts_says_and_only_there(name):
    """Rows 1 and 3 begin a new episode at call 10, with their clocks
    started anew (as a reset starts them): the batch goes on as fresh
    controllers would from there for those rows, and as before for the
    others."""
    n, steps, begin = 5, 30, 10
    rng = np.random.default_rng(2)
    runs = observation_runs(rng, n, steps)
    again = np.array([False, True, False, True, False])
    runs[begin:, again] = observation_runs(rng, int(again.sum()), steps - begin)
    batch = made(name)
    rows = [made(name) for _ in range(n)]
    going_on = None  # row 3's controller, told of no start
    differ = False
    for t, observations in enumerate(runs):
        got = batch(observations, again if t == begin else None)
        if t == begin:
            going_on, rows[1], rows[3] = rows[3], made(name), made(name)
        for i in range(n):
            np.testing.assert_array_equal(got[i : i + 1], rows[i](observations[i : i + 1]))
        if going_on is not None and not differ:
            # Without the start, the state would have gone on (and the
            # self-organising rule would have refused the clock).
            try:
                differ = not np.array_equal(going_on(observations[3:4]), got[3:4])
            except ValueError:
                differ = True
    assert differ


@pytest.mark.parametrize("name", ["Webster", "self-organising", "learned linear rule"])
def test_another_number_of_environments_starts_every_one(name):
    runs = observation_runs(np.random.default_rng(4), 3, 12)
    controller = made(name)
    for observations in runs[:6]:
        controller(observations)
    fresh = made(name)
    for observations in runs[6:]:
        np.testing.assert_array_equal(controller(observations[:2]), fresh(observations[:2]))


@pytest.mark.threads
@pytest.mark.parametrize("name", ALL)
def test_in_phase_mode_every_step_ends_with_the_lights_asked_for(name):
    """Seven passes a step, so that the world's clock turns within steps:
    the environment holds each crossroads at the phase its controller asked
    for, and the observation after the step shows it."""
    env = trafficsim.VectorSignalControlEnv(4, arrival_rate=0.1, passes_per_step=7, horizon=None,
                                            action_mode="phase", threads=2)
    made = ALL[name](action_mode="phase")
    if hasattr(made, "passes_per_step"):
        made = ALL[name](passes_per_step=7, action_mode="phase")
    observations, _ = env.reset(seed=6)
    for _ in range(120):
        asked = made(observations)
        observations, *_ = env.step(asked)
        north_south = trafficsim.layout.by_crossroads(observations)[1][..., 0] == 1
        np.testing.assert_array_equal(north_south, asked)


@pytest.mark.parametrize("name", ["longest queue first", "max-pressure", "learned linear rule"])
def test_either_mode_makes_the_same_decision_from_the_same_observations(name):
    """The lights a rule wants depend on what it sees, not on the mode it
    gives them in: fed the same observations, "flip" flips exactly where
    "phase" asks for the other pair."""
    env = trafficsim.VectorSignalControlEnv(3, arrival_rate=0.1, horizon=None, threads=1)
    flip, phase = ALL[name](action_mode="flip"), ALL[name](action_mode="phase")
    observations, _ = env.reset(seed=2)
    for _ in range(60):
        north_south = trafficsim.layout.by_crossroads(observations)[1][..., 0] == 1
        flips = flip(observations)
        np.testing.assert_array_equal(flips, phase(observations) != north_south)
        observations, *_ = env.step(flips)


@pytest.mark.parametrize("passes", [10, 8])
def test_fixed_time_in_phase_mode_keeps_the_clocks_plan(passes):
    """Where the step length divides the clock's 40 passes, every pass runs
    with the lights of "flip" mode, so the traffic and the rewards are the
    same; the observations' lights differ only after a step whose last pass
    turned the clock (there "flip" shows the clock's flip, "phase" the
    held lights, which the next step changes)."""
    runs = []
    for action_mode in ("flip", "phase"):
        env = trafficsim.VectorSignalControlEnv(2, arrival_rate=0.1, passes_per_step=passes,
                                                horizon=None, action_mode=action_mode, threads=1)
        made = controllers.FixedTime(passes_per_step=passes, action_mode=action_mode)
        observations, _ = env.reset(seed=4)
        seen = []
        for _ in range(50):
            observations, rewards, *_ = env.step(made(observations))
            seen.append((observations.copy(), rewards))
        runs.append(seen)
    for step, ((flip, flip_rewards), (phase, phase_rewards)) in enumerate(zip(*runs)):
        np.testing.assert_array_equal(flip[:, trafficsim.QUEUES], phase[:, trafficsim.QUEUES])
        np.testing.assert_array_equal(flip_rewards, phase_rewards)
        turned = (step + 1) * passes % 40 == 0
        assert (flip[:, trafficsim.LIGHTS] != phase[:, trafficsim.LIGHTS]).all() == turned


# --- On the vector environment -----------------------------------------------


@pytest.mark.threads
@pytest.mark.parametrize("autoreset", ["NextStep", "SameStep"])
@pytest.mark.parametrize("action_mode", ["flip", "phase"])
def test_each_runs_the_vector_environment_through_its_autoresets(autoreset, action_mode):
    """300 steps, episodes of 50 with the starts each autoreset mode gives
    (the self-organising rule refuses an episode that begins unannounced:
    its clock goes back)."""
    env = trafficsim.VectorSignalControlEnv(
        3, arrival_rate=0.05, horizon=50, action_mode=action_mode, autoreset_mode=autoreset,
        threads=2,
    )
    made_all = controllers.standard(action_mode)
    names = [controller.name for controller in made_all]
    observations, _ = env.reset(seed=9)
    starts = np.ones(3, dtype=bool)
    ended = None
    for _ in range(300):
        actions = [controller(observations, starts) for controller in made_all]
        for got in actions:
            assert got.shape == (3, 9) and got.dtype == np.bool_
        observations, _, _, truncated, _ = env.step(actions[names.index("self-organising")])
        if autoreset == "NextStep":
            starts, ended = ended, (truncated if truncated.any() else None)
        else:
            starts = truncated if truncated.any() else None
    unannounced = controllers.SelfOrganizing()
    observations, _ = env.reset(seed=9)
    for _ in range(49):
        observations, *_ = env.step(unannounced(observations))
    observations, *_ = env.step(unannounced(observations))  # the 50th: truncated
    if autoreset == "NextStep":
        unannounced(observations)
        observations, *_ = env.step(np.zeros((3, 9)))  # the reset
    with pytest.raises(ValueError, match="passes_per_step .* without `starts`"):
        unannounced(observations)


@pytest.mark.threads
def test_each_does_better_than_fixed_time():
    """Sixteen episodes of 300 steps (arrival rate 0.03, as in the
    examples). Measured: fixed time leaves 63 vehicles waiting a pass, and
    vehicles wait 5.2 passes on average in the median episode; Webster's
    plan (a cycle of 20 passes) 11 and 0.22, longest queue first and
    max-pressure 21 and about 0.4 to 0.5, the self-organising rule 40 and
    3.3, the learned rule 13 and 0.25. The mean over the
    episodes is not compared: an episode in which part of the grid comes to
    a standstill (two of the sixteen with longest queue first and with
    max-pressure) outweighs the others."""
    episodes, steps = 16, 300
    made_all = controllers.standard()
    env = trafficsim.VectorSignalControlEnv(
        episodes * len(made_all), arrival_rate=0.03, horizon=steps
    )
    observations, _ = env.reset(seed=list(range(episodes)) * len(made_all))
    for world in env.worlds:
        world.measuring = True
    waiting = np.zeros(len(env.worlds))
    for _ in range(steps):
        parts = np.split(observations, len(made_all))
        observations, rewards, *_ = env.step(
            np.concatenate([controller(part) for controller, part in zip(made_all, parts)])
        )
        waiting -= rewards
    per_pass = (waiting / (steps * env.passes_per_step)).reshape(len(made_all), episodes)
    wait = np.array([w.totals()["mean_wait"] for w in env.worlds]).reshape(len(made_all), episodes)
    assert made_all[0].name == "fixed time"
    for controller, their_waiting, their_wait in zip(made_all[1:], per_pass[1:], wait[1:]):
        assert their_waiting.mean() < 0.8 * per_pass[0].mean(), controller.name
        assert np.median(their_wait) < 0.8 * np.median(wait[0]), controller.name


TABLE = ["fixed time", "Webster", "longest queue first", "max-pressure", "self-organising",
         "learned linear rule"]
WITH_WAVE = TABLE[:5] + ["green wave", "learned linear rule"]


@pytest.mark.parametrize(
    "scenario, names",
    [
        (None, TABLE),
        ("grid4x4", TABLE),
        ("arterial1x6", WITH_WAVE),
        (trafficsim.Scenario(rows=3, columns=1, edges="open"), WITH_WAVE),
    ],
    ids=["classic", "grid4x4", "one row", "one column"],
)
def test_standard_makes_the_tables_controllers_fresh_in_a_fixed_order(scenario, names):
    made_all = controllers.standard("phase", passes_per_step=7, scenario=scenario)
    assert [c.name for c in made_all] == names
    assert all(c.action_mode == "phase" for c in made_all)
    assert all(c.scenario == trafficsim.Scenario.of(scenario) for c in made_all)
    assert all(c.passes_per_step == 7 for c in made_all if not isinstance(c, controllers.LinearRule))
    by_name = {c.name: c for c in made_all}
    assert type(by_name["fixed time"]) is controllers.FixedTime
    assert by_name["learned linear rule"].weights.tolist() == [list(controllers.LEARNED_WEIGHTS)]
    # Each default minimum green: none, none and the self-organising rule's 20.
    assert [by_name[n].min_green for n in TABLE[2:5]] == [0, 0, 20]
    assert all(a is not b for a, b in zip(made_all, controllers.standard("phase", 7, scenario)))


def test_standard_takes_a_minimum_green_and_a_demand_and_keeps_the_names():
    held = controllers.standard(passes_per_step=5, scenario="grid4x4", min_green=10)
    assert [c.min_green for c in held[2:5]] == [10, 10, 10]
    plans = set()
    for demand in (None, trafficsim.Demand.uniform(0.2, lanes=16),
                   trafficsim.Demand.uniform(0.35, lanes=16)):
        made_all = controllers.standard(passes_per_step=5, scenario="grid4x4", demand=demand)
        assert [c.name for c in made_all] == TABLE
        plans.add(str((made_all[1].cycle.tolist(), made_all[1].north_south_green.tolist())))
    assert len(plans) == 3  # Webster's plan follows the demand


# --- Bad input ---------------------------------------------------------------

GOOD = np.tile(observation(), (2, 1))


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize(
    "observations, starts, error, names",
    [
        (GOOD.astype(np.float64), None, TypeError, "observations must be integers"),
        (GOOD.astype(bool), None, TypeError, "observations must be integers"),
        (GOOD[0], None, ValueError, r"shape \(n, 73\).*observation\[None\]"),
        (GOOD[:, :72], None, ValueError, r"shape \(n, 73\).*\(2, 72\)"),
        (GOOD[:, None], None, ValueError, r"shape \(n, 73\)"),
        ([["a"] * 73] * 2, None, TypeError, "observations must be integers"),
        (GOOD, np.ones(2, dtype=int), TypeError, "starts must be None or booleans"),
        (GOOD, [True], ValueError, r"starts must have shape \(2,\)"),
        (GOOD, np.ones((2, 1), dtype=bool), ValueError, r"starts must have shape \(2,\)"),
    ],
    ids=["float", "bool", "one row", "72 columns", "three axes", "strings", "int starts",
         "short starts", "starts of two axes"],
)
def test_bad_input_is_refused_and_changes_nothing(name, observations, starts, error, names):
    runs = observation_runs(np.random.default_rng(3), 2, 8)
    once, twice = made(name), made(name)
    for t, good in enumerate(runs):
        if t == 4:
            with pytest.raises(error, match=names):
                twice(observations, starts)
        np.testing.assert_array_equal(once(good), twice(good))


@pytest.mark.parametrize(
    "kind, settings, error, names",
    [
        ("FixedTime", dict(action_mode="both"), ValueError, "action_mode must be one of"),
        ("MaxPressure", dict(action_mode=None), ValueError, "action_mode must be one of"),
        ("SelfOrganizing", dict(threshold=-1), ValueError, "threshold must be 0 or more"),
        ("SelfOrganizing", dict(threshold=float("nan")), ValueError, "threshold"),
        ("SelfOrganizing", dict(threshold="300"), TypeError, "threshold must be a number"),
        ("SelfOrganizing", dict(min_green=2.5), TypeError, "min_green must be a whole"),
        ("SelfOrganizing", dict(min_green=-1), ValueError, "min_green must be 0 or more"),
        ("SelfOrganizing", dict(passes_per_step=0), ValueError, "passes_per_step"),
        ("LinearRule", dict(weights=[1, 2]), ValueError, "weights must be 7 numbers"),
        ("LinearRule", dict(weights=np.zeros((2, 2, 7))), ValueError, "weights must be 7"),
        ("LinearRule", dict(weights=[0, 0, 0, np.inf, 0, 0, 0]), ValueError, "finite"),
    ],
)
def test_bad_settings_are_refused(kind, settings, error, names):
    with pytest.raises(error, match=names):
        getattr(controllers, kind)(**settings)


def test_a_rule_with_weights_per_environment_takes_that_many():
    rule = controllers.LinearRule(np.zeros((3, 7)))
    with pytest.raises(ValueError, match="weights for 3 environments, not for 2"):
        rule(GOOD)
    assert rule(np.tile(observation(), (3, 1))).shape == (3, 9)


def test_the_self_organising_rule_refuses_another_passes_per_step():
    runs = observation_runs(np.random.default_rng(5), 2, 3, passes=5)
    rule = controllers.SelfOrganizing(passes_per_step=10)
    rule(runs[0])
    with pytest.raises(ValueError, match=r"environment 0's signal clock went from \d+ to \d+"):
        rule(runs[1])


# --- Minimum green -------------------------------------------------------------

ONE = trafficsim.Scenario(rows=1, columns=1, edges="open")


def held_changes(controller, calls=12, passes=10):
    """The calls at which `controller` changes the lights of ONE's crossroads
    while its red side always has the longer queue (so that without a
    minimum green it changes them every call): a world written out, whose
    clock flips the lights every 40 passes in "flip" mode."""
    north_south, clock, changes = True, 0, []
    for call in range(calls):
        observation = np.zeros((1, ONE.layout.observation_size), dtype=np.int32)
        observation[0, ONE.layout.lights] = [north_south, north_south, not north_south,
                                             not north_south]
        observation[0, ONE.layout.queues] = [0, 0, 5, 5] if north_south else [5, 5, 0, 0]
        observation[0, ONE.layout.clock] = clock
        action = bool(controller(observation)[0, 0])
        asked = action if controller.action_mode == "phase" else north_south != action
        if asked != north_south:
            changes.append(call)
        north_south = asked
        if clock + passes >= ONE.signal_interval and controller.action_mode == "flip":
            north_south = not north_south  # the clock's flip, within the step
        clock = (clock + passes) % ONE.signal_interval
    return changes


HOLDING = {
    "longest queue first": lambda **kw: controllers.LongestQueueFirst(scenario=ONE, **kw),
    "max-pressure": lambda **kw: controllers.MaxPressure(scenario=ONE, **kw),
    "self-organising": lambda **kw: controllers.SelfOrganizing(threshold=0, scenario=ONE, **kw),
}


@pytest.mark.parametrize("name", HOLDING)
@pytest.mark.parametrize(
    "action_mode, min_green, changes",
    [
        # Standing from the reset: 0, 10, 20, 30 passes at calls 0 to 3.
        ("phase", 25, [3, 6, 9]),
        ("phase", 30, [3, 6, 9]),
        ("phase", 31, [4, 8]),
        ("phase", 10, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]),
        # The clock flips them back after the step of call 3 (passes 30 to
        # 40): they stand from then on.
        ("flip", 25, [3, 7, 11]),
        ("flip", 20, [2, 6, 10]),
        # As long as the clock's interval: the clock changes them first.
        ("flip", 40, []),
    ],
)
def test_a_minimum_green_holds_the_lights_that_long(name, action_mode, min_green, changes):
    made = HOLDING[name](min_green=min_green, passes_per_step=10, action_mode=action_mode)
    assert held_changes(made) == changes


@pytest.mark.parametrize("name", ["longest queue first", "max-pressure"])
def test_without_a_minimum_green_a_rule_changes_the_lights_every_step(name):
    for action_mode in ("flip", "phase"):
        assert held_changes(HOLDING[name](action_mode=action_mode)) == list(range(12))


@pytest.mark.parametrize("scenario", [None, "grid4x4", "arterial1x6",
                                      trafficsim.Scenario(rows=2, columns=3, edges="open",
                                                          left=0.2, right=0.1, clearance=3)],
                         ids=["classic", "grid4x4", "arterial1x6", "turns and clearance"])
@pytest.mark.parametrize("action_mode", ["flip", "phase"])
def test_the_default_minimum_green_gives_the_rules_as_written_out(scenario, action_mode):
    """Longest queue first and max-pressure as made before they took a
    minimum green (the rule written out over the whole batch), and the
    self-organising rule's default of 20, on three seeds of a vector
    environment whose lights also change at random."""
    made = trafficsim.Scenario.of(scenario)
    env = trafficsim.VectorSignalControlEnv(3, scenario=made, arrival_rate=0.3, passes_per_step=7,
                                            horizon=None, action_mode=action_mode, threads=1)
    shape = made.layout
    longest = controllers.LongestQueueFirst(scenario=made, action_mode=action_mode)
    pressure = controllers.MaxPressure(scenario=made, action_mode=action_mode,
                                       passes_per_step=7, min_green=0)
    organising = controllers.SelfOrganizing(passes_per_step=7, scenario=made,
                                            action_mode=action_mode)
    twenty = controllers.SelfOrganizing(passes_per_step=7, scenario=made, min_green=20,
                                        action_mode=action_mode)
    observations, _ = env.reset(seed=[4, 5, 6])
    rng = np.random.default_rng(1)
    asked_last = {}  # the lights each rule asked for last (held in a clearance)
    changed = 0
    for _ in range(150):
        queues, lights, _ = shape.by_crossroads(observations)
        north_south = lights[..., 0] == 1
        clearing = ~(lights == 1).any(axis=-1)
        vertical, horizontal = queues[..., :2].sum(-1), queues[..., 2:].sum(-1)
        pressures = queues - shape.beyond(queues.astype(np.int64))
        v_pressure, h_pressure = pressures[..., :2].sum(-1), pressures[..., 2:].sum(-1)
        plain = {
            longest: np.where(vertical == horizontal, north_south, vertical > horizontal),
            pressure: np.where(v_pressure == h_pressure, north_south, v_pressure > h_pressure),
        }
        for rule, wants in plain.items():
            wants = np.where(clearing, asked_last.get(rule, north_south), wants)
            expected = wants if action_mode == "phase" else (wants != north_south) & ~clearing
            np.testing.assert_array_equal(rule(observations), expected)
            changed += int((wants != north_south).sum())
            asked_last[rule] = wants
        np.testing.assert_array_equal(organising(observations), twenty(observations))
        observations, *_ = env.step(rng.random((3, made.crossroads)) < 0.3)
    assert changed > 0


# --- Webster's plan ----------------------------------------------------------------

ROW = trafficsim.Scenario(rows=1, columns=2, edges="open", left=0.2, right=0.1)


def test_the_flows_are_the_demand_carried_through_the_grid_with_the_turns():
    """Lanes: eastbound 0.3, westbound 0.2, northbound 0.1 and 0.05 (from
    the left), southbound none. By hand: 0.7 of the eastbound traffic goes
    on to the second crossroads, and a right turn from the first
    northbound lane (0.1 x 0.1) joins it; 0.7 of the westbound and a left
    turn from the second northbound lane (0.05 x 0.2) reach the first."""
    demand = trafficsim.Demand([(1, (0.3, 0.2, 0.1, 0.05, 0.0, 0.0))])
    flows = controllers.approach_flows(ROW, demand)
    np.testing.assert_allclose(flows, [[0, 0.1, 0.15, 0.3], [0, 0.05, 0.2, 0.22]], atol=1e-12)


@pytest.mark.parametrize(
    "scenario, rates, passes, cycle, north_south",
    [
        # Y = 0.2 + 0.3, L = 2: C0 = (1.5 x 2 + 5) / 0.5 = 16; north/south
        # 1 + 14 x 0.2 / 0.5 = 6.6 passes, on the step grid.
        (ONE, (0.3, 0.1, 0.2, 0.0), 1, 16, 7),
        (ONE, (0.3, 0.1, 0.2, 0.0), 5, 15, 5),  # 1 + 13 x 0.4 = 6.2
        (ONE, (0.3, 0.1, 0.2, 0.0), 4, 16, 8),  # 6.6 rounds to 8
        # A clearance of 2 passes: L = 6, C0 = (9 + 5) / 0.5 = 28; north/south
        # 3 + 22 x 0.4 = 11.8.
        (replace(ONE, clearance=2), (0.3, 0.1, 0.2, 0.0), 1, 28, 12),
        # Y >= 1: the longest cycle (120); north/south 1 + 118 x 0.5 / 1.1.
        (ONE, (0.6, 0.0, 0.5, 0.0), 1, 120, 55),
        (ONE, (0.6, 0.0, 0.5, 0.0), 10, 120, 50),
        (ONE, (1.0, 1.0, 1.0, 1.0), 7, 119, 63),  # 1 + 117 / 2 = 59.5, and 119 = 17 steps
        # No demand: the shortest cycle, split evenly.
        (ONE, (0.0, 0.0, 0.0, 0.0), 1, 10, 5),
        (ONE, (0.0, 0.0, 0.0, 0.0), 10, 20, 10),  # at least two steps
    ],
)
def test_webster_plans_as_worked_out_by_hand(scenario, rates, passes, cycle, north_south):
    plan = controllers.Webster(scenario=scenario, demand=trafficsim.Demand([(1, rates)]),
                               passes_per_step=passes)
    assert (plan.cycle.tolist(), plan.north_south_green.tolist()) == ([[cycle]], [[north_south]])
    assert plan.name == "Webster" and plan.offsets.tolist() == [[0]]


def test_webster_plans_each_crossroads_from_its_own_flows():
    """ROW's flows (above): the first crossroads Y = 0.1 + 0.3, C0 = 8 / 0.6
    = 13.3, north/south 1 + 11 x 0.25 = 3.75; the second Y = 0.05 + 0.22,
    C0 = 8 / 0.73 = 10.96, north/south 1 + 9 x 0.05 / 0.27 = 2.67."""
    demand = trafficsim.Demand([(1, (0.3, 0.2, 0.1, 0.05, 0.0, 0.0))])
    plan = controllers.Webster(scenario=ROW, demand=demand, passes_per_step=1)
    np.testing.assert_allclose(plan.webster_cycle, [8 / 0.6, 8 / 0.73])
    assert plan.cycle.tolist() == [[13, 11]] and plan.north_south_green.tolist() == [[4, 3]]
    longer = controllers.Webster(scenario=ROW, demand=demand, passes_per_step=1, lost_time=4,
                                 saturation_flow=0.5, min_cycle=20, max_cycle=40)
    # y doubles (0.8 and 0.54): the first at the longest cycle, the second
    # (1.5 x 4 + 5) / 0.46 = 23.9.
    assert longer.cycle.tolist() == [[40, 24]]


def test_webster_averages_a_demand_that_changes_over_the_episode():
    ramp = trafficsim.Demand([(100, (0.0, 0.0, 0.0, 0.0), (0.4, 0.0, 0.4, 0.0)), (100, 0.4)])
    plan = controllers.Webster(scenario=ONE, demand=ramp, passes_per_step=1, episode_passes=200)
    # The mean of the ramp's 0, 0.004, ... 0.396 and of 0.4: 0.299 at the
    # eastbound and northbound lanes; the others 0, then 0.4.
    np.testing.assert_allclose(plan.flows[0], [0.2, 0.299, 0.2, 0.299])
    np.testing.assert_allclose(plan.webster_cycle, [8 / (1 - 0.598)])


# --- Fixed cycles, green waves and the search ------------------------------------

GRID = trafficsim.Scenario.named("grid4x4")


@pytest.mark.threads
@pytest.mark.parametrize("action_mode", ["flip", "phase"])
@pytest.mark.parametrize(
    "passes, cycle, green_split, offsets",
    [
        # Per crossroads, off the step grid: pass for pass.
        (1, [7, 13, 20, 9] * 4, [0.3, 0.5, 0.75, 0.4] * 4, list(range(0, 32, 2))),
        # On the grid of 5-pass steps.
        (5, [10, 15, 20, 40] * 4, [0.5, 1 / 3, 0.25, 0.75] * 4, [0, 5, 10, 35] * 4),
        (10, 60, 0.5, [0, 20, 40, 10] * 4),
    ],
)
def test_a_fixed_cycle_plays_its_plan_at_every_step(passes, cycle, green_split, offsets,
                                                   action_mode):
    """The lights each step runs with are the plan's at the step's first
    pass: in "phase" mode the observation after the step shows them; in
    "flip" mode the lights before the step with the flips, and after it
    the same unless the clock turned within the step. Through an autoreset
    too (the plan starts again)."""
    plan = controllers.FixedCycle(cycle, green_split, offsets, passes_per_step=passes,
                                  scenario=GRID, action_mode=action_mode)
    env = trafficsim.VectorSignalControlEnv(2, scenario=GRID, passes_per_step=passes, horizon=45,
                                            action_mode=action_mode, threads=2)
    observations, _ = env.reset(seed=[1, 2])
    starts, resetting, t = None, None, 0
    for _ in range(100):
        before = GRID.layout.by_crossroads(observations)[1][..., 0] == 1
        actions = plan(observations, starts)
        wanted = np.broadcast_to(plan.phases([t])[0], before.shape)
        observations, _, _, truncated, _ = env.step(actions)
        if resetting is not None:  # this step reset the worlds, its actions unused
            starts, resetting, t = resetting, None, 0
            continue
        after = GRID.layout.by_crossroads(observations)[1][..., 0] == 1
        if action_mode == "phase":
            np.testing.assert_array_equal(after, wanted)
        else:
            np.testing.assert_array_equal(before ^ actions, wanted)
            turned = (t % GRID.signal_interval) + passes >= GRID.signal_interval
            np.testing.assert_array_equal(after, wanted ^ turned)
        t += passes
        starts, resetting = None, (truncated if truncated.any() else None)
    changes = np.diff(plan.phases(np.arange(100)), axis=0).any()
    assert changes


@pytest.mark.threads
@pytest.mark.parametrize("scenario", [None, "grid4x4", "arterial1x6"])
@pytest.mark.parametrize("action_mode", ["flip", "phase"])
def test_the_alternate_offsets_at_twice_the_interval_are_the_worlds_clock(scenario, action_mode):
    made = trafficsim.Scenario.of(scenario)
    clock = controllers.FixedCycle(
        2 * made.signal_interval, 0.5, controllers.offsets_of("alternate", made, 80),
        passes_per_step=5, scenario=made, action_mode=action_mode)
    fixed = controllers.FixedTime(passes_per_step=5, scenario=made, action_mode=action_mode)
    env = trafficsim.VectorSignalControlEnv(2, scenario=made, passes_per_step=5, horizon=None,
                                            action_mode=action_mode, threads=1)
    observations, _ = env.reset(seed=3)
    for _ in range(60):
        actions = fixed(observations)
        np.testing.assert_array_equal(clock(observations), actions)
        observations, *_ = env.step(actions)


@pytest.mark.parametrize(
    "scenario, settings, cycle, offsets",
    [
        ("arterial1x6", dict(passes_per_step=5), 50, [0, 25, 0, 25, 0, 25]),
        ("arterial1x6", dict(passes_per_step=10), 50, [0, 30, 0, 30, 0, 30]),  # 25 rounds up
        ("arterial1x6", dict(passes_per_step=10, speed=0.5, cycle=120), 120,
         [0, 50, 100, 30, 80, 10]),
        (trafficsim.Scenario(rows=3, columns=1, row_spacing=30, edges="open"),
         dict(passes_per_step=1), 60, [0, 30, 0]),
        (trafficsim.Scenario(rows=1, columns=3, column_spacing=40, edges="open"),
         dict(passes_per_step=1, speed=2, cycle=30), 30, [0, 20, 10]),
    ],
)
def test_a_green_waves_offsets_are_the_spacing_over_the_speed(scenario, settings, cycle, offsets):
    wave = controllers.GreenWave(scenario=scenario, **settings)
    assert wave.cycle[0].tolist() == [cycle] * len(offsets)
    assert wave.offsets.tolist() == [offsets] and wave.name == "green wave"
    assert wave.north_south_green.tolist() == [[cycle // 2] * len(offsets)]


SEARCHED = dict(scenario="arterial1x6", passes_per_step=5, steps=120, seeds=(100_000, 100_001),
                cycles=(10, 20, 40), offsets=("none", "eastbound"))


@pytest.fixture(scope="module")
def searched():
    return controllers.search_fixed_cycle(threads=1, **SEARCHED)


@pytest.mark.threads
def test_the_search_is_the_same_on_any_number_of_threads(searched):
    again = controllers.search_fixed_cycle(threads=3, **SEARCHED)
    assert again.scores == searched.scores and again.description == searched.description
    assert repr(again) == repr(searched)
    # The world's clock, then 3 cycles x 2 splits x 2 offsets, less those
    # that give the same plan (the splits agree on the uniform demand).
    assert searched.scores[0][0] == "the world's clock"
    assert len(searched.scores) == 1 + 3 * 2


@pytest.mark.threads
def test_the_search_gives_its_best_and_no_worse_than_the_worlds_clock(searched):
    """Its scores are the mean waiting over the training seeds: the world's
    clock's is FixedTime's there, and the chosen plan, played again, gives
    its own score."""
    assert searched.name == "best fixed cycle"
    assert searched.description == min(searched.scores, key=lambda s: s[1])[0]

    def waiting(controller):
        env = trafficsim.VectorSignalControlEnv(2, scenario="arterial1x6", passes_per_step=5,
                                                horizon=120, threads=1)
        observations, _ = env.reset(seed=list(SEARCHED["seeds"]))
        total = np.zeros(2)
        for _ in range(120):
            observations, rewards, *_ = env.step(controller(observations))
            total -= rewards
        return total.mean()

    clock = waiting(controllers.FixedTime(5, scenario="arterial1x6"))
    assert searched.scores[0][1] == clock
    assert waiting(searched) == min(s for _, s in searched.scores) < clock


@pytest.mark.parametrize(
    "make, error, names",
    [
        (lambda: controllers.LongestQueueFirst(min_green=-1), ValueError, "min_green must be 0"),
        (lambda: controllers.MaxPressure(min_green=2.5), TypeError, "min_green must be a whole"),
        (lambda: controllers.MaxPressure(min_green=5, passes_per_step=0), ValueError,
         "passes_per_step"),
        (lambda: controllers.FixedCycle(1), ValueError, "cycle must be from 2"),
        (lambda: controllers.FixedCycle(20.0), TypeError, "cycle must be whole numbers"),
        (lambda: controllers.FixedCycle([20] * 8), ValueError, r"cycle must be .* got shape \(8,\)"),
        (lambda: controllers.FixedCycle(20, green_split=1.5), ValueError, "green_split must be"),
        (lambda: controllers.FixedCycle(20, green_split="half"), TypeError, "green_split must be"),
        (lambda: controllers.FixedCycle(20, offsets=-5), ValueError, "offsets must be 0 or more"),
        (lambda: controllers.FixedCycle(np.full((2, 9), 20), offsets=np.zeros((3, 9), int)),
         ValueError, "rows for"),
        (lambda: controllers.FixedCycle(20, name=3), TypeError, "name must be a string"),
        (lambda: controllers.Webster(saturation_flow=0), ValueError, "saturation_flow"),
        (lambda: controllers.Webster(lost_time=-1), ValueError, "lost_time"),
        (lambda: controllers.Webster(lost_time="2"), TypeError, "lost_time must be a number"),
        (lambda: controllers.Webster(min_cycle=50, max_cycle=20), ValueError, "max_cycle"),
        (lambda: controllers.Webster(passes_per_step=100), ValueError, "max_cycle: no cycle"),
        (lambda: controllers.Webster(episode_passes=0), ValueError, "episode_passes"),
        (lambda: controllers.Webster(demand="nope"), ValueError, "'nope'"),
        (lambda: controllers.Webster(scenario="grid4x4", demand=trafficsim.Demand.uniform(
            0.1, lanes=3)), ValueError, "demand has 3 rates"),
        (lambda: controllers.GreenWave(), ValueError, "scenario: a green wave needs one row"),
        (lambda: controllers.GreenWave(scenario="grid4x4"), ValueError, "this one has 4 x 4"),
        (lambda: controllers.GreenWave(scenario="arterial1x6", speed=0), ValueError, "speed"),
        (lambda: controllers.GreenWave(scenario="arterial1x6", cycle=1), ValueError, "cycle"),
        (lambda: controllers.offsets_of("diagonal"), ValueError, "no pattern 'diagonal'"),
        (lambda: controllers.search_fixed_cycle(seeds=()), ValueError, "seeds must hold"),
        (lambda: controllers.search_fixed_cycle(seeds=7), TypeError, "seeds must be a sequence"),
        (lambda: controllers.search_fixed_cycle(seeds=[-1]), ValueError, "each of seeds"),
        (lambda: controllers.search_fixed_cycle(cycles=[1]), ValueError, "each of cycles"),
        (lambda: controllers.search_fixed_cycle(cycles=()), ValueError, "cycles must hold"),
        (lambda: controllers.search_fixed_cycle(offsets=["diagonal"]), ValueError, "offsets"),
        (lambda: controllers.search_fixed_cycle(splits=["golden"]), ValueError, "splits"),
        (lambda: controllers.search_fixed_cycle(steps=0), ValueError, "steps must be"),
        (lambda: controllers.search_fixed_cycle(threads=0), ValueError, "threads"),
        (lambda: controllers.search_fixed_cycle(action_mode="both"), ValueError, "action_mode"),
        (lambda: controllers.standard(min_green=-3), ValueError, "min_green"),
    ],
)
def test_bad_plans_and_holds_are_refused_naming_the_setting(make, error, names):
    with pytest.raises(error, match=names):
        make()


def test_a_plan_with_rows_per_environment_takes_that_many():
    plan = controllers.FixedCycle(np.array([[20] * 9, [40] * 9]))
    with pytest.raises(ValueError, match="rows for 2 environments, not for 3"):
        plan(np.tile(observation(), (3, 1)))
    assert plan(GOOD).tolist() == [[False] * 9] * 2  # north/south first, as the lights show
