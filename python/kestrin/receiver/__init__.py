"""Receiving kestrin streams: frame decoding, a NATS subscriber or a stored
stream's consumer, recording to a capture.

    >>> from kestrin.receiver import End, receive
    >>> result = receive("nats://127.0.0.1:4222/iq", until_eos=True, timeout=30)   # doctest: +SKIP
    >>> result.end is End.EOS, result.samples().dtype                              # doctest: +SKIP
    (True, dtype('complex64'))
"""

from ..endpoint import parse_endpoint, redact_endpoint
from ..wire import WIRE_FORMATS, Fragment, Header, WireFormat
from .client import ReceiveResult, areceive, deliver_to, pump, receive
from .connection import connect, subscribe
from .durable import Resume, StoreStats
from .errors import MessageSource, ReceiveError, SourceClosed
from .frames import (
    AssemblerStats,
    DroppedFrame,
    EndOfStream,
    Event,
    Frame,
    FrameAssembler,
    Gap,
    Malformed,
    Restart,
)
from .limits import End, Limits, end_unseen
from .recording import (
    RECORDING_SUFFIXES,
    SigMFRecorder,
    recording_base,
    recording_files,
    recording_paths,
    segment_path,
    segment_paths,
)

__all__ = [
    "RECORDING_SUFFIXES",
    "WIRE_FORMATS",
    "AssemblerStats",
    "DroppedFrame",
    "End",
    "EndOfStream",
    "Event",
    "Fragment",
    "Frame",
    "FrameAssembler",
    "Gap",
    "Header",
    "Limits",
    "Malformed",
    "MessageSource",
    "ReceiveError",
    "ReceiveResult",
    "Restart",
    "Resume",
    "SigMFRecorder",
    "SourceClosed",
    "StoreStats",
    "WireFormat",
    "areceive",
    "connect",
    "deliver_to",
    "end_unseen",
    "parse_endpoint",
    "pump",
    "receive",
    "recording_base",
    "recording_files",
    "recording_paths",
    "redact_endpoint",
    "segment_path",
    "segment_paths",
    "subscribe",
]
