"""Many signal-control environments stepped in one call, spread over cores."""

from __future__ import annotations

from typing import Any, Callable, Sequence

import numpy as np
import numpy.typing as npt

from . import _compat, _core, layout
from .demand import Demand
from .env import (
    PASSES_AHEAD,
    RENDER_FPS,
    SignalControlEnv,
    checked_settings,
    demand_of,
    episode_generator,
    built_in_reward,
    horizon_of,
    observation_of,
    observation_space,
    reward_of,
    passes_per_step_of,
    whole_number,
    world_of,
)
from .layout import Layout
from ._one_call import Calls, one_call
from ._settings import Checked, Fixed
from ._cores import usable_cores

__all__ = ["VectorSignalControlEnv"]

AutoresetMode = _compat.AutoresetMode

#: What get_attr gives of each environment, for the names a single
#: environment holds (the SB3 adapter reads them here too).
PER_ENVIRONMENT: dict[str, Callable[[VectorSignalControlEnv], Sequence[Any]]] = {
    "world": lambda envs: envs.worlds,
    "scenario": lambda envs: [envs.scenario] * envs.num_envs,
    "layout": lambda envs: [envs.layout] * envs.num_envs,
    "demand": lambda envs: envs.demands,
    "arrival_rate": lambda envs: [demand.uniform_rate for demand in envs.demands],
    "np_random": lambda envs: envs.np_random,
    "np_random_seed": lambda envs: envs.np_random_seed,
    "observation_space": lambda envs: [envs.single_observation_space] * envs.num_envs,
    "action_space": lambda envs: [envs.single_action_space] * envs.num_envs,
    "metadata": lambda envs: [SignalControlEnv.metadata] * envs.num_envs,
}
# The settings every environment shares with the vector environment, and
# those of them that may change between calls.
_SHARED = ("passes_per_step", "horizon", "action_mode", "render_mode")
_SETTABLE = ("passes_per_step", "horizon")


def threads_of(value: Any) -> int:
    """threads checked: a whole number, 1 or more, or None for the cores
    this process may use."""
    return usable_cores() if value is None else whole_number("threads", value, 1)


