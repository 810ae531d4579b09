"""kestrin: complex-baseband (I/Q) capture reading and NATS streaming."""

__version__ = "0.1.0"
