"""What every area of the benchmark suite shares: the result row, timing by
interleaved repetitions, the native helper programs, the machine's facts.

An area is a module with ``run(ctx) -> list[Row]``; ``run.py`` lists the
areas in table order, so a new area is one module and one line there.
"""

from __future__ import annotations

import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parent.parent
MiB = 1 << 20


@dataclass
class Row:
    """One line of the table: a goal, this project's figure, the comparison's
    figure, and the ratio or value the goal is stated in."""

    goal: str
    what: str
    ours: str
    theirs: str
    result: float
    target: str  # ">= 0.9", "<= 1 ms", ...
    met: bool
    note: str = ""

    @property
    def result_text(self) -> str:
        if math.isnan(self.result):
            return "n/a"
        return f"{self.result:.2f}"


def at_least(result: float, minimum: float) -> tuple[str, bool]:
    return f">= {minimum:g}", result >= minimum


def at_most(result: float, maximum: float, unit: str) -> tuple[str, bool]:
    return f"<= {maximum:g} {unit}", result <= maximum


def throughput_row(goal: str, what: str, work: float, unit: str, ours_s: float, theirs_s: float,
                   minimum: float, note: str = "") -> Row:
    """A row comparing two timings of the same `work` (samples or bytes)."""
    ratio = theirs_s / ours_s
    target, met = at_least(ratio, minimum)
    return Row(goal, what, rate_text(work / ours_s, unit), rate_text(work / theirs_s, unit), ratio, target, met,
               note)


def rate_text(rate: float, unit: str) -> str:
    return f"{rate / 1e6:,.0f} M{unit}/s" if rate >= 1e7 else f"{rate / 1e6:,.2f} M{unit}/s"


@dataclass
class Context:
    """Settings of one run and what the areas share: the repetition count,
    a scratch directory for captures, the native programs."""

    repetitions: int
    workdir: Path
    native: dict[str, Path] = field(default_factory=dict)
    quick: bool = False
    kernels: str = "auto"


def interleaved(repetitions: int, variants: dict[str, Callable[[], object]]) -> dict[str, float]:
    """Median seconds of each variant, timed in rounds (each round runs every
    variant once, in order), so that a change in the machine's load falls on
    all of them alike. A variant may return its own measured seconds (a
    float) instead of being timed from outside."""
    times: dict[str, list[float]] = {name: [] for name in variants}
    for _ in range(repetitions):
        for name, fn in variants.items():
            t = time.perf_counter()
            got = fn()
            elapsed = time.perf_counter() - t
            times[name].append(got if isinstance(got, float) else elapsed)
    return {name: statistics.median(ts) for name, ts in times.items()}


def percentile(values: list[float], q: float) -> float:
    """The q-quantile (0..1) by the nearest-rank rule."""
    ordered = sorted(values)
    rank = max(1, math.ceil(q * len(ordered)))
    return ordered[rank - 1]


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def build_native(build_dir: Path) -> dict[str, Path]:
    """Configures and builds the suite's native programs with the CMake of
    this interpreter's environment (the same sources and NATS library as the
    package) and returns their paths by name."""
    bindir = Path(sys.executable).parent
    cmake = shutil.which("cmake", path=str(bindir)) or shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake not found: run scripts/setup.sh first")
    env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")
    generator = ["-G", "Ninja"] if shutil.which("ninja", path=env["PATH"]) else []
    configure = [cmake, "-S", str(ROOT), "-B", str(build_dir), *generator, "-DCMAKE_BUILD_TYPE=Release",
                 "-DKS_BUILD_BENCH=ON", f"-DPython_EXECUTABLE={sys.executable}"]
    targets = ["bench_sink_convert", "transport_limit", "subscriber_limit", "pull_consumer_limit", "difi_limit"]
    for cmd in (configure, [cmake, "--build", str(build_dir), "--target", *targets]):
        done = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd[:3])} ... failed:\n{done.stdout}\n{done.stderr}")
    return {name: build_dir / name for name in targets}
