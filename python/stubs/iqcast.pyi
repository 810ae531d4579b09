"""Type stubs for the iqcast extension module (NATS stream sink)."""

from types import TracebackType
from typing import Literal, SupportsIndex, final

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
