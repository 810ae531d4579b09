"""Waveform I/O: capture reading and writing, stream publishing and receiving."""

from iqcast import DifiSink, DifiSource, StreamSink, StreamSource
from iqfile import Reader, Writer

from .collection import Collection

from .receiver import (
    DroppedFrame,
    End,
    EndOfStream,
    Frame,
    FrameAssembler,
    Gap,
    Malformed,
    ReceiveError,
    ReceiveResult,
    Restart,
    areceive,
    parse_endpoint,
    receive,
)

__all__ = [
    "Collection",
    "DifiSink",
    "DifiSource",
    "DroppedFrame",
    "End",
    "EndOfStream",
    "Frame",
    "FrameAssembler",
    "Gap",
    "Malformed",
    "ReceiveError",
    "ReceiveResult",
    "Reader",
    "Restart",
    "StreamSink",
    "StreamSource",
    "Writer",
    "areceive",
    "parse_endpoint",
    "receive",
]
