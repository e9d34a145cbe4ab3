"""A Gymnasium environment for signal control on the trafficsim world."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _compat, _core, layout
from ._one_call import Calls, one_call
from ._settings import Checked, Fixed
from .demand import MAX_RATE, Demand
from .layout import Layout
from .scenario import CLASSIC, Scenario

__all__ = [
    "SignalControlEnv", "ACTION_MODES", "MAX_ARRIVAL_RATE", "OBSERVATIONS", "RENDER_FPS", "REWARDS",
]

#: Arrivals are drawn ahead this many passes at a time for each world (4 KiB
#: a world in the classic world), in C++ by the thread that steps it; a
#: world's draws are one stream however the blocks fall.
PASSES_AHEAD = 256
#: The most vehicles a pass that arrival_rate (or a demand) may ask for at
#: an edge: far above what the roads take (three lanes an edge, 150 entries
#: an episode).
MAX_ARRIVAL_RATE = MAX_RATE
#: arrival_rate when neither it nor a demand is given.
DEFAULT_ARRIVAL_RATE = 0.05
#: What an action's value for a crossroads means: "flip" (1 flips its
#: signals now) or "phase" (1 asks for green on its north/south pair, 0 on
#: its east/west pair, for the whole step: it flips where its lights show
#: the other, and again wherever the clock flips them within the step).
ACTION_MODES = ("flip", "phase")
#: What a step's reward may be (an environment's `reward=`), besides a
#: callable reward(info, observation) -> float: "waiting" (the default),
#: "delay", "pressure" and "queue"; the environments' Rewards section says
#: what each is.
REWARDS = ("waiting", "delay", "pressure", "queue")
#: What an observation may hold (an environment's `observation=`).
OBSERVATIONS = layout.OBSERVATIONS
#: Steps a second a human render shows: a step of the default 10 passes is
#: then as long as 10 ticks of the window's loop, 10 ms each.
RENDER_FPS = 10


def whole_number(name: str, value: Any, low: int, high: int | None = None) -> int:
    """`value` as an int: TypeError unless it is a Python or numpy integer
    (not a bool, nor a float however whole), ValueError below `low` or
    above `high`."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, got {value!r}")
    if value < low or (high is not None and value > high):
        bounds = f"from {low} to {high}" if high is not None else f"{low} or more"
        raise ValueError(f"{name} must be {bounds}, got {value!r}")
    return int(value)


def passes_per_step_of(value: Any) -> int:
    """passes_per_step checked: a whole number from 1 to MAX_PASSES."""
    return whole_number("passes_per_step", value, 1, _core.MAX_PASSES)


def horizon_of(value: Any) -> int | None:
    """horizon checked: None or a whole number of steps, 1 or more."""
    return None if value is None else whole_number("horizon", value, 1)


def demand_of(arrival_rate: Any, demand: Any, scenario: Scenario = CLASSIC) -> Demand:
    """The demand an environment of `scenario` is made with: the uniform
    one of arrival_rate, or `demand` as Demand.of reads it, not both; with
    neither, the scenario's own demand, or the uniform one of
    DEFAULT_ARRIVAL_RATE. ValueError for a demand of lanes the scenario
    does not have."""
    if arrival_rate is not None and demand is not None:
        raise TypeError("give arrival_rate or demand, not both: arrival_rate is the uniform demand")
    if demand is not None:
        return scenario.demand_for(Demand.of(demand))
    if arrival_rate is None and scenario.demand is not None:
        return scenario.demand
    rate = DEFAULT_ARRIVAL_RATE if arrival_rate is None else arrival_rate
    if isinstance(rate, (bool, np.bool_)) or not isinstance(
        rate, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"arrival_rate must be a number, got {rate!r}")
    if not 0 <= rate <= MAX_ARRIVAL_RATE:
        raise ValueError(f"arrival_rate must be from 0 to {MAX_ARRIVAL_RATE:g}, got {rate!r}")
    return Demand.uniform(float(rate))


