"""Decoding of the stream frames a StreamSink publishes.

Everything here is pure: bytes in, frames and events out, no I/O. The NATS
side lives in :mod:`kestrin.receiver.client`.
"""

from __future__ import annotations

import datetime as _dt
import struct
from dataclasses import dataclass, field
from typing import Union

import numpy as np

MAGIC = b"KSSTREAM"
BYTE_ORDER = b"EEEI"
VERSION = 2
KIND_DATA = 0
KIND_EOS = 2
FLAG_FRAGMENT = 0x0001

FRAME_HEADER = struct.Struct("<8s4s2sHHHIQqddQ")
FRAGMENT_TAIL = struct.Struct("<IIQQ")
FRAME_HEADER_SIZE = FRAME_HEADER.size  # 64
FRAGMENT_HEADER_SIZE = FRAME_HEADER.size + FRAGMENT_TAIL.size  # 88
# The payload length field of a frame header is 32 bits wide.
MAX_PAYLOAD_BYTES = 0xFFFFFFFF

assert FRAME_HEADER_SIZE == 64 and FRAGMENT_HEADER_SIZE == 88


@dataclass(frozen=True)
class WireFormat:
    """One of the five complex wire sample types."""

    name: str  # the sink's sample_type name, "ci16"
    code: bytes  # two-letter format code in the header, b"CI"
    suffix: str  # subject suffix, "CI16"
    component: str  # numpy dtype of one little-endian component
    full_scale: float  # integer value of +1.0 (1.0 for floats)
    sigmf_datatype: str  # core:datatype of these bytes as they stand

    @property
    def bytes_per_sample(self) -> int:
        return 2 * np.dtype(self.component).itemsize

    @property
    def is_integer(self) -> bool:
        return np.dtype(self.component).kind == "i"

    @property
    def step(self) -> float:
        """One quantisation step at unit scale (0.0 for float types)."""
        return 1.0 / self.full_scale if self.is_integer else 0.0

    def decode(self, payload: bytes | bytearray | memoryview) -> np.ndarray:
        """Wire bytes to a fresh ``complex64`` array at unit scale."""
        comps = np.frombuffer(payload, dtype=self.component)
        if self.component == "<f4":
            out = comps.copy()
        elif self.component == "<i4":
            # int32 does not fit float32's mantissa: scale in float64 first.
            out = (comps.astype(np.float64) * (1.0 / self.full_scale)).astype(np.float32)
        else:
            # The scales are powers of two, so this product is exact.
            out = comps.astype(np.float32)
            if self.is_integer:
                out *= np.float32(1.0 / self.full_scale)
        return out.view(np.complex64)


WIRE_FORMATS: tuple[WireFormat, ...] = (
    WireFormat("cf32", b"CF", "CF32", "<f4", 1.0, "cf32_le"),
    WireFormat("cf64", b"CD", "CF64", "<f8", 1.0, "cf64_le"),
    WireFormat("ci32", b"CL", "CI32", "<i4", 2147483648.0, "ci32_le"),
    WireFormat("ci16", b"CI", "CI16", "<i2", 32768.0, "ci16_le"),
    WireFormat("ci8", b"CB", "CI8", "<i1", 128.0, "ci8_le"),
)
FORMAT_BY_CODE = {f.code: f for f in WIRE_FORMATS}
FORMAT_BY_NAME = {f.name: f for f in WIRE_FORMATS}
EOS_SUFFIX = "EOS"


# --- endpoints ---------------------------------------------------------------

ENDPOINT_PREFIX = "nats://"
DEFAULT_STREAM = "default"


def parse_endpoint(endpoint: str) -> tuple[str, str]:
    """Split ``nats://HOST[/STREAM]`` into (server URL, stream name).

    The rules are the sink's: the prefix is compared exactly, the host part
    runs to the first "/" after it, the stream name is everything after that
    "/" taken verbatim, and "default" when it is empty or absent.
    """
    if not isinstance(endpoint, str) or not endpoint.startswith(ENDPOINT_PREFIX):
        raise ValueError(f"endpoint must start with {ENDPOINT_PREFIX!r}: {redact_endpoint(str(endpoint))}")
    rest = endpoint[len(ENDPOINT_PREFIX):]
    host, slash, stream = rest.partition("/")
    if not host:
        raise ValueError(f"endpoint has no host: {redact_endpoint(endpoint)}")
    return ENDPOINT_PREFIX + host, (stream if slash and stream else DEFAULT_STREAM)


def redact_endpoint(endpoint: str) -> str:
    """The endpoint with any credentials replaced by ``***``.

    ``nats://user:pw@host:4222/iq`` becomes ``nats://***@host:4222/iq``; the
    last "@" of the host part ends the credentials, since a password may
    itself hold an "@".
    """
    scheme, sep, rest = endpoint.partition("://")
    if not sep:
        host, slash, tail = endpoint.partition("/")
        return "***@" + host.rpartition("@")[2] + slash + tail if "@" in host else endpoint
    host, slash, tail = rest.partition("/")
    if "@" not in host:
        return endpoint
    return f"{scheme}://***@{host.rpartition('@')[2]}{slash}{tail}"


