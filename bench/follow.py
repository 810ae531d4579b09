"""Follow latency (goal 7): a writer process appends a block every 10 ms to
a raw capture; the time from each write to the read_follow that returns the
block's last sample."""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from common import Context, Row, at_most, percentile
from iqfile import Reader

BLOCK = 4096  # samples per append
INTERVAL_S = 0.010

# A process of its own, so that neither side waits for the other's
# interpreter lock. Both read CLOCK_MONOTONIC, which all processes share.
WRITER = r"""
import os, sys, time
path, blocks, block_bytes, interval = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
data = bytes(range(256)) * (block_bytes // 256)
fd = os.open(path, os.O_WRONLY | os.O_APPEND)
print("ready", flush=True)
sys.stdin.readline()
written = []
due = time.monotonic()
for _ in range(blocks):
    due += interval
    pause = due - time.monotonic()
    if pause > 0:
        time.sleep(pause)
    os.write(fd, data)
    written.append(time.monotonic_ns())
os.close(fd)
print(" ".join(map(str, written)), flush=True)
"""


def one_run(path: Path, blocks: int) -> list[float]:
    """Latencies in ms of `blocks` appends."""
    block_bytes = BLOCK * 8
    path.write_bytes(bytes(block_bytes))  # one block there at open, so the type is known
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(blocks), str(block_bytes),
                               str(INTERVAL_S)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert writer.stdin is not None and writer.stdout is not None
    returns: list[tuple[int, int]] = []
    try:
        if writer.stdout.readline().strip() != "ready":
            raise RuntimeError("follow writer did not start")
        with Reader(str(path), sample_type="cf32") as r:
            out = np.empty(blocks * BLOCK + BLOCK, np.complex64)
            r.read(BLOCK, out=out)
            r.follow_timeout_ms = 5000  # a stalled writer ends the run instead of hanging it
            writer.stdin.write("go\n")
            writer.stdin.flush()
            end = (blocks + 1) * BLOCK
            while r.position < end:
                if len(r.read_follow(end - r.position, out=out)) == 0:
                    raise RuntimeError(f"follow read ended ({r.ending}) at sample {r.position} of {end}")
                returns.append((r.position, time.monotonic_ns()))
        written = [int(t) for t in writer.stdout.readline().split()]
    finally:
        writer.stdin.close()
        writer.wait(10)
    latencies = []
    k = 0
    for i, t_write in enumerate(written):
        last_sample = (i + 2) * BLOCK
        while returns[k][0] < last_sample:
            k += 1
        latencies.append((returns[k][1] - t_write) / 1e6)
    return latencies


def run(ctx: Context) -> list[Row]:
    blocks = 50 if ctx.quick else 100
    medians, p99s = [], []
    for rep in range(ctx.repetitions):
        lat = one_run(ctx.workdir / f"follow-{rep}.raw", blocks)
        medians.append(statistics.median(lat))
        p99s.append(percentile(lat, 0.99))
    what = f"follow latency, a {BLOCK}-sample block appended every {INTERVAL_S * 1e3:g} ms"
    med, p99 = statistics.median(medians), statistics.median(p99s)
    rows = []
    for label, value, limit in (("median", med, 2.0), ("p99", p99, 10.0)):
        target, met = at_most(value, limit, "ms")
        rows.append(Row("7", f"{what}: {label} of {blocks}", f"{value:.2f} ms", "-", value, target, met))
    return rows
