"""Decoding of the stream frames a StreamSink publishes.

Everything here is pure: bytes in, frames and events out, no I/O. The NATS
side lives in :mod:`kestrin.receiver.client`; the byte layout in
:mod:`kestrin.wire`.

    >>> from kestrin.receiver import Frame, FrameAssembler
    >>> asm = FrameAssembler("iq")
    >>> for event in asm.feed("iq.iq.CI16", message):   # doctest: +SKIP
    ...     if isinstance(event, Frame):
    ...         x = event.samples()                     # complex64 at unit scale
"""

from __future__ import annotations

import datetime as _dt
from dataclasses import dataclass, field
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from ..endpoint import parse_endpoint, redact_endpoint, subject_prefix
from ..sigmf import iso8601_ns
from ..wire import (
    FORMAT_BY_CODE,
    FORMAT_BY_NAME,
    FRAGMENT_HEADER_SIZE,
    FRAME_HEADER_SIZE,
    KIND_EOS,
    WIRE_FORMATS,
    BadFrame,
    Header,
    WireFormat,
    decode_header,
)

__all__ = [
    "FORMAT_BY_CODE", "FORMAT_BY_NAME", "WIRE_FORMATS", "AssemblerStats", "DroppedFrame", "EndOfStream", "Event",
    "Frame", "FrameAssembler", "Gap", "Malformed", "Restart", "WireFormat", "iso8601_ns", "parse_endpoint",
    "redact_endpoint",
]


# --- events ------------------------------------------------------------------


def _utc(timestamp_ns: int) -> _dt.datetime:
    return _dt.datetime.fromtimestamp(timestamp_ns // 1_000_000_000, _dt.timezone.utc).replace(
        microsecond=(timestamp_ns % 1_000_000_000) // 1000
    )


@dataclass(frozen=True)
class Frame:
    """A complete data frame, reassembled when it came in fragments."""

    seq: int
    timestamp_ns: int
    fs: float
    fc: float
    format: WireFormat
    payload: bytes
    fragments: int = 1  # messages it arrived in; 1 for a whole frame
    subject: str | None = None

    @property
    def num_samples(self) -> int:
        return len(self.payload) // self.format.bytes_per_sample

    @property
    def time(self) -> _dt.datetime:
        return _utc(self.timestamp_ns)

    def samples(self) -> npt.NDArray[np.complex64]:
        """The samples as ``complex64`` at unit scale (ci16 / 32768 and so on)."""
        return self.format.decode(self.payload)

    def wire(self) -> npt.NDArray[np.floating[Any] | np.signedinteger[Any]]:
        """The samples as received: shape (n, 2) of the wire component type, read-only."""
        comps: npt.NDArray[np.floating[Any] | np.signedinteger[Any]] = np.frombuffer(
            self.payload, dtype=self.format.component)
        return comps.reshape(-1, 2)


@dataclass(frozen=True)
class EndOfStream:
    """The sender said it has finished."""

    seq: int
    timestamp_ns: int


@dataclass(frozen=True)
class Gap:
    """Sequence numbers ``expected`` to ``received - 1`` never arrived."""

    expected: int
    received: int

    @property
    def missing(self) -> int:
        return self.received - self.expected


@dataclass(frozen=True)
class Restart:
    """The sequence went backwards: a new sender took over the stream."""

    previous: int
    seq: int


@dataclass(frozen=True)
class DroppedFrame:
    """A fragmented frame that could not be completed and was discarded."""

    seq: int
    reason: str
    received_bytes: int
    total_bytes: int


@dataclass(frozen=True)
class Malformed:
    """A message that is not a valid frame; it was skipped."""

    reason: str
    subject: str | None
    size: int


Event = Union[Frame, EndOfStream, Gap, Restart, DroppedFrame, Malformed]


@dataclass
class AssemblerStats:
    messages: int = 0
    frames: int = 0
    samples: int = 0
    fragmented_frames: int = 0
    eos: int = 0
    gaps: int = 0
    missing_frames: int = 0
    restarts: int = 0
    dropped_frames: int = 0
    malformed: int = 0
    foreign: int = 0
    first_seq: int | None = None
    last_seq: int | None = None
    # Whether the last frame of the stream so far was its end-of-stream
    # frame. A stream whose tail was lost (its last frames and the
    # end-of-stream frame) shows no gap, since no later frame reveals it:
    # this is what tells it from a stream that finished.
    ended: bool = False


