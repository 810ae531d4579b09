"""Type stubs for the iqcast extension module (NATS stream sink)."""

from types import TracebackType
from typing import Any, Iterator, Literal, SupportsIndex, TypedDict, final

import numpy as np
import numpy.typing as npt

# The constructor also parses the five real names, but a sink opens only on a
# complex wire type: the others always end in RuntimeError.
_WireType = Literal["cf32", "cf64", "ci32", "ci16", "ci8"]

# The shared status codes: code -> (name, fixed text), e.g. -9 -> ("KS_ERR_CLOSED", ...).
STATUS: dict[int, tuple[str, str]]

@final
class StreamSink:
    """Open a stream sink (PUB) bound to a NATS subject."""

    # A failed open raises RuntimeError("ks_wfm_stream_sink_open failed") from
    # a ValueError, ConnectionError or MemoryError that says why and carries
    # the NATS client's status as an int attribute `nats_status` (0: none).
    def __init__(self, endpoint: str, sample_type: _WireType = "cf32") -> None: ...
    # timestamp_ns: the time of the block's first sample (UTC ns since the
    # epoch) for the frame header; None stamps it with the clock at sending.
    def send(self, iq: npt.ArrayLike, fs: float, fc: float, timestamp_ns: SupportsIndex | None = None) -> int: ...
    def send_eos(self, *args: object) -> None: ...
    def drain(self, timeout_ms: int = 0) -> None: ...
    def track_clipping(self, on: int = 1) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "StreamSink": ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> None: ...
    @property
    def clip_fraction(self) -> float: ...
    @property
    def peak_dbfs(self) -> float: ...
    @property
    def clipped(self) -> bool: ...

# One event of a batch other than a frame, placed before the frame at its
# first element: (position, "gap", expected, received), (position, "restart",
# previous, seq), (position, "dropped", seq, reason, received_bytes,
# total_bytes), (position, "eos", seq, timestamp_ns), (position, "malformed",
# kind, subject, size, data, subject_suffix).
_RawEvent = tuple[Any, ...]
@final
class BatchPayload:
    """The payloads of a StreamSource batch's frames, one after the other:
    read-only bytes, read through the buffer protocol (memoryview,
    numpy.frombuffer) without a copy."""
    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

# (payload, frame records, subjects, events): the frames' payloads one after
# the other, their 56-byte records (seq, timestamp_ns, fs, fc, offset, bytes,
# fragments, format, subject), the subjects they name by index.
_RawBatch = tuple[BatchPayload, bytes, tuple[str, ...], list[_RawEvent]]

@final
class StreamSource:
    """Receive a stream's frames in batches: subscribe on the endpoint's
    server (as a StreamSink connects) and reassemble, check and classify its
    messages; without an endpoint, assemble the messages given to feed()."""

    # A failed connect or subscribe raises OSError with the reason. With
    # store and consumer it pulls from that existing consumer of the stream's
    # JetStream store, in pulls of about request_bytes; expected is the stream
    # sequence of the next message (0: unknown).
    def __init__(
        self,
        endpoint: str | None,
        *,
        stream: str | None = None,
        store: str | None = None,
        consumer: str | None = None,
        expected: int = 0,
        request_bytes: int = 0,
    ) -> None: ...
    def fetch(
        self,
        wait: float = 0.1,
        *,
        max_bytes: int = 0,
        max_messages: int = 0,
        max_frames: int = 0,
        max_samples: int = 0,
        stop_at_eos: bool = False,
    ) -> tuple[Literal["fed"], _RawBatch] | tuple[Literal["empty", "closed", "skipped"], None]: ...
    def feed(self, subject: str | None, data: bytes | bytearray | memoryview) -> _RawBatch: ...
    # A stored source: a message fetched by its stream sequence after a skip
    # (see skip), fed and accounted as a pulled one.
    def feed_stored(
        self, stream_seq: int, subject: str | None, data: bytes | bytearray | memoryview, missing: int
    ) -> _RawBatch: ...
    def resolve_skip(self, missing: int) -> None: ...
    # Acknowledges every message up to the latest settled one at or below
    # stream sequence upto; confirmed waits for the server's answer and says
    # whether it came.
    def acknowledge(self, upto: int, confirmed: bool = False) -> bool: ...
    def finish(self) -> _RawBatch: ...
    def resume_after(self, seq: int) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "StreamSource": ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> None: ...
    @property
    def stats(self) -> dict[str, Any]: ...
    @property
    def pending_seq(self) -> int | None: ...
    @property
    def dropped(self) -> int: ...
    @property
    def store_stats(self) -> dict[str, Any]: ...
    @property
    def settled_seq(self) -> int | None: ...
    # (first, upto): stream sequences first to upto - 1 never came.
    @property
    def skip(self) -> tuple[int, int] | None: ...
    @property
    def held(self) -> int: ...
    @property
    def closed(self) -> bool: ...

