"""Waveform I/O: capture reading and stream publishing."""

from iqcast import StreamSink
from iqfile import Reader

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
    "areceive",
    "parse_endpoint",
    "receive",
]
