"""The read paths where they are chosen: little-endian cf32 read straight into
the caller's array, the other types of 8 bytes a sample read there and
decoded in place, every other type decoded from a chunk, by the decode
kernel set in use. Every type and byte order, through every kernel set this
machine runs, in reads that split the chunks anywhere and into arrays at any
alignment, against numpy's decoding of the same bytes; then the kernel sets
against each other, bit for bit, on arbitrary bytes (NaN payloads,
infinities, overflows)."""

from __future__ import annotations

import numpy as np
import pytest

import iqfile
from iqfile import Reader
from sampletypes import by_type, capture, unaligned

by_endian = pytest.mark.parametrize("endian", ["le", "be"])

# Read counts that cut the payload anywhere: vector tails (1, 3, 7), then
# runs longer than any chunk for every stride, so that reads start and end
# inside chunks and one read spans several.
COUNTS = [1, 3, 7, 4099, 65537, 262147, 1 << 30]


def kernel_sets() -> list:
    params = [pytest.param("baseline")]
    before = iqfile._decode_kernels()
    try:
        iqfile._decode_kernels("avx2")
        params.append(pytest.param("avx2"))
    except ValueError:
        params.append(pytest.param("avx2", marks=pytest.mark.skip(reason="this CPU has no AVX2")))
    finally:
        iqfile._decode_kernels(before)
    return params


@pytest.fixture(params=kernel_sets())
def kernels(request):
    before = iqfile._decode_kernels()
    assert iqfile._decode_kernels(request.param) == request.param
    yield request.param
    iqfile._decode_kernels(before)


@by_endian
@by_type
def test_reads_of_any_size_decode_as_numpy_does(tmp_path, kernels, stype, kind, scale, complex_mode, endian):
    samples = 300_001
    path, want = capture(tmp_path, kind, scale, complex_mode, endian, samples)
    blocks = []
    with Reader(path, sample_type=stype, endian=endian) as r:
        assert r.num_samples == samples
        for count in COUNTS:
            blocks.append(r.read(count))
        assert r.position == samples and r.read(1).size == 0
    got = np.concatenate(blocks)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


@by_endian
@by_type
def test_reads_into_out_at_any_alignment(tmp_path, kernels, stype, kind, scale, complex_mode, endian):
    samples = 70_001
    path, want = capture(tmp_path, kind, scale, complex_mode, endian, samples)
    with Reader(path, sample_type=stype, endian=endian) as r:
        for offset, count in [(1, 4099), (2, 7), (3, 65537), (4, 1 << 20)]:
            before = r.position
            out = unaligned(count + 5, offset)
            out[:] = 7 - 7j
            view = r.read(count, out=out)
            assert view.base is not None and np.shares_memory(view, out)
            n = len(view)
            assert n == min(count, samples - before)
            np.testing.assert_array_equal(view.view(np.uint32), want[before : before + n].view(np.uint32))
            assert (out[count:] == 7 - 7j).all(), "only the first count elements may change"
        # A view into the middle of a larger array, and a two-dimensional out.
        r.seek(10)
        big = np.zeros(64, np.complex64)
        np.testing.assert_array_equal(r.read(9, out=big[5:14]), want[10:19])
        assert not big[:5].any() and not big[14:].any()
        grid = np.zeros((3, 5), np.complex64)
        r.read(15, out=grid)
        np.testing.assert_array_equal(grid.reshape(-1), want[19:34])


def arbitrary_bytes(n: int) -> bytes:
    """Bytes whose float readings include NaNs with payloads (quiet and
    signalling), infinities, subnormals and values beyond single precision."""
    rng = np.random.default_rng(12)
    data = bytearray(rng.integers(0, 256, n, dtype=np.uint8).tobytes())
    specials = np.array([0x7FF0000000000001, 0xFFF8000000000123, 0x7FF0000000000000, 0x47EFFFFFF0000000,
                         0x0000000000000001, 0x36A0000000000000], "<u8").tobytes()
    specials += np.array([0x7F800001, 0xFFC00123, 0x7F800000, 0x00000001], "<u4").tobytes()
    for at in range(0, n - len(specials), 997):
        data[at : at + len(specials)] = specials
    return bytes(data)


@by_endian
@by_type
def test_kernel_sets_agree_bit_for_bit(tmp_path, stype, kind, scale, complex_mode, endian):
    sets = [p.values[0] for p in kernel_sets() if not p.marks]
    if len(sets) < 2:
        pytest.skip("this CPU runs the baseline kernels only")
    path = tmp_path / "cap.raw"
    path.write_bytes(arbitrary_bytes(1 << 20))
    results = {}
    before = iqfile._decode_kernels()
    try:
        for name in sets:
            iqfile._decode_kernels(name)
            with Reader(path, sample_type=stype, endian=endian) as r:
                # Odd counts, so that every vector width ends inside a read.
                results[name] = np.concatenate([r.read(c) for c in (5, 9, 33, 100_003, 1 << 30)])
    finally:
        iqfile._decode_kernels(before)
    first, *rest = results.values()
    for other in rest:
        np.testing.assert_array_equal(other.view(np.uint32), first.view(np.uint32))


def test_unknown_kernel_sets_are_refused():
    before = iqfile._decode_kernels()
    with pytest.raises(ValueError, match="no decode kernels 'avx9'"):
        iqfile._decode_kernels("avx9")
    assert iqfile._decode_kernels() == before
