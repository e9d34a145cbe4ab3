"""A Gymnasium environment for signal control on the trafficsim world."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _compat, _core, layout
from ._one_call import Calls, one_call
from ._settings import Checked, Fixed
from .demand import MAX_RATE, Demand

__all__ = ["SignalControlEnv", "ACTION_MODES", "MAX_ARRIVAL_RATE", "RENDER_FPS"]

# Arrivals are drawn for this many passes at a time: one call into numpy's
# generator for many steps is what keeps a step cheap, and a fixed block keeps
# the memory they take the same for any passes_per_step (256 KiB of counts,
# and numpy's own int64 draws beside them while it draws: about 1 MiB).
_DRAWN_PASSES = 16384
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


def demand_of(arrival_rate: Any, demand: Any) -> Demand:
    """The demand an environment is made with: the uniform one of
    arrival_rate, or `demand` as Demand.of reads it; not both."""
    if arrival_rate is not None and demand is not None:
        raise TypeError("give arrival_rate or demand, not both: arrival_rate is the uniform demand")
    if demand is not None:
        return Demand.of(demand)
    rate = DEFAULT_ARRIVAL_RATE if arrival_rate is None else arrival_rate
    if isinstance(rate, (bool, np.bool_)) or not isinstance(
        rate, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"arrival_rate must be a number, got {rate!r}")
    if not 0 <= rate <= MAX_ARRIVAL_RATE:
        raise ValueError(f"arrival_rate must be from 0 to {MAX_ARRIVAL_RATE:g}, got {rate!r}")
    return Demand.uniform(float(rate))


def checked_settings(
    arrival_rate: Any, demand: Any, passes_per_step: Any, horizon: Any, render_mode: Any,
    action_mode: Any, render_modes: list[str],
) -> tuple[Demand, int, int | None]:
    """The settings an environment is made with, checked: the demand (the
    uniform one of arrival_rate, or `demand` as Demand.of reads it; not
    both), the passes a step and the horizon. TypeError for one of the
    wrong type, ValueError for one out of range."""
    made = demand_of(arrival_rate, demand)
    passes = passes_per_step_of(passes_per_step)
    steps = horizon_of(horizon)
    if render_mode is not None and render_mode not in render_modes:
        raise ValueError(f"render_mode must be None or one of {render_modes}, got {render_mode!r}")
    if action_mode not in ACTION_MODES:
        raise ValueError(f"action_mode must be one of {ACTION_MODES}, got {action_mode!r}")
    return made, passes, steps


def unfinished(call: str, error: BaseException | None = None) -> str:
    """Why no step can run after `call` ("step", "reset") stopped part of
    the way through, by `error` where it is known."""
    return _core._unfinished(call, "" if error is None else type(error).__name__)


def arrival_means(demand: Demand) -> Any:
    """What numpy's poisson() takes for a constant demand's arrivals at the
    four edges: its one rate, where every edge has it (which numpy draws
    twice as fast), else its four."""
    rate = demand.uniform_rate
    return demand.rates(0, 1)[0] if rate is None else rate


def episode_generator(generator: np.random.Generator) -> np.random.Generator:
    """The arrivals of one episode of a demand that changes over the
    episode: a generator of their own, seeded by one draw of the
    environment's `generator` at the reset, so that what was drawn ahead
    for one episode never reaches the next, however far ahead it was."""
    return np.random.Generator(np.random.PCG64(int(generator.integers(2**63))))


def observation_space() -> Any:
    """The space of one observation: int32, shape (73,), each part bounded
    by the world's constants."""
    high = np.full(layout.OBSERVATION_SIZE, _core.MAX_VEHICLES, dtype=np.int32)
    high[layout.LIGHTS] = 1
    high[layout.CLOCK] = _core.SIGNAL_INTERVAL - 1
    return _compat.Box(np.zeros(layout.OBSERVATION_SIZE, dtype=np.int32), high, dtype=np.int32)


