"""Large reads of decoded types, alone and in pieces on a thread lent by
help_reads(). Either way a large read gives what numpy's decoding gives:
the same samples, the same position, the same end at a partial sample or a
file cut short after open, for one channel of several and for all of them,
and in a process forked from one whose reader has a thread lent. The
Reader starts no thread of its own, and a lent thread ends with the
Reader."""

from __future__ import annotations

import os
import signal
import threading
import time

import numpy as np
import pytest
import sigmf
from sigmf import SigMFFile

from iqfile import Reader
from sampletypes import by_type, capture, reference, unaligned

# More samples than several pieces hold, and not a whole number of them.
SAMPLES = 300_007


# Only a guard against a hang: a lent thread returns as soon as its Reader closes.
JOIN_GUARD = 60.0


def same(got: np.ndarray, want: np.ndarray) -> None:
    assert len(got) == len(want)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


class Lent:
    """A thread lent to a Reader by help_reads(), and what the call returned."""

    def __init__(self, reader: Reader) -> None:
        self.result: list[bool] = []
        self.thread = threading.Thread(target=lambda: self.result.append(reader.help_reads()), daemon=True)
        self.thread.start()
        while not reader.reads_helped and self.thread.is_alive():
            time.sleep(0.001)  # until it serves: the reads below must take the helped path
        assert reader.reads_helped

    def ended(self) -> bool:
        self.thread.join(JOIN_GUARD)
        return not self.thread.is_alive() and self.result == [True]


@pytest.fixture(params=[False, True], ids=["alone", "lent"])
def lend(request):
    """Lends a thread to each Reader passed when the case is "lent"; every
    such thread must have returned True once the test has closed them."""
    lent: list[Lent] = []

    def to(reader: Reader) -> Reader:
        if request.param:
            lent.append(Lent(reader))
        return reader

    yield to
    assert all(t.ended() for t in lent)


@pytest.mark.parametrize("endian", ["le", "be"])
@by_type
def test_a_large_read_reads_as_numpy_does_up_to_a_partial_sample(tmp_path, lend, stype, kind, scale, complex_mode,
                                                                 endian):
    path, want = capture(tmp_path, kind, scale, complex_mode, endian, SAMPLES)
    with lend(Reader(path, sample_type=stype, endian=endian)) as r:
        same(r.read(5), want[:5])
        out = unaligned(SAMPLES + 1000, 4)  # more room than the capture fills
        same(r.read(SAMPLES + 1000, out=out), want[5:])
        assert r.position == SAMPLES and len(r.read(1)) == 0
        r.seek(1)
        same(r.read(SAMPLES), want[1:])


def test_a_partial_sample_at_the_end_is_read_once_it_is_whole(tmp_path, lend):
    comps = np.random.default_rng(2).integers(-32768, 32768, 2 * SAMPLES, dtype=np.int16)
    data = comps.astype("<i2").tobytes()
    path = tmp_path / "x.ci16"
    path.write_bytes(data[:-3])  # the last sample lacks three of its four bytes
    want = reference(data, "i2", "le", 2**15, True)
    with lend(Reader(path, sample_type="ci16")) as r:
        same(r.read(SAMPLES, out=np.empty(SAMPLES, np.complex64)), want[:-1])
        with open(path, "ab") as f:
            f.write(data[-3:])
        same(r.read(SAMPLES), want[-1:])