def checked_settings(
    scenario: Any, arrival_rate: Any, demand: Any, passes_per_step: Any, horizon: Any,
    render_mode: Any, action_mode: Any, render_modes: list[str],
) -> tuple[Scenario, Demand, int, int | None]:
    """The settings an environment is made with, checked: the scenario (as
    Scenario.of reads it), the demand (demand_of), the passes a step and
    the horizon. TypeError for one of the wrong type, ValueError for one
    out of range."""
    made_scenario = Scenario.of(scenario)
    made = demand_of(arrival_rate, demand, made_scenario)
    passes = passes_per_step_of(passes_per_step)
    steps = horizon_of(horizon)
    if render_mode is not None and render_mode not in render_modes:
        raise ValueError(f"render_mode must be None or one of {render_modes}, got {render_mode!r}")
    if action_mode not in ACTION_MODES:
        raise ValueError(f"action_mode must be one of {ACTION_MODES}, got {action_mode!r}")
    return made_scenario, made, passes, steps


def reward_of(value: Any) -> Any:
    """reward checked: one of REWARDS or a callable; ValueError otherwise."""
    if callable(value) or (isinstance(value, str) and value in REWARDS):
        return value
    raise ValueError(
        f"reward must be one of {REWARDS} or a callable reward(info, observation) -> float, "
        f"got {value!r}"
    )


def observation_of(value: Any) -> str:
    """observation checked: one of OBSERVATIONS; ValueError otherwise."""
    if isinstance(value, str) and value in OBSERVATIONS:
        return value
    raise ValueError(f"observation must be one of {OBSERVATIONS}, got {value!r}")


def built_in_reward(reward: Any) -> str:
    """The reward the C++ step computes: the one named, or for a callable
    (run after the step in Python) today's."""
    return "waiting" if callable(reward) else reward


def episode_generator(generator: np.random.Generator) -> np.random.Generator:
    """The arrivals of one episode of a demand that changes over the
    episode: a generator of their own, seeded by one draw of the
    environment's `generator` at the reset, so that what was drawn ahead
    for one episode never reaches the next, however far ahead it was."""
    return np.random.Generator(np.random.PCG64(int(generator.integers(2**63))))


def observation_space(scenario: Scenario = CLASSIC, observation: str = "queues") -> Any:
    """The space of one observation of `scenario`'s world, of that kind (one
    of OBSERVATIONS): int32, each part bounded by the scenario (its table,
    the lights' 0 and 1, its signal interval) or by layout.MAX_PHASE_TIME;
    (73,) for the window's world's "queues"."""
    shape = Layout.of(scenario, observation)
    high = np.full(shape.observation_size, scenario.table, dtype=np.int32)
    high[shape.lights] = 1
    high[shape.clock] = scenario.signal_interval - 1
    if shape.phase_time is not None:
        high[shape.phase_time] = layout.MAX_PHASE_TIME
    return _compat.Box(np.zeros(shape.observation_size, dtype=np.int32), high, dtype=np.int32)


def world_of(scenario: Scenario, measuring: bool = False) -> Any:
    """A fresh world of `scenario`: measured when `measuring` is True and it
    is the window's world (the measures are kept of it alone)."""
    if scenario.is_classic:
        return _core.World(measuring=measuring)
    return _core.World(scenario=scenario.core)


