"""Receiving kestrin streams: frame decoding, a NATS subscriber, SigMF recording."""

from .client import ReceiveError, ReceiveResult, areceive, receive
from .frames import (
    WIRE_FORMATS,
    AssemblerStats,
    DroppedFrame,
    EndOfStream,
    Event,
    Frame,
    FrameAssembler,
    Gap,
    Malformed,
    Restart,
    WireFormat,
    parse_endpoint,
    redact_endpoint,
)
from .recording import SigMFRecorder, recording_paths

__all__ = [
    "WIRE_FORMATS",
    "AssemblerStats",
    "DroppedFrame",
    "EndOfStream",
    "Event",
    "Frame",
    "FrameAssembler",
    "Gap",
    "Malformed",
    "ReceiveError",
    "ReceiveResult",
    "Restart",
    "SigMFRecorder",
    "WireFormat",
    "areceive",
    "parse_endpoint",
    "receive",
    "recording_paths",
    "redact_endpoint",
]