@pytest.mark.parametrize("cut", [1, 4 * 70_001 + 3, 4 * 200_000], ids=["first-byte", "mid-sample", "sample-edge"])
def test_a_capture_cut_short_after_open_reads_what_is_left(tmp_path, lend, cut):
    path, want = capture(tmp_path, "i2", 2**15, True, "le", SAMPLES)
    with lend(Reader(path, sample_type="ci16")) as r:
        os.truncate(path, cut)
        out = np.empty(SAMPLES, np.complex64)
        same(r.read(SAMPLES, out=out), want[: cut // 4])
        assert r.position == cut // 4 and len(r.read(SAMPLES, out=out)) == 0


@pytest.mark.parametrize("datatype, kind", [("ci16_le", "<i2"), ("ci32_le", "<i4"), ("cu8", "u1")])
def test_one_channel_of_several_and_all_of_them_read_as_sigmf_reads_them(tmp_path, lend, datatype, kind):
    channels, samples = 3, 100_003
    info = np.iinfo(kind)
    comps = np.random.default_rng(9).integers(info.min, info.max, 2 * channels * samples, endpoint=True)
    data = tmp_path / "rec.sigmf-data"
    comps.astype(kind).tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={
        sigmf.DATATYPE_KEY: datatype, sigmf.NUM_CHANNELS_KEY: channels, sigmf.VERSION_KEY: "1.2.0"})
    meta.add_capture(0)
    meta.tofile(str(tmp_path / "rec"))
    want = sigmf.sigmffile.fromfile(str(tmp_path / "rec")).read_samples().astype(np.complex64)
    for k in range(channels):
        with lend(Reader(data, channel=k)) as r:
            same(r.read(samples), np.ascontiguousarray(want[:, k]))
    with lend(Reader(data, channel=0)) as r:
        same(r.read_channels(samples).reshape(-1), want.reshape(-1))


@pytest.mark.timeout(120)
def test_a_forked_child_reads_with_the_parents_reader_alone(tmp_path):
    path, want = capture(tmp_path, "i2", 2**15, True, "le", SAMPLES)
    r = Reader(path, sample_type="ci16")
    lent = Lent(r)
    same(r.read(SAMPLES // 2), want[: SAMPLES // 2])  # the parent's reader has read in pieces
    pid = os.fork()
    if pid == 0:  # the child: exit status 0 only when it read right, alone, and closed
        status = 1
        try:
            helped = r.reads_helped or r.help_reads()  # the lent thread is not in this process
            got = r.read(SAMPLES)
            r.close()
            right = np.array_equal(got.view(np.uint32), want[SAMPLES // 2 :].view(np.uint32))
            status = 3 if helped else 0 if right else 2
        finally:
            os._exit(status)
    deadline = time.monotonic() + 60
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert done[0] == pid and os.waitstatus_to_exitcode(done[1]) == 0
    assert r.reads_helped  # and the parent's lent thread still serves it
    r.seek(0)
    same(r.read(SAMPLES), want)
    r.close()
    assert lent.ended()


def threads_now() -> set[str]:
    return set(os.listdir("/proc/self/task"))


def test_the_reader_starts_no_thread_of_its_own(tmp_path):
    path, want = capture(tmp_path, "i2", 2**15, True, "le", SAMPLES)
    before = threads_now()
    with Reader(path, sample_type="ci16") as r:
        same(r.read(SAMPLES), want)
        assert threads_now() == before and not r.reads_helped


@pytest.mark.parametrize("end", ["close", "destroy", "__init__", "__exit__"])
def test_ending_the_reader_ends_its_lent_thread(tmp_path, end):
    path, want = capture(tmp_path, "i2", 2**15, True, "le", SAMPLES)
    r = Reader(path, sample_type="ci16")
    lent = Lent(r)
    same(r.read(SAMPLES), want)
    if end == "__init__":
        r.__init__(path, sample_type="ci16")  # another open: the old handle's thread is let go
    elif end == "__exit__":
        with r:
            pass
    else:
        getattr(r, end)()
    assert lent.ended()
    if end == "__init__":
        assert not r.reads_helped  # the new handle has no thread lent, and reads alone
        same(r.read(SAMPLES), want)
        r.close()
    assert r.help_reads() is False


def test_help_reads_returns_false_at_once_on_a_closed_reader_or_a_second_lender(tmp_path):
    path, want = capture(tmp_path, "i2", 2**15, True, "le", SAMPLES)
    r = Reader(path, sample_type="ci16")
    lent = Lent(r)
    assert r.help_reads() is False  # one serves already
    # Other calls go on beside the lent thread: none is refused as busy.
    assert r.position == 0 and r.sample_type == "ci16"
    same(r.read(SAMPLES), want)
    r.close()
    assert lent.ended()
    assert r.help_reads() is False and not r.reads_helped
    with pytest.raises(RuntimeError, match="destroyed"):
        r.read(1)


def test_a_lent_thread_serves_its_own_reader_only(tmp_path):
    """Two Readers of two captures, read in turn on this thread and on
    another, one of them with a lent thread: each gives its own samples."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    path_a, want_a = capture(tmp_path / "a", "i2", 2**15, True, "le", SAMPLES)
    path_b, want_b = capture(tmp_path / "b", "i4", 2**31, True, "le", SAMPLES)
    a = Reader(path_a, sample_type="ci16")
    b = Reader(path_b, sample_type="ci32")
    lent = Lent(a)
    got_b: list[np.ndarray] = []

    def read_b() -> None:
        for _ in range(4):
            b.seek(0)
            got_b.append(b.read(SAMPLES))

    other = threading.Thread(target=read_b)
    other.start()
    for _ in range(4):
        a.seek(0)
        same(a.read(SAMPLES), want_a)
    other.join(JOIN_GUARD)
    assert not other.is_alive() and len(got_b) == 4
    for got in got_b:
        same(got, want_b)
    assert not b.reads_helped
    b.close()
    assert a.reads_helped  # closing the other Reader leaves this one's thread serving
    a.seek(0)
    same(a.read(SAMPLES), want_a)
    a.close()
    assert lent.ended()
