"""Shared timing helper of the benchmark scripts."""

from __future__ import annotations

import time
from typing import Callable


def best_of(repeat: int, fn: Callable[[], object]) -> float:
    """The shortest of `repeat` wall-clock runs of fn, in seconds: the least
    disturbed by whatever else the machine is doing."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best
