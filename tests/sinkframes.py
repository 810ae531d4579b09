"""Independent receive side for the StreamSink tests.

A `Subscriber` runs a nats-py client on its own asyncio loop in a thread and
collects every message of a subject pattern; `decode` reads a frame or
fragment header field by field with `struct`; `reassemble` puts fragmented
frames back together by byte offset; `expected_payload` is numpy's own
rendering of a block in each wire type, the reference the sink must match.
"""

from __future__ import annotations

import asyncio
import queue
import struct
import threading
import time
from dataclasses import dataclass

import nats
import numpy as np

FRAME = struct.Struct("<8s4s2sHHHIQqddQ")
FRAGMENT_TAIL = struct.Struct("<IIQQ")
assert FRAME.size == 64 and FRAME.size + FRAGMENT_TAIL.size == 88

# name: (format code, subject suffix, bytes per sample, integer bits or None)
WIRE = {
    "cf32": (b"CF", "CF32", 8, None),
    "cf64": (b"CD", "CF64", 16, None),
    "ci32": (b"CL", "CI32", 8, 32),
    "ci16": (b"CI", "CI16", 4, 16),
    "ci8": (b"CB", "CI8", 2, 8),
}
INT_DTYPES = {32: "<i4", 16: "<i2", 8: "i1"}


@dataclass
class Message:
    subject: str
    data: bytes


@dataclass
class Frame:
    subject: str
    length: int
    magic: bytes
    byte_order: bytes
    format: bytes
    kind: int
    version: int
    flags: int
    payload_bytes: int
    seq: int
    timestamp_ns: int
    fs: float
    fc: float
    num_samples: int
    frag_index: int | None
    frag_count: int | None
    total_bytes: int | None
    byte_offset: int | None
    payload: bytes

    @property
    def is_fragment(self) -> bool:
        return bool(self.flags & 1)


def decode(msg: Message) -> Frame:
    data = msg.data
    assert len(data) >= 64, f"message of {len(data)} bytes is shorter than a header"
    fields = FRAME.unpack_from(data, 0)
    flags = fields[5]
    if flags & 1:
        tail = FRAGMENT_TAIL.unpack_from(data, 64)
        payload = data[88:]
    else:
        tail = (None, None, None, None)
        payload = data[64:]
    return Frame(msg.subject, len(data), *fields, *tail, payload)


def reassemble(frames: list[Frame]) -> dict[int, tuple[Frame, bytes]]:
    """Groups messages by seq; returns seq -> (first message, whole payload).

    Whole frames pass through. Fragments are checked for a consistent count,
    total size and header, and placed at their byte offsets; the pieces must
    tile the payload exactly."""
    out: dict[int, tuple[Frame, bytes]] = {}
    parts: dict[int, list[Frame]] = {}
    for f in frames:
        if f.is_fragment:
            parts.setdefault(f.seq, []).append(f)
        else:
            assert f.seq not in out, f"seq {f.seq} seen twice"
            out[f.seq] = (f, f.payload)
    for seq, frs in parts.items():
        frs.sort(key=lambda f: f.frag_index)
        first = frs[0]
        assert [f.frag_index for f in frs] == list(range(first.frag_count))
        buf = bytearray(first.total_bytes)
        covered = 0
        for f in frs:
            assert (f.frag_count, f.total_bytes) == (first.frag_count, first.total_bytes)
            assert (f.timestamp_ns, f.fs, f.fc, f.format, f.kind) == (
                first.timestamp_ns, first.fs, first.fc, first.format, first.kind)
            assert f.payload_bytes == len(f.payload)
            assert f.byte_offset == covered, "fragments must tile the payload in order"
            buf[f.byte_offset:f.byte_offset + len(f.payload)] = f.payload
            covered += len(f.payload)
        assert covered == first.total_bytes
        assert seq not in out
        out[seq] = (first, bytes(buf))
    return out