@layout.with_observation_table
class SignalControlEnv(_compat.Env):
    """Signal control on a trafficsim world of its own, with Gymnasium's
    interface.

    ## Description

    The world is the scenario's (trafficsim.Scenario; scenarios.md in the
    docs draws each named one): by default "classic", the window's world of
    100 x 80 cells, where three horizontal and three vertical roads cross
    at nine signalled crossroads (trafficsim.CROSSROADS: NW, N, NE, W, C,
    E, SW, S, SE). Vehicles queue, wait at red, hop over green and wrap at
    the edges; every signal flips every 40 passes on its own, and the agent
    flips crossroads besides. Each step carries out the action, then runs
    `passes_per_step` passes. Before each pass, vehicles arrive in numbers
    drawn from a Poisson distribution whose mean the demand gives for that
    pass of the episode: at each of the four edges (entering eastbound,
    westbound, northbound and southbound, each on a lane the world's own
    lane generator picks), or on each entry lane of a scenario with open
    edges; `arrival_rate` at every edge and pass (uniform arrivals, the
    default), or a trafficsim.Demand (`demand`: a rush hour, a main street,
    tidal flows, surges, ...). The counts are drawn by the environment's
    `np_random`. In the classic world a vehicle that reaches an edge comes
    back at the other, and at most 150 vehicles can be added after each
    reset, so arrivals raise the density until the table is full and later
    ones are refused. At open edges a vehicle that drives off the map
    leaves and its trip ends; an arrival whose entry cell is taken waits in
    its lane's entry queue and enters when the cell frees.

    A subclass of gymnasium.Env with Gymnasium's spaces when Gymnasium 1.0
    or later can be imported, so its wrappers and checkers take it;
    otherwise the same attributes with stand-in spaces.

    ## Action Space

    MultiBinary(crossroads): a value per crossroads in the order of
    `layout.crossroads` (CROSSROADS in the classic world: MultiBinary(9)),
    each a boolean or an integer or float equal to 0 or 1 (what a policy
    network emits), carried out before the step's first pass. With
    action_mode "flip" (the default) a 1 flips that crossroads' four
    signals; with "phase" a 1 asks for green on its north/south pair and
    a 0 on its east/west pair, and it flips only where its lights show
    the other. A phase holds for the whole step: after any pass in which
    the signal clock flipped every light, it is put back, so every pass of
    the step runs, and the step ends, with the phase asked for.

    ## Observation Space

    Box(0, ..., (observation_size,), int32), laid out as `layout` (a
    trafficsim.layout.Layout) names it; in the classic world (73,), as
    trafficsim.layout names it:

    {observation table}

    Any other scenario has the same three parts, its queues bounded by its
    table and its clock by its signal interval. That is the default
    observation, "queues"; `observation` chooses another (`layout` and
    observation_space follow it):

    - "waiting_moving": each approach's waiting vehicles (its queue, as in
      "queues", at layout.queues), then each approach's moving vehicles
      (layout.moving: the vehicles on the approach's lane cells, from the
      crossroads before it or the edge up to the cell before its signal,
      that moved in the last pass; after a reset, with no pass yet, every
      vehicle there), then the lights and the clock: 3 x approaches + 1
      values ((109,) in the classic world);
    - "phase_time": the "queues" observation, then for each crossroads
      (layout.phase_time) the passes since its own lights last changed (an
      action that flips them, or the signal clock's flip of every light;
      in "phase" mode a phase held against the clock has not changed), 0
      after a reset, at most layout.MAX_PHASE_TIME (10,000): 2 x
      approaches + 1 + crossroads values ((82,) in the classic world).

    ## Rewards

    As `reward` chooses, a float each step; none is ever -0.0:

    - "waiting" (the default): minus the vehicles standing still, summed
      over the step's passes.
    - "delay": minus the change in the total delay over the step: each
      pass, every vehicle on the map that made no plain step in it (a step
      of one cell onto free road: it stood, or only hopped over a signal)
      and every arrival waiting in an entry queue after it. Where the
      edges wrap there are no queues. At open edges it is the change in
      the trips' delay (info trip_delay, World.trips_under_way()).
    - "pressure": minus the sum over the crossroads of the absolute value
      of each one's pressure after the step, as max-pressure control
      defines it: the sum over its four approaches of the approach's queue
      less the queue its traffic joins next (layout.beyond: weighted by
      the turn shares; none where it leaves the map).
    - "queue": minus the approaches' queues after the step, summed.
    - a callable reward(info, observation) -> float, run in Python after
      the step with the step's info dict and observation.

    ## Starting State

    reset() makes the world as a fresh process has it and runs Setup: the
    roads, the classic world's 45 vehicles at fixed places (none at open
    edges) and every signal in its start light.

    ## Episode End

    The episode never terminates; it is truncated after `horizon` steps
    (never with horizon=None). Made by gymnasium.make(ENV_ID), Gymnasium's
    TimeLimit truncates it after max_episode_steps instead.

    ## Info

    At reset and after every step, the same keys: arrivals_placed and
    arrivals_refused in the step (0 at reset), episode_arrivals_placed and
    episode_arrivals_refused so far, steps (of the episode), vehicle_count,
    and queued_at (int64, (crossroads, 4)): each approach's queue summed
    over the step's passes (zeros at reset). At open edges besides, each
    a sum over the trips that ended in the step (a pass is a second):
    trips_finished, the vehicles that left the map in the step;
    trip_passes, the passes their trips took from arrival to exit (entry
    queue included); trip_delay, their delay: the passes each waited in
    its entry queue and those on the map in which it made no plain step
    (it stood, or only hopped over a signal), so that its travel time less
    its delay is its free-flow time (a lone vehicle through green has
    none; one held at red n passes, n + 1: the n it stood and the pass it
    only hopped); trip_waiting, the passes each waited in its entry queue
    and those it stood still on the map; trip_stops, the times each came
    to a stand on the map (a pass it stood after entering or after a pass
    it moved). And entry_waiting, the arrivals waiting in the entry queues
    after the step. An arrival is placed when it enters the map or joins
    an entry queue, and refused when its queue is full. The trips not yet
    ended are env.world.trips_under_way()'s.

    ## Arguments

    - arrival_rate: vehicles per pass at each edge, the Poisson mean, 0 to
      MAX_ARRIVAL_RATE (1000); with neither it nor `demand`, the scenario's
      demand, or 0.05.
    - demand: the arrivals' means pass by pass instead: a trafficsim.Demand,
      the name of a pattern (trafficsim.demand.NAMES), or a TOML file (a
      pathlib.Path, or a path ending in .toml); not with arrival_rate. A
      rate for each edge, or at open edges for each entry lane.
    - passes_per_step: passes a step runs, 1 to MAX_PASSES.
    - horizon: steps before the episode is truncated, or None.
    - render_mode: None, "rgb_array" (the map as the window draws it,
      (400, 500, 3) uint8 in the classic world: five pixels a cell, fewer
      where the map would be over 1,000 pixels wide or tall) or
      "human" (a window, with pygame, after the reset and every step,
      RENDER_FPS steps a second at most; RuntimeError when the environment
      is made where pygame or a display is missing).
    - action_mode: "flip" or "phase", as above.
    - scenario: the world's scenario: a trafficsim.Scenario, a name
      (trafficsim.scenario.NAMES) or a TOML file; None, the classic world.
    - reward: one of REWARDS ("waiting", "delay", "pressure", "queue") or
      a callable reward(info, observation) -> float, as above.
    - observation: one of OBSERVATIONS ("queues", "waiting_moving",
      "phase_time"), as above.

    TypeError for a setting of the wrong type (a passes_per_step or horizon
    that is not a whole number, 2.5 and 10.0 included; an arrival_rate
    that is not a number; arrival_rate and demand both given), ValueError
    for one out of range, an unknown mode, pattern, scenario, reward or
    observation (the message names the argument and its choices), or a demand
    that does not hold (Demand says which field) or has rates for lanes the
    scenario does not have, all when the environment is made.

    ## Seeding and determinism

    reset(seed=...) seeds `np_random` as Gymnasium does (an int, or a
    numpy SeedSequence); reset() without one goes on with the arrivals
    where the last episode left them. With a demand that changes over the
    episode, each episode's arrivals come from a generator of their own,
    seeded by one draw of `np_random` at its reset, as what was drawn ahead
    for one episode's passes does not fit the next. Setting np_random drops
    what was drawn ahead from the one before. The same seed and the same
    actions give the same episode, bit for bit. The environment owns its
    World (`world`; measured in the classic world), so environments in one
    process are independent, and it pickles and deep-copies with its world
    and its arrival generator: the copy goes on bit for bit.

    ## Calls, threads and signals

    A step is one call into C++ without the GIL, which draws the arrivals
    as it goes (256 passes ahead, with numpy's own Poisson distribution,
    value by value as Generator.poisson draws them). One call at a time:
    step(), reset() or close() while another runs, from another thread or
    from a signal handler inside a step, raises RuntimeError and touches
    nothing. Ctrl-C stops a long step after a whole pass with
    KeyboardInterrupt; the episode cannot go on from there, and step()
    raises RuntimeError until reset() starts the next one.

    ## Examples

    >>> import numpy as np, trafficsim
    >>> env = trafficsim.SignalControlEnv(arrival_rate=0.1, passes_per_step=10)
    >>> observation, info = env.reset(seed=1)
    >>> observation.shape, observation.dtype.name
    ((73,), 'int32')
    >>> int(observation[trafficsim.CLOCK]), info["vehicle_count"]
    (0, 50)
    >>> observation, reward, terminated, truncated, info = env.step(np.zeros(9))
    >>> reward, terminated, truncated, info["steps"]
    (-28.0, False, False, 1)
    >>> queues, lights, clock = trafficsim.layout.by_crossroads(observation)
    >>> queues.shape, int(clock)
    ((9, 4), 10)

    A 4 x 4 grid with open edges:

    >>> grid = trafficsim.SignalControlEnv(scenario="grid4x4")
    >>> observation, info = grid.reset(seed=1)
    >>> observation.shape, grid.action_space.shape, info["entry_waiting"]
    ((129,), (16,), 0)

    ## Version History

    - v0: the first version. Since then: `demand`, which leaves the episodes
      of arrival_rate as they were; and the "phase" action holds through the
      whole step (it was carried out before the first pass only, so the
      clock could flip it within the step), which changes episodes in
      "phase" mode only. Episodes unchanged since: passes_per_step and
      horizon set later are checked, the other settings are fixed
      (AttributeError); `scenario`, the classic world's episodes as they
      were; `reward` and `observation` (fixed when it is made), whose
      defaults are the reward and observation as they were; the info's
      trip_delay, trip_waiting and trip_stops at open edges.
    """

    metadata: dict[str, Any] = {"render_modes": ["human", "rgb_array"], "render_fps": RENDER_FPS}
    # The call guard (one_call), made first in __init__; None on an object
    # whose __init__ never ran, which Gymnasium's __del__ may still close.
    _calls: Calls | None = None

    # Settings: these two may change between calls (checked as the
    # constructor checks them), the others are fixed when it is made.
    passes_per_step = Checked(passes_per_step_of)
    horizon = Checked(horizon_of)
    scenario = Fixed()
    demand = Fixed()
    arrival_rate = Fixed()
    render_mode = Fixed()
    action_mode = Fixed()
    reward = Fixed()
    observation = Fixed()

    def __init__(
        self,
        arrival_rate: float | None = None,
        passes_per_step: int = 10,
        horizon: int | None = 1000,
        render_mode: str | None = None,
        action_mode: str = "flip",
        demand: Any = None,
        scenario: Any = None,
        reward: Any = "waiting",
        observation: str = "queues",
    ) -> None:
        self._calls = Calls()
        self.scenario, self.demand, self.passes_per_step, self.horizon = checked_settings(
            scenario, arrival_rate, demand, passes_per_step, horizon, render_mode, action_mode,
            self.metadata["render_modes"],
        )
        self.reward = reward_of(reward)
        self.observation = observation_of(observation)
        #: The uniform demand's rate, None for any other demand.
        self.arrival_rate = self.demand.uniform_rate
        self.render_mode = render_mode
        self.action_mode = action_mode
        self._phases = action_mode == "phase"
        #: Where each part of an observation lies, and where traffic goes.
        self.layout = Layout.of(self.scenario, self.observation)
        self.observation_space = observation_space(self.scenario, self.observation)
        self.action_space = _compat.MultiBinary(self.layout.crossroads_count)
        self._window = None
        if render_mode == "human":
            from ._human import MapWindow

            self._window = MapWindow(RENDER_FPS, "trafficsim")
        self.world = world_of(self.scenario, measuring=True)
        # The episode, its arrivals and its generator, stepped and reset in
        # C++ (python/src/VectorSteps.h), as one world of a vector
        # environment is.
        self._steps = _core._VectorSteps(
            [self.world], [self.demand], PASSES_AHEAD, "Single", _compat.generator,
            episode_generator, built_in_reward(self.reward), self.observation,
        )

    @property
    def np_random(self) -> np.random.Generator:
        """The arrival generator: seeded by reset(seed=...), from fresh
        entropy when first used without one. Setting it (a numpy Generator)
        drops what was drawn ahead from the one before."""
        return self._steps.generators()[0]

    @np_random.setter
    def np_random(self, value: np.random.Generator) -> None:
        if not isinstance(value, np.random.Generator):
            raise TypeError(f"np_random must be a numpy Generator, got {value!r}")
        self._steps.set_generator(0, value)

    # Where Gymnasium's checkers look for it.
    _np_random = np_random

    @property
    def np_random_seed(self) -> int:
        """The seed np_random came from (-1 where it was set as a Generator),
        as Gymnasium gives it."""
        return self._steps.seeds()[0]

    @one_call
    def reset(
        self, *, seed: Any = None, options: dict[str, Any] | None = None
    ) -> tuple[npt.NDArray[np.int32], dict[str, Any]]:
        """Starts an episode: the world as a fresh process has it, Setup, and
        the arrival generator `np_random` seeded with `seed` whenever one is
        given (a Python int, or a numpy SeedSequence such as
        SeedSequence(s).spawn(n) gives), as Gymnasium seeds it; otherwise
        the arrivals go on where the last episode left them (the first time
        without a seed, from fresh entropy). Returns the first observation
        and the info dict. `options` is accepted and ignored. A seed
        Gymnasium refuses is refused (numpy integers among them)."""
        del options
        seeded = None if seed is None else _compat.generator(seed)
        result = self._steps.reset([seeded], None)
        self._show()
        return result

    @one_call
    def step(
        self, action: Any
    ) -> tuple[npt.NDArray[np.int32], float, bool, bool, dict[str, Any]]:
        """Carries out the action, runs the step's passes with their
        arrivals and returns (observation, reward, terminated, truncated,
        info). Raises ValueError, changing nothing, for an action that is
        not a value for each crossroads, each a boolean or equal to 0 or 1;
        RuntimeError before reset(), and after a step that was interrupted
        until the next reset()."""
        result = self._steps.step(action, self.passes_per_step, self.horizon or 0, 1, self._phases)
        if callable(self.reward):
            observation, _, terminated, truncated, info = result
            result = (observation, float(self.reward(info, observation)), terminated, truncated,
                      info)
        self._show()
        return result

    def render(self) -> npt.NDArray[np.uint8] | None:
        """The map as the window draws it, (400, 500, 3) RGB in the classic
        world (five pixels a cell, fewer on a map of over 1,000), when the render mode is "rgb_array";
        None otherwise (in "human" mode the window shows it after every
        step)."""
        return self.world.render() if self.render_mode == "rgb_array" else None

    @one_call
    def close(self) -> None:
        """Closes the window of the "human" render mode, if any; the world
        goes with the environment."""
        if self._window is not None:
            self._window.close()

    def _show(self) -> None:
        if self._window is not None:
            self._window.show(self.world.render())
