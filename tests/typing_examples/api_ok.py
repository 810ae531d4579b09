"""The public API used as documented: mypy --strict finds nothing here."""

from __future__ import annotations

import datetime
from typing import Literal, assert_type

import numpy as np
import numpy.typing as npt

from kestrin import interrupt
from kestrin.wfm import FrameAssembler, Reader, StreamSink, Writer, receive


def read_all(path: str) -> npt.NDArray[np.complex64]:
    with Reader(path, sample_type="ci16", endian="be") as r:
        assert_type(r.num_samples, int)
        return r.read(r.num_samples)


def as_array(path: str) -> float:
    with Reader(path, sample_type="cu8") as r:
        assert_type(len(r), int)
        assert_type(r[-1024:], npt.NDArray[np.complex64])
        return sum(float(np.vdot(b, b).real) for b in r.blocks(65536))


def both_channels(path: str) -> npt.NDArray[np.complex64]:
    with Reader(path, channel=0) as r:
        assert_type(r.num_channels, int)
        return r.read_channels(4096)


def follow(path: str) -> Literal["none", "eof", "timeout", "interrupted"]:
    interrupt.install_signal_handlers()
    with Reader(path) as r:
        r.follow_grace_ms = 500
        while len(block := r.read_follow(65536)):
            assert_type(block, npt.NDArray[np.complex64])
        assert_type(interrupt.requested(), bool)
        return r.ending


def send(endpoint: str, x: npt.NDArray[np.complex64]) -> bool:
    with StreamSink(endpoint, sample_type="ci8") as s:
        s.track_clipping()
        ok = s.send(x, 2.4e6, 100e6) == 0
        s.send_eos()
        s.drain(2000)
        return ok and not s.clipped and s.peak_dbfs < 0.0


def collect(endpoint: str) -> list[npt.NDArray[np.complex64]]:
    result = receive(endpoint, until_eos=True, timeout=30)
    return [frame.samples() for frame in result.frames]


def count_events(subject: str, data: bytes) -> int:
    return len(FrameAssembler().feed(subject, data))


def write(path: str, blocks: list[npt.NDArray[np.complex64]]) -> tuple[str, ...]:
    t0 = datetime.datetime.now(datetime.timezone.utc)
    with Writer(path, "blue", "ci16", fs=2.4e6, fc=915e6, t0=t0, detached=True) as w:
        w.track_clipping()
        for b in blocks:
            assert_type(w.write(b), int)
        w.write_encoded(bytes(8))
        w.flush()
        assert_type(w.clip_fraction, float)
    with Writer(path, metadata={"core:author": "me"}, overwrite=True) as s:
        s.add_capture(fc=916e6, t0=np.datetime64("2024-01-01T00:00:00", "ns"))
        s.annotate("a gap", 10)
    return w.paths + s.paths
