"""A Reader used as numpy users use arrays: len(), slices that leave the
read position alone, iteration in blocks, and a repr that says what the
capture is; on every container."""

from __future__ import annotations

import numpy as np
import pytest

from iqfile import Reader, Writer

N = 50


def samples() -> np.ndarray:
    k = np.arange(N, dtype=np.float32)
    return ((k - 25) / 32 + 1j * (25 - k) / 64).astype(np.complex64)  # exact in ci16


def sigmf(tmp_path):
    with Writer(tmp_path / "rec", "sigmf", "ci16", fs=2.4e6, fc=100e6) as w:
        w.write(samples())
    return w.paths[0]


def blue(tmp_path):
    with Writer(tmp_path / "cap.blue", "blue", "ci16", fs=2.4e6, fc=100e6) as w:
        w.write(samples())
    return w.paths[0]


def raw(tmp_path):
    path = tmp_path / "cap.cf32"
    samples().tofile(path)
    return path


def csv(tmp_path):
    path = tmp_path / "cap.csv"
    path.write_text("".join(f"{float(z.real)!r},{float(z.imag)!r}\n" for z in samples()))
    return path


CAPTURES = [pytest.param(make, id=make.__name__) for make in (sigmf, blue, raw, csv)]
SLICES = [slice(2, 7), slice(-3, None), slice(None, -45), slice(5, 2), slice(40, 200), slice(None), slice(-100, 3),
          slice(49, 50), slice(0, 0)]


@pytest.mark.parametrize("make", CAPTURES)
def test_slices_are_numpy_slices_of_the_capture_and_leave_the_position(tmp_path, make):
    path = make(tmp_path)
    want = samples()
    with Reader(path) as r:
        assert len(r) == r.num_samples == N
        head = r.read(4)
        for s in SLICES:
            got = r[s]
            assert got.dtype == np.complex64 and got.ndim == 1
            np.testing.assert_array_equal(got, want[s], err_msg=str(s))
            assert r.position == 4, s
        got[:] = 0  # a fresh array: the next slice is not a view of it
        np.testing.assert_array_equal(r[-1:], want[-1:])
        np.testing.assert_array_equal(np.concatenate([head, r.read(N)]), want)


@pytest.mark.parametrize("make", CAPTURES)
def test_blocks_iterate_from_the_position_to_the_end(tmp_path, make):
    path = make(tmp_path)
    with Reader(path) as r:
        r.seek(3)
        it = r.blocks(10)
        got = list(it)
        assert [len(b) for b in got] == [10, 10, 10, 10, 7]
        np.testing.assert_array_equal(np.concatenate(got), samples()[3:])
        assert r.position == N and list(it) == []
        r.seek(0)
        assert list(it) == [], "an iterator that has ended stays ended"
        assert sum(len(b) for b in r.blocks(count=64)) == N


def test_repr_says_what_the_capture_is(tmp_path):
    path = sigmf(tmp_path)
    r = Reader(path)
    assert repr(r) == (f"<iqfile.Reader path={str(path)!r} container='sigmf' sample_type='ci16' endian='le' "
                       "fs=2400000.0 fc=100000000.0 len=50>")
    r.close()
    assert repr(r) == "<iqfile.Reader closed>"
    with Reader(raw(tmp_path)) as r:
        assert repr(r).endswith("container='raw' sample_type='cf32' endian='le' fs=None fc=None len=50>")


def test_an_empty_capture_is_a_true_reader_of_length_zero(tmp_path):
    path = tmp_path / "empty.cf32"
    path.write_bytes(b"")
    with Reader(path) as r:
        assert len(r) == 0 and bool(r) and r[:].shape == (0,) and list(r.blocks(8)) == []
    assert bool(r)  # closed: still no question to the capture


@pytest.mark.parametrize("use, error, message", [
    (lambda r: r[3], TypeError, "a Reader is sliced .* not indexed by int"),
    (lambda r: r[::2], ValueError, "step must be 1, not 2"),
    (lambda r: r[::-1], ValueError, "step must be 1, not -1"),
    (lambda r: r["a":], TypeError, "slice indices must be integers"),
    (lambda r: r.blocks(0), ValueError, "blocks: count must be 1 or more samples, not 0"),
], ids=["index", "step-2", "reversed", "text-bound", "blocks-of-0"])
def test_what_a_reader_refuses(tmp_path, use, error, message):
    with Reader(raw(tmp_path)) as r:
        r.read(5)
        with pytest.raises(error, match=message):
            use(r)
        assert r.position == 5


def test_a_closed_reader_has_no_length_slices_or_blocks(tmp_path):
    r = Reader(raw(tmp_path))
    it = r.blocks(4)
    r.close()
    for use in (len, lambda r: r[1:2], lambda r: r.blocks(4), lambda r: next(it)):
        with pytest.raises(RuntimeError, match="destroyed"):
            use(r)
