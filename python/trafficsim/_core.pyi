# Type stubs of the C++ extension; the documented API is trafficsim's own.
from collections.abc import Sequence
from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

GRID_WIDTH: int
GRID_HEIGHT: int
MAX_VEHICLES: int
MAX_PASSES: int
SIGNAL_INTERVAL: int
OBSERVATION_SIZE: int
MAX_ARRIVALS: int
QUEUES_AT: int
LIGHTS_AT: int
CLOCK_AT: int
SIGNALS_PER_CROSSROADS: int
DIRECTIONS: tuple[str, ...]
CROSSROADS: tuple[str, ...]
DRAWS_TEXT: bool
__version__: str

class World:
    measuring: bool
    def __init__(self, measuring: bool = False) -> None: ...
    def setup(self) -> None: ...
    def add(self, direction: str) -> None: ...
    def toggle(self, name: str) -> None: ...
    def tick(self, n: SupportsIndex = 1) -> None: ...
    def reset(self) -> None: ...
    def vehicle_count(self) -> int: ...
    def signal_ticks(self) -> int: ...
    def grid(self) -> npt.NDArray[np.int32]: ...
    def lights(self) -> npt.NDArray[np.int32]: ...
    def vehicles(self) -> npt.NDArray[Any]: ...
    def congestion(self) -> npt.NDArray[np.uint64]: ...
    def last_pass(self) -> dict[str, Any]: ...
    def totals(self) -> dict[str, Any]: ...
    def render(self) -> npt.NDArray[np.uint8]: ...
    def run_script(self, text: str) -> str: ...
    def _env_step(
        self,
        action: int,
        arrivals: npt.NDArray[np.int32],
        observation: npt.NDArray[np.int32],
        queued: npt.NDArray[np.int64],
        phases: bool = False,
    ) -> tuple[int, int, int, int]: ...
    def _observe(self, observation: npt.NDArray[np.int32]) -> None: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

class _VectorSteps:
    """The vector environment's step; python/src/VectorSteps.h says what
    each array holds and who writes it."""

    STEP_PLACED: int
    STEP_REFUSED: int
    STEP_WAITING: int
    VEHICLE_COUNT: int
    EPISODE_PLACED: int
    EPISODE_REFUSED: int
    EPISODE_STEPS: int
    COUNT_ROWS: int
    arrivals: npt.NDArray[np.int32]
    cursors: npt.NDArray[np.int64]
    observations: npt.NDArray[np.int32]
    queued: npt.NDArray[np.int64]
    counts: npt.NDArray[np.int64]
    def __init__(self, worlds: Sequence[World], passes_ahead: int) -> None: ...
    def step(
        self,
        actions: npt.NDArray[np.uint8],
        active: npt.NDArray[np.bool_],
        passes: int,
        threads: int,
        phases: bool,
        first: bool,
    ) -> None: ...
