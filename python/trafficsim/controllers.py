"""The field's standard signal controllers, for the environments of this
package: fixed time (the world's clock), fixed plans of a cycle, a split
and offsets (FixedCycle: Webster's plan from the demand, a green wave along
an arterial, the best of a grid of plans by search_fixed_cycle() on
training seeds), longest queue first and max-pressure (with a minimum
green if asked), a self-organising rule, and the linear rule that
examples/python/learn_signals.py learns.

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

`name` is a controller's short name, for tables. standard() makes the
table's controllers for a scenario and a demand, in a fixed order.

TypeError for observations that are not integers or `starts` that are not
booleans, ValueError for either of another shape, both before anything
changes.
"""

from __future__ import annotations

import math
from dataclasses import replace
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from . import _core
from .env import ACTION_MODES, demand_of, whole_number
from .layout import Layout
from .scenario import Scenario

__all__ = [
    "AGE_CAP",
    "Controller",
    "FEATURES",
    "FixedCycle",
    "FixedTime",
    "GreenWave",
    "LEARNED_WEIGHTS",
    "LinearRule",
    "LongestQueueFirst",
    "MaxPressure",
    "SATURATION_FLOW",
    "START_UP_LOSS",
    "SelfOrganizing",
    "Webster",
    "approach_flows",
    "offsets_of",
    "search_fixed_cycle",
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
        # Whether the call holds lights for a minimum green (_held).
        self._holds = False

    def _hold_for(self, min_green: Any, passes_per_step: Any) -> None:
        """Sets up the minimum green of _held(): `min_green` passes (0:
        none, the call as without it), counted with `passes_per_step`."""
        self.min_green = whole_number("min_green", min_green, 0)
        self.passes_per_step = whole_number("passes_per_step", passes_per_step, 1, _core.MAX_PASSES)
        self._holds = self.min_green > 0
        count = self.layout.crossroads_count
        # Per environment and crossroads: the passes the lights had stood at
        # the last observation (then 0 where the call changed them) and the
        # phase they were left with; per environment, the clock then.
        self._stood = np.zeros((0, count), dtype=np.int64)
        self._stood_now = self._stood
        self._left = np.zeros((0, count), dtype=bool)
        self._last_clock = np.zeros(0, dtype=np.int64)
        self._turned = np.zeros(0, dtype=bool)

    def _held(
        self,
        wanted: npt.NDArray[np.bool_],
        north_south: npt.NDArray[np.bool_],
        clock: npt.NDArray[np.int64],
        starts: npt.NDArray[np.bool_] | None,
    ) -> npt.NDArray[np.bool_]:
        """`wanted`, but the lights kept where they have stood fewer than
        min_green passes. The passes they have stood: counted from the
        call's own changes, a step's passes a call; where the lights seen
        differ from those the last call left (the world's clock flipped
        them within the step, "flip" mode), from the clock's flip, the
        observation's clock passes ago; at an episode's start, the clock
        (0 after a reset)."""
        n = len(wanted)
        if len(self._stood) != n:  # the call has started every one of them
            self._stood = np.zeros(north_south.shape, dtype=np.int64)
            self._left = north_south.copy()
            self._last_clock = clock.copy()
        passes = self.passes_per_step
        turned = (self._last_clock + passes >= self.scenario.signal_interval) & (
            self.action_mode == "flip")
        # In a clearance the lights read red: changed where the clock turned.
        changed = np.where(self._clearing, turned[:, None], north_south != self._left)
        stood = np.where(changed, np.where(turned, clock, 0)[:, None], self._stood + passes)
        if starts is not None:
            stood[starts] = clock[starts, None]
        self._stood_now, self._turned = stood, turned
        return np.where((wanted != north_south) & (stood < self.min_green), north_south, wanted)

    def _stand(
        self,
        wanted: npt.NDArray[np.bool_],
        north_south: npt.NDArray[np.bool_],
        clock: npt.NDArray[np.int64],
    ) -> None:
        """Keeps what _held() counts from: the lights left after this call,
        standing from 0 where it changes them."""
        clearing = self._clearing
        self._stood = np.where((wanted != north_south) & ~clearing, 0, self._stood_now)
        # In a clearance, the phase to come: the other where the clock
        # turned in the step, else the one left before.
        self._left = np.where(clearing, self._left != self._turned[:, None], wanted)
        self._last_clock = clock.copy()

    def _hold_options(self) -> str:
        if not self._holds:
            return ""
        return f"min_green={self.min_green!r}, passes_per_step={self.passes_per_step!r}, "

    def __call__(self, observations: Any, starts: Any = None) -> npt.NDArray[np.bool_]:
        """The actions for `observations` (n, observation_size), a row per
        environment: bool (n, crossroads), as the module's description
        says."""
        queues, north_south, clock, begins = self._read(observations, starts)
        clearing = self._clearing
        wanted = self._wanted(queues, north_south, clock, begins)
        if self._holds:
            wanted = self._held(wanted, north_south, clock, begins)
        self._environments = len(queues)
        if clearing.any():
            # Held: the phase asked for last, or no flip.
            wanted = np.where(clearing, self._asked if len(self._asked) == len(wanted) else
                              north_south, wanted)
        self._asked = wanted
        if self._holds:
            self._stand(wanted, north_south, clock)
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

    ## Arguments

    - min_green: the passes a crossroads' lights stand at least before
      the rule changes them, 0 or more (default 0: none, the rule as
      above, step for step). Counted from the rule's own changes, a step's
      passes a call, and in "flip" mode from the world's clock's flips,
      seen as lights other than those the last call left (then the
      observation's clock says how long ago); at an episode's start, from
      the observation's clock (0 after a reset).
    - passes_per_step: the passes each step runs in the environment it
      drives (default 10), for min_green's count.
    - action_mode: "flip" or "phase".

    ## State

    None with min_green 0; with a minimum green, per environment and
    crossroads, the passes its lights have stood and the phase the last
    call left, and per environment the clock then.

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

    def __init__(
        self,
        *,
        min_green: int = 0,
        passes_per_step: int = 10,
        scenario: Any = None,
        action_mode: str = "flip",
    ) -> None:
        super().__init__(scenario=scenario, action_mode=action_mode)
        self._hold_for(min_green, passes_per_step)

    def _options(self) -> str:
        return self._hold_options() + super()._options()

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

    ## Arguments

    - min_green: the passes a crossroads' lights stand at least before
      the rule changes them, 0 or more (default 0: none, the rule as
      above, step for step). Counted from the rule's own changes, a step's
      passes a call, and in "flip" mode from the world's clock's flips,
      seen as lights other than those the last call left (then the
      observation's clock says how long ago); at an episode's start, from
      the observation's clock (0 after a reset).
    - passes_per_step: the passes each step runs in the environment it
      drives (default 10), for min_green's count.
    - action_mode: "flip" or "phase".

    ## State

    None with min_green 0; with a minimum green, per environment and
    crossroads, the passes its lights have stood and the phase the last
    call left, and per environment the clock then.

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

    def __init__(
        self,
        *,
        min_green: int = 0,
        passes_per_step: int = 10,
        scenario: Any = None,
        action_mode: str = "flip",
    ) -> None:
        super().__init__(scenario=scenario, action_mode=action_mode)
        self._hold_for(min_green, passes_per_step)

    def _options(self) -> str:
        return self._hold_options() + super()._options()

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


# --- Fixed plans: a cycle, its split and offsets -------------------------------------

#: Webster's start-up loss measured in this world, passes a phase: a
#: standing queue at a light that turns green moves off at once, one
#: vehicle a pass a lane, but over a green of 20 passes 19 vehicles leave
#: (with a clearance of c passes, 19 - c): a pass of each phase is lost
#: besides the clearance.
START_UP_LOSS = 1
#: Webster's saturation flow measured in this world: a standing queue
#: discharges at one vehicle a pass a lane at green (with no traffic
#: crossing it; with queues on all four approaches of a crossroads and a
#: clearance of 2 passes, about 0.75, as crossing vehicles block the square).
SATURATION_FLOW = 1.0
#: The cycles Webster's plan is held to, passes.
MIN_CYCLE, MAX_CYCLE = 10, 120
#: The passes over which a demand's rates are averaged by default: an
#: episode of the environments' defaults (1,000 steps of 10 passes).
EPISODE_PASSES = 10_000
#: The offset patterns search_fixed_cycle tries by default (FixedCycle's
#: offsets_of() makes each).
OFFSET_PATTERNS: tuple[str, ...] = (
    "none", "alternate", "eastbound", "westbound", "southbound", "northbound",
)
#: The green splits search_fixed_cycle tries by default: half the cycle to
#: each pair, or Webster's split of the demand.
SPLITS: tuple[str, ...] = ("equal", "demand")
#: The seeds search_fixed_cycle trains on unless told: far from those of
#: the benchmark and the examples (0 on).
TRAINING_SEEDS: tuple[int, ...] = tuple(range(100_000, 100_008))


def _on_grid(passes: Any, step: int) -> npt.NDArray[np.int64]:
    """`passes` rounded to the nearest multiple of `step` (halves up)."""
    return (np.floor(np.asarray(passes, dtype=float) / step + 0.5) * step).astype(np.int64)


def _plan_values(name: str, value: Any, count: int, whole: bool) -> npt.NDArray[Any]:
    """One value for every crossroads, one each ((count,)), or a row of them
    per environment ((n, count)), as a (1 or n, count) array: whole
    numbers (int64) or numbers (float64). TypeError otherwise, naming
    `name`."""
    values = np.asarray(value)
    kinds = "iu" if whole else "iuf"
    if values.dtype.kind not in kinds or values.dtype == np.bool_:
        what = "whole numbers" if whole else "numbers"
        raise TypeError(f"{name} must be {what}, one for every crossroads or one each; "
                        f"got {value!r}")
    if values.ndim > 2 or (values.ndim >= 1 and values.shape[-1] != count):
        raise ValueError(f"{name} must be one value, {count} (one a crossroads) or a row of "
                         f"{count} per environment; got shape {values.shape}")
    return np.broadcast_to(values, (1, count) if values.ndim < 2 else values.shape).astype(
        np.int64 if whole else np.float64)


class FixedCycle(Controller):
    """A fixed-time plan of its own: each crossroads runs a cycle of
    `cycle` passes, green to north/south for the first `green_split` of
    it and to east/west for the rest, started `offsets` passes into the
    episode.

    ## What it reads

    The clock, to check that each call comes a step after the last (and,
    at an episode's start, the passes since the reset).

    ## What it does

    At a step that begins `t` passes into the episode, crossroads c asks
    for north/south where (t - offsets[c]) mod cycle[c] is below its
    north/south green, round(green_split[c] * cycle[c]) passes, and
    east/west otherwise (each green includes the scenario's clearance,
    which the world shows first). A controller acts at step boundaries
    only: a plan whose cycle, greens and offsets are multiples of
    `passes_per_step` is played exactly (Webster, GreenWave and
    search_fixed_cycle make such plans); another changes its lights at
    the first step that begins at or after each change of the plan. In
    "phase" mode the environment holds the plan's lights through each
    step. In "flip" mode the world's clock still flips every light every
    signal interval; where passes_per_step divides the interval, its flips
    fall after a step's last pass and the next call puts the plan back, so
    every pass runs with the plan's lights; otherwise the clock's flip
    shows until the step ends.

    ## Reference

    The fixed-time plan of traffic engineering, a cycle, its split and
    the offsets that coordinate neighbouring signals; Webster (1958),
    "Traffic signal settings", Road Research Technical Paper 39.

    ## Arguments

    - cycle: passes, a whole number from 2 up (one for every crossroads,
      one each, or a row of them per environment).
    - green_split: the share of the cycle north/south is green, 0 to 1
      (0.5 by default; the same shapes).
    - offsets: passes, whole numbers, 0 or more, taken modulo the cycle
      (0 by default; the same shapes; offsets_of() makes the usual ones).
    - passes_per_step: the passes each step runs in the environment it
      drives (default 10).
    - action_mode: "flip" or "phase".
    - name: its short name (default "fixed cycle").

    TypeError for a setting of the wrong type, ValueError for one out of
    range or of another shape, naming it. A call raises ValueError where
    an environment's signal clock has not moved on by passes_per_step
    since the last call (another passes_per_step, or an episode that began
    without `starts`).

    ## State

    Per environment: the passes into its episode and the clock of the
    last observation. Started again where `starts` says, at the
    observation's clock (0 after a reset).

    ## Examples

    >>> import numpy as np, trafficsim
    >>> from trafficsim.controllers import FixedCycle
    >>> plan = FixedCycle(cycle=20, green_split=0.5, offsets=[0, 10] * 4 + [0],
    ...                   action_mode="phase")
    >>> observation = np.zeros((1, 73), dtype=np.int32)
    >>> observation[0, trafficsim.LIGHTS] = np.tile([1, 1, 0, 0], 9)
    >>> for clock in (0, 10, 20):
    ...     observation[0, trafficsim.CLOCK] = clock
    ...     print(clock, plan(observation)[0, :3].tolist())
    0 [True, False, True]
    10 [False, True, False]
    20 [True, False, True]
    """

    name = "fixed cycle"

    def __init__(
        self,
        cycle: Any,
        green_split: Any = 0.5,
        offsets: Any = 0,
        *,
        passes_per_step: int = 10,
        scenario: Any = None,
        action_mode: str = "flip",
        name: str | None = None,
    ) -> None:
        super().__init__(scenario=scenario, action_mode=action_mode)
        self.passes_per_step = whole_number("passes_per_step", passes_per_step, 1, _core.MAX_PASSES)
        count = self.layout.crossroads_count
        cycles = _plan_values("cycle", cycle, count, True)
        if (cycles < 2).any() or (cycles > 1_000_000).any():
            raise ValueError(f"cycle must be from 2 to 1000000 passes, got {cycle!r}")
        splits = _plan_values("green_split", green_split, count, False)
        if not ((splits >= 0) & (splits <= 1)).all():
            raise ValueError(f"green_split must be shares from 0 to 1, got {green_split!r}")
        shifts = _plan_values("offsets", offsets, count, True)
        if (shifts < 0).any():
            raise ValueError(f"offsets must be 0 or more passes, got {offsets!r}")
        rows = {len(cycles), len(splits), len(shifts)} - {1}
        if len(rows) > 1:
            raise ValueError(f"cycle, green_split and offsets give rows for {sorted(rows)} "
                             "environments: one count, or one row each")
        n = rows.pop() if rows else 1
        self.cycle = np.broadcast_to(cycles, (n, count)).copy()
        self.green_split = np.broadcast_to(splits, (n, count)).copy()
        self.offsets = np.broadcast_to(shifts, (n, count)) % self.cycle
        #: The passes north/south is green in each cycle.
        self.north_south_green = np.floor(self.green_split * self.cycle + 0.5).astype(np.int64)
        for values in (self.cycle, self.green_split, self.offsets, self.north_south_green):
            values.setflags(write=False)
        if name is not None:
            if not isinstance(name, str):
                raise TypeError(f"name must be a string, got {name!r}")
            self.name = name
        self._time = np.zeros(0, dtype=np.int64)
        self._clock = np.zeros(0, dtype=np.int64)

    def _check(self, n: int) -> None:
        if len(self.cycle) not in (1, n):
            raise ValueError(f"this plan has rows for {len(self.cycle)} environments, not for {n}")

    def phases(self, passes: Any) -> npt.NDArray[np.bool_]:
        """Whether the plan shows north/south green at each of `passes`
        (passes into the episode, shape (m,)): bool (m, rows of the plan,
        crossroads)."""
        t = np.asarray(passes, dtype=np.int64)[:, None, None]
        return (t - self.offsets) % self.cycle < self.north_south_green

    def _wanted(
        self, queues: _Queues, north_south: _Lights, clock: _Clock, starts: _Starts
    ) -> _Lights:
        n, passes = len(queues), self.passes_per_step
        if len(self._clock) != n:  # the call has started every one of them
            self._time = np.zeros(n, dtype=np.int64)
            self._clock = np.zeros(n, dtype=np.int64)
        going_on = np.ones(n, dtype=bool) if starts is None else ~starts
        moved = (self._clock + passes) % self.scenario.signal_interval
        wrong = np.flatnonzero(going_on & (clock != moved))
        if len(wrong):
            i = wrong[0]
            raise ValueError(
                f"environment {i}'s signal clock went from {self._clock[i]} to {clock[i]}, not to "
                f"{moved[i]}: it runs another passes_per_step than this controller's "
                f"({passes}), or an episode began there without `starts`"
            )
        self._time = np.where(going_on, self._time + passes, clock)
        self._clock = clock.copy()
        return (self._time[:, None] - self.offsets) % self.cycle < self.north_south_green

    def _plan(self) -> str:
        def text(values: npt.NDArray[Any]) -> Any:
            if (values == values.flat[0]).all():
                return values.flat[0].item()
            return values[0].tolist() if len(values) == 1 else values.tolist()

        return (f"cycle={text(self.cycle)!r}, green_split={text(self.green_split)!r}, "
                f"offsets={text(self.offsets)!r}")

    def __repr__(self) -> str:
        return (f"FixedCycle({self._plan()}, passes_per_step={self.passes_per_step!r}, "
                f"{self._options()}, name={self.name!r})")


def offsets_of(
    pattern: str, scenario: Any = None, cycle: int = 80, passes_per_step: int = 1,
    speed: float = 1.0,
) -> npt.NDArray[np.int64]:
    """The offsets ((crossroads,), passes, on the step grid) of a named
    pattern for a plan of `cycle` passes on `scenario`'s crossroads:

    - "none": 0 everywhere, every crossroads in step;
    - "alternate": half a cycle at every other crossroads, a checkerboard,
      those where row + column is even (where Setup starts the lights
      east/west: with a cycle of twice the signal interval, the world's
      own clock);
    - "eastbound", "westbound": a green wave along every row for traffic
      going that way, column_spacing / speed passes from one crossroads to
      the next;
    - "southbound", "northbound": the same down or up every column
      (row_spacing / speed).

    Each offset is rounded to the nearest multiple of passes_per_step and
    taken modulo the cycle. ValueError for another name."""
    made = Scenario.of(scenario)
    rows, columns = np.divmod(np.arange(made.crossroads), made.columns)
    if pattern == "none":
        passes = np.zeros(made.crossroads)
    elif pattern == "alternate":
        passes = np.where((rows + columns) % 2 == 0, cycle / 2, 0.0)
    elif pattern in ("eastbound", "westbound"):
        along = columns if pattern == "eastbound" else made.columns - 1 - columns
        passes = along * made.column_spacing / speed
    elif pattern in ("southbound", "northbound"):
        along = rows if pattern == "southbound" else made.rows - 1 - rows
        passes = along * made.row_spacing / speed
    else:
        raise ValueError(f"offsets: no pattern {pattern!r}: {', '.join(OFFSET_PATTERNS)}")
    return _on_grid(passes, passes_per_step) % cycle


def approach_flows(
    scenario: Any = None, demand: Any = None, episode_passes: int = EPISODE_PASSES
) -> npt.NDArray[np.float64]:
    """The mean arrivals a pass at each approach ((crossroads, 4), in the
    layout's order of approaches), from `demand`'s mean rates over the
    first `episode_passes` passes of an episode (None: the scenario's
    demand, or the environments' default), carried through the grid with
    the scenario's turn shares: an entry lane feeds the approach of the
    first crossroads on its way, a rate for an edge is shared evenly among
    the edge's lanes (the world's lane generator draws one of them), and
    the traffic of each approach goes on straight, left and right by the
    shares to the approaches it joins next, until it leaves the map. Where
    the edges wrap, the traffic is carried across the map once: the
    vehicles that go round again are not counted."""
    made = Scenario.of(scenario)
    passes = whole_number("episode_passes", episode_passes, 1)
    demanded = demand_of(None, demand, made)
    if demanded.constant:
        rates = demanded.rates(0, 1)[0]
    else:  # summed exactly, so that the plan does not hang on the order of the sums
        rates = np.array([math.fsum(lane) / passes for lane in demanded.rates(0, passes).T])
    rows, columns, count = made.rows, made.columns, made.crossroads
    south, north, west, east = range(4)
    lanes = ([4 * (r * columns) + east for r in range(rows)]
             + [4 * (r * columns + columns - 1) + west for r in range(rows)]
             + [4 * ((rows - 1) * columns + c) + north for c in range(columns)]
             + [4 * c + south for c in range(columns)])
    if len(rates) == 4:  # per edge: shared among its lanes
        rates = np.repeat(rates / [rows, rows, columns, columns], [rows, rows, columns, columns])
    entering = np.zeros(4 * count + 1)
    np.add.at(entering, lanes, rates)
    shape = made if made.open else replace(made, edges="open", start_vehicles=False,
                                           queue_limit=None, demand=None)
    layout = Layout.of(shape)
    moves = [(share, where.ravel()) for share, where in zip(
        layout.turn_shares, (layout.next_approaches, layout.left_approaches,
                             layout.right_approaches)) if share > 0]
    # The traffic after k crossings, summed until what is left has gone.
    flows, going = entering.copy(), entering.copy()
    total = going.sum()
    for _ in range(100_000):
        after = np.zeros_like(going)
        for share, where in moves:
            np.add.at(after, where, share * going[:-1])
        after[-1] = 0.0  # left the map
        going = after
        flows += going
        if going.sum() <= 1e-12 * total:
            break
    return flows[:-1].reshape(count, 4)


class Webster(FixedCycle):
    """A fixed-time plan for each crossroads from the demand, by
    Webster's formula.

    ## What it does

    Plays the plan as FixedCycle does (no offsets: each crossroads on its
    own). The plan of each crossroads, from its approaches' flows q
    (approach_flows(): the demand's mean rates over `episode_passes`,
    carried through the grid with the turn shares, vehicles a pass):

    - the critical flow ratio of each pair, y = max(q of its two
      approaches) / s, with s the saturation flow (vehicles a pass a lane
      of discharge at green), and Y = y_north/south + y_east/west;
    - the lost time a cycle, L = 2 (clearance + START_UP_LOSS) passes: each
      phase loses its clearance and a pass of start-up;
    - the cycle C0 = (1.5 L + 5) / (1 - Y) passes, held from min_cycle to
      max_cycle, and max_cycle where Y >= 1; then rounded to the nearest
      multiple of passes_per_step (halves up), within the range's
      multiples and at least two steps;
    - the effective green C - L split in proportion to y: north/south is
      green for L / 2 + (C - L) y_north/south / Y passes (half the cycle
      where Y is 0), rounded to the nearest multiple of passes_per_step,
      at least one step and at most the cycle less one; east/west for the
      rest.

    So the plan lies on the step grid and is played exactly (see
    FixedCycle).

    Measured in this world (START_UP_LOSS, SATURATION_FLOW): a standing
    queue discharges at one vehicle a pass at green (s = 1), and a pass of
    each phase is lost besides the clearance.

    ## Reference

    Webster (1958), "Traffic signal settings", Road Research Technical
    Paper 39 (HMSO, London): the cycle of least delay, C0 = (1.5 L + 5) /
    (1 - Y) seconds, and greens in proportion to the critical flow ratios;
    here a pass stands for a second.

    ## Arguments

    - scenario, demand: the scenario and the demand the plan is made for
      (a Demand, a pattern's name or None for the scenario's demand, or the
      environments' default, as the environments take them).
    - passes_per_step: the passes each step runs (default 10); the plan's
      step grid.
    - action_mode: "flip" or "phase".
    - lost_time: L, passes (None: 2 (clearance + START_UP_LOSS)).
    - saturation_flow: s, vehicles a pass (SATURATION_FLOW, 1).
    - min_cycle, max_cycle: the range of the cycle, passes (10 and 120).
    - episode_passes: the passes the demand's rates are averaged over
      (10,000).

    TypeError for a setting of the wrong type, ValueError for one out of
    range, naming it.

    ## What it holds

    FixedCycle's plan (cycle, green_split, offsets, north_south_green, a
    row of one), and flows ((crossroads, 4)), ratios ((crossroads, 2): y
    of north/south and east/west), lost_time, saturation_flow and
    webster_cycle, C0 of each crossroads before it is held and rounded
    (inf where Y >= 1).

    ## Examples

    One crossroads with 0.3 vehicles a pass arriving eastbound, 0.1
    westbound and 0.2 northbound: Y = 0.3 + 0.2, L = 2, C0 = 8 / 0.5 = 16
    passes, 15 on the grid of 5-pass steps, north/south green for 1 + 13 x
    0.4 = 6.2, so 5 passes:

    >>> import trafficsim
    >>> from trafficsim.controllers import Webster
    >>> one = trafficsim.Scenario(rows=1, columns=1, edges="open")
    >>> plan = Webster(scenario=one, demand=trafficsim.Demand([(1, (0.3, 0.1, 0.2, 0.0))]),
    ...                passes_per_step=5)
    >>> plan.webster_cycle.tolist(), plan.cycle.tolist(), plan.north_south_green.tolist()
    ([16.0], [[15]], [[5]])
    """

    name = "Webster"

    def __init__(
        self,
        *,
        scenario: Any = None,
        demand: Any = None,
        passes_per_step: int = 10,
        action_mode: str = "flip",
        lost_time: Any = None,
        saturation_flow: Any = SATURATION_FLOW,
        min_cycle: int = MIN_CYCLE,
        max_cycle: int = MAX_CYCLE,
        episode_passes: int = EPISODE_PASSES,
    ) -> None:
        made = Scenario.of(scenario)
        step = whole_number("passes_per_step", passes_per_step, 1, _core.MAX_PASSES)
        lost = 2 * (made.clearance + START_UP_LOSS) if lost_time is None else _number(
            "lost_time", lost_time, 0)
        flow = _number("saturation_flow", saturation_flow, 0, positive=True)
        low = whole_number("min_cycle", min_cycle, 2)
        high = whole_number("max_cycle", max_cycle, low)
        cycles = np.arange(step * max(2, -(-low // step)), high + 1, step)
        if not len(cycles):
            raise ValueError(f"max_cycle: no cycle of two steps or more ({step} passes a step) "
                             f"lies from min_cycle {low} to max_cycle {high}")
        self.flows = approach_flows(made, demand, episode_passes)
        self.flows.setflags(write=False)
        ratios = np.stack([self.flows[:, :2].max(axis=1), self.flows[:, 2:].max(axis=1)], -1) / flow
        self.ratios = ratios
        self.ratios.setflags(write=False)
        self.lost_time, self.saturation_flow = lost, flow
        total = ratios.sum(axis=1)
        with np.errstate(divide="ignore"):
            self.webster_cycle = np.where(total < 1, (1.5 * lost + 5) / (1 - np.minimum(total, 1)),
                                          np.inf)
        held = np.clip(self.webster_cycle, low, high)
        cycle = np.clip(_on_grid(held, step), cycles[0], cycles[-1])
        share = np.divide(ratios[:, 0], total, out=np.full(len(total), 0.5), where=total > 0)
        green = lost / 2 + np.maximum(cycle - lost, 0) * share
        north_south = np.clip(_on_grid(green, step), step, cycle - step)
        super().__init__(cycle, north_south / cycle, 0, passes_per_step=step, scenario=made,
                         action_mode=action_mode)

    def __repr__(self) -> str:
        return (f"Webster({self._plan()}, lost_time={self.lost_time!r}, saturation_flow="
                f"{self.saturation_flow!r}, passes_per_step={self.passes_per_step!r}, "
                f"{self._options()})")


def _number(name: str, value: Any, low: float, positive: bool = False) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"{name} must be a number, got {value!r}")
    if not (np.isfinite(value) and (value > low if positive else value >= low)):
        raise ValueError(f"{name} must be {'above' if positive else 'at least'} {low} "
                         f"(and finite), got {value!r}")
    return float(value)


class GreenWave(FixedCycle):
    """A green wave along an arterial: a fixed cycle at every crossroads of
    a scenario of one row (or one column), each started later than the
    one before by the time traffic takes from one to the next.

    ## What it does

    Plays a FixedCycle plan whose offsets are spacing / speed passes a
    crossroads along the arterial (offsets_of(): "eastbound" on one row,
    the column spacing; "southbound" on one column, the row spacing), so
    that a vehicle that crosses one crossroads at the start of its green
    reaches the next as its green starts. The cycle is by default twice
    the spacing over the speed, so that the other direction gets a wave
    too (offsets alternate by half a cycle); every number is rounded to the
    nearest multiple of passes_per_step.

    A vehicle here moves a cell a pass and hops two cells more over a
    signal, so it crosses a spacing of 25 cells in 23 passes: speed=1
    (the default) takes the signal hop as a small head start.

    ## Reference

    The green wave (progression) of coordinated fixed-time signals along
    an arterial: offsets of the travel time between signals; Morgan and
    Little (1964), "Synchronizing traffic signals for maximal bandwidth",
    Operations Research 12(6).

    ## Arguments

    - scenario: one row or one column of crossroads (arterial1x6, say);
      ValueError for any other.
    - speed: cells a pass (default 1), above 0.
    - cycle: passes (None: twice spacing / speed).
    - green_split: the share of the cycle north/south is green (0.5).
    - passes_per_step: the passes each step runs (default 10).
    - action_mode: "flip" or "phase".

    ## Examples

    >>> from trafficsim.controllers import GreenWave
    >>> wave = GreenWave(scenario="arterial1x6", passes_per_step=5)
    >>> wave.cycle[0].tolist(), wave.offsets[0].tolist()
    ([50, 50, 50, 50, 50, 50], [0, 25, 0, 25, 0, 25])
    """

    name = "green wave"

    def __init__(
        self,
        *,
        scenario: Any = None,
        speed: Any = 1.0,
        cycle: Any = None,
        green_split: Any = 0.5,
        passes_per_step: int = 10,
        action_mode: str = "flip",
    ) -> None:
        made = Scenario.of(scenario)
        if made.rows != 1 and made.columns != 1:
            raise ValueError(
                f"scenario: a green wave needs one row or one column of crossroads (an "
                f"arterial, such as arterial1x6); this one has {made.rows} x {made.columns}"
            )
        step = whole_number("passes_per_step", passes_per_step, 1, _core.MAX_PASSES)
        self.speed = _number("speed", speed, 0, positive=True)
        along_row = made.rows == 1
        spacing = made.column_spacing if along_row else made.row_spacing
        if cycle is None:
            cycle = max(2 * step, int(_on_grid(2 * spacing / self.speed, step)))
        cycle = whole_number("cycle", cycle, 2)
        offsets = offsets_of("eastbound" if along_row else "southbound", made, cycle, step,
                             self.speed)
        super().__init__(cycle, green_split, offsets, passes_per_step=step, scenario=made,
                         action_mode=action_mode)

    def __repr__(self) -> str:
        return (f"GreenWave(speed={self.speed!r}, {self._plan()}, passes_per_step="
                f"{self.passes_per_step!r}, {self._options()})")


def search_fixed_cycle(
    *,
    scenario: Any = None,
    demand: Any = None,
    seeds: Any = TRAINING_SEEDS,
    passes_per_step: int = 10,
    steps: int = 1000,
    cycles: Any = None,
    offsets: Any = OFFSET_PATTERNS,
    splits: Any = SPLITS,
    action_mode: str = "flip",
    threads: Any = None,
) -> FixedCycle:
    """The best of a grid of fixed plans on training seeds: a FixedCycle
    named "best fixed cycle".

    ## What it does

    Every candidate plays `steps` steps from a reset with each of `seeds`,
    all of them worlds of one VectorSignalControlEnv (so every core takes
    part; `threads` as it takes them), and is scored by its total waiting,
    minus the episode's return, averaged over the seeds; the lowest wins,
    the first in the candidates' order on a tie. The candidates: first the
    world's own clock as a plan (a cycle of twice the signal interval,
    half to each pair, "alternate" offsets: the lights Setup gives), then
    each cycle of `cycles` with each split of `splits` and each offset
    pattern of `offsets` (offsets_of()), a plan that another already gives
    left out. The result is the same whatever the cores: each world's
    episode is its seed's alone, and the scores are sums of whole numbers.

    ## Arguments

    - scenario, demand: as the environments take them (None: the
      scenario's demand, or the default).
    - seeds: the training seeds (TRAINING_SEEDS, 100,000 on, by default:
      keep them apart from those a plan is measured on).
    - passes_per_step, steps, action_mode: the episodes' (10, 1,000,
      "flip").
    - cycles: passes (None: every multiple of passes_per_step from 10, and
      at least two steps, to 80).
    - offsets: offset patterns (OFFSET_PATTERNS).
    - splits: "equal" (half the cycle to each pair) and/or "demand" (the
      effective green split by Webster's critical flow ratios of the
      demand, as Webster splits it, on the step grid).
    - threads: the vector environment's threads (None: every core).

    TypeError or ValueError for a bad setting, naming it, before anything
    runs.

    ## What it gives

    The FixedCycle, with `scores` besides: a tuple of (description,
    mean waiting over the seeds) for every candidate in order, and
    `description`, the winner's.
    """
    from .vector import VectorSignalControlEnv

    made = Scenario.of(scenario)
    step = whole_number("passes_per_step", passes_per_step, 1, _core.MAX_PASSES)
    length = whole_number("steps", steps, 1)
    if isinstance(seeds, (str, bytes)) or not hasattr(seeds, "__iter__"):
        raise TypeError(f"seeds must be a sequence of whole numbers, got {seeds!r}")
    training = [whole_number("each of seeds", s, 0) for s in seeds]
    if not training:
        raise ValueError("seeds must hold one seed or more")
    if cycles is None:
        cycles = range(step * max(2, -(-10 // step)), 81, step)
    tried = [whole_number("each of cycles", c, 2, 1_000_000) for c in cycles]
    if not tried:
        raise ValueError("cycles must hold one cycle or more")
    patterns = [offsets] if isinstance(offsets, str) else list(offsets)
    for pattern in patterns:
        if pattern not in OFFSET_PATTERNS:
            raise ValueError(f"offsets: no pattern {pattern!r}: {', '.join(OFFSET_PATTERNS)}")
    shares = [splits] if isinstance(splits, str) else list(splits)
    for kind in shares:
        if kind not in SPLITS:
            raise ValueError(f"splits: no split {kind!r}: {', '.join(SPLITS)}")
    if not patterns or not shares:
        raise ValueError("offsets and splits must each hold one or more")
    demanded = demand_of(None, demand, made)
    webster = Webster(scenario=made, demand=demanded, passes_per_step=1, max_cycle=1_000_000)
    total = webster.ratios.sum(axis=1)
    demand_share = np.divide(webster.ratios[:, 0], total, out=np.full(len(total), 0.5),
                             where=total > 0)
    lost = webster.lost_time

    def green_of(kind: str, cycle: int) -> npt.NDArray[np.int64]:
        if kind == "equal":
            return np.full(made.crossroads, int(_on_grid(cycle / 2, step)))
        green = lost / 2 + max(cycle - lost, 0) * demand_share
        return np.clip(_on_grid(green, step), min(step, cycle), max(cycle - step, 0))

    interval = made.signal_interval
    plans = [("the world's clock", 2 * interval, np.full(made.crossroads, interval),
              offsets_of("alternate", made, 2 * interval, 1))]
    for cycle in tried:
        for kind in shares:
            for pattern in patterns:
                plans.append((f"cycle {cycle}, {kind} split, {pattern} offsets", cycle,
                              green_of(kind, cycle), offsets_of(pattern, made, cycle, step)))
    unique, seen = [], set()
    for description, cycle, green, shift in plans:
        key = (cycle, tuple(green.tolist()), tuple(shift.tolist()))
        if key not in seen:
            seen.add(key)
            unique.append((description, cycle, green, shift))
    k, per = len(unique), len(training)
    cycle_rows = np.repeat([[c] * made.crossroads for _, c, _, _ in unique], per, axis=0)
    green_rows = np.repeat([g for _, _, g, _ in unique], per, axis=0)
    offset_rows = np.repeat([o for _, _, _, o in unique], per, axis=0)
    player = FixedCycle(cycle_rows, green_rows / cycle_rows, offset_rows, passes_per_step=step,
                        scenario=made, action_mode=action_mode)
    env = VectorSignalControlEnv(k * per, passes_per_step=step, horizon=length, threads=threads,
                                 action_mode=action_mode, demand=demanded, scenario=made)
    try:
        observations, _ = env.reset(seed=training * k)
        waiting = np.zeros(k * per)
        for _ in range(length):
            observations, rewards, *_ = env.step(player(observations))
            waiting -= rewards
    finally:
        env.close()
    scores = waiting.reshape(k, per).mean(axis=1)
    best = int(np.argmin(scores))
    description, cycle, green, shift = unique[best]
    chosen = FixedCycle(cycle, green / cycle, shift, passes_per_step=step, scenario=made,
                        action_mode=action_mode, name="best fixed cycle")
    chosen.description = description  # type: ignore[attr-defined]
    chosen.scores = tuple(  # type: ignore[attr-defined]
        (d, float(s)) for (d, *_), s in zip(unique, scores))
    return chosen


def standard(
    action_mode: str = "flip",
    passes_per_step: int = 10,
    scenario: Any = None,
    demand: Any = None,
    min_green: Any = None,
) -> tuple[Controller, ...]:
    """The table's controllers for `scenario` and `demand`, made fresh
    (their state is their own), in this order: FixedTime (the world's
    clock), Webster (its plan for the demand: a Demand, a pattern's name,
    or None for the scenario's demand or the environments' default),
    LongestQueueFirst, MaxPressure, SelfOrganizing (its defaults), GreenWave
    only where the scenario is one row or one column of crossroads, and
    LinearRule (the learned weights); each with `action_mode` and
    `passes_per_step`. With `min_green` (passes), LongestQueueFirst,
    MaxPressure and SelfOrganizing hold each crossroads' lights that long
    at least; None leaves each its default (0, 0 and 20). The names do not
    depend on the demand. The best fixed cycle (search_fixed_cycle()) is
    not among them: it needs its training runs.

    >>> from trafficsim import controllers
    >>> [controller.name for controller in controllers.standard()]
    ['fixed time', 'Webster', 'longest queue first', 'max-pressure', 'self-organising', 'learned linear rule']
    >>> [controller.name for controller in controllers.standard(scenario="arterial1x6")][-2:]
    ['green wave', 'learned linear rule']
    """
    made = Scenario.of(scenario)
    options = {"scenario": made, "action_mode": action_mode}
    held = {} if min_green is None else {"min_green": min_green}
    chosen: list[Controller] = [
        FixedTime(passes_per_step=passes_per_step, **options),
        Webster(demand=demand, passes_per_step=passes_per_step, **options),
        LongestQueueFirst(passes_per_step=passes_per_step, **held, **options),
        MaxPressure(passes_per_step=passes_per_step, **held, **options),
        SelfOrganizing(passes_per_step=passes_per_step, **held, **options),
    ]
    if made.rows == 1 or made.columns == 1:
        chosen.append(GreenWave(passes_per_step=passes_per_step, **options))
    chosen.append(LinearRule(**options))
    return tuple(chosen)