def expected_payload(iq: np.ndarray, stype: str) -> bytes:
    """The wire bytes of a block, computed by numpy in binary64."""
    comps = np.ascontiguousarray(iq, dtype=np.complex64).reshape(-1).view(np.float32)
    bits = WIRE[stype][3]
    if stype == "cf32":
        return comps.astype("<f4").tobytes()
    if stype == "cf64":
        with np.errstate(invalid="ignore"):  # signalling NaNs come out quiet
            return comps.astype("<f8").tobytes()
    scale = 2.0 ** (bits - 1)
    lo, hi = -scale, scale - 1
    with np.errstate(invalid="ignore", over="ignore"):
        s = comps.astype(np.float64) * scale
        c = np.clip(s, lo, hi)
        c = np.where(np.isnan(c), 0.0, c)
        r = np.trunc(c + np.copysign(0.5, c))
    return r.astype(INT_DTYPES[bits]).tobytes()


def edge_block() -> np.ndarray:
    """Random samples plus the values where conversion can go wrong: full
    scale, ties and near-ties at every integer scale, saturation, specials."""
    comps = [1.0, -1.0, 0.5, -0.5, 0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 1e30, -1e30, 1.5, -1.5,
             1e-45, -1e-45, 0.99, 0.995, -0.995, np.nextafter(np.float32(1), np.float32(0)), -np.nextafter(np.float32(1), np.float32(0))]
    for bits in (8, 16, 32):
        sc = 2.0 ** (bits - 1)
        for k in (0.5, 1.5, 2.5, 3.5, 100.5, 0.25, 0.75):
            comps += [k / sc, -k / sc]
        half = np.float32(0.5 / sc)
        comps += [np.nextafter(half, np.float32(0)), np.nextafter(half, np.float32(1)), -np.nextafter(half, np.float32(0)),
                  (sc - 1) / sc, (sc - 0.5) / sc, (sc - 0.25) / sc, (sc - 1.5) / sc, -(sc - 0.5) / sc,
                  (sc + 0.5) / sc, -(sc + 0.5) / sc]
    rng = np.random.default_rng(7)
    comps += list(rng.standard_normal(4000) * 0.6)
    comps += list(rng.uniform(-1.0, 1.0, 4000))
    if len(comps) % 2:
        comps.append(0.25)
    return np.array(comps, dtype=np.float32).view(np.complex64)


def clipped_components(iq: np.ndarray, stype: str) -> int:
    bits = WIRE[stype][3]
    with np.errstate(invalid="ignore"):
        comps = np.ascontiguousarray(iq, dtype=np.complex64).reshape(-1).view(np.float32).astype(np.float64)
    scale = 2.0 ** (bits - 1)
    with np.errstate(invalid="ignore"):
        return int(np.count_nonzero((comps * scale > scale - 1) | (comps * scale < -scale)))


class Subscriber:
    """A nats-py subscriber on `subject` (wildcards allowed) in a thread."""

    def __init__(self, url: str, subject: str = "iq.>", **connect_kwargs):
        self._messages: queue.Queue[Message] = queue.Queue()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._error: BaseException | None = None
        self._stop: asyncio.Event | None = None
        self._thread = threading.Thread(target=self._run, args=(url, subject, connect_kwargs), daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("subscriber did not start")
        if self._error is not None:
            raise self._error

    def _run(self, url, subject, kwargs):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main(url, subject, kwargs))

    async def _main(self, url, subject, kwargs):
        self._stop = asyncio.Event()
        try:
            nc = await nats.connect(url, allow_reconnect=False, connect_timeout=5, **kwargs)

            async def on_msg(m):
                self._messages.put(Message(m.subject, bytes(m.data)))

            await nc.subscribe(subject, cb=on_msg)
            await nc.flush()
        except BaseException as e:  # surfaced to the constructor
            self._error = e
            self._ready.set()
            return
        self._ready.set()
        await self._stop.wait()
        await nc.close()

    def get(self, count: int, timeout: float = 10.0) -> list[Message]:
        """The next `count` messages; fails if they do not come in time."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            left = deadline - time.monotonic()
            try:
                out.append(self._messages.get(timeout=max(left, 0.001)))
            except queue.Empty:
                raise AssertionError(f"got {len(out)} of {count} messages") from None
        return out

    def frames(self, count: int, timeout: float = 10.0) -> list[Frame]:
        return [decode(m) for m in self.get(count, timeout)]

    def pending(self, settle: float = 0.2) -> list[Message]:
        """Whatever else arrives within `settle` seconds."""
        time.sleep(settle)
        out = []
        while True:
            try:
                out.append(self._messages.get_nowait())
            except queue.Empty:
                return out

    def close(self) -> None:
        if self._stop is not None and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)
        self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
