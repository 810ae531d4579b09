"""The sink's rows: send + drain against the transport limit (goal 4), in
large blocks and in small frames, the conversion alone against numpy
(goal 5), an empty drain (goal 6)."""

from __future__ import annotations

import json
import statistics
import subprocess
import time

import numpy as np

import iqcast
from common import Context, Row, at_most, interleaved, throughput_row
from iqcast import StreamSink
from kestrin.natsserver import NatsServer

# wire type: (bytes per sample, subject suffix, integer bits, goal of row 4)
WIRE = {
    "cf32": (8, "CF32", None, 0.9),
    "cf64": (16, "CF64", None, 0.9),
    "ci32": (8, "CI32", 32, 0.9),
    "ci16": (4, "CI16", 16, 0.7),
    "ci8": (2, "CI8", 8, 0.7),
}
MAX_PAYLOAD = 1 << 20
BLOCK = 64 << 10
HEADER, FRAGMENT_HEADER = 64, 88


def kernel_set(name: str) -> str:
    """Selects the sink's conversion kernels; "n/a" for a build without the
    switch (one from before the kernels existed)."""
    choose = getattr(iqcast, "_convert_kernels", None)
    return choose(name) if choose is not None else "n/a"


def message_sizes(n: int, bps: int, limit: int) -> list[int]:
    """The messages one frame of n samples goes out as, whole or fragmented."""
    payload = n * bps
    if HEADER + payload <= limit:
        return [HEADER + payload]
    chunk = (limit - FRAGMENT_HEADER) // bps * bps
    sizes = [FRAGMENT_HEADER + chunk] * (payload // chunk)
    if payload % chunk:
        sizes.append(FRAGMENT_HEADER + payload % chunk)
    return sizes


def numpy_convert(block: np.ndarray, stype: str) -> np.ndarray:
    """What a numpy user writes: scale, clip, round half away from zero, cast
    (binary64 for int32, whose maximum binary32 cannot hold)."""
    comps = block.view(np.float32)
    bits = WIRE[stype][2]
    if bits is None:
        return comps.astype(np.float64)
    work = np.float64 if bits == 32 else np.float32
    scale = work(2.0 ** (bits - 1))
    s = np.clip(comps.astype(work, copy=False) * scale, -scale, scale - 1)
    return np.trunc(s + np.copysign(work(0.5), s)).astype(f"<i{bits // 8}")


def send_rows(ctx: Context, srv: NatsServer) -> list[Row]:
    samples = (8 << 20) if ctx.quick else (64 << 20)
    frames = samples // BLOCK
    rng = np.random.default_rng(1)
    pool = [(rng.standard_normal(2 * BLOCK, dtype=np.float32) * 0.3).view(np.complex64) for _ in range(64)]
    rows = []
    for stype, (bps, suffix, _, minimum) in WIRE.items():
        def ours(stype=stype) -> float:
            with StreamSink(srv.endpoint("bench"), stype) as sink:
                t = time.perf_counter()
                for i in range(frames):
                    rc = sink.send(pool[i % len(pool)], 1e6, 0.0)
                    if rc != 0:
                        raise RuntimeError(f"send returned {rc}")
                sink.drain(60000)
                return time.perf_counter() - t

        sizes = [str(s) for s in message_sizes(BLOCK, bps, MAX_PAYLOAD)]

        def theirs(suffix=suffix, sizes=sizes) -> float:
            out = subprocess.run([str(ctx.native["transport_limit"]), srv.url, f"iq.bench.{suffix}", str(frames),
                                  *sizes], capture_output=True, text=True, check=True).stdout
            return float(json.loads(out)["seconds"])

        ours()  # warm up: connection, scratch, page faults of the pool
        med = interleaved(ctx.repetitions, {"ours": ours, "theirs": theirs})
        what = f"send + drain {stype}, {samples >> 20} Mi samples in {BLOCK >> 10} Ki blocks"
        rows.append(throughput_row("4", what, samples, "S", med["ours"], med["theirs"], minimum,
                                   "vs nats.c publish + flush"))
    return rows


SMALL = 256


def small_conversion_us(ctx: Context) -> dict[str, float]:
    """Microseconds the conversion of one 256-sample frame takes, per wire
    type, the frames coming from a pool of 64 in the cache as the rows'
    sends take them."""
    passes = 200 if ctx.quick else 2000
    cmd = [str(ctx.native["bench_sink_convert"]), str(64 * SMALL), str(SMALL), ctx.kernels, str(passes)]
    got = json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)
    return {t: seconds / (64 * passes) * 1e6 for t, seconds in got["seconds"].items()}


