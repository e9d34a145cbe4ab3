"""The field's standard signal controllers, for the environments of this
package: fixed time, longest queue first, max-pressure, a self-organising
rule, and the linear rule that examples/python/learn_signals.py learns.

Every controller is made for a scenario (`scenario=`: a Scenario, a name,
or None for the classic world, as the environments take it) and is a
callable `controller(observations, starts=None)`:

- `observations`: int32, shape (n, observation_size) ((n, 73) in the
  classic world), a row per environment, each laid out as the scenario's
  layout names it (what VectorSignalControlEnv returns; a single
  environment's observation is `observation[None]`);
- `starts`: bool, shape (n,), True where that environment's episode begins
  with this observation (the first after a reset or an autoreset), or None
  where no episode begins. A controller keeps what it needs per
  environment and starts it again there; one that keeps nothing for n
  environments yet (its first call, or a call with another n) starts every
  one of them.

It returns the actions, bool, shape (n, crossroads): a row per environment,
a value per crossroads in the order of the layout's crossroads (CROSSROADS
in the classic world), meaning what its `action_mode`
says ("flip" or "phase", as the environments take them; the environment
must be made with the same). Each controller decides which lights it wants
for the next step and gives them in either mode: in "phase" a 1 asks for
green on the north/south pair, and the environment holds that phase
through the step, the world's clock (which flips every light every 40
passes in the classic world) overridden; in "flip" a 1 flips a crossroads whose lights show the
other pair, and the clock may flip it again within the step. So the two
modes are two ways of driving a world: the clock takes part in "flip" and
not in "phase", where fixed time keeps the clock's plan itself. Each works
row by row: a batch gives, row for row, what each environment alone would
get. A crossroads in its all-red clearance (a scenario's `clearance`: all
four lights read 0) is held: no flip in "flip" mode, and in "phase" mode the
phase asked for last.

`name` is a controller's short name, for tables. standard() makes one of
each, in a fixed order.

TypeError for observations that are not integers or `starts` that are not
booleans, ValueError for either of another shape, both before anything
changes.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from . import _core
from .env import ACTION_MODES, whole_number
from .layout import Layout
from .scenario import Scenario

__all__ = [
    "AGE_CAP",
    "Controller",
    "FEATURES",
    "FixedTime",
    "LEARNED_WEIGHTS",
    "LinearRule",
    "LongestQueueFirst",
    "MaxPressure",
    "SelfOrganizing",
    "standard",
]

#: What LinearRule weighs at each crossroads, in its weights' order.
FEATURES: tuple[str, ...] = (
    "red", "green", "constant", "age", "age while red waits", "beyond red", "beyond green",
)
#: LinearRule counts the steps since a crossroads' lights changed up to this.
AGE_CAP = 40
#: The weights examples/python/learn_signals.py learns (its full run, which
#: gives the same every time), in the order of FEATURES.
LEARNED_WEIGHTS: tuple[float, ...] = (
    3.6380140765913267,
    -5.269422274268942,
    0.17155625642533787,
    0.06079016758743566,
    0.8862440103621934,
    2.0729677577777457,
    -2.7051280885479856,
)

_Queues = npt.NDArray[np.int64]
_Lights = npt.NDArray[np.bool_]
_Clock = npt.NDArray[np.int64]
_Starts = Optional[npt.NDArray[np.bool_]]


def _checked_observations(observations: Any, size: int) -> npt.NDArray[Any]:
    values = observations if isinstance(observations, np.ndarray) else np.asarray(observations)
    if values.dtype.kind not in "iu":
        raise TypeError(
            f"observations must be integers (int32, as the environments give them), "
            f"got dtype {values.dtype}"
        )
    if values.ndim != 2 or values.shape[1] != size:
        hint = " (one environment's observation is observation[None])" if values.ndim == 1 else ""
        raise ValueError(
            f"observations must have shape (n, {size}), a row per environment of the "
            f"controller's scenario; got shape {values.shape}{hint}"
        )
    return values


def _checked_starts(starts: Any, n: int) -> npt.NDArray[np.bool_] | None:
    if starts is None:
        return None
    values = starts if isinstance(starts, np.ndarray) else np.asarray(starts)
    if values.dtype != np.bool_:
        raise TypeError(f"starts must be None or booleans, got dtype {values.dtype}")
    if values.shape != (n,):
        raise ValueError(
            f"starts must have shape ({n},), one per row of the observations; "
            f"got shape {values.shape}"
        )
    return values


class Controller:
    """What every controller here shares: the call, its checks, the state's
    starts, the scenario and the action modes. A subclass says which lights
    it wants in _wanted(); the call gives them as `action_mode` says.

    Keywords: scenario, the scenario of the environments it drives (a
    Scenario, a name or None for the classic world; `layout` is its
    layout); action_mode, "flip" (the default) or "phase". ValueError for
    any other mode or an unknown scenario."""

    #: The controller's short name, for tables.
    name = ""

    def __init__(self, *, scenario: Any = None, action_mode: str = "flip") -> None:
        if not isinstance(action_mode, str) or action_mode not in ACTION_MODES:
            raise ValueError(f"action_mode must be one of {ACTION_MODES}, got {action_mode!r}")
        self.action_mode = action_mode
        self.scenario = Scenario.of(scenario)
        #: Where each part of an observation lies, and where traffic goes.
        self.layout = Layout.of(self.scenario)
        # The environments the state is kept for, or None before the first call.
        self._environments: int | None = None
        # The phase each crossroads was last asked for ((n, crossroads)).
        self._asked = np.zeros((0, self.layout.crossroads_count), dtype=bool)

    def __call__(self, observations: Any, starts: Any = None) -> npt.NDArray[np.bool_]:
        """The actions for `observations` (n, observation_size), a row per
        environment: bool (n, crossroads), as the module's description
        says."""
        queues, north_south, clock, begins = self._read(observations, starts)
        clearing = self._clearing
        wanted = self._wanted(queues, north_south, clock, begins)
        self._environments = len(queues)
        if clearing.any():
            # Held: the phase asked for last, or no flip.
            wanted = np.where(clearing, self._asked if len(self._asked) == len(wanted) else
                              north_south, wanted)
        self._asked = wanted
        if self.action_mode == "phase":
            return wanted
        return (wanted != north_south) & ~clearing

    def _read(self, observations: Any, starts: Any) -> tuple[
        npt.NDArray[np.int64], npt.NDArray[np.bool_], npt.NDArray[np.int64],
        npt.NDArray[np.bool_] | None,
    ]:
        """The queues ((n, crossroads, 4), signed whatever the
        observations' integers: pressures are differences), whether each
        crossroads shows green to its north/south pair ((n, crossroads)),
        the clock ((n,)), and the environments whose episodes begin (every
        one where the state is not kept for n), all checked; the crossroads
        in their clearance in _clearing."""
        values = _checked_observations(observations, self.layout.observation_size)
        n = len(values)
        begins = _checked_starts(starts, n)
        self._check(n)
        if self._environments != n:
            begins = np.ones(n, dtype=bool)
            self._asked = np.zeros((0, self.layout.crossroads_count), dtype=bool)
        queues, lights, clock = self.layout.by_crossroads(values)
        self._clearing = ~(lights == 1).any(axis=-1)
        return queues.astype(np.int64), lights[..., 0] == 1, clock.astype(np.int64), begins

    def _check(self, n: int) -> None:
        """Raises ValueError where the controller cannot take n environments."""

    def _wanted(
        self,
        queues: npt.NDArray[np.int64],
        north_south: npt.NDArray[np.bool_],
        clock: npt.NDArray[np.int64],
        starts: npt.NDArray[np.bool_] | None,
    ) -> npt.NDArray[np.bool_]:
        """Whether each crossroads ((n, crossroads)) is to show green to its
        north/south pair in the next step, as _read() gives what it reads;
        the environments of `starts` (None: none) begin an episode. Raises
        before it changes the state, if at all."""
        raise NotImplementedError

    def _beyond(self, queues: npt.NDArray[np.int64]) -> npt.NDArray[Any]:
        """For each approach ((n, crossroads, 4)), the queue its traffic
        joins next (the layout's beyond(): with turn shares, the queues it
        turns into weighted by them; 0 where it leaves the map)."""
        return self.layout.beyond(queues)

    def _options(self) -> str:
        scenario = "" if self.scenario.is_classic else f"scenario={self.scenario.name or self.scenario!r}, "
        return f"{scenario}action_mode={self.action_mode!r}"

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._options()})"


def _pairs(values: npt.NDArray[Any]) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """The north/south and east/west sums of (..., 4) per approach."""
    return values[..., :2].sum(axis=-1), values[..., 2:].sum(axis=-1)


class FixedTime(Controller):
    """The world's own fixed-time plan: the clock's lights, never more.

    ## What it reads

    Nothing in "flip" mode; in "phase" mode the lights at the episode's
    start and the clock.

    ## What it does

    Keeps the world's fixed-time plan: every crossroads flips every
    signal interval (the scenario's; SIGNAL_INTERVAL, 40 passes, in the
    classic world), 40 passes of green to each pair in turn
    from the lights Setup gives them. In "flip" mode it never flips and
    leaves the plan to the world's clock. In "phase" mode, where the
    environment holds the phase asked for against the clock, it asks for
    the phase the clock gives: the lights at the episode's start, flipped
    once for each time the clock has gone round since (so with a step
    length that divides 40, every pass runs with the lights of "flip"
    mode; with another, a change comes at the first step after the clock's
    flip). What the other controllers are measured against ("doing
    nothing").

    ## Reference

    The fixed-time plan, the oldest signal control and every study's
    baseline; Webster (1958), "Traffic signal settings", Road Research
    Technical Paper 39, sets such a plan's cycle by formula. Here the
    world fixes the plan.

    ## Arguments

    - passes_per_step: the passes each step runs in the environment it
      drives ("phase" mode counts the clock's turns by it; default 10).
    - action_mode: "flip" or "phase".

    ## State

    In "phase" mode, per environment: the lights at the episode's start,
    the clock's turns since, and the clock of the last observation.

    ## Action modes

    "flip": all zeros. "phase": the clock's phase, as above.

    ## Examples

    >>> import numpy as np, trafficsim
    >>> from trafficsim.controllers import FixedTime
    >>> observations = np.zeros((2, 73), dtype=np.int32)
    >>> observations[:, trafficsim.LIGHTS] = np.tile([1, 1, 0, 0], 9)
    >>> FixedTime()(observations).any(), FixedTime(action_mode="phase")(observations).all()
    (False, True)
    """

    name = "fixed time"

    def __init__(
        self, passes_per_step: int = 10, *, scenario: Any = None, action_mode: str = "flip"
    ) -> None:
        super().__init__(scenario=scenario, action_mode=action_mode)
        self.passes_per_step = whole_number("passes_per_step", passes_per_step, 1, _core.MAX_PASSES)
        # In "phase" mode, per environment: the lights at its episode's
        # start, the clock's turns since, and the last clock seen.
        self._start = np.zeros((0, self.layout.crossroads_count), dtype=bool)
        self._turns = np.zeros(0, dtype=np.int64)
        self._clock = np.zeros(0, dtype=np.int64)

    def _wanted(
        self, queues: _Queues, north_south: _Lights, clock: _Clock, starts: _Starts
    ) -> _Lights:
        if self.action_mode == "flip":
            return north_south.copy()
        n = len(queues)
        if len(self._clock) != n:  # the call has started every one of them
            self._start = north_south.copy()
            self._turns = np.zeros(n, dtype=np.int64)
            self._clock = clock.copy()
        else:
            self._turns += (self._clock + self.passes_per_step) // self.scenario.signal_interval
            self._clock = clock.copy()
        if starts is not None:
            self._start[starts] = north_south[starts]
            self._turns[starts] = 0
        return self._start != (self._turns % 2 == 1)[:, None]

    def __repr__(self) -> str:
        return f"FixedTime(passes_per_step={self.passes_per_step!r}, {self._options()})"


class LongestQueueFirst(Controller):
    """Green to the pair with the longer queues.

    ## What it reads

    At each crossroads, its four approach queues and its lights.

    ## What it does

    Every step, each crossroads gives green to the pair of approaches
    (north/south or east/west) whose two queues sum to more; a tie keeps
    the lights as they are. In "flip" mode: it flips a crossroads when
    the vehicles waiting at its red approaches outnumber those at its
    green ones, as examples/python/longest_queue.py does.

    ## Reference

    Serving the longest queue first is the greedy rule of queueing and
    scheduling, a standard baseline of signal-control studies; for
    signals, Wunderlich, Elhanany and Urbanik (2007), "A stable longest
    queue first signal scheduling algorithm for an isolated intersection",
    IEEE International Conference on Vehicular Electronics and Safety.

    ## State

    None.

    ## Action modes

    "flip" and "phase" give the same decision for the same observation:
    in "phase" the pair chosen holds through the step; in "flip" the
    world's clock may flip it within the step.

    ## Examples

    >>> import numpy as np, trafficsim
    >>> from trafficsim.controllers import LongestQueueFirst
    >>> observation = np.zeros((1, 73), dtype=np.int32)
    >>> observation[0, trafficsim.LIGHTS] = np.tile([1, 1, 0, 0], 9)  # north/south green
    >>> observation[0, 2] = 3  # NW: three wait westbound, at red
    >>> LongestQueueFirst()(observation)[0].tolist()
    [True, False, False, False, False, False, False, False, False]
    """

    name = "longest queue first"

    def _wanted(
        self, queues: _Queues, north_south: _Lights, clock: _Clock, starts: _Starts
    ) -> _Lights:
        vertical, horizontal = _pairs(queues)
        return np.where(vertical == horizontal, north_south, vertical > horizontal)


class MaxPressure(Controller):
    """Green to the pair with the greater pressure: its queues less the
    queues they feed.

    ## What it reads

    Every approach queue: at each crossroads its own four, and for each
    of them the queues its traffic joins next (the layout's beyond(): the
    same approach at the next crossroads on its way, round the edge where
    the roads wrap, none where it leaves the map; with turn shares, the
    approaches it turns into too); and its lights.

    ## What it does

    Each approach is one movement, and all movements discharge alike. The
    pressure of the movement on approach a of crossroads c is queue(c, a)
    less the queues it feeds, weighted by the scenario's turn shares
    (straight on alone where it has none: queue(next(c, a))); a pair's
    pressure is the sum over its two approaches. Every step,
    each crossroads gives green to the pair with the greater pressure; a
    tie keeps the lights as they are. Unlike longest queue first, it holds
    back traffic whose way on is full.

    ## Reference

    Varaiya (2013), "Max pressure control of a network of signalized
    intersections", Transportation Research Part C 36: the phase of
    greatest pressure, sum over its movements of (upstream queue less the
    downstream queues weighted by their turning ratios) times the
    saturation flow; here the turning ratios are the scenario's turn
    shares and every flow the same. It comes from the back-pressure routing of Tassiulas
    and Ephremides (1992).

    ## State

    None.

    ## Action modes

    "flip" and "phase" give the same decision for the same observation:
    in "phase" the pair chosen holds through the step; in "flip" the
    world's clock may flip it within the step.

    ## Examples

    NW's westbound queue of 3 waits at red, but the queue it feeds (NE's
    westbound, round the edge) holds 5: north/south keeps its green.

    >>> import numpy as np, trafficsim
    >>> from trafficsim.controllers import MaxPressure
    >>> observation = np.zeros((1, 73), dtype=np.int32)
    >>> observation[0, trafficsim.LIGHTS] = np.tile([1, 1, 0, 0], 9)  # north/south green
    >>> observation[0, 2] = 3  # NW westbound
    >>> MaxPressure()(observation)[0, 0]
    True
    >>> observation[0, 4 * 2 + 2] = 5  # NE westbound, where it goes
    >>> MaxPressure()(observation)[0, 0]
    False
    """

    name = "max-pressure"

    def _wanted(
        self, queues: _Queues, north_south: _Lights, clock: _Clock, starts: _Starts
    ) -> _Lights:
        vertical, horizontal = _pairs(queues - self._beyond(queues))
        return np.where(vertical == horizontal, north_south, vertical > horizontal)


class SelfOrganizing(Controller):
    """A crossroads switches once enough vehicle-passes have waited at its
    red, after a minimum green.

    ## What it reads

    At each crossroads, the queues of its two approaches with red and its
    lights; and the signal clock, to see when the world flipped the
    lights within a step.

    ## What it does

    Each crossroads counts the vehicles-times-passes waiting at its red
    since its lights last changed (by this rule, or by the world's clock,
    which flips every crossroads every signal interval, 40 passes in the
    classic world, in "flip" mode), estimated
    after each step as its red queues in the observation times the passes
    its lights have stood in that step (`passes_per_step`, or fewer where
    the clock flipped them within it). When the count reaches `threshold`
    and its lights have stood at least `min_green` passes, it switches; the
    count and the time its lights have stood start again from 0. In "flip"
    mode the clock still flips every crossroads on its own, and the rule
    switches between; in "phase" mode, where the environment holds the
    lights against the clock, the rule alone switches them.

    ## Reference

    Gershenson (2005), "Self-organizing traffic lights", Complex Systems
    16(1): the rule called sotl-phase there, a counter of vehicles times
    time steps at red against a threshold, and a minimum phase.

    ## Arguments

    - threshold: the count of vehicle-passes at red that switches a
      crossroads, 0 or more (default 300).
    - min_green: the passes its lights stand at least, 0 or more (default
      20: two steps of 10 passes).
    - passes_per_step: the passes each step runs in the environment it
      drives (its `passes_per_step`, default 10).
    - action_mode: "flip" or "phase".

    The defaults come from a search on SignalControlEnv's default
    arrivals (arrival_rate 0.05, 10 passes a step), over 256 episodes of
    1,000 steps: of thresholds 200 to 500 in steps of 50, 300 leaves the
    fewest vehicles waiting per pass (41, against 75 with fixed time; the
    median episode's mean waiting time 2.8 passes against 5.3). Lower
    thresholds switch more often, and more episodes end with part of the
    grid at a standstill, their mean waiting time above 10 passes (at 300,
    10 of the 256; at 250, 47; at 200, 93; fixed time, none); higher ones
    come back towards fixed time (at 500, 68 waiting). A min_green of 0 to 20 passes gave the same episodes
    there, 30 more waiting.

    TypeError for a threshold that is not a number or a min_green or
    passes_per_step that is not a whole number, ValueError for one out of
    range. A call raises ValueError where an environment's signal clock
    has not moved on by passes_per_step since the last call (another
    passes_per_step, or an episode that began without `starts`).

    ## State

    Per environment and crossroads: the count, the passes its lights have
    stood and, per environment, the clock of its last observation. Started
    again where `starts` says: count 0 and the lights standing since the
    clock last flipped them (observation[CLOCK] passes; 0 after a reset).

    ## Action modes

    In "phase" the environment holds the lights against the world's clock,
    so they change only when the rule switches; in "flip" the clock flips
    them too, and the count starts again then.

    ## Examples

    >>> import numpy as np, trafficsim
    >>> from trafficsim.controllers import SelfOrganizing
    >>> rule = SelfOrganizing(threshold=50, min_green=20)
    >>> observation = np.zeros((1, 73), dtype=np.int32)
    >>> observation[0, trafficsim.LIGHTS] = np.tile([1, 1, 0, 0], 9)  # north/south green
    >>> observation[0, 2] = 3  # NW: three wait westbound, at red
    >>> for clock in (0, 10, 20):
    ...     observation[0, trafficsim.CLOCK] = clock
    ...     print(clock, rule(observation)[0, 0])
    0 False
    10 False
    20 True
    """

    name = "self-organising"

    def __init__(
        self,
        threshold: float = 300,
        min_green: int = 20,
        passes_per_step: int = 10,
        *,
        scenario: Any = None,
        action_mode: str = "flip",
    ) -> None:
        super().__init__(scenario=scenario, action_mode=action_mode)
        if isinstance(threshold, (bool, np.bool_)) or not isinstance(
            threshold, (int, float, np.integer, np.floating)
        ):
            raise TypeError(f"threshold must be a number, got {threshold!r}")
        if not 0 <= threshold < float("inf"):
            raise ValueError(f"threshold must be 0 or more (and finite), got {threshold!r}")
        self.threshold = threshold
        self.min_green = whole_number("min_green", min_green, 0)
        self.passes_per_step = whole_number("passes_per_step", passes_per_step, 1, _core.MAX_PASSES)
        # After the last call's action, per environment and crossroads: the
        # count and the passes the lights have stood; per environment, the
        # clock then.
        self._count = np.zeros((0, self.layout.crossroads_count), dtype=np.int64)
        self._stood = np.zeros((0, self.layout.crossroads_count), dtype=np.int64)
        self._clock = np.zeros(0, dtype=np.int64)

    def _wanted(
        self, queues: _Queues, north_south: _Lights, clock: _Clock, starts: _Starts
    ) -> _Lights:
        passes = self.passes_per_step
        n = len(queues)
        if len(self._clock) != n:  # the call has started every one of them
            self._count = np.zeros((n, self.layout.crossroads_count), dtype=np.int64)
            self._stood = np.zeros((n, self.layout.crossroads_count), dtype=np.int64)
            self._clock = np.zeros(n, dtype=np.int64)
        going_on = np.ones(n, dtype=bool) if starts is None else ~starts
        interval = self.scenario.signal_interval
        moved = (self._clock + passes) % interval
        wrong = np.flatnonzero(going_on & (clock != moved))
        if len(wrong):
            i = wrong[0]
            raise ValueError(
                f"environment {i}'s signal clock went from {self._clock[i]} to {clock[i]}, not to "
                f"{moved[i]}: it runs another passes_per_step than this controller's "
                f"({passes}), or an episode began there without `starts`"
            )
        vertical, horizontal = _pairs(queues)
        red = np.where(north_south, horizontal, vertical)
        # Where the clock flipped the lights within the step ("flip" mode:
        # in "phase" the environment holds them), they have stood since
        # then; otherwise the whole step more.
        flipped = (self._clock + passes >= interval)[:, None] & (self.action_mode == "flip")
        stood = np.where(flipped, clock[:, None], self._stood + passes)
        count = np.where(flipped, 0, self._count) + red * np.minimum(stood, passes)
        begun = ~going_on
        stood[begun] = clock[begun, None]
        count[begun] = 0
        switch = (count >= self.threshold) & (stood >= self.min_green)
        self._count = np.where(switch, 0, count)
        self._stood = np.where(switch, 0, stood)
        self._clock = clock.copy()
        return north_south != switch

    def __repr__(self) -> str:
        return (
            f"SelfOrganizing(threshold={self.threshold!r}, min_green={self.min_green!r}, "
            f"passes_per_step={self.passes_per_step!r}, {self._options()})"
        )


class LinearRule(Controller):
    """A crossroads flips when a weighted sum of what it sees is above 0:
    the rule examples/python/learn_signals.py learns, with its weights.

    ## What it reads

    At each crossroads, in tens of vehicles or steps (FEATURES, in the
    weights' order): the queues on its two approaches with red ("red")
    and on its two with green ("green"), a constant 1, the steps since its
    lights last changed, by the rule or by the clock, counted up to
    AGE_CAP ("age"), the same while anything waits at red and 0 otherwise
    ("age while red waits"), and the queues that the traffic of its red
    and of its green approaches joins next, at the next crossroads on its
    way ("beyond red", "beyond green"; trafficsim.layout's
    NEXT_APPROACHES). A change is seen as lights that differ from the last
    observation's.

    ## What it does

    Every step it flips each crossroads whose features times the weights
    sum above 0. With LEARNED_WEIGHTS (the default), holds green until the
    red side outweighs it about 1.45 times, weighs the queue beyond each
    pair at about half, and flips more readily the longer the lights have
    stood while vehicles wait at red. Weights (1, -1, 0, 0, 0, 0, 0) make
    it longest queue first, zeros fixed time.

    ## Reference

    examples/python/learn_signals.py, which learns the weights with the
    cross-entropy method (Rubinstein, 1999) on VectorSignalControlEnv
    (arrival rate 0.03, 10 passes a step); LEARNED_WEIGHTS are its full
    run's, which docs/python.md shows.

    ## Arguments

    - weights: 7 numbers, in the order of FEATURES, for every environment;
      or (n, 7), a row for each of n environments (a population of rules
      at once, as the example trains them; calls then take n rows).
      ValueError for another shape or a weight that is not finite.
    - action_mode: "flip" or "phase".

    ## State

    Per environment and crossroads: the lights of the last observation and
    the steps since they changed. Started again where `starts` says: age 0.

    ## Action modes

    "flip" and "phase" give the same decision for the same observation:
    in "phase" the lights it asks for hold through the step, and change
    only by the rule ("age" counts from there); in "flip" the world's clock
    may flip them within the step too.

    ## Examples

    With nothing waiting, the learned rule flips (its constant is above
    0); NW, where three wait at green, holds:

    >>> import numpy as np, trafficsim
    >>> from trafficsim.controllers import FEATURES, LinearRule
    >>> observation = np.zeros((1, 73), dtype=np.int32)
    >>> observation[0, trafficsim.LIGHTS] = np.tile([1, 1, 0, 0], 9)  # north/south green
    >>> observation[0, 0] = 3  # NW: three wait southbound
    >>> LinearRule()(observation)[0, :2].tolist()
    [False, True]
    >>> dict(zip(FEATURES, LinearRule().features(observation)[0, 0].tolist()))
    {'red': 0.0, 'green': 0.3, 'constant': 1.0, 'age': 0.0, 'age while red waits': 0.0,
     'beyond red': 0.0, 'beyond green': 0.0}
    """

    name = "learned linear rule"

    def __init__(
        self, weights: Any = LEARNED_WEIGHTS, *, scenario: Any = None, action_mode: str = "flip"
    ) -> None:
        super().__init__(scenario=scenario, action_mode=action_mode)
        values = np.atleast_2d(np.asarray(weights, dtype=float))
        if values.ndim != 2 or values.shape[1] != len(FEATURES):
            raise ValueError(
                f"weights must be {len(FEATURES)} numbers ({', '.join(FEATURES)}) or a row of "
                f"them per environment; got shape {np.shape(weights)}"
            )
        if not np.isfinite(values).all():
            raise ValueError("weights must be finite")
        self.weights = values
        self._north_south = np.zeros((0, self.layout.crossroads_count), dtype=bool)
        self._age = np.zeros((0, self.layout.crossroads_count))

    def features(self, observations: Any, starts: Any = None) -> npt.NDArray[np.float64]:
        """Each crossroads' features (FEATURES), float64 (n, 9, 7), for
        `observations` (n, 73); it moves the state on as a call does (a
        call is these features times the weights)."""
        queues, north_south, _, begins = self._read(observations, starts)
        features = self._features(queues, north_south, begins)
        self._environments = len(queues)
        return features

    def _features(
        self,
        queues: npt.NDArray[np.int64],
        north_south: npt.NDArray[np.bool_],
        starts: npt.NDArray[np.bool_] | None,
    ) -> npt.NDArray[np.float64]:
        if len(self._age) == len(queues):
            changed = north_south != self._north_south
            self._age = np.where(changed, 0, np.minimum(self._age + 1, AGE_CAP))
        else:
            self._age = np.zeros(north_south.shape)
        if starts is not None:
            self._age[starts] = 0
        self._north_south = north_south

        def red_and_green(approaches: _Queues) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
            vertical, horizontal = _pairs(approaches)
            return (np.where(north_south, horizontal, vertical) / 10,
                    np.where(north_south, vertical, horizontal) / 10)

        red, green = red_and_green(queues)
        beyond_red, beyond_green = red_and_green(self._beyond(queues))
        age = self._age / 10
        return np.stack(
            [red, green, np.ones_like(red), age, age * (red > 0), beyond_red, beyond_green],
            axis=-1,
        )

    def _check(self, n: int) -> None:
        if len(self.weights) not in (1, n):
            raise ValueError(
                f"this rule has weights for {len(self.weights)} environments, not for {n}"
            )

    def _wanted(
        self, queues: _Queues, north_south: _Lights, clock: _Clock, starts: _Starts
    ) -> _Lights:
        features = self._features(queues, north_south, starts)
        flips = np.einsum("wcf,wf->wc", features, self.weights) > 0
        return north_south != flips

    def __repr__(self) -> str:
        return f"LinearRule(weights={self.weights.tolist()!r}, {self._options()})"


def standard(
    action_mode: str = "flip", passes_per_step: int = 10, scenario: Any = None
) -> tuple[Controller, ...]:
    """One of each standard controller, made fresh (their state is their
    own), in this order: FixedTime, LongestQueueFirst, MaxPressure,
    SelfOrganizing (its defaults, for `passes_per_step`), LinearRule (the
    learned weights); each with `action_mode`, for `scenario`.

    >>> from trafficsim import controllers
    >>> [controller.name for controller in controllers.standard()]
    ['fixed time', 'longest queue first', 'max-pressure', 'self-organising', 'learned linear rule']
    """
    options = {"scenario": scenario, "action_mode": action_mode}
    return (
        FixedTime(passes_per_step=passes_per_step, **options),
        LongestQueueFirst(**options),
        MaxPressure(**options),
        SelfOrganizing(passes_per_step=passes_per_step, **options),
        LinearRule(**options),
    )