@dataclass
class _Pending:
    """A fragmented frame waiting for the rest of its fragments."""

    first: Header  # the header of the fragment that opened it
    subject: str | None
    pieces: dict[int, bytes] = field(default_factory=dict)  # byte_offset -> bytes
    indexes: set[int] = field(default_factory=set)
    received: int = 0

    @property
    def seq(self) -> int:
        return self.first.seq

    @property
    def total_bytes(self) -> int:
        assert self.first.fragment is not None
        return self.first.fragment.total_bytes

    @property
    def frag_count(self) -> int:
        assert self.first.fragment is not None
        return self.first.fragment.frag_count

    def agrees(self, hdr: Header) -> bool:
        """Whether HDR repeats what every fragment of the frame must repeat."""
        a, b = self.first, hdr
        assert a.fragment is not None and b.fragment is not None
        return ((a.format, a.timestamp_ns, a.fs, a.fc, a.fragment.frag_count, a.fragment.total_bytes)
                == (b.format, b.timestamp_ns, b.fs, b.fc, b.fragment.frag_count, b.fragment.total_bytes))

    def assemble(self) -> bytes | None:
        """The whole payload, or None unless the pieces tile it exactly, with no
        hole and no overlap, in as many fragments as the header announced."""
        cursor = 0
        parts = []
        for off in sorted(self.pieces):
            if off != cursor:
                return None
            parts.append(self.pieces[off])
            cursor += len(self.pieces[off])
        if cursor != self.total_bytes or len(self.indexes) != self.frag_count or self.received != self.total_bytes:
            return None
        return b"".join(parts)


