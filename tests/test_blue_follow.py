"""Following BLUE captures while a writer appends to them, attached and
detached, and the end marker (data_size patched in when the writer closes).
What every container shares is the table in test_follow.py."""

from __future__ import annotations

import struct
import threading
import time

import numpy as np
import pytest

import bluefile as bf
import iqfile

pytestmark = pytest.mark.timeout(60)

# A safety net only: with both budgets 0 a lost marker would hang the test.
SAFETY_TIMEOUT_MS = 20000


def follow_all(r, count):
    parts = []
    while True:
        got = r.read_follow(count)
        assert got.dtype == np.complex64
        if got.size == 0:
            return (np.concatenate(parts) if parts else np.zeros(0, np.complex64)), len(parts)
        assert got.size <= count
        parts.append(got)


def test_capture_complete_at_open_is_bounded_from_the_first_follow_read(tmp_path):
    samples = (np.arange(8) - 4 + 1j * np.arange(8)) / 16
    payload = bf.encode(samples, "CI")
    # Bytes after the payload: slack, then an extended header. Neither may be
    # decoded as samples, even though no marker has been "noticed" yet.
    ext = bf.ext_record("FREQ", "D", 1e9) * 4
    path = bf.write_attached(tmp_path / "done.blue", payload, trailer=b"\x7f" * 37, ext=ext)
    with iqfile.Reader(path) as r:
        r.follow_timeout_ms = SAFETY_TIMEOUT_MS
        first = r.read_follow(100)
        assert first.size == 8
        np.testing.assert_array_equal(first, samples.astype(np.complex64))
        # With a placeholder-free header the end is known: "eof", where a
        # capture still live would wait out the budget and say "timeout".
        assert r.read_follow(4).size == 0
        assert r.ending == "eof"
        assert r.read_follow(4).size == 0 and r.ending == "eof"


def test_closed_capture_followed_in_blocks(tmp_path):
    samples = np.arange(8) / 8 * (1 - 1j)
    path = bf.write_attached(tmp_path / "c.blue", bf.encode(samples, "CI"), trailer=bytes(3))
    with iqfile.Reader(path) as r:
        sizes = [r.read_follow(4).size for _ in range(3)]
        assert sizes == [4, 4, 0]
        assert r.ending == "eof"
        assert r.position == 8
        assert r.read_follow(0).size == 0 and r.ending == "none"


class Writer(threading.Thread):
    """Writes a capture the way a recording process does: header with a
    placeholder data_size of 0, samples appended in pieces that split
    samples, then data_size patched in, then an extended header after the
    data (pointed at from the header last)."""

    def __init__(self, header_path, payload_path, payload, *, detached, big_endian, pieces, ext):
        super().__init__(daemon=True)
        self.header_path = header_path
        self.payload_path = payload_path
        self.payload = payload
        self.detached = detached
        self.big_endian = big_endian
        self.pieces = pieces
        self.ext = ext
        self.started_writing = threading.Event()
        self.error = None

    def header(self, **fields):
        return bf.hcb(big_endian=self.big_endian, format="CI", data_size=0.0, xdelta=1e-3,
                      detached=1 if self.detached else 0, data_start=0.0 if self.detached else 512.0,
                      keywords=["FREQ=915e6"], **fields)

    def run(self):
        try:
            self._run()
        except BaseException as e:  # reported by the test
            self.error = e

    def _run(self):
        order = ">" if self.big_endian else "<"
        with open(self.header_path, "wb") as hf:
            hf.write(self.header())
            hf.flush()
            pf = open(self.payload_path, "wb") if self.detached else hf
            try:
                self.started_writing.set()
                cuts = np.linspace(0, len(self.payload), self.pieces + 1).astype(int)
                for a, b in zip(cuts[:-1], cuts[1:]):
                    pf.write(self.payload[a:b])
                    pf.flush()
                    time.sleep(0.03)
                end = pf.tell()
                bf.patch_data_size(hf, float(len(self.payload)), big_endian=self.big_endian)
                if not self.detached:
                    hf.seek(end)
                    hf.write(b"\0" * ((-end) % 512))
                    ext_start = hf.tell() // 512
                    hf.write(self.ext)
                    hf.flush()
                    hf.seek(24)
                    hf.write(struct.pack(order + "ii", ext_start, len(self.ext)))
                    hf.flush()
                else:
                    # Slack a writer may leave after the samples.
                    pf.write(b"\x55" * 13)
                    pf.flush()
            finally:
                if pf is not hf:
                    pf.close()


CASES = [
    pytest.param(False, False, "blue", id="attached-le"),
    pytest.param(False, True, "blue", id="attached-be"),
    pytest.param(True, False, "hdr", id="detached-via-hdr"),
    pytest.param(True, True, "det", id="detached-via-det-be"),
]


