"""Ctrl-C and SIGTERM as a request to wind down, not an abort."""

from __future__ import annotations

import signal
import sys
import threading
import time
from types import FrameType
from typing import Any

from .. import interrupt
from .output import PROG

__all__ = ["StopOnSignal", "sleep_until"]


class StopOnSignal:
    """Turn Ctrl-C and SIGTERM into the process-wide stop flag.

    The first signal raises the flag and lets the running loop wind down
    (end-of-stream, drain, metadata); a second one aborts with
    KeyboardInterrupt. The C-level handler of :mod:`kestrin.interrupt` is
    put in front so that a native wait (Reader.read_follow) sees the flag at
    once, and it chains to the Python handler installed here.
    """

    def __init__(self, quiet: bool = False):
        self.quiet = quiet
        self.signals = 0
        self._previous: dict[int, Any] = {}
        self._active = False

    def __enter__(self) -> StopOnSignal:
        interrupt.clear()
        if threading.current_thread() is not threading.main_thread():
            return self
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._previous[sig] = signal.signal(sig, self._handler)
        interrupt.install_signal_handlers()
        self._active = True
        return self

    def _handler(self, signum: int, frame: FrameType | None) -> None:
        self.signals += 1
        interrupt.request()
        if self.signals > 1:
            raise KeyboardInterrupt
        if not self.quiet:
            print(f"\n{PROG}: stopping (press Ctrl-C again to abort)", file=sys.stderr)

    def __exit__(self, *exc: object) -> None:
        if not self._active:
            return
        interrupt.restore_signal_handlers()
        for sig, prev in self._previous.items():
            signal.signal(sig, prev)
        self._active = False


def sleep_until(deadline: float) -> bool:
    """Sleep until ``deadline`` (monotonic); False when a stop came first."""
    while True:
        left = deadline - time.monotonic()
        if interrupt.requested():
            return False
        if left <= 0:
            return True
        time.sleep(min(left, 0.05))
