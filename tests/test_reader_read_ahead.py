"""Small plain reads come from a read-ahead of the payload. Whatever sits in
it, every read, seek, follow read and count gives what it gives without
one: the same samples in the same order, the same position, the same end,
including on a capture that grows or shrinks between reads and on payloads
that a container bounds (a BLUE data_size, an archive member)."""

from __future__ import annotations

import io
import os
import tarfile

import numpy as np
import pytest

import bluefile
from iqfile import Reader
from sampletypes import by_type, capture, unaligned

by_endian = pytest.mark.parametrize("endian", ["le", "be"])


class Oracle:
    """A reader with the samples it should return, checked at every step."""

    def __init__(self, reader: Reader, want: np.ndarray):
        self.r, self.want, self.pos = reader, want, 0

    def read(self, count: int, out: np.ndarray | None = None, follow: bool = False) -> int:
        got = (self.r.read_follow if follow else self.r.read)(count, out=out)
        expected = self.want[self.pos : self.pos + count]
        assert len(got) == len(expected), f"read({count}) at {self.pos}"
        np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32))
        if out is not None:
            assert np.shares_memory(got, out)
        self.pos += len(got)
        assert self.r.position == self.pos
        return len(got)

    def seek(self, index: int) -> None:
        self.r.seek(index)
        self.pos = index

    def drain(self, count: int) -> None:
        while self.read(count):
            pass


@by_endian
@by_type
def test_small_reads_mixed_with_everything_else_read_as_numpy_does(tmp_path, stype, kind, scale, complex_mode,
                                                                    endian):
    samples = 300_001
    path, want = capture(tmp_path, kind, scale, complex_mode, endian, samples)
    with Reader(path, sample_type=stype, endian=endian) as r:
        o = Oracle(r, want)
        for count in (1, 3, 256, 256, 256, 5):
            o.read(count)
        for _ in range(70):  # past several fills for every stride, reads ending anywhere in them
            o.read(4093)
        o.read(4099, out=unaligned(4104, 3))
        o.read(70_000)  # a read too large for the read-ahead, right after small ones
        o.read(7)
        o.read(100_000)  # sized by asking the capture how much it holds
        o.seek(12_345)
        for count in (300, 300, 300, 1):
            o.read(count)
        with pytest.raises(ValueError):
            r.seek(samples + 1)
        o.read(2)  # a refused seek moved nothing
        o.seek(samples - 10)
        o.read(4)
        o.read(4096)  # straddles the end: the last whole samples, never the partial one
        assert r.read(1).size == 0
        r.reset()
        o.pos = 0
        o.drain(777)
        assert o.pos == samples and r.num_samples == samples


def ci16(data: bytes) -> np.ndarray:
    return (np.frombuffer(data, "<i2").astype(np.float32) * np.float32(2.0**-15)).view(np.complex64)


def append(path, data: bytes) -> None:
    with open(path, "ab") as f:
        f.write(data)


@pytest.mark.parametrize("stype,kind,scale", [("ci16", "<i2", 2**15), ("cf32", "<f4", None), ("cf64", "<f8", None)])
def test_a_growing_capture_reads_what_was_appended_after_a_fill(tmp_path, stype, kind, scale):
    rng = np.random.default_rng(5)
    comps = rng.integers(-1000, 1000, 2 * 10_000).astype(kind)
    data = comps.tobytes()
    want = comps.astype(np.float32) * np.float32(1.0 / scale) if scale else comps.astype(np.float32)
    want = want.view(np.complex64)
    stride = 2 * comps.itemsize
    path = tmp_path / "live.raw"
    on_disk = 0

    def grow_to(samples: int, half: bool = False) -> None:
        nonlocal on_disk
        end = samples * stride + (stride // 2 if half else 0)
        append(path, data[on_disk:end])
        on_disk = end
        o.want = want[:samples]

    path.write_bytes(b"")
    r = Reader(path, sample_type=stype)
    r.follow_timeout_ms = 1000  # a follow read that misses what is there fails rather than waits
    with r:
        o = Oracle(r, want)
        # 1000 samples and half of the next one.
        grow_to(1000, half=True)
        o.drain(64)
        assert o.pos == 1000
        # The rest of the partial sample and more: the completed sample comes first.
        grow_to(3000)
        for _ in range(10):
            o.read(64)
        grow_to(5000)
        o.drain(100)
        assert o.pos == 5000
        # Small reads, then a follow read: the follow read starts at the read position.
        grow_to(10_000)
        for _ in range(4):
            o.read(256)
        o.read(50, follow=True)
        o.read(256)
        o.read(10**6, follow=True)
        assert o.pos == 10_000


def test_a_capture_cut_inside_the_read_ahead_is_followed_from_the_read_position(tmp_path):
    """Bytes read ahead and then cut off were never consumed: a follow read
    sees the capture end beyond the read position, not before it."""
    data = np.arange(2 * 20_000, dtype="<i2").tobytes()
    want = ci16(data)
    path = tmp_path / "cut.raw"
    path.write_bytes(data)
    r = Reader(path, sample_type="ci16")
    r.follow_timeout_ms = 50
    with r:
        o = Oracle(r, want)
        for _ in range(4):
            o.read(256)
        os.truncate(path, (o.pos + 10) * 4)
        o.want = want[: o.pos + 10]
        assert o.read(1000, follow=True) == 10
        assert r.read_follow(1).size == 0 and r.ending == "timeout"
        # Cut below the read position: the follow read says so.
        os.truncate(path, (o.pos - 5) * 4)
        with pytest.raises(OSError, match="shrank under the reader"):
            r.read_follow(1)


def blue_with_bytes_after(tmp_path, payload: bytes):
    """An attached BLUE capture whose payload is followed by bytes that
    would read as samples: a trailer, then an extended header."""
    trailer = np.full(2 * 3_000, 7, "<i2").tobytes()
    ext = bluefile.ext_record("NOTE", "A", "after the samples")
    return bluefile.write_attached(tmp_path / "cap.blue", payload, trailer=trailer, ext=ext, format="CI")


def archive_with_member_after(tmp_path, payload: bytes):
    """A SigMF archive whose dataset member is followed by another member."""
    meta = (b'{"global": {"core:datatype": "ci16_le", "core:version": "1.2.0"}, '
            b'"captures": [{"core:sample_start": 0}], "annotations": []}')
    after = np.full(2 * 4_000, 9, "<i2").tobytes()
    path = tmp_path / "rec.sigmf"
    with tarfile.open(path, "w") as tar:
        for name, body in (("rec/rec.sigmf-meta", meta), ("rec/rec.sigmf-data", payload), ("rec/zz.bin", after)):
            info = tarfile.TarInfo(name)
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))
    return path


@pytest.mark.parametrize("make", [blue_with_bytes_after, archive_with_member_after], ids=["blue", "archive"])
@pytest.mark.parametrize("count", [64, 333])
def test_small_reads_stop_at_the_end_of_a_bounded_payload(tmp_path, make, count):
    samples = 3_001
    payload = np.arange(2 * samples, dtype="<i2").tobytes()
    with Reader(make(tmp_path, payload)) as r:
        assert r.num_samples == samples
        o = Oracle(r, ci16(payload))
        o.drain(count)
        assert o.pos == samples
        o.seek(samples - 10)
        o.read(4096)
        assert r.read(1).size == 0
        assert r.read_follow(10).size == 0 and r.ending == "eof"