@pytest.mark.parametrize("detached,big_endian,open_as", CASES)
def test_follow_a_capture_while_it_is_written(tmp_path, detached, big_endian, open_as):
    n = 301
    rng = np.random.default_rng(7)
    ints = rng.integers(-32768, 32767, size=(n, 2))
    samples = ((ints[:, 0] + 1j * ints[:, 1]) / 32768).astype(np.complex64)
    payload = bf.encode(samples, "CI", big_endian=big_endian)
    # Extended-header values that would decode as samples if they were taken.
    ext = b"".join(bf.ext_record(f"K{i}", "I", [1000, 2000, 3000]) for i in range(10))
    if detached:
        header_path, payload_path = tmp_path / "cap.hdr", tmp_path / "cap.det"
    else:
        header_path = payload_path = tmp_path / "cap.blue"
    # 37 pieces of a 1204-byte payload: most cuts fall inside a sample.
    writer = Writer(header_path, payload_path, payload, detached=detached, big_endian=big_endian,
                    pieces=37, ext=ext)
    writer.start()
    assert writer.started_writing.wait(10)
    opened = {"blue": header_path, "hdr": header_path, "det": payload_path}[open_as]
    with iqfile.Reader(opened) as r:
        assert r.file_type == "blue"
        assert r.num_samples == 0  # placeholder: nothing declared yet
        assert r.read(10).size == 0
        r.follow_timeout_ms = SAFETY_TIMEOUT_MS
        got, calls = follow_all(r, 7)
        writer.join(10)
        assert writer.error is None
        assert r.ending == "eof"
        assert calls > 1
        np.testing.assert_array_equal(got, samples)  # every sample exactly once
        assert r.position == n

        # Followed to its end, the capture behaves like a closed one.
        assert r.num_samples == n
        r.seek(0)
        np.testing.assert_array_equal(r.read(n + 10), samples)
        assert r.read(1).size == 0
        r.seek(n)
        assert r.read(1).size == 0
        with pytest.raises(ValueError, match=r"\(rc=-4\)"):
            r.seek(n + 1)
        r.seek_time(0.1)  # xdelta 1 ms
        assert r.position == 100
        np.testing.assert_array_equal(r.read(3), samples[100:103])
        assert r.read_follow(500).size == n - 103
        assert r.read_follow(1).size == 0 and r.ending == "eof"
        r.reset()
        np.testing.assert_array_equal(r.read(5), samples[:5])
        assert (r.fc, r.fc_source) == (915e6, "FREQ")


def test_detached_marker_is_read_from_the_header_not_the_payload(tmp_path):
    # The payload's bytes 40..47 hold a positive double; the header still holds
    # the placeholder. The capture is not complete.
    payload = bytearray(bf.encode(np.zeros(16), "CF"))
    payload[40:48] = struct.pack("<d", 64.0)
    hdr, det = bf.write_detached(tmp_path / "cap", bytes(payload), format="CF", data_size=0.0)
    with iqfile.Reader(det) as r:
        r.follow_timeout_ms = 250
        got, _ = follow_all(r, 100)
        assert got.size == 16
        assert r.ending == "timeout"
        # Now the writer closes it, declaring fewer bytes than are on disk.
        with open(hdr, "r+b") as f:
            bf.patch_data_size(f, 12 * 8.0)
        assert r.read_follow(1).size == 0
        assert r.ending == "eof"
        assert r.num_samples == 12


def test_marker_declaring_less_than_on_disk_bounds_the_follower(tmp_path):
    samples = np.arange(10) / 16 + 0j
    payload = bf.encode(samples, "CI")
    path = bf.write_attached(tmp_path / "m.blue", payload, data_size=0.0)
    with iqfile.Reader(path) as r:
        r.follow_timeout_ms = SAFETY_TIMEOUT_MS
        np.testing.assert_array_equal(r.read_follow(4), samples[:4].astype(np.complex64))
        with open(path, "r+b") as f:
            bf.patch_data_size(f, 6 * 4.0)  # the last 4 samples on disk are not part of it
        got, _ = follow_all(r, 100)
        np.testing.assert_array_equal(got, samples[4:6].astype(np.complex64))
        assert r.ending == "eof"
        assert r.num_samples == 6


def test_marking_a_detached_capture_complete_wakes_a_waiting_reader(tmp_path):
    # The marker is patched into the header file, not the payload the reader
    # has open. A budget of one sleep ends without a further look (see
    # test_follow.py), so "eof" rather than "timeout" means the patch woke it.
    for attempt in range(3):
        hdr, det = bf.write_detached(tmp_path / f"cap{attempt}", bf.encode(np.zeros(4), "CF"), format="CF",
                                     data_size=0.0)

        def close_capture():
            with open(hdr, "r+b") as f:
                bf.patch_data_size(f, 4 * 8.0)

        with iqfile.Reader(det) as r:
            assert r.read_follow(100).size == 4
            r.follow_timeout_ms = 100
            timer = threading.Timer(0.03, close_capture)
            timer.start()
            assert r.read_follow(1).size == 0
            timer.join()
            if r.ending == "eof":
                return
            # The patch came after the sleep (a loaded machine): try again.
            assert r.ending == "timeout"
    pytest.fail("marking the capture complete never woke the follow read")
