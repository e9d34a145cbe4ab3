"""The map in a window that follows an environment's steps: render_mode
"human", drawn with pygame (Debian's python3-pygame), as Gymnasium's own
environments draw theirs."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import numpy.typing as npt


def _pygame() -> Any:
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    try:
        import pygame
    except ImportError as error:
        raise RuntimeError(
            'render_mode="human" draws with pygame, which is not installed '
            '(Debian: python3-pygame); render_mode="rgb_array" needs nothing'
        ) from error
    return pygame


def _no_display(why: str) -> RuntimeError:
    return RuntimeError(
        f'render_mode="human" needs a display to show the map, and none can be opened '
        f'({why}); render_mode="rgb_array" gives the pictures without one'
    )


class MapWindow:
    """A window of the map's size showing each frame it is given, at most
    `fps` frames a second (show() waits for the rest of the frame's time).
    Made when the environment is: RuntimeError there when pygame is missing
    or no display can be opened. The window itself opens with the first
    frame and closes with close(), or when its user closes it, after which
    frames are dropped. One window per process: pygame has one display."""

    def __init__(self, fps: float, title: str) -> None:
        # SDL falls back to drawing off screen where it finds no display; a
        # window nobody can see is refused, unless SDL_VIDEODRIVER asks for
        # one (a test, a recording).
        chosen = os.environ.get("SDL_VIDEODRIVER")
        if not chosen and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            raise _no_display("neither DISPLAY nor WAYLAND_DISPLAY is set")
        pygame = _pygame()
        try:
            pygame.display.init()
        except pygame.error as error:
            raise _no_display(str(error)) from None
        if not chosen and pygame.display.get_driver() in ("offscreen", "dummy"):
            pygame.display.quit()
            raise _no_display("SDL found only its off-screen driver")
        self._pygame = pygame
        self._fps = fps
        self._title = title
        self._screen: Any = None
        self._clock = pygame.time.Clock()
        self._closed = False

    def show(self, frame: npt.NDArray[np.uint8]) -> None:
        """Shows `frame`, (height, width, 3) RGB."""
        if self._closed:
            return
        pygame = self._pygame
        if self._screen is None:
            pygame.display.set_caption(self._title)
            self._screen = pygame.display.set_mode((frame.shape[1], frame.shape[0]))
        if any(event.type == pygame.QUIT for event in pygame.event.get()):
            self.close()
            return
        pygame.surfarray.blit_array(self._screen, np.ascontiguousarray(frame.transpose(1, 0, 2)))
        pygame.display.flip()
        self._clock.tick(self._fps)

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            self._pygame.display.quit()

    def __getstate__(self) -> dict[str, Any]:
        # A copy of an environment shows nothing: the one window stays its
        # original's.
        return {"_closed": True}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._closed = True