class FrameAssembler:
    """Turns the messages of one stream into frames and events.

    ``feed(subject, data)`` takes one NATS message and returns the events it
    completes, in order: :class:`Frame`, :class:`EndOfStream`, :class:`Gap`,
    :class:`Restart`, :class:`DroppedFrame`, :class:`Malformed`. Fragments are
    put back together by their byte offsets; a frame is handed out only when
    every byte of it arrived exactly once. A publisher's messages reach a
    subscriber in order, so when a message of another frame arrives while a
    fragmented frame is incomplete, that frame has lost a fragment and is
    dropped rather than glued. Call :meth:`finish` at the end to flush a frame
    still waiting for fragments.

    With ``stream`` set, subjects are checked against ``iq.<stream>.<suffix>``
    (messages of other streams below it, such as ``iq.<stream>.x.CI16``, are
    counted as foreign and ignored); without a stream only the subject's last
    element is checked against the header, and a ``subject`` of None is not
    checked at all.
    """

    def __init__(self, stream: str | None = None):
        self.stream = stream
        self._prefix = subject_prefix(stream) if stream is not None else None
        self.stats = AssemblerStats()
        self._pending: _Pending | None = None
        self._resume_seq: int | None = None

    # -- public ---------------------------------------------------------------

    def feed(self, subject: str | None, data: bytes | bytearray | memoryview) -> list[Event]:
        data = bytes(data)
        self.stats.messages += 1
        events: list[Event] = []
        suffix = self._suffix(subject)
        if suffix is _FOREIGN:
            self.stats.foreign += 1
            return events
        try:
            hdr = decode_header(data)
            if suffix is not None and suffix != hdr.suffix:
                raise BadFrame(f"subject suffix {suffix!r} does not match the header ({hdr.suffix!r})")
        except BadFrame as bad:
            events.append(self._malformed(str(bad), subject, len(data)))
            return events
        if hdr.fragment is not None:
            self._feed_fragment(hdr, data, subject, events)
        else:
            self._feed_whole(hdr, data, subject, events)
        return events

    def finish(self) -> list[Event]:
        """Drop a frame still waiting for fragments (the stream has ended)."""
        events: list[Event] = []
        self._drop_pending("stream ended before all fragments arrived", events)
        return events

    def resume_after(self, seq: int) -> None:
        """Check the first frame against SEQ, the last one a receive before
        this one had: a receive that goes on where another stopped (a durable
        consumer) reports the gap or the repeat at its start too."""
        self._resume_seq = seq

    @property
    def pending_seq(self) -> int | None:
        return self._pending.seq if self._pending is not None else None

    # -- subjects -------------------------------------------------------------

    def _suffix(self, subject: str | None) -> str | _ForeignType | None:
        if subject is None:
            return None
        if self._prefix is None:
            return subject.rpartition(".")[2]
        if not subject.startswith(self._prefix):
            return _FOREIGN
        rest = subject[len(self._prefix):]
        return _FOREIGN if "." in rest else rest

    # -- sequencing -----------------------------------------------------------

    def _note_seq(self, seq: int, events: list[Event]) -> None:
        st = self.stats
        before = st.last_seq if st.last_seq is not None else self._resume_seq
        if st.last_seq is None:
            st.first_seq = seq
        if before is None:
            pass
        elif seq > before + 1:
            gap = Gap(before + 1, seq)
            st.gaps += 1
            st.missing_frames += gap.missing
            events.append(gap)
        elif seq <= before:
            st.restarts += 1
            events.append(Restart(before, seq))
        st.last_seq = seq
        st.ended = False

    def _malformed(self, reason: str, subject: str | None, size: int) -> Malformed:
        self.stats.malformed += 1
        return Malformed(reason, subject, size)

    def _drop(self, p: _Pending, reason: str, events: list[Event]) -> None:
        self.stats.dropped_frames += 1
        events.append(DroppedFrame(p.seq, reason, p.received, p.total_bytes))

    def _drop_pending(self, reason: str, events: list[Event]) -> None:
        p = self._pending
        if p is not None:
            self._pending = None
            self._drop(p, reason, events)

    # -- frames ---------------------------------------------------------------

    def _feed_whole(self, hdr: Header, data: bytes, subject: str | None, events: list[Event]) -> None:
        self._drop_pending("a later frame arrived first: fragment lost", events)
        self._note_seq(hdr.seq, events)
        if hdr.kind == KIND_EOS:
            self.stats.eos += 1
            self.stats.ended = True
            events.append(EndOfStream(hdr.seq, hdr.timestamp_ns))
            return
        assert hdr.format is not None
        self._emit(Frame(hdr.seq, hdr.timestamp_ns, hdr.fs, hdr.fc, hdr.format, data[FRAME_HEADER_SIZE:], 1, subject),
                   events)

    def _feed_fragment(self, hdr: Header, data: bytes, subject: str | None, events: list[Event]) -> None:
        assert hdr.fragment is not None
        p = self._pending
        if p is not None and p.seq == hdr.seq:
            if not p.agrees(hdr):
                events.append(self._malformed("fragment disagrees with the earlier fragments of its frame",
                                              subject, len(data)))
                self._drop_pending("inconsistent fragments", events)
                return
            if hdr.fragment.frag_index in p.indexes or hdr.fragment.byte_offset in p.pieces:
                events.append(self._malformed("duplicate fragment", subject, len(data)))
                return
        else:
            if p is None and self.stats.last_seq == hdr.seq:
                events.append(self._malformed("fragment of a frame that is already complete or dropped",
                                              subject, len(data)))
                return
            self._drop_pending("a later frame arrived first: fragment lost", events)
            self._note_seq(hdr.seq, events)
            p = self._pending = _Pending(hdr, subject)
        p.pieces[hdr.fragment.byte_offset] = data[FRAGMENT_HEADER_SIZE:]
        p.indexes.add(hdr.fragment.frag_index)
        p.received += hdr.payload_bytes
        if p.received < p.total_bytes and len(p.indexes) < p.frag_count:
            return
        self._pending = None
        payload = p.assemble()
        if payload is None:
            self._drop(p, "fragments do not cover the frame", events)
            return
        self.stats.fragmented_frames += 1
        first = p.first
        assert first.format is not None
        self._emit(Frame(first.seq, first.timestamp_ns, first.fs, first.fc, first.format, payload, p.frag_count,
                         p.subject), events)

    def _emit(self, frame: Frame, events: list[Event]) -> None:
        self.stats.frames += 1
        self.stats.samples += frame.num_samples
        events.append(frame)


class _ForeignType:
    def __repr__(self) -> str:
        return "<foreign subject>"


_FOREIGN = _ForeignType()
