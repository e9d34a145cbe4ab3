"""Demand patterns: each named pattern's rates against its definition, pass
by pass; the rates the same however they are asked for; the draws against
the rates; arrival_rate as the uniform demand, as before there were
demands; every environment taking one; and the bad input refused when the
environment is made. (The vector environment with demands against
SyncVectorEnv is in test_gymnasium.py.)"""

import copy
import pickle

import numpy as np
import pytest

import trafficsim
from trafficsim import Demand
from trafficsim.demand import NAMES


def ramp(p, first, last, start, passes):
    return start + (last - start) * (p - first) / passes


# Each pattern's rates at pass p (east, west, north, south), written out
# from what NAMES says of it.
DEFINITIONS = {
    "uniform": lambda p: (0.05,) * 4,
    "main-street": lambda p: (0.08, 0.08, 0.02, 0.02),
    "rush-hour": lambda p: (
        (ramp(p, 0, 0.09, 0.02, 4000),) * 4 if p < 4000
        else (0.09,) * 4 if p < 6000
        else (ramp(p, 6000, 0.02, 0.09, 4000),) * 4 if p < 10000
        else (0.02,) * 4
    ),
    "tidal": lambda p: (0.09, 0.02, 0.02, 0.09) if p % 10000 < 5000 else (0.02, 0.09, 0.09, 0.02),
    "gridlock": lambda p: (0.5,) * 4,
}


@pytest.mark.parametrize("name", DEFINITIONS)
def test_each_pattern_gives_the_rates_of_its_definition(name):
    passes = np.arange(0, 25_000, 7)
    rates = Demand.named(name).rates(0, 25_000)[passes]
    expected = np.array([DEFINITIONS[name](p) for p in passes])
    np.testing.assert_allclose(rates, expected, rtol=0, atol=1e-12)


def test_surges_are_quiet_but_for_seeded_surges_of_their_size():
    rates = Demand.named("surges").rates(0, 10_000)
    surging = rates > 0.03
    assert set(np.unique(rates)) == {0.03, 0.3}
    assert not surging.sum(axis=1).max() > 1  # one edge at a time
    starts = np.flatnonzero(np.diff(surging.any(axis=1).astype(int)) == 1) + 1
    lengths = np.diff(np.flatnonzero(np.diff(np.r_[0, surging.any(axis=1), 0])))[::2]
    assert len(starts) + surging[0].any() == 6 and all(200 <= n <= 400 for n in lengths)
    np.testing.assert_array_equal(Demand.named("surges").rates(10_000, 10_000), rates)  # repeats
    np.testing.assert_array_equal(Demand.named("surges", seed=0).rates(0, 10_000), rates)
    assert not np.array_equal(Demand.named("surges", seed=1).rates(0, 10_000), rates)


@pytest.mark.parametrize("name", NAMES)
def test_rates_are_the_same_however_the_passes_are_asked_for(name):
    demand = Demand.named(name)
    whole = demand.rates(0, 21_000)
    cuts = [0, 1, 255, 4000, 4001, 9999, 16384, 21_000]
    pieces = np.concatenate([demand.rates(a, b - a) for a, b in zip(cuts, cuts[1:])])
    assert pieces.tobytes() == whole.tobytes()
    assert Demand.named(name).description == NAMES[name]


def test_segments_ramp_hold_and_repeat():
    ramp_then_hold = Demand([(4, 0.0, 0.4), (2, (0.1, 0.2, 0.3, 0.4))])
    assert ramp_then_hold.rates(0, 8)[:, 0].tolist() == [0.0, 0.1, 0.2, 0.30000000000000004, 0.1, 0.1, 0.1, 0.1]
    assert ramp_then_hold.rates(7, 1).tolist() == [[0.1, 0.2, 0.3, 0.4]]
    repeated = Demand([(2, 0.5), {"passes": 1, "rates": 0.0}], repeat=True)
    assert repeated.rates(0, 7)[:, 2].tolist() == [0.5, 0.5, 0.0, 0.5, 0.5, 0.0, 0.5]
    assert not ramp_then_hold.constant and Demand([(3, 0.2), (5, 0.2)]).constant