def small_frame_rows(ctx: Context, srv: NatsServer) -> list[Row]:
    """Frames of 256 samples, where the cost of a call (arguments, the block's
    conversion to an array, the interpreter lock) weighs against the
    transport's own per-message cost. Each row's note splits a frame's time:
    the C program's whole frame, a send that is refused before anything is
    converted (the call, its arguments and checks, the interpreter lock let
    go and taken back) and the conversion alone."""
    frames = 20000 if ctx.quick else 100000
    rng = np.random.default_rng(4)
    pool = [(rng.standard_normal(2 * SMALL, dtype=np.float32) * 0.3).view(np.complex64) for _ in range(64)]
    convert_us = small_conversion_us(ctx)
    rows = []
    for stype, (bps, suffix, _, _) in WIRE.items():
        def ours(stype=stype) -> float:
            with StreamSink(srv.endpoint("small"), stype) as sink:
                send = sink.send
                t = time.perf_counter()
                for i in range(frames):
                    send(pool[i & 63], 1e6, 0.0)
                sink.drain(60000)
                return time.perf_counter() - t

        def theirs(suffix=suffix, size=HEADER + SMALL * bps) -> float:
            out = subprocess.run([str(ctx.native["transport_limit"]), srv.url, f"iq.small.{suffix}", str(frames),
                                  str(size)], capture_output=True, text=True, check=True).stdout
            return float(json.loads(out)["seconds"])

        def refused(stype=stype) -> float:
            # A sample rate that is not finite: the send goes as far as the
            # frame's layout, which refuses it before any sample is read.
            nan = float("nan")
            with StreamSink(srv.endpoint("small"), stype) as sink:
                send = sink.send
                t = time.perf_counter()
                for i in range(frames):
                    send(pool[i & 63], nan, 0.0)
                return time.perf_counter() - t

        ours()
        med = interleaved(ctx.repetitions, {"ours": ours, "theirs": theirs, "refused": refused})
        what = f"send + drain {stype}, {frames // 1000} k frames of {SMALL} samples"
        note = (f"vs nats.c publishing the frames pre-built; a frame: nats.c {med['theirs'] / frames * 1e6:.2f} us,"
                f" a refused send {med['refused'] / frames * 1e6:.2f} us, converting {convert_us[stype]:.2f} us")
        rows.append(throughput_row("S", what, frames, "frames", med["ours"], med["theirs"], 0.7, note))
    return rows


def convert_rows(ctx: Context) -> list[Row]:
    samples = (4 << 20) if ctx.quick else (16 << 20)
    rng = np.random.default_rng(2)
    iq = (rng.standard_normal(2 * samples, dtype=np.float32) * 0.4).view(np.complex64)
    blocks = [iq[i:i + BLOCK] for i in range(0, samples, BLOCK)]
    types = ["ci8", "ci16", "ci32", "cf64"]
    native: dict[str, list[float]] = {t: [] for t in types}
    numpy_s: dict[str, list[float]] = {t: [] for t in types}
    cmd = [str(ctx.native["bench_sink_convert"]), str(samples), str(BLOCK), ctx.kernels]
    kernels = ""
    # numpy's temporaries (up to 1 MiB a block) would each be fresh pages
    # mapped for the call, several times slower, until glibc has seen a
    # larger block freed: then it serves them from the heap. Freeing one
    # 16 MiB array first gives numpy that best case whatever ran before.
    np.ones(16 << 20, np.uint8)
    for t in types:
        for b in blocks:
            numpy_convert(b, t)
    for _ in range(ctx.repetitions):
        got = json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)
        kernels = got["kernels"]
        for t in types:
            native[t].append(got["seconds"][t])
            start = time.perf_counter()
            for b in blocks:
                numpy_convert(b, t)
            numpy_s[t].append(time.perf_counter() - start)
    return [throughput_row("5", f"conversion alone {t} ({kernels} kernels), {BLOCK >> 10} Ki blocks", samples, "S",
                           statistics.median(native[t]), statistics.median(numpy_s[t]), 3.0,
                           "vs numpy scale, clip, round, astype")
            for t in types]


def drain_row(srv: NatsServer) -> Row:
    times = []
    for _ in range(21):
        with StreamSink(srv.endpoint("bench"), "ci16") as sink:
            t = time.perf_counter()
            sink.drain()
            times.append(time.perf_counter() - t)
    ms = statistics.median(times) * 1e3
    target, met = at_most(ms, 1.0, "ms")
    return Row("6", "drain() with nothing pending (median of 21)", f"{ms:.3f} ms", "-", ms, target, met)


# The row groups of this area, which `run.py --only sink:<group>` selects.
GROUPS = ("send", "small", "convert", "drain")


def run(ctx: Context, groups: tuple[str, ...] = GROUPS) -> list[Row]:
    kernel_set(ctx.kernels)
    rows: list[Row] = []
    drain: list[Row] = []
    try:
        if {"send", "small", "drain"} & set(groups):
            with NatsServer(max_payload=MAX_PAYLOAD) as srv:
                if "send" in groups:
                    rows += send_rows(ctx, srv)
                if "small" in groups:
                    rows += small_frame_rows(ctx, srv)
                drain = [drain_row(srv)] if "drain" in groups else []
    finally:
        kernel_set("auto")
    if "convert" in groups:
        rows += convert_rows(ctx)
    return rows + drain
