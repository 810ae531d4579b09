"""The writer's rows (goal 10): writing ci16 and cf32 captures in 64 Ki
sample blocks to a file in the page cache, against numpy producing the
same bytes and writing them with tofile.

For ci16 the same bytes take numpy a scale, a clip, a rounding (half away
from zero) and the astype; the note gives the ratio against a bare
``(x * 32768).astype`` as well, which truncates and wraps instead. For cf32
there is nothing to convert: a plain write against tofile. The note also
gives the SigMF figure, whose checksum (core:sha512) costs a pass over the
bytes that a raw capture does not pay."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import numpy as np

from common import Context, Row, interleaved, throughput_row
from iqfile import Writer
from sink import numpy_convert

BLOCK = 64 << 10
# type: goal (writer over numpy)
GOALS = {"ci16": 1.5, "cf32": 0.9}


def page_cache_dir(ctx: Context) -> Path:
    """A tmpfs when there is one with room (its files are the page cache
    itself, with no writeback under way to disturb the timing), else the
    suite's scratch directory."""
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        return Path(tempfile.mkdtemp(prefix="kestrin-bench-", dir=shm))
    return ctx.workdir


def ours(path: Path, blocks: list[np.ndarray], stype: str, fmt: str):
    # The raw capture is the samples alone, as numpy writes them.
    options = dict(sidecar=False) if fmt == "raw" else {}

    def run():
        with Writer(path, fmt, stype, overwrite=True, **options) as w:
            for b in blocks:
                w.write(b)
    return run


def numpy_same_bytes(path: Path, blocks: list[np.ndarray], stype: str):
    def run():
        with open(path, "wb") as f:
            for b in blocks:
                (b.astype(np.complex64, copy=False) if stype == "cf32" else numpy_convert(b, stype)).tofile(f)
    return run


def numpy_bare_astype(path: Path, blocks: list[np.ndarray]):
    def run():
        with open(path, "wb") as f:
            for b in blocks:
                (b.view(np.float32) * np.float32(32768)).astype("<i2").tofile(f)
    return run


def run(ctx: Context) -> list[Row]:
    samples = (4 << 20) if ctx.quick else (16 << 20)
    rng = np.random.default_rng(6)
    iq = (rng.standard_normal(2 * samples, dtype=np.float32) * 0.3).view(np.complex64)
    blocks = [iq[i:i + BLOCK] for i in range(0, samples, BLOCK)]
    folder = page_cache_dir(ctx)
    rows = []
    try:
        for stype, goal in GOALS.items():
            variants = {
                "raw": ours(folder / f"w-{stype}.raw", blocks, stype, "raw"),
                "sigmf": ours(folder / f"w-{stype}", blocks, stype, "sigmf"),
                "numpy": numpy_same_bytes(folder / f"n-{stype}.raw", blocks, stype),
            }
            if stype == "ci16":
                variants["bare"] = numpy_bare_astype(folder / "b-ci16.raw", blocks)
            for fn in variants.values():  # warm up: page cache, allocations
                fn()
            med = interleaved(ctx.repetitions, variants)
            note = "vs numpy " + ("scale, clip, round, astype" if stype == "ci16" else "astype") + " + tofile"
            if "bare" in med:
                note += f"; {med['bare'] / med['raw']:.2f} vs a bare astype"
            note += f"; SigMF with core:sha512 {med['numpy'] / med['sigmf']:.2f}"
            rows.append(throughput_row("W", f"write {stype} raw capture, {BLOCK >> 10} Ki blocks, page cache",
                                       samples, "S", med["raw"], med["numpy"], goal, note))
    finally:
        if folder != ctx.workdir:
            for p in folder.iterdir():
                p.unlink()
            folder.rmdir()
    return rows