def subject_prefix(stream: str) -> str:
    return f"iq.{stream}."


# --- events ------------------------------------------------------------------


def _utc(timestamp_ns: int) -> _dt.datetime:
    return _dt.datetime.fromtimestamp(timestamp_ns // 1_000_000_000, _dt.timezone.utc).replace(
        microsecond=(timestamp_ns % 1_000_000_000) // 1000
    )


def iso8601_ns(timestamp_ns: int) -> str:
    """UTC time stamp with nanoseconds, ``2024-01-01T00:00:00.123456789Z``."""
    secs, ns = divmod(int(timestamp_ns), 1_000_000_000)
    base = _dt.datetime.fromtimestamp(secs, _dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return f"{base}.{ns:09d}Z"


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

    def samples(self) -> np.ndarray:
        """The samples as ``complex64`` at unit scale (ci16 / 32768 and so on)."""
        return self.format.decode(self.payload)

    def wire(self) -> np.ndarray:
        """The samples as received: shape (n, 2) of the wire component type."""
        return np.frombuffer(self.payload, dtype=self.format.component).reshape(-1, 2)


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


@dataclass
class _Pending:
    seq: int
    fmt: WireFormat
    timestamp_ns: int
    fs: float
    fc: float
    frag_count: int
    total_bytes: int
    subject: str | None
    pieces: dict[int, bytes] = field(default_factory=dict)  # byte_offset -> bytes
    indexes: set[int] = field(default_factory=set)
    received: int = 0

    @property
    def key(self) -> tuple:
        """What every fragment of the frame must repeat."""
        return (self.fmt.code, self.timestamp_ns, self.fs, self.fc, self.frag_count, self.total_bytes)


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
            hdr = self._parse_header(data)
            self._check_subject(hdr, suffix)
        except _Bad as bad:
            events.append(self._malformed(str(bad), subject, len(data)))
            return events
        if hdr["fragment"]:
            self._feed_fragment(hdr, data, subject, events)
        else:
            self._feed_whole(hdr, data, subject, events)
        return events

    def finish(self) -> list[Event]:
        """Drop a frame still waiting for fragments (the stream has ended)."""
        events: list[Event] = []
        self._drop_pending("stream ended before all fragments arrived", events)
        return events

    @property
    def pending_seq(self) -> int | None:
        return self._pending.seq if self._pending is not None else None

    # -- parsing --------------------------------------------------------------

    def _suffix(self, subject: str | None):
        if subject is None:
            return None
        if self._prefix is None:
            return subject.rpartition(".")[2]
        if not subject.startswith(self._prefix):
            return _FOREIGN
        rest = subject[len(self._prefix):]
        return _FOREIGN if "." in rest else rest

    @staticmethod
    def _parse_header(data: bytes) -> dict:
        if len(data) < FRAME_HEADER_SIZE:
            raise _Bad(f"message of {len(data)} bytes is shorter than the 64-byte frame header")
        (magic, order, code, kind, version, flags, payload_bytes, seq, ts, fs, fc, nsamp) = (
            FRAME_HEADER.unpack_from(data, 0)
        )
        if magic != MAGIC:
            raise _Bad(f"bad magic {magic!r}")
        if order != BYTE_ORDER:
            raise _Bad(f"unsupported byte order {order!r}")
        if version != VERSION:
            raise _Bad(f"unsupported frame version {version}")
        fragment = bool(flags & FLAG_FRAGMENT)
        hdr = {"kind": kind, "seq": seq, "timestamp_ns": ts, "fs": fs, "fc": fc, "code": code,
               "num_samples": nsamp, "payload_bytes": payload_bytes, "fragment": fragment, "fmt": None}
        head_size = FRAGMENT_HEADER_SIZE if fragment else FRAME_HEADER_SIZE
        if kind == KIND_EOS:
            if fragment or payload_bytes or nsamp or len(data) != FRAME_HEADER_SIZE:
                raise _Bad("end-of-stream frame with a payload or fragment flag")
            return hdr
        if kind != KIND_DATA:
            raise _Bad(f"unknown frame kind {kind}")
        fmt = FORMAT_BY_CODE.get(code)
        if fmt is None:
            raise _Bad(f"unknown sample format {code!r}")
        hdr["fmt"] = fmt
        if len(data) < head_size:
            raise _Bad(f"fragment of {len(data)} bytes is shorter than the 88-byte fragment header")
        if len(data) - head_size != payload_bytes:
            raise _Bad(f"payload_bytes {payload_bytes} but {len(data) - head_size} bytes follow the header")
        if nsamp * fmt.bytes_per_sample != payload_bytes:
            raise _Bad(f"num_samples {nsamp} does not match payload_bytes {payload_bytes} for {fmt.name}")
        if fragment:
            frag_index, frag_count, total_bytes, byte_offset = FRAGMENT_TAIL.unpack_from(data, FRAME_HEADER_SIZE)
            if frag_count == 0 or frag_index >= frag_count:
                raise _Bad(f"fragment {frag_index} of {frag_count}")
            if total_bytes > MAX_PAYLOAD_BYTES or total_bytes % fmt.bytes_per_sample:
                raise _Bad(f"total_bytes {total_bytes} is not a whole number of {fmt.name} samples")
            if byte_offset % fmt.bytes_per_sample or byte_offset + payload_bytes > total_bytes:
                raise _Bad(f"fragment bytes {byte_offset}+{payload_bytes} lie outside the frame's {total_bytes}")
            hdr.update(frag_index=frag_index, frag_count=frag_count, total_bytes=total_bytes,
                       byte_offset=byte_offset)
        elif payload_bytes == 0:
            raise _Bad("data frame without samples")
        return hdr

    @staticmethod
    def _check_subject(hdr: dict, suffix) -> None:
        if suffix is None:
            return
        want = EOS_SUFFIX if hdr["kind"] == KIND_EOS else hdr["fmt"].suffix
        if suffix != want:
            raise _Bad(f"subject suffix {suffix!r} does not match the header ({want!r})")

    # -- sequencing -----------------------------------------------------------

    def _note_seq(self, seq: int, events: list[Event]) -> None:
        st = self.stats
        if st.last_seq is None:
            st.first_seq = seq
        elif seq > st.last_seq + 1:
            gap = Gap(st.last_seq + 1, seq)
            st.gaps += 1
            st.missing_frames += gap.missing
            events.append(gap)
        elif seq <= st.last_seq:
            st.restarts += 1
            events.append(Restart(st.last_seq, seq))
        st.last_seq = seq

    def _malformed(self, reason: str, subject: str | None, size: int) -> Malformed:
        self.stats.malformed += 1
        return Malformed(reason, subject, size)

    def _drop_pending(self, reason: str, events: list[Event]) -> None:
        p = self._pending
        if p is None:
            return
        self._pending = None
        self.stats.dropped_frames += 1
        events.append(DroppedFrame(p.seq, reason, p.received, p.total_bytes))

    # -- frames ---------------------------------------------------------------

    def _feed_whole(self, hdr: dict, data: bytes, subject: str | None, events: list[Event]) -> None:
        self._drop_pending("a later frame arrived first: fragment lost", events)
        self._note_seq(hdr["seq"], events)
        if hdr["kind"] == KIND_EOS:
            self.stats.eos += 1
            events.append(EndOfStream(hdr["seq"], hdr["timestamp_ns"]))
            return
        self._emit(Frame(hdr["seq"], hdr["timestamp_ns"], hdr["fs"], hdr["fc"], hdr["fmt"],
                         data[FRAME_HEADER_SIZE:], 1, subject), events)

    def _feed_fragment(self, hdr: dict, data: bytes, subject: str | None, events: list[Event]) -> None:
        p = self._pending
        if p is not None and p.seq == hdr["seq"]:
            key = (hdr["code"], hdr["timestamp_ns"], hdr["fs"], hdr["fc"], hdr["frag_count"], hdr["total_bytes"])
            if key != p.key:
                events.append(self._malformed("fragment disagrees with the earlier fragments of its frame",
                                              subject, len(data)))
                self._drop_pending("inconsistent fragments", events)
                return
            if hdr["frag_index"] in p.indexes or hdr["byte_offset"] in p.pieces:
                events.append(self._malformed("duplicate fragment", subject, len(data)))
                return
        else:
            if p is None and self.stats.last_seq == hdr["seq"]:
                events.append(self._malformed("fragment of a frame that is already complete or dropped",
                                              subject, len(data)))
                return
            self._drop_pending("a later frame arrived first: fragment lost", events)
            self._note_seq(hdr["seq"], events)
            p = self._pending = _Pending(hdr["seq"], hdr["fmt"], hdr["timestamp_ns"], hdr["fs"], hdr["fc"],
                                         hdr["frag_count"], hdr["total_bytes"], subject)
        p.pieces[hdr["byte_offset"]] = data[FRAGMENT_HEADER_SIZE:]
        p.indexes.add(hdr["frag_index"])
        p.received += hdr["payload_bytes"]
        if p.received < p.total_bytes and len(p.indexes) < p.frag_count:
            return
        self._pending = None
        # Complete only if the pieces tile the payload exactly, with no hole
        # and no overlap, in as many fragments as the header announced.
        cursor = 0
        parts = []
        for off in sorted(p.pieces):
            if off != cursor:
                break
            parts.append(p.pieces[off])
            cursor += len(p.pieces[off])
        if cursor != p.total_bytes or len(p.indexes) != p.frag_count or p.received != p.total_bytes:
            self.stats.dropped_frames += 1
            events.append(DroppedFrame(p.seq, "fragments do not cover the frame", p.received, p.total_bytes))
            return
        self.stats.fragmented_frames += 1
        self._emit(Frame(p.seq, p.timestamp_ns, p.fs, p.fc, p.fmt, b"".join(parts), p.frag_count, p.subject),
                   events)

    def _emit(self, frame: Frame, events: list[Event]) -> None:
        self.stats.frames += 1
        self.stats.samples += frame.num_samples
        events.append(frame)


class _Bad(Exception):
    pass


class _ForeignType:
    def __repr__(self) -> str:
        return "<foreign subject>"


_FOREIGN = _ForeignType()