@layout.with_observation_table
class SignalControlEnv(_compat.Env):
    """Signal control on a trafficsim world of its own, with Gymnasium's
    interface.

    ## Description

    The world is 100 x 80 cells: three horizontal and three vertical roads
    cross at nine signalled crossroads (trafficsim.CROSSROADS: NW, N, NE,
    W, C, E, SW, S, SE). Vehicles queue, wait at red, hop over green and
    wrap at the edges; every signal flips every 40 passes on its own, and
    the agent flips crossroads besides. Each step carries out the action,
    then runs `passes_per_step` passes. Before each pass, vehicles arrive
    at each of the four edges (entering eastbound, westbound, northbound
    and southbound) in numbers drawn from a Poisson distribution whose mean
    the demand gives for that pass of the episode: `arrival_rate` at every
    edge and pass (uniform arrivals, the default), or a trafficsim.Demand
    (`demand`: a rush hour, a main street, tidal flows, surges, ...). The
    counts are drawn by the environment's `np_random`; the lane of each
    vehicle comes from the world's own lane generator. The world's rules stay: a
    vehicle that reaches an edge comes back at the other, and at most 150
    vehicles can be added after each reset, so arrivals raise the density
    until the table is full and later ones are refused.

    A subclass of gymnasium.Env with Gymnasium's spaces when Gymnasium 1.0
    or later can be imported, so its wrappers and checkers take it;
    otherwise the same attributes with stand-in spaces.

    ## Action Space

    MultiBinary(9): a value per crossroads in the order of CROSSROADS,
    each a boolean or an integer or float equal to 0 or 1 (what a policy
    network emits), carried out before the step's first pass. With
    action_mode "flip" (the default) a 1 flips that crossroads' four
    signals; with "phase" a 1 asks for green on its north/south pair and
    a 0 on its east/west pair, and it flips only where its lights show
    the other. A phase holds for the whole step: after any pass in which
    the signal clock flipped every light, it is put back, so every pass of
    the step runs, and the step ends, with the phase asked for.

    ## Observation Space

    Box(0, ..., (73,), int32), laid out as trafficsim.layout names it:

    {observation table}

    ## Rewards

    Minus the vehicles waiting, summed over the step's passes (0.0 when
    nobody waits).

    ## Starting State

    reset() makes the world as a fresh process has it and runs Setup: the
    six roads, 45 vehicles at fixed places and the 36 signals in their
    start lights.

    ## Episode End

    The episode never terminates; it is truncated after `horizon` steps
    (never with horizon=None). Made by gymnasium.make(ENV_ID), Gymnasium's
    TimeLimit truncates it after max_episode_steps instead.

    ## Info

    At reset and after every step, the same keys: arrivals_placed and
    arrivals_refused in the step (0 at reset), episode_arrivals_placed and
    episode_arrivals_refused so far, steps (of the episode), vehicle_count,
    and queued_at (int64, (9, 4), crossroads by approaches): each
    approach's queue summed over the step's passes (zeros at reset).

    ## Arguments

    - arrival_rate: vehicles per pass at each edge, the Poisson mean, 0 to
      MAX_ARRIVAL_RATE (1000); 0.05 when neither it nor `demand` is given.
    - demand: the arrivals' means pass by pass instead: a trafficsim.Demand,
      the name of a pattern (trafficsim.demand.NAMES), or a TOML file (a
      pathlib.Path, or a path ending in .toml); not with arrival_rate.
    - passes_per_step: passes a step runs, 1 to MAX_PASSES.
    - horizon: steps before the episode is truncated, or None.
    - render_mode: None, "rgb_array" (the map as the window draws it,
      (400, 500, 3) uint8) or "human" (a window, with pygame, after the
      reset and every step, RENDER_FPS steps a second at most; RuntimeError
      when the environment is made where pygame or a display is missing).
    - action_mode: "flip" or "phase", as above.

    TypeError for a setting of the wrong type (a passes_per_step or horizon
    that is not a whole number, 2.5 and 10.0 included; an arrival_rate
    that is not a number; arrival_rate and demand both given), ValueError
    for one out of range, an unknown mode or pattern, or a demand that does
    not hold (Demand says which field), all when the environment is made.

    ## Seeding and determinism

    reset(seed=...) seeds `np_random` as Gymnasium does (an int, or a
    numpy SeedSequence); reset() without one goes on with the arrivals
    where the last episode left them. With a demand that changes over the
    episode, each episode's arrivals come from a generator of their own,
    seeded by one draw of `np_random` at its reset, as what was drawn ahead
    for one episode's passes does not fit the next. The same seed and the
    same actions give the same episode, bit for bit. The environment owns its World
    (`world`, measured), so environments in one process are independent,
    and it pickles and deep-copies with its world and its arrival
    generator: the copy goes on bit for bit.

    ## Calls, threads and signals

    Arrivals are drawn 16,384 passes at a time (about 1 MiB while
    drawing), whatever passes_per_step is. One call at a time: step(),
    reset() or close() while another runs, from another thread or from a
    signal handler inside a step, raises RuntimeError and touches nothing.
    Ctrl-C stops a long step after a whole pass with KeyboardInterrupt;
    the episode cannot go on from there, and step() raises RuntimeError
    until reset() starts the next one.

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

    ## Version History

    - v0: the first version. Since then: `demand`, which leaves the episodes
      of arrival_rate as they were; and the "phase" action holds through the
      whole step (it was carried out before the first pass only, so the
      clock could flip it within the step), which changes episodes in
      "phase" mode only. Episodes unchanged since: passes_per_step and
      horizon set later are checked, the other settings are fixed
      (AttributeError).
    """

    metadata: dict[str, Any] = {"render_modes": ["human", "rgb_array"], "render_fps": RENDER_FPS}
    # The call guard (one_call), made first in __init__; None on an object
    # whose __init__ never ran, which Gymnasium's __del__ may still close.
    _calls: Calls | None = None

    # Settings: these two may change between calls (checked as the
    # constructor checks them), the others are fixed when it is made.
    passes_per_step = Checked(passes_per_step_of)
    horizon = Checked(horizon_of)
    demand = Fixed()
    arrival_rate = Fixed()
    render_mode = Fixed()
    action_mode = Fixed()


    def __init__(
        self,
        arrival_rate: float | None = None,
        passes_per_step: int = 10,
        horizon: int | None = 1000,
        render_mode: str | None = None,
        action_mode: str = "flip",
        demand: Any = None,
    ) -> None:
        self.demand, self.passes_per_step, self.horizon = checked_settings(
            arrival_rate, demand, passes_per_step, horizon, render_mode, action_mode,
            self.metadata["render_modes"],
        )
        #: The uniform demand's rate, None for any other demand.
        self.arrival_rate = self.demand.uniform_rate
        self.render_mode = render_mode
        self.action_mode = action_mode
        self._phases = action_mode == "phase"
        self.observation_space = observation_space()
        self.action_space = _compat.MultiBinary(layout.CROSSROADS_COUNT)
        self._window = None
        if render_mode == "human":
            from ._human import MapWindow

            self._window = MapWindow(RENDER_FPS, "trafficsim")
        self._calls = Calls()
        self.world = _core.World(measuring=True)
        self._arrivals = np.zeros((0, 4), dtype=np.int32)
        self._next = 0
        # A demand that changes over the episode draws each episode's
        # arrivals from a generator of its own (episode_generator), the
        # passes drawn so far counted from the reset; a constant one draws
        # from np_random, across episodes.
        self._episode_rng: np.random.Generator | None = None
        self._drawn = 0
        self._steps = 0
        self._placed = 0
        self._refused = 0
        # Why no step can run now, or None when one can.
        self._stuck: str | None = "call reset() before step()"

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
        # Checked before anything changes: a seed refused leaves all as it was.
        seeded = None if seed is None else _compat.generator(seed)
        # Until the reset is whole, an error (Ctrl-C) leaves no episode to step.
        self._stuck = unfinished("reset")
        if seeded is not None:
            self._np_random, self._np_random_seed = seeded
        if seed is not None or not self.demand.constant:
            # Arrivals drawn ahead come from the stream before the seed, or
            # belong to the last episode's passes.
            self._arrivals = np.zeros((0, 4), dtype=np.int32)
            self._next = 0
        if not self.demand.constant:
            self._episode_rng = episode_generator(self.np_random)
            self._drawn = 0
        self.world.reset()
        self.world.setup()
        self._steps = 0
        self._placed = 0
        self._refused = 0
        observation = np.empty(layout.OBSERVATION_SIZE, dtype=np.int32)
        self.world._observe(observation)
        queued = np.zeros(layout.APPROACH_COUNT, dtype=np.int64)
        info = self._info(0, 0, queued, self.world.vehicle_count())
        self._stuck = None
        self._show()
        return observation, info

    @one_call
    def step(
        self, action: Any
    ) -> tuple[npt.NDArray[np.int32], float, bool, bool, dict[str, Any]]:
        """Carries out the action, runs the step's passes with their
        arrivals and returns (observation, reward, terminated, truncated,
        info). Raises ValueError, changing nothing, for an action that is
        not 9 values each a boolean or equal to 0 or 1; RuntimeError before
        reset(), and after a step that was interrupted until the next
        reset()."""
        if self._stuck is not None:
            raise RuntimeError(self._stuck)
        bits = _core._action_bits(action)
        # Until the step is whole, an error (Ctrl-C) leaves an episode that
        # cannot go on.
        self._stuck = unfinished("step")
        try:
            observation = np.empty(layout.OBSERVATION_SIZE, dtype=np.int32)
            queued = np.zeros(layout.APPROACH_COUNT, dtype=np.int64)
            placed = refused = waiting = 0
            phases = self._phases
            remaining = self.passes_per_step
            while remaining > 0:
                if self._next == len(self._arrivals):
                    self._draw_arrivals()
                take = min(remaining, len(self._arrivals) - self._next)
                arrivals = self._arrivals[self._next : self._next + take]
                self._next += take
                remaining -= take
                more_placed, more_refused, more_waiting, vehicles = self.world._env_step(
                    bits, arrivals, observation, queued, phases
                )
                placed += more_placed
                refused += more_refused
                waiting += more_waiting
                # Flips come before the step's first pass only; a phase holds
                # through every pass of the step, the later blocks' too.
                if not phases:
                    bits = 0
            self._steps += 1
            self._placed += placed
            self._refused += refused
            truncated = self.horizon is not None and self._steps >= self.horizon
            info = self._info(placed, refused, queued, vehicles)
        except BaseException as error:
            self._stuck = unfinished("step", error)
            raise
        self._stuck = None
        self._show()
        return observation, float(-waiting), False, truncated, info

    def render(self) -> npt.NDArray[np.uint8] | None:
        """The map as the window draws it, (400, 500, 3) RGB, when the
        render mode is "rgb_array"; None otherwise (in "human" mode the
        window shows it after every step)."""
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

    def _draw_arrivals(self) -> None:
        # numpy draws a block value by value, so the draws come in the same
        # order however the blocks fall.
        if self._episode_rng is None:
            counts = self.np_random.poisson(arrival_means(self.demand), size=(_DRAWN_PASSES, 4))
        else:
            counts = self._episode_rng.poisson(self.demand.rates(self._drawn, _DRAWN_PASSES))
            self._drawn += _DRAWN_PASSES
        self._arrivals = counts.astype(np.int32)
        self._next = 0

    def _info(
        self, placed: int, refused: int, queued: npt.NDArray[np.int64], vehicles: int
    ) -> dict[str, Any]:
        # The keys as the C++ extension names them (the vector environment's
        # too), in its order.
        return dict(zip(_core.INFO_KEYS, (
            placed,
            refused,
            self._placed,
            self._refused,
            self._steps,
            vehicles,
            queued.reshape(layout.CROSSROADS_COUNT, layout.SIGNALS_PER_CROSSROADS),
        )))