class DifiSinkCounts(TypedDict):
    data_packets: int
    context_packets: int
    version_packets: int
    samples: int
    bytes: int
    samples_per_packet: int

@final
class DifiSink:
    """Send blocks of samples as a DIFI stream over UDP ("difi://HOST:PORT")."""

    # A failed open raises RuntimeError from a ValueError (a refused
    # endpoint, bits or mtu) or an OSError (a socket the system refused).
    def __init__(self, endpoint: str, bits: int = 16, mtu: int = 1500, stream_id: int = 0) -> None: ...
    # 0, -4 for a refused argument, -2 when the system refused a send.
    def send(
        self,
        iq: npt.ArrayLike,
        fs: float,
        fc: float,
        timestamp_ns: int | None = None,
        *,
        bandwidth: float | None = None,
        gain: float | None = None,
        reference_level: float | None = None,
    ) -> int: ...
    def track_clipping(self, on: bool = True) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "DifiSink": ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> None: ...
    @property
    def clip_fraction(self) -> float: ...
    @property
    def peak_dbfs(self) -> float: ...
    @property
    def clipped(self) -> bool: ...
    @property
    def bits(self) -> int: ...
    @property
    def counts(self) -> DifiSinkCounts: ...

class DifiBlock(TypedDict):
    """A run of samples with one context and no gap inside, and what came
    between the block before and it."""

    samples: npt.NDArray[np.complex64]
    stream_id: int
    tsi: Literal["utc", "gps", "other"]
    seconds: int
    picoseconds: int
    timestamp_ns: int
    fs: float
    fc: float
    if_reference: float
    if_offset: float
    bandwidth: float
    gain: float
    gain2: float
    reference_level: float
    bits: int
    context_changed: bool
    over_range: bool
    sample_loss: bool
    lost_packets: int
    lost_samples: int
    time_jump: bool

class DifiSourceCounts(TypedDict):
    datagrams: int
    data_packets: int
    context_packets: int
    version_packets: int
    samples: int
    lost_packets: int
    lost_samples: int
    late_packets: int
    time_jumps: int
    lost_context_packets: int
    over_range_contexts: int
    sample_loss_contexts: int
    before_context: int
    other_streams: int
    malformed: int
    faults: dict[str, int]
    other_stream_ids: list[int]
    socket_buffer_bytes: int

@final
class DifiSource:
    """Receive a DIFI stream over UDP ("difi://HOST:PORT") as blocks."""

    def __init__(self, endpoint: str, stream_id: int | None = None, buffer_bytes: int = 0) -> None: ...
    # None when nothing came within timeout seconds (None: wait).
    def receive(self, max_samples: int = 262144, timeout: float | None = None) -> DifiBlock | None: ...
    def __iter__(self) -> Iterator[DifiBlock]: ...
    def __next__(self) -> DifiBlock: ...
    def close(self) -> None: ...
    def __enter__(self) -> "DifiSource": ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> None: ...
    @property
    def port(self) -> int: ...
    @property
    def counts(self) -> DifiSourceCounts: ...
