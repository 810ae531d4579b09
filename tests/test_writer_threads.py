"""A Writer busy in a write on one thread refuses every other use from
another thread, in its own words, and the running write is left alone."""

from __future__ import annotations

import threading

import numpy as np
import pytest

import iqfile

pytestmark = pytest.mark.timeout(120)

# A block whose conversion to ci16 and writing take some milliseconds.
SAMPLES = 4 << 20
WRITE_BUSY = ("Writer is busy: a call on another thread is in progress; "
              "wait for it to return before using this Writer")

OPS = {
    "write": lambda w: w.write(np.zeros(4, np.complex64)),
    "flush": lambda w: w.flush(),
    "close": lambda w: w.close(),
    "samples_written": lambda w: w.samples_written,
}


@pytest.fixture(scope="module")
def block():
    return (np.random.default_rng(9).standard_normal(2 * SAMPLES).astype(np.float32) * 0.1).view(np.complex64)


def start_write(w, block):
    result = {}

    def run():
        try:
            result["n"] = w.write(block)
        except RuntimeError as err:
            result["error"] = str(err)

    t = threading.Thread(target=run)
    t.start()
    return t, result


@pytest.mark.parametrize("op", list(OPS))
def test_calls_during_a_large_write_are_refused(tmp_path, block, op):
    for attempt in range(20):
        w = iqfile.Writer(str(tmp_path / f"cap{attempt}"), "raw", "ci16", sidecar=False)
        t, result = start_write(w, block)
        inside = False
        while t.is_alive() and not inside:
            try:
                w.samples_written
            except RuntimeError:
                inside = True
        error = None
        if inside:
            try:
                OPS[op](w)
            except RuntimeError as err:
                error = str(err)
        t.join()
        if error is None:
            w.close()
            continue  # the write ended before the call: try again
        assert error == WRITE_BUSY
        # The running write was left alone and the Writer goes on.
        assert result == {"n": SAMPLES}
        assert w.samples_written == SAMPLES
        w.write(block[:3])
        w.close()
        assert (tmp_path / f"cap{attempt}").stat().st_size == (SAMPLES + 3) * 4
        return
    pytest.fail("no call overlapped a running write")