@layout.with_observation_table
class VectorSignalControlEnv(_compat.VectorEnv):
    """`num_envs` SignalControlEnv environments stepped together, each on a
    world of its own, in one call into C++ without the GIL, spread over
    threads.

    ## Description

    A drop-in for Gymnasium's own vector environments of single
    environments: for the same settings, seeds and actions it gives bit
    for bit what gymnasium.vector.SyncVectorEnv of num_envs
    SignalControlEnv gives, observations, rewards, terminations,
    truncations and the info dict, masks (`_key`) included. It is a
    gymnasium.vector.VectorEnv when Gymnasium 1.0 or later can be
    imported, and otherwise has the same attributes and methods: num_envs,
    single_observation_space, single_action_space, observation_space,
    action_space, metadata, render_mode, np_random and np_random_seed (a
    tuple, one per environment, as SyncVectorEnv's), reset(), step(),
    render(), close(), and get_attr(), set_attr() and call(), which answer
    for each environment as SyncVectorEnv's do (below each method, what
    they take). Each environment is the single one: its world, its
    scenario, its rules, its arrivals and its rewards are
    SignalControlEnv's; all are of one scenario (`scenario`, and its
    `layout`).

    ## Action Space

    Gymnasium's batch_space of MultiBinary(crossroads): a Box of 0 and 1,
    int8, (num_envs, crossroads) ((num_envs, 9) in the classic world), a
    row per environment. step() takes booleans or
    integers or floats equal to 0 or 1 (a bool array holding other bytes
    reads them as True), carried out as `action_mode` says, as the single
    environment does.

    ## Observation Space

    Box(0, ..., (num_envs, observation_size), int32), a row per
    environment, each laid out as `layout` names it; in the classic world
    (num_envs, 73), as trafficsim.layout names it:

    {observation table}

    That is the default observation, "queues"; `observation` chooses
    another as the single environment's does ("waiting_moving",
    "phase_time"), and `layout` and the spaces follow it.

    ## Rewards

    float64 (num_envs,): each environment's reward, as `reward` chooses
    and the single environment's Rewards section defines it: "waiting"
    (the default: minus the vehicles waiting, summed over the step's
    passes), "delay", "pressure", "queue", or a callable reward(info,
    observation) -> float, called for each environment with its own info
    (Python ints and queued_at, as a single environment's) and
    observation after the step (in SAME_STEP, an ended episode's last
    ones); 0 for an environment that sits a step out to start over.

    ## Episode End

    Never terminated; each environment's episode is truncated after
    `horizon` steps (never with horizon=None; made by
    gymnasium.make_vec(ENV_ID, ...), max_episode_steps is the horizon).

    Autoreset (autoreset_mode, trafficsim.AutoresetMode or its value;
    metadata["autoreset_mode"] says which), as Gymnasium 1.1 and later
    define it. NEXT_STEP, the default: an environment whose episode ended
    is reset by the next step(), whose action for it is ignored; that step
    returns its first observation and reset info, reward 0 and neither
    terminated nor truncated. SAME_STEP: it is reset in the step that ends
    its episode, which returns its first observation and reset info, with
    the last observation and info of the ended episode in
    info["final_obs"] and info["final_info"] (masked by "_final_obs" and
    "_final_info"). DISABLED: no environment is reset by a step; one whose
    episode ended must be reset with options={"reset_mask": mask} before
    the next step, which raises RuntimeError otherwise (where SyncVectorEnv
    asserts). With Gymnasium 1.0, which knows only the next-step mode,
    trafficsim.AutoresetMode is this package's own enum of the same
    values, and the other modes work the same.

    ## Info

    Each of the single environment's info keys as an array over the
    environments (int64; queued_at (num_envs, crossroads, 4)), each with
    its mask `_key`, True where the environment reported it: at open edges
    trips_finished, trip_passes, trip_delay, trip_waiting, trip_stops and
    entry_waiting among them (the single environment's Info section says
    what each is).

    ## Arguments

    - num_envs: the environments, 1 or more.
    - arrival_rate, passes_per_step, horizon, render_mode, action_mode,
      demand, scenario, reward, observation: each environment's, as
      SignalControlEnv takes them; `demand`
      also a list of num_envs, one each, to train across patterns
      (`demands` holds each environment's, `demand` the one they share, or
      None). render() gives each world's map, in a tuple, with
      render_mode="rgb_array".
    - threads: threads to spread the worlds over (oneTBB); None, the
      default, the cores this process may use, which also bound any
      larger number; 1, the calling thread alone. A thread that gets no
      core in time (another program has it) takes no part, and the others
      do its worlds.
    - autoreset_mode: as above.

    TypeError for a setting of the wrong type (num_envs, threads,
    passes_per_step or horizon that is not a whole number), ValueError for
    one out of range, an unknown mode, reward or observation.

    ## Seeding

    reset(seed=...): an int s seeds environment i with s + i, a list one
    seed per environment (None, an int, or a numpy SeedSequence: pass
    SeedSequence(s).spawn(num_envs) for streams that no two seeds share),
    and None seeds none (an environment never seeded draws fresh entropy;
    the others go on). options={"reset_mask": mask} (bool, (num_envs,))
    resets only those environments, as Gymnasium 1.1 and later do; the
    info then holds theirs alone.

    ## Errors

    Bad input raises what Gymnasium's vector environments raise for it,
    and changes nothing: ValueError for actions of another shape or other
    values, a seed a single environment refuses as it refuses it
    (Gymnasium's own error where Gymnasium is in use), TypeError for a
    seed that is neither an int nor a list; where SyncVectorEnv only
    asserts (a list of seeds of another length, a bad reset_mask),
    ValueError. RuntimeError from step() before the first reset(), after
    an interrupted step until a reset() of every environment, and for a
    call that comes while another runs (below).

    ## Memory, calls, threads and signals

    In the classic world about 85 KiB per environment, for any
    passes_per_step: its world (66 KiB, read by calls on it), the grid form
    its steps work on (11 KiB), and 4 KiB of arrivals drawn ahead. In any
    other scenario, the grid form alone (Scenario.world_bytes: a byte a
    cell, the vehicle table and the entry queues) and the arrivals drawn
    ahead (256 passes of a count an edge, or an entry lane). The worlds (`worlds`, a tuple)
    are not measured; set a world's `measuring` to True for its totals()
    (a step of it then costs a measured pass).

    The episodes are kept in C++: a step is one call without the GIL, in
    which the thread that steps a world also draws its arrivals, with
    numpy's own Poisson distribution from the world's generator (np_random,
    or its episode's), value by value as a single environment draws them
    with Generator.poisson. The generators a step draws from are locked
    (numpy's own lock) while it runs. A reset touches only the worlds it
    resets.

    One call at a time: step(), reset() or close() while another runs,
    from another thread or from a signal handler inside a step, raises
    RuntimeError and touches nothing. A step holds each world only while a
    thread steps it, a round at a time: a call on a world from another
    thread waits for a round, not for the step.

    Ctrl-C: a step looks for signals between rounds of about 32,768 world
    passes (a few hundredths of a second of one thread's work), whatever
    num_envs and passes_per_step are, without taking the GIL unless a
    signal came, and raises KeyboardInterrupt there. Every world is then
    after whole passes, but not all after the same number, and the
    episodes cannot go on: step() raises RuntimeError until reset() starts
    new ones, which it does as after any step (the arrival streams go on,
    unless a seed is given). A step or reset stopped anywhere else (by an
    error a signal handler raises) changes all it changes or none of it,
    or leaves the same refusal.

    ## Examples

    >>> import numpy as np, trafficsim
    >>> envs = trafficsim.VectorSignalControlEnv(4, arrival_rate=0.1, threads=2)
    >>> observations, infos = envs.reset(seed=1)
    >>> observations.shape, infos["vehicle_count"].tolist()
    ((4, 73), [50, 50, 50, 50])
    >>> observations, rewards, terminated, truncated, infos = envs.step(np.zeros((4, 9)))
    >>> rewards.tolist(), infos["steps"].tolist()
    ([-28.0, ..., ..., ...], [1, 1, 1, 1])

    Environment 0 is the single environment seeded with 1, bit for bit:

    >>> single = trafficsim.SignalControlEnv(arrival_rate=0.1)
    >>> _ = single.reset(seed=1)
    >>> bool((single.step(np.zeros(9))[0] == observations[0]).all())
    True

    ## Version History

    - v0: the first version. Since then: `demand`, which leaves the episodes
      of arrival_rate as they were; and the "phase" action holds through the
      whole step (it was carried out before the first pass only, so the
      clock could flip it within the step), which changes episodes in
      "phase" mode only. Episodes unchanged since: passes_per_step, horizon
      and threads set later are checked, the other settings are fixed
      (AttributeError); actions in the other byte order are read by their
      values (they were misread); each info key's mask is an array of its
      own (all seven were one); `reward` and `observation`, whose defaults
      are the reward and observation as they were; the trip_delay,
      trip_waiting and trip_stops info keys at open edges.
    """

    metadata: dict[str, Any] = {
        "render_modes": ["rgb_array"],
        "render_fps": RENDER_FPS,
        "autoreset_mode": AutoresetMode.NEXT_STEP,
    }
    # The call guard (one_call), made first in __init__; None on an object
    # whose __init__ never ran, which Gymnasium's __del__ may still close.
    _calls: Calls | None = None

    # Settings: these three may change between calls (checked as the
    # constructor checks them), the others are fixed when it is made.
    passes_per_step = Checked(passes_per_step_of)
    horizon = Checked(horizon_of)
    threads = Checked(threads_of)
    num_envs = Fixed()
    scenario = Fixed()
    demand = Fixed()
    demands = Fixed()
    arrival_rate = Fixed()
    render_mode = Fixed()
    action_mode = Fixed()
    autoreset_mode = Fixed()
    reward = Fixed()
    observation = Fixed()


    def __init__(
        self,
        num_envs: int,
        arrival_rate: float | None = None,
        passes_per_step: int = 10,
        horizon: int | None = 1000,
        threads: int | None = None,
        render_mode: str | None = None,
        action_mode: str = "flip",
        autoreset_mode: Any = AutoresetMode.NEXT_STEP,
        demand: Any = None,
        scenario: Any = None,
        reward: Any = "waiting",
        observation: str = "queues",
    ) -> None:
        # First: a refused setting still leaves an object that Gymnasium's
        # __del__ closes, through the call guard.
        self._calls = Calls()
        n = whole_number("num_envs", num_envs, 1)
        threads = threads_of(threads)
        per_world = isinstance(demand, (list, tuple))
        if per_world and len(demand) != n:
            raise ValueError(
                f"demand must be one for every environment or a list of {n}, one each; "
                f"got a list of {len(demand)}"
            )
        self.scenario, made, self.passes_per_step, self.horizon = checked_settings(
            scenario, arrival_rate, None if per_world else demand, passes_per_step, horizon,
            render_mode, action_mode, type(self).metadata["render_modes"],
        )
        demands = [made]
        if per_world:
            demands = []
            for i, given in enumerate(demand):
                try:
                    demands.append(demand_of(arrival_rate, given, self.scenario))
                except (TypeError, ValueError) as error:
                    raise type(error)(f"demand[{i}]: {error}") from None
        #: Each environment's demand, and the one they share (None where
        #: they differ), and its uniform rate (None for any other demand).
        self.demands: tuple[Demand, ...] = tuple(demands) if per_world else tuple(demands) * n
        self.demand = self.demands[0] if len(set(self.demands)) == 1 else None
        self.arrival_rate = None if self.demand is None else self.demand.uniform_rate
        try:
            mode = AutoresetMode(autoreset_mode)
        except ValueError:
            raise ValueError(
                "autoreset_mode must be AutoresetMode.NEXT_STEP, SAME_STEP or DISABLED, "
                f"got {autoreset_mode!r}"
            ) from None
        self.reward = reward_of(reward)
        self.observation = observation_of(observation)
        self.num_envs = n
        self.threads = threads
        self.render_mode = render_mode
        self.action_mode = action_mode
        self.autoreset_mode = mode
        self._phases = action_mode == "phase"
        self.metadata = {**type(self).metadata, "autoreset_mode": mode}
        self.spec = None
        #: Where each part of an observation lies, and where traffic goes.
        self.layout = Layout.of(self.scenario, self.observation)
        self.single_observation_space = observation_space(self.scenario, self.observation)
        self.single_action_space = _compat.MultiBinary(self.layout.crossroads_count)
        self.observation_space = _compat.batch_space(self.single_observation_space, n)
        self.action_space = _compat.batch_space(self.single_action_space, n)
        # Unmeasured: a step counts only the queues it needs.
        self._worlds = tuple(world_of(self.scenario) for _ in range(n))
        # The worlds' episodes, arrivals and generators, stepped and reset
        # in C++ (python/src/VectorSteps.h).
        self._steps = _core._VectorSteps(
            self._worlds, self.demands, PASSES_AHEAD, mode.value,
            _compat.generator, episode_generator, built_in_reward(self.reward), self.observation,
        )

    @property
    def worlds(self) -> tuple[_core.World, ...]:
        """The environments' worlds, world i of environment i: a tuple, as
        an environment keeps its worlds for its life (each world's episode
        and arrivals belong to it). Read them, or set a world's `measuring`.
        A step holds each world only while a thread steps it, a round of
        passes at a time (as a World's long calls do): a call on a world
        from another thread waits for the round, not for the step.

        The steps keep an unmeasured world in a compact form of their own
        (a sixth of a World's memory, so that many worlds stay in the
        caches); every call on the World makes the world current first, so
        what it gives is what a single environment's world stepped the same
        way gives, bit for bit. A numpy view (grid(), lights(), vehicles())
        shows the world as it stood at the last call on it, not as later
        steps left it: call again, or read through the view after any call."""
        return self._worlds

    @property
    def np_random(self) -> tuple[np.random.Generator, ...]:
        """Each environment's arrival generator, as SyncVectorEnv's
        np_random gives its environments'."""
        return self._steps.generators()

    @property
    def np_random_seed(self) -> tuple[int, ...]:
        """The seed each environment's generator came from."""
        return self._steps.seeds()

    @one_call
    def reset(
        self, *, seed: Any = None, options: dict[str, Any] | None = None
    ) -> tuple[npt.NDArray[np.int32], dict[str, Any]]:
        """Starts an episode in every environment (or those of
        options["reset_mask"]): fresh, Setup, and its arrival generator
        seeded as the class's description says. Returns observations
        (num_envs, observation_size) and the info dict of the environments
        reset."""
        mask = self._reset_mask(options)
        return self._steps.reset(self._generators_of(seed, mask), mask)

    @one_call
    def step(self, actions: Any) -> tuple[
        npt.NDArray[np.int32],
        npt.NDArray[np.float64],
        npt.NDArray[np.bool_],
        npt.NDArray[np.bool_],
        dict[str, Any],
    ]:
        """One step of every environment; see the class's description."""
        result = self._steps.step(
            actions, self.passes_per_step, self.horizon or 0, self.threads, self._phases
        )
        if callable(self.reward):
            self._call_reward(result)
        return result

    def _call_reward(self, result: tuple[Any, ...]) -> None:
        """The rewards of a callable `reward`, each environment's from its
        own info (Python numbers and queued_at, as a single environment
        gives it) and observation after its step: in "SameStep", those
        before an episode that ended started over."""
        observations, rewards, _, _, infos = result
        final = infos.get("_final_obs")
        steps = infos["steps"]
        for i in range(self.num_envs):
            if final is not None and final[i]:
                observation, of = infos["final_obs"][i], infos["final_info"]
            elif steps[i] == 0:
                continue  # it sat the step out and started over: nothing
            else:
                observation, of = observations[i], infos
            info = {
                key: (value[i] if key == "queued_at" else int(value[i]))
                for key, value in of.items()
                if not key.startswith("_") and key not in ("final_obs", "final_info")
            }
            rewards[i] = float(self.reward(info, observation))

    def render(self) -> tuple[npt.NDArray[np.uint8], ...] | None:
        """Each world's map, (400, 500, 3) uint8 RGB, in a tuple, when the
        render mode is "rgb_array" (as SyncVectorEnv's render gives its
        environments' frames); None otherwise."""
        if self.render_mode != "rgb_array":
            return None
        return tuple(world.render() for world in self._worlds)

    @one_call
    def close(self, **kwargs: Any) -> None:
        """Closes the environment, as Gymnasium's vector environments do;
        the worlds go with it."""
        super().close(**kwargs)

    def get_attr(self, name: str) -> tuple[Any, ...]:
        """Each environment's `name`, as SyncVectorEnv gets it from each of
        its single environments: its own `world`, `demand`, `arrival_rate`,
        `np_random` and `np_random_seed`, the single environment's
        `observation_space`, `action_space` and `metadata`, and the settings
        they share (`passes_per_step`, `horizon`, `action_mode`,
        `render_mode`). AttributeError for any other name."""
        per_environment = PER_ENVIRONMENT.get(name)
        if per_environment is not None:
            return tuple(per_environment(self))
        if name in _SHARED:
            return (getattr(self, name),) * self.num_envs
        raise AttributeError(
            f"the environments of a {type(self).__name__} have no attribute {name!r} to give: "
            f"get_attr takes {', '.join(sorted([*PER_ENVIRONMENT, *_SHARED]))}"
        )

    def set_attr(self, name: str, values: Any) -> None:
        """Sets `name` of every environment, as SyncVectorEnv sets it on each
        (`values` a list or tuple of num_envs, or one value for all): the
        settings they share that may change (`passes_per_step`, `horizon`),
        one value for all, checked as the constructor checks it. ValueError
        for another number of values or different ones; AttributeError for
        any other name."""
        n = self.num_envs
        if not isinstance(values, (list, tuple)):
            values = [values] * n
        if len(values) != n:
            raise ValueError(
                "Values must be a list or tuple with length equal to the number of environments. "
                f"Got `{len(values)}` values for {n} environments."
            )
        if name not in _SETTABLE:
            raise AttributeError(
                f"{name!r} cannot be set on the environments of a {type(self).__name__}: "
                f"set_attr takes {', '.join(_SETTABLE)}, which they share"
            )
        if any(value != values[0] for value in values):
            raise ValueError(f"the environments share {name}: set_attr takes one value for all")
        setattr(self, name, values[0])

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        """What SyncVectorEnv's call gives: each environment's `render()`
        (its map with render_mode="rgb_array", else None), or for any other
        name what get_attr gives. The calls that act on every environment
        at once (step, reset, close) are the vector environment's own
        methods; AttributeError for them and any other method."""
        if name == "render":
            frames = self.render(*args, **kwargs)
            return (None,) * self.num_envs if frames is None else frames
        if callable(getattr(SignalControlEnv, name, None)):
            raise AttributeError(
                f"call({name!r}) of a {type(self).__name__}: each environment's {name}() is not "
                "called on its own; call the vector environment's own method"
            )
        return self.get_attr(name)

    def _generators_of(self, seed: Any, mask: npt.NDArray[np.bool_] | None) -> list[Any]:
        """The generator each environment `mask` resets starts from, as
        SyncVectorEnv reads `seed`: (Generator, seed) from a seed, or None
        where none is given. Every seed is checked before any is used."""
        n = self.num_envs
        if seed is None:
            return [None] * n
        if isinstance(seed, int):
            if seed < 0:
                raise ValueError(f"a seed must be 0 or more, got {seed!r}")
            seeds = [seed + i for i in range(n)]
        elif isinstance(seed, (list, tuple)):
            if len(seed) != n:
                raise ValueError(f"a list of seeds must have one per environment ({n}), got {len(seed)}")
            seeds = list(seed)
        else:
            raise TypeError(f"seed must be None, an int or a list of {n} seeds, got {type(seed).__name__}")
        made = [None if single is None else _compat.generator(single) for single in seeds]
        return made if mask is None else [g if reset else None for g, reset in zip(made, mask)]

    def _reset_mask(self, options: dict[str, Any] | None) -> npt.NDArray[np.bool_] | None:
        """options["reset_mask"], checked; None for every environment."""
        if options is None or "reset_mask" not in options:
            return None
        n = self.num_envs
        mask = options["reset_mask"]
        if not (isinstance(mask, np.ndarray) and mask.dtype == np.bool_ and mask.shape == (n,)):
            raise ValueError(f"options['reset_mask'] must be a bool array of shape ({n},)")
        if not mask.any():
            raise ValueError("options['reset_mask'] must reset at least one environment")
        return mask
