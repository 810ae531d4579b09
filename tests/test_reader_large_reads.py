"""Large reads of decoded types run in pieces on two threads. Whatever the
pieces, a large read gives what numpy's decoding gives: the same samples,
the same position, the same end at a partial sample or a file cut short
after open, for one channel of several and for all of them, and in a
process forked from one whose reader has already read that way."""

from __future__ import annotations

import os
import signal
import time

import numpy as np
import pytest
import sigmf
from sigmf import SigMFFile

from iqfile import Reader
from sampletypes import by_type, capture, reference, unaligned

# More samples than several pieces hold, and not a whole number of them.
SAMPLES = 300_007


def same(got: np.ndarray, want: np.ndarray) -> None:
    assert len(got) == len(want)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("endian", ["le", "be"])
@by_type
def test_a_large_read_reads_as_numpy_does_up_to_a_partial_sample(tmp_path, stype, kind, scale, complex_mode, endian):
    path, want = capture(tmp_path, kind, scale, complex_mode, endian, SAMPLES)
    with Reader(path, sample_type=stype, endian=endian) as r:
        same(r.read(5), want[:5])
        out = unaligned(SAMPLES + 1000, 4)  # more room than the capture fills
        same(r.read(SAMPLES + 1000, out=out), want[5:])
        assert r.position == SAMPLES and len(r.read(1)) == 0
        r.seek(1)
        same(r.read(SAMPLES), want[1:])


def test_a_partial_sample_at_the_end_is_read_once_it_is_whole(tmp_path):
    comps = np.random.default_rng(2).integers(-32768, 32768, 2 * SAMPLES, dtype=np.int16)
    data = comps.astype("<i2").tobytes()
    path = tmp_path / "x.ci16"
    path.write_bytes(data[:-3])  # the last sample lacks three of its four bytes
    want = reference(data, "i2", "le", 2**15, True)
    with Reader(path, sample_type="ci16") as r:
        same(r.read(SAMPLES, out=np.empty(SAMPLES, np.complex64)), want[:-1])
        with open(path, "ab") as f:
            f.write(data[-3:])
        same(r.read(SAMPLES), want[-1:])


@pytest.mark.parametrize("cut", [1, 4 * 70_001 + 3, 4 * 200_000], ids=["first-byte", "mid-sample", "sample-edge"])
def test_a_capture_cut_short_after_open_reads_what_is_left(tmp_path, cut):
    path, want = capture(tmp_path, "i2", 2**15, True, "le", SAMPLES)
    with Reader(path, sample_type="ci16") as r:
        os.truncate(path, cut)
        out = np.empty(SAMPLES, np.complex64)
        same(r.read(SAMPLES, out=out), want[: cut // 4])
        assert r.position == cut // 4 and len(r.read(SAMPLES, out=out)) == 0


@pytest.mark.parametrize("datatype, kind", [("ci16_le", "<i2"), ("ci32_le", "<i4"), ("cu8", "u1")])
def test_one_channel_of_several_and_all_of_them_read_as_sigmf_reads_them(tmp_path, datatype, kind):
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
        with Reader(data, channel=k) as r:
            same(r.read(samples), np.ascontiguousarray(want[:, k]))
    with Reader(data, channel=0) as r:
        same(r.read_channels(samples).reshape(-1), want.reshape(-1))


@pytest.mark.timeout(120)
def test_a_forked_child_reads_with_the_parents_reader(tmp_path):
    path, want = capture(tmp_path, "i2", 2**15, True, "le", SAMPLES)
    r = Reader(path, sample_type="ci16")
    same(r.read(SAMPLES // 2), want[: SAMPLES // 2])  # the parent's reader has read in pieces
    pid = os.fork()
    if pid == 0:  # the child: exit status 0 only when it read right and closed
        status = 1
        try:
            got = r.read(SAMPLES)
            r.close()
            status = 0 if np.array_equal(got.view(np.uint32), want[SAMPLES // 2 :].view(np.uint32)) else 2
        finally:
            os._exit(status)
    deadline = time.monotonic() + 60
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert done[0] == pid and os.waitstatus_to_exitcode(done[1]) == 0
    r.seek(0)
    same(r.read(SAMPLES), want)  # and the parent's helper still serves it
    r.close()
