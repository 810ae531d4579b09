"""The batches of the native receiving source (``iqcast.StreamSource``).

A batch holds the frames the source completed since the last one, their
payloads one after the other in one read-only buffer (an
``iqcast.BatchPayload``: the source's own, handed over without a copy), and
the other events placed among them. A recorder appends a run of frames that share their wire
type, rate and frequency with one write (:meth:`Batch.runs`); a caller that
wants one object per frame asks for :meth:`Batch.events`, the same
:class:`~kestrin.receiver.frames.Frame`, :class:`~kestrin.receiver.frames.Gap`,
... a :class:`~kestrin.receiver.frames.FrameAssembler` gives.

    >>> from iqcast import StreamSource                      # doctest: +SKIP
    >>> from kestrin.receiver.batches import Batch
    >>> src = StreamSource(None, stream="iq")                # doctest: +SKIP
    >>> Batch(src.feed("iq.iq.CI16", message)).events()      # doctest: +SKIP
    [Frame(seq=0, ...)]
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterator

import numpy as np
import numpy.typing as npt

from ..wire import WIRE_FORMATS, BadFrame, decode_header
from .frames import AssemblerStats, DroppedFrame, EndOfStream, Event, Frame, Gap, Malformed, Restart

__all__ = ["FRAME_RECORD", "Batch", "Run", "update_stats"]

# One frame of a batch as the native source lays it out.
FRAME_RECORD = np.dtype([("seq", "<u8"), ("timestamp_ns", "<i8"), ("fs", "<f8"), ("fc", "<f8"), ("offset", "<u8"),
                         ("bytes", "<u8"), ("fragments", "<u4"), ("format", "<u2"), ("subject", "<u2")])
assert FRAME_RECORD.itemsize == 56

_NO_SUBJECT = 0xFFFF

# The native reasons, by code, in the assembler's words.
_DROP_REASONS = ("a later frame arrived first: fragment lost", "inconsistent fragments",
                 "fragments do not cover the frame", "stream ended before all fragments arrived")
_BAD_HEADER, _SUFFIX_MISMATCH = 0, 1
_MALFORMED_REASONS = {2: "fragment disagrees with the earlier fragments of its frame", 3: "duplicate fragment",
                      4: "fragment of a frame that is already complete or dropped"}


def _malformed_reason(kind: int, data: bytes, suffix: str) -> str:
    if kind in _MALFORMED_REASONS:
        return _MALFORMED_REASONS[kind]
    try:
        hdr = decode_header(data)
    except BadFrame as bad:
        return str(bad)
    if kind == _SUFFIX_MISMATCH:
        return f"subject suffix {suffix!r} does not match the header ({hdr.suffix!r})"
    return "not a frame"  # the two decoders disagree: a test holds them to each other


def _event(raw: tuple[Any, ...]) -> Event:
    kind = raw[1]
    if kind == "gap":
        return Gap(raw[2], raw[3])
    if kind == "restart":
        return Restart(raw[2], raw[3])
    if kind == "dropped":
        return DroppedFrame(raw[2], _DROP_REASONS[raw[3]], raw[4], raw[5])
    if kind == "eos":
        return EndOfStream(raw[2], raw[3])
    _, _, code, subject, size, data, suffix = raw
    return Malformed(_malformed_reason(code, data, suffix), subject, size)


@dataclass(frozen=True)
class Run:
    """Frames of a batch one after the other with nothing between them and
    the same wire type, rate and frequency: ``first`` (its payload the
    run's first frame's) and the payload of all of them."""

    first: Frame
    payload: memoryview
    frame_bytes: npt.NDArray[np.uint64]  # of each frame, in order
    last_seq: int

    @property
    def frames(self) -> int:
        return len(self.frame_bytes)


class Batch:
    """One batch of a StreamSource, as ``fetch``, ``feed`` and ``finish`` return it."""

    __slots__ = ("payload", "records", "subjects", "raw_events", "_view")

    def __init__(self, raw: tuple[Any, bytes, tuple[str, ...], list[tuple[Any, ...]]]):
        self.payload, frames, self.subjects, self.raw_events = raw
        self.records = np.frombuffer(frames, dtype=FRAME_RECORD)
        self._view = memoryview(self.payload)

    @property
    def frames(self) -> int:
        return len(self.records)

    @property
    def samples(self) -> int:
        if not len(self.records):
            return 0
        sizes = np.array([f.bytes_per_sample for f in WIRE_FORMATS], np.uint64)
        return int((self.records["bytes"] // sizes[self.records["format"]]).sum())

    def _frame(self, i: int) -> Frame:
        r = self.records[i]
        off, n = int(r["offset"]), int(r["bytes"])
        subject = int(r["subject"])
        return Frame(int(r["seq"]), int(r["timestamp_ns"]), float(r["fs"]), float(r["fc"]),
                     WIRE_FORMATS[int(r["format"])],
                     bytes(self._view[off:off + n]), int(r["fragments"]),
                     self.subjects[subject] if subject != _NO_SUBJECT else None)

    def events(self) -> list[Event]:
        """Every event of the batch in order, a Frame for each frame."""
        out: list[Event] = []
        raw = iter(self.raw_events)
        pending = next(raw, None)
        for i in range(len(self.records)):
            while pending is not None and pending[0] <= i:
                out.append(_event(pending))
                pending = next(raw, None)
            out.append(self._frame(i))
        while pending is not None:
            out.append(_event(pending))
            pending = next(raw, None)
        return out

    def pieces(self) -> Iterator[Event | Run]:
        """The batch in order as runs of frames and the other events."""
        view = self._view
        rec = self.records
        n = len(rec)
        # A run ends where an event sits or where the type, rate or frequency changes.
        cuts = {int(e[0]) for e in self.raw_events if 0 < e[0] < n}
        if n > 1:
            changed = ((rec["format"][1:] != rec["format"][:-1]) | (rec["fs"][1:] != rec["fs"][:-1])
                       | (rec["fc"][1:] != rec["fc"][:-1]))
            cuts.update((np.flatnonzero(changed) + 1).tolist())
        bounds = [0, *sorted(cuts), n] if n else []
        raw = iter(self.raw_events)
        pending = next(raw, None)
        for start, end in zip(bounds, bounds[1:]):
            while pending is not None and pending[0] <= start:
                yield _event(pending)
                pending = next(raw, None)
            lo = int(rec["offset"][start])
            hi = int(rec["offset"][end - 1] + rec["bytes"][end - 1])
            yield Run(self._frame(start), view[lo:hi], rec["bytes"][start:end], int(rec["seq"][end - 1]))
        while pending is not None:
            yield _event(pending)
            pending = next(raw, None)

    def has_eos(self) -> bool:
        return any(e[1] == "eos" for e in self.raw_events)


def update_stats(stats: AssemblerStats, native: dict[str, Any]) -> None:
    """Copies the native source's counts into STATS, which callers hold."""
    for name, value in native.items():
        setattr(stats, name, value)