def test_draws_follow_the_rates():
    """The arrivals a seeded environment draws, summed over windows of
    1,000 passes at each edge, lie within five standard deviations of what
    the rates give: a deterministic check (the seed is fixed)."""
    demand = Demand.named("tidal")
    block = trafficsim.env.PASSES_AHEAD
    env = trafficsim.SignalControlEnv(demand=demand, passes_per_step=block)
    env.reset(seed=3)
    blocks = []
    for _ in range(-(-16_000 // block)):
        env.step(np.zeros(9))  # draws a block of its own and takes it all
        blocks.append(env._steps.view("arrivals")[0].copy())
    drawn = np.concatenate(blocks)[:16_000].reshape(16, 1000, 4).sum(axis=1)
    expected = demand.rates(0, 16_000).reshape(16, 1000, 4).sum(axis=1)
    assert np.all(np.abs(drawn - expected) < 5 * np.sqrt(expected) + 1)
    assert drawn[:5, 0].mean() > 3 * drawn[:5, 1].mean()  # eastbound heavy, then westbound
    assert drawn[5:10, 1].mean() > 3 * drawn[5:10, 0].mean()


# What the environments gave before demands, for the same seed and actions
# (made with arrival_rate, a reset without a seed halfway): a digest of the
# observations, rewards and truncations.
BEFORE_DEMANDS = {"single": "aeca115d4c9c8c7f", "vector": "58d5ca2c50fc5cb9"}


def digest(parts):
    import hashlib

    h = hashlib.sha256()
    for part in parts:
        h.update(np.ascontiguousarray(part).tobytes())
    return h.hexdigest()[:16]


@pytest.mark.parametrize("demand", [None, "uniform", Demand.uniform(0.3)])
def test_arrival_rate_gives_the_episodes_it_gave_before_demands(demand):
    actions = np.random.default_rng(3).random((80, 9)) < 0.2
    given = {"demand": demand} if demand is not None else {"arrival_rate": 0.3}
    if demand == "uniform":
        given = {"demand": Demand.uniform(0.3)}
    env = trafficsim.SignalControlEnv(passes_per_step=7, horizon=None, **given)
    parts = [env.reset(seed=11)[0]]
    for k in range(80):
        if k == 40:
            parts.append(env.reset()[0])
        observation, reward, *_ = env.step(actions[k])
        parts += [observation, np.float64(reward)]
    assert digest(parts) == BEFORE_DEMANDS["single"]
    vector = trafficsim.VectorSignalControlEnv(3, passes_per_step=7, horizon=25, threads=2, **given)
    parts = [vector.reset(seed=11)[0]]
    for k in range(80):
        observations, rewards, _, truncated, _ = vector.step(np.tile(actions[k], (3, 1)))
        parts += [observations, rewards, truncated]
    assert digest(parts) == BEFORE_DEMANDS["vector"]
    assert env.arrival_rate == 0.3 and vector.arrival_rate == 0.3


def test_the_default_demand_is_the_uniform_one():
    steps = []
    for env in (trafficsim.SignalControlEnv(), trafficsim.SignalControlEnv(demand="uniform")):
        env.reset(seed=2)
        steps.append([env.step(np.zeros(9))[0] for _ in range(20)])
    np.testing.assert_array_equal(steps[0], steps[1])
    assert trafficsim.SignalControlEnv().demand == Demand.uniform(0.05)


def test_every_environment_takes_a_demand(tmp_path):
    toml = tmp_path / "evening.toml"
    toml.write_text('name = "evening"\nrepeat = true\n[[segment]]\npasses = 300\nrates = 0.1\n'
                    'to = [0.4, 0.0, 0.1, 0.1]\n[[segment]]\npasses = 200\nrates = 0.02\n')
    for demand in ("rush-hour", Demand.named("surges", seed=4), toml, str(toml)):
        single = trafficsim.SignalControlEnv(demand=demand, passes_per_step=50)
        agents = trafficsim.SignalControlParallelEnv(demand=demand, passes_per_step=50)
        vector = trafficsim.VectorSignalControlEnv(2, demand=demand, passes_per_step=50)
        assert single.demand == agents.env.demand == vector.demand == Demand.of(demand)
        assert single.arrival_rate is None
        first = single.reset(seed=5)[0]
        assert np.array_equal(agents.reset(seed=5)[0]["C"][:4], first[16:20])
        steps = [single.step(np.zeros(9))[0] for _ in range(3)]
        vector.reset(seed=5)
        assert np.array_equal(vector.step(np.zeros((2, 9)))[0][0], steps[0])
    assert Demand.from_toml(toml).name == "evening"


def test_an_environment_with_a_demand_pickles_and_goes_on_bit_for_bit():
    env = trafficsim.SignalControlEnv(demand="rush-hour", passes_per_step=100)
    env.reset(seed=1)
    for _ in range(30):
        env.step(np.zeros(9))
    for copied in (lambda e: pickle.loads(pickle.dumps(e)), copy.deepcopy):
        twin = copied(env)
        for _ in range(30):
            np.testing.assert_array_equal(twin.step(np.ones(9))[0], env.step(np.ones(9))[0])
        twin.reset()
        env.reset()
        np.testing.assert_array_equal(twin.step(np.ones(9))[0], env.step(np.ones(9))[0])


@pytest.mark.parametrize(
    "make, kind, field",
    [
        (lambda: Demand([(10, -0.1)]), ValueError, "rates at the east edge"),
        (lambda: Demand([(10, float("nan"))]), ValueError, "rates at the east edge"),
        (lambda: Demand([(10, (0.1, 0.1, float("inf"), 0.1))]), ValueError, "north edge"),
        (lambda: Demand([(10, 0.1, 1e9)]), ValueError, "to at the east edge"),
        (lambda: trafficsim.SignalControlEnv(demand=Demand([(10, (0.1, 0.2, 0.3))])), ValueError,
         "demand has 3 rates a pass"),
        (lambda: Demand([(0, 0.1)]), ValueError, "segment 1 passes"),
        (lambda: Demand([(2.5, 0.1)]), TypeError, "segment 1 passes"),
        (lambda: Demand([(10, "0.1")]), TypeError, "segment 1 rates"),
        (lambda: Demand([]), ValueError, "at least one segment"),
        (lambda: Demand((10, 0.1)), TypeError, "segment 1 must be"),
        (lambda: Demand([{"passes": 3, "rate": 0.1}]), ValueError, "no field 'rate'"),
        (lambda: Demand([(3, 0.1)], repeat="yes"), TypeError, "repeat"),
        (lambda: Demand.named("rush"), ValueError, "no demand pattern is named 'rush'"),
        (lambda: Demand.named("surges", count=60), ValueError, "do not fit"),
        (lambda: Demand.named("tidal", weight=3), ValueError, "demand 'tidal'"),
        (lambda: Demand.from_toml("[[segment]]\npasses = 3\nrates = 0.1\nrates = 0.2\n"),
         ValueError, "does not parse"),
        (lambda: Demand.from_toml("[[segment]]\npasses = 0\nrates = 0.1\n"), ValueError,
         "segment 1 passes"),
        (lambda: Demand.from_toml("name = 'x'\n"), ValueError, "needs at least one"),
        (lambda: Demand.from_toml("/no/such/demand.toml"), ValueError, "cannot read"),
        (lambda: trafficsim.SignalControlEnv(demand=3), TypeError, "demand must be"),
        (lambda: trafficsim.SignalControlEnv(arrival_rate=0.1, demand="tidal"), TypeError,
         "not both"),
        (lambda: trafficsim.SignalControlParallelEnv(demand="nope"), ValueError, "'nope'"),
        (lambda: trafficsim.VectorSignalControlEnv(2, demand=["tidal"]), ValueError,
         "a list of 1"),
        (lambda: trafficsim.VectorSignalControlEnv(2, demand=["tidal", Demand.named("x")]),
         ValueError, "'x'"),
        (lambda: trafficsim.VectorSignalControlEnv(2, demand=["tidal", "nope"]), ValueError,
         "demand[1]"),
    ],
)
def test_bad_demands_are_refused_when_made_naming_the_field(make, kind, field):
    with pytest.raises(kind) as refused:
        make()
    assert field in str(refused.value)


@pytest.mark.parametrize(
    "make, kind, message",
    [
        (lambda: Demand.named("rush-hour", rise=0), ValueError,
         "^demand 'rush-hour': rise must be 1 pass or more, got 0$"),
        (lambda: Demand.named("rush-hour", top=2.5), TypeError, "top must be a whole number"),
        (lambda: Demand.named("rush-hour", base=-1), ValueError, "base must be from 0 to 1000"),
        (lambda: Demand.named("rush-hour", peak="x"), TypeError, "peak must be a number, got 'x'"),
        (lambda: Demand.named("tidal", half=0), ValueError, "half must be 1 pass or more"),
        (lambda: Demand.named("tidal", heavy=float("nan")), ValueError, "heavy must be from 0"),
        (lambda: Demand.named("main-street", side=-0.1), ValueError, "side must be from 0"),
        (lambda: Demand.named("main-street", main=True), TypeError, "main must be a number"),
        (lambda: Demand.named("surges", surge=-1), ValueError, "surge must be from 0"),
        (lambda: Demand.named("surges", base=1e9), ValueError, "base must be from 0"),
        (lambda: Demand.named("uniform", rate=2000), ValueError, "rate must be from 0"),
        (lambda: Demand.named("gridlock", rate=-1), ValueError, "rate must be from 0"),
        (lambda: Demand.uniform(-1), ValueError, "rate must be from 0"),
        (lambda: Demand.named("tidal", weight=3), ValueError, "no option 'weight': heavy, light"),
    ],
)
def test_a_patterns_options_are_checked_by_the_names_the_user_gave(make, kind, message):
    with pytest.raises(kind, match=message) as refused:
        make()
    assert "segment" not in str(refused.value)


def test_every_public_member_of_a_demand_is_in_its_docstring():
    """What a Demand offers is said where help(Demand) shows it."""
    import re

    public = sorted(name for name in dir(Demand) if not name.startswith("_"))
    assert [name for name in public if not re.search(rf"\b{name}\b", Demand.__doc__)] == []
