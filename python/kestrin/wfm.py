"""Waveform I/O: capture reading and stream publishing."""

from iqcast import StreamSink
from iqfile import Reader

__all__ = ["Reader", "StreamSink"]
