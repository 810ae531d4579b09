"""Metadata with many capture segments (group M): opening a SigMF recording
and a raw capture's sidecar, and writing segments one at a time with
Writer.add_capture, each at two sizes. The figure is the growth of the time
against the growth of the document: 1 for time in proportion to its size,
the factor itself for time in its square. A last row gives the longest
stall another thread sees while a large document is parsed."""

from __future__ import annotations

import json
import statistics
import threading
import time
from pathlib import Path

import numpy as np

from common import Context, Row, at_most, interleaved
from iqfile import Reader, Writer

# Segments of the small and the large document; the large is FACTOR times the small.
FACTOR = 10


def sizes(ctx: Context) -> tuple[int, int]:
    small = 4_000 if ctx.quick else 20_000
    return small, small * FACTOR


def document(n: int) -> str:
    return json.dumps({"global": {"core:datatype": "ci16_le", "core:version": "1.2.0", "core:sample_rate": 1e6},
                       "captures": [{"core:sample_start": i, "core:frequency": 1e9 + i} for i in range(n)],
                       "annotations": []})


def recording(folder: Path, n: int, sidecar: bool) -> Path:
    """A capture of N samples whose metadata starts a segment at every one."""
    data = folder / (f"c{n}.raw" if sidecar else f"r{n}.sigmf-data")
    np.zeros(2 * n, "<i2").tofile(data)
    meta = Path(f"{data}.sigmf-meta") if sidecar else data.with_suffix(".sigmf-meta")
    meta.write_text(document(n))
    return data


def opening(path: Path):
    def run():
        Reader(str(path)).close()
    return run


def writing(path: Path, n: int):
    one = np.zeros(1, np.complex64)

    def run():
        with Writer(path, "sigmf", "ci16", fs=1e6, overwrite=True) as w:
            for i in range(n):
                w.add_capture(fc=1e9 + i)
                w.write(one)
    return run


def growth_row(what: str, small: int, large: int, t_small: float, t_large: float) -> Row:
    growth = (t_large / t_small) / (large / small)
    target, met = at_most(growth, 2.0, "x linear")
    return Row("M", f"{what}: {small:,} then {large:,} segments", f"{t_large * 1e3:,.0f} ms",
               f"{t_small * 1e3:,.1f} ms", growth, target, met)


def longest_stall(path: Path) -> float:
    """Seconds of the longest gap between the ticks of a thread that ticks
    every millisecond, while this one opens PATH."""
    gaps: list[float] = []
    done = threading.Event()

    def tick():
        last = time.perf_counter()
        while not done.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.02)
    gaps.clear()
    opening(path)()
    done.set()
    ticker.join()
    return max(gaps, default=0.0)


def run(ctx: Context) -> list[Row]:
    small, large = sizes(ctx)
    folder = ctx.workdir / "segments"
    folder.mkdir(exist_ok=True)
    rows = []
    for label, sidecar in (("open SigMF metadata", False), ("open a raw capture's sidecar", True)):
        paths = {n: recording(folder, n, sidecar) for n in (small, large)}
        med = interleaved(ctx.repetitions, {n: opening(p) for n, p in paths.items()})
        rows.append(growth_row(label, small, large, med[small], med[large]))
    w_small, w_large = small // 5, large // 5
    med = interleaved(max(1, ctx.repetitions // 2),
                      {n: writing(folder / f"w{n}", n) for n in (w_small, w_large)})
    rows.append(growth_row("Writer.add_capture, one per sample", w_small, w_large, med[w_small], med[w_large]))
    stall = statistics.median([longest_stall(folder / f"r{large}.sigmf-data") for _ in range(ctx.repetitions)])
    target, met = at_most(stall * 1e3, 20.0, "ms")
    rows.append(Row("M", f"longest stall of another thread while {large:,} segments open", f"{stall * 1e3:.1f} ms",
                    "-", stall * 1e3, target, met))
    return rows

