"""Readers on several threads: a large read lets other threads run while it
reads and decodes, a Reader busy in a read on one thread refuses every other
use from another, and other Readers stay free meanwhile."""

from __future__ import annotations

import threading

import numpy as np
import pytest

from iqfile import Reader

pytestmark = pytest.mark.timeout(120)

# About 20 ms of reading and decoding on a quiet machine.
SAMPLES = 8 << 20
READ_BUSY = ("Reader is busy: a read() on another thread is in progress; "
             "wait for it to return before using this Reader")


@pytest.fixture(scope="module")
def big_capture(tmp_path_factory):
    """A ci16 capture of SAMPLES samples and what it decodes to."""
    comps = np.random.default_rng(5).integers(-32768, 32768, 2 * SAMPLES, dtype=np.int16)
    path = tmp_path_factory.mktemp("threads") / "big.ci16"
    comps.astype("<i2").tofile(path)
    expected = (comps.astype(np.float32) * np.float32(2**-15)).view(np.complex64)
    return path, expected


def start_read(reader, count, out=None):
    result = {}

    def run():
        try:
            result["block"] = reader.read(count, out=out)
        except RuntimeError as err:
            result["error"] = str(err)

    t = threading.Thread(target=run)
    t.start()
    return t, result


def call_during_a_read(path, op, tries=20):
    """Runs `op(reader)` while a read of the whole capture on another thread
    is inside the native read (seen by a property being refused). Returns
    what op raised, the reader and the read's result; each try has a fresh
    Reader."""
    for _ in range(tries):
        r = Reader(path, sample_type="ci16")
        t, result = start_read(r, SAMPLES)
        inside = False
        while t.is_alive() and not inside:
            try:
                r.position
            except RuntimeError:
                inside = True
        error = None
        if inside:
            try:
                op(r)
            except RuntimeError as err:
                error = str(err)
        t.join()
        if error is not None:
            return error, r, result
        r.close()  # the read ended before op ran: try again
    pytest.fail("no call overlapped a running read")


OPS = {
    "close": lambda r, path: r.close(),
    "exit": lambda r, path: r.__exit__(None, None, None),
    "reinit": lambda r, path: r.__init__(path, sample_type="ci8"),
    "small read": lambda r, path: r.read(4),
    "large read": lambda r, path: r.read(1 << 20),
    "read_follow": lambda r, path: r.read_follow(4),
    "seek": lambda r, path: r.seek(0),
    "reset": lambda r, path: r.reset(),
    "budget": lambda r, path: setattr(r, "follow_timeout_ms", 5),
    "keywords": lambda r, path: r.keywords,
}


@pytest.mark.parametrize("op", list(OPS))
def test_calls_during_a_large_read_are_refused(big_capture, op):
    path, expected = big_capture
    error, r, result = call_during_a_read(path, lambda r: OPS[op](r, path))
    assert error == READ_BUSY
    # The running read was left alone, and the Reader goes on as if nothing
    # had happened.
    assert np.array_equal(result["block"], expected)
    assert r.position == SAMPLES
    r.seek(3)
    assert np.array_equal(r.read(2), expected[3:5])
    r.close()


def test_other_readers_are_free_during_a_large_read(big_capture):
    path, expected = big_capture
    out = np.zeros(SAMPLES, np.complex64)
    with Reader(path, sample_type="ci16") as busy, Reader(path, sample_type="ci16") as other:
        for _ in range(20):
            busy.seek(0)
            t, result = start_read(busy, SAMPLES, out)
            seen = []
            while t.is_alive() and not seen:
                try:
                    busy.position
                except RuntimeError:
                    # Inside the read: another Reader of the same capture
                    # reads, seeks and reports as usual.
                    other.seek(1000)
                    seen.append(other.read(1 << 17))
            t.join()
            assert np.shares_memory(result["block"], out) and np.array_equal(result["block"], expected)
            if seen:
                break
        else:
            pytest.fail("no read overlapped the other reader's")
    assert np.array_equal(seen[0], expected[1000:1000 + (1 << 17)])
