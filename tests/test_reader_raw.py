"""Raw captures: decoding, counting, reading, seeking."""

from __future__ import annotations

import math
import os

import numpy as np
import pytest

import iqfile
from iqfile import Reader
from sampletypes import TYPES, by_type


def components_for(kind: str) -> np.ndarray:
    """Values that exercise sign, extremes and rounding of each wire type."""
    if kind == "f4":
        return np.array([0.0, -0.0, 1.5, -2.25, 3.4e38, 1e-45, np.inf, -np.inf], dtype=np.float64)
    if kind == "f8":
        # 1e39 overflows single precision; 0.1 rounds; 2**-150 underflows.
        return np.array([0.1, -0.3, 1e39, -1e39, 2.0**-150, 1.0 + 2**-30, 7.0, -1.0])
    info = np.iinfo(np.dtype(kind))
    if kind.startswith("u"):
        # Both ends, both sides of the middle, and (for u4) values that round in single precision.
        half = (info.max + 1) // 2
        return np.array([0, info.max, half, half - 1, 1, half + 1, info.max // 3, info.max - 1], dtype=np.int64)
    return np.array([info.min, info.max, 0, 1, -1, info.max // 3, info.min // 7, 12], dtype=np.int64)


def expected(values: np.ndarray, kind: str, scale: int | None, complex_mode: bool) -> np.ndarray:
    if scale is None:
        comps = values.astype(np.dtype(kind)).astype(np.float32)
    elif kind.startswith("u"):
        # To single precision, the offset taken off there, then one multiply.
        comps = (values.astype(np.float32) - np.float32(scale)) * np.float32(1.0 / scale)
    else:
        # Integer to single precision first, then one single-precision multiply.
        comps = values.astype(np.float32) * np.float32(1.0 / scale)
    if complex_mode:
        return np.ascontiguousarray(comps, np.float32).view(np.complex64)
    out = np.zeros(len(comps), np.complex64)
    out.real = comps
    return out


@pytest.mark.parametrize("endian", ["le", "be"])
@by_type
def test_decodes_every_type_and_byte_order(tmp_path, stype, kind, scale, complex_mode, endian):
    values = components_for(kind)
    order = "<" if endian == "le" else ">"
    with np.errstate(over="ignore"):
        path = tmp_path / f"cap.{stype}"
        path.write_bytes(values.astype(order + kind).tobytes())
        want = expected(values, kind, scale, complex_mode)
    with Reader(path, sample_type=stype, endian=endian) as r:
        assert (r.file_type, r.sample_type, r.endian) == ("raw", stype, endian)
        assert r.mode == ("complex" if complex_mode else "scalar")
        assert r.num_samples == len(want)
        got = r.read(100)
    assert got.dtype == np.complex64
    np.testing.assert_array_equal(got.view(np.float32), want.view(np.float32))
    if not complex_mode:
        assert not np.signbit(got.imag).any(), "imaginary parts must be +0.0"


@pytest.mark.parametrize(
    "raw,stype,endian,value",
    [
        (b"\x80\x00\x00\x00", "ci16", "be", -1.0),
        (b"\x80\x00\x00\x00", "ci16", "le", 0.00390625),
        ((2**31 - 1).to_bytes(4, "little") * 2, "ci32", "le", 1.0),
        ((-(2**31)).to_bytes(4, "little", signed=True) * 2, "ci32", "le", -1.0),
        (bytes([0x7F, 0x80]), "ci8", "le", 0.9921875),
    ],
    ids=["i16-be-min", "i16-le-128", "i32-max-is-one", "i32-min", "i8-max"],
)
def test_full_scale_boundaries(tmp_path, raw, stype, endian, value):
    path = tmp_path / "cap.bin"
    path.write_bytes(raw)
    with Reader(path, sample_type=stype, endian=endian) as r:
        assert r.read(1)[0].real == np.float32(value)


def test_auto_hint_without_sidecar_is_cf32_little_endian(tmp_path):
    path = tmp_path / "cap.raw"
    np.array([1 + 2j, 3 - 4j], np.complex64).tofile(path)
    with Reader(path) as r:
        assert (r.sample_type, r.endian, r.fs_source, r.fc_source, r.t0_source) == ("cf32", "le", "none", "none", "none")
        np.testing.assert_array_equal(r.read(2), [1 + 2j, 3 - 4j])


@pytest.mark.parametrize(
    "size,stype,samples,trailing",
    [(10, "cf32", 1, 2), (10, "ci16", 2, 2), (10, "i8", 10, 0), (0, "cf32", 0, 0), (3, "cf64", 0, 3)],
)
def test_sample_count_and_trailing_bytes(tmp_path, size, stype, samples, trailing):
    path = tmp_path / "cap.bin"
    path.write_bytes(bytes(range(size)))
    with Reader(path, sample_type=stype) as r:
        assert (r.num_samples, r.trailing_bytes) == (samples, trailing)
        assert len(r.read(100)) == samples
        assert len(r.read(100)) == 0


def test_partial_sample_is_never_consumed(tmp_path):
    path = tmp_path / "cap.bin"
    path.write_bytes(bytes(10))
    with Reader(path, sample_type="cf32") as r:
        assert len(r.read(4)) == 1
        assert r.position == 1
        assert len(r.read(4)) == 0
        # The stream stayed at the sample boundary: completing the sample
        # on disk makes exactly one more sample readable.
        with open(path, "ab") as f:
            f.write(bytes(6))
        assert len(r.read(4)) == 1


@pytest.mark.parametrize("on_disk", [8, 10], ids=["ends-on-a-sample", "ends-mid-sample"])
def test_samples_appended_after_the_end_are_read(tmp_path, on_disk):
    path = tmp_path / "cap.cf32"
    path.write_bytes(np.array([1 + 1j, 2 + 2j], np.complex64).tobytes()[:on_disk])
    with Reader(path, sample_type="cf32") as r:
        assert len(r.read(4)) == 1 and len(r.read(4)) == 0
        with open(path, "r+b") as f:
            f.seek(8)
            f.write(np.array([2 + 2j, 3 + 3j], np.complex64).tobytes())
        np.testing.assert_array_equal(r.read(4), [2 + 2j, 3 + 3j])
        assert r.position == 3


@pytest.fixture
def ramp(tmp_path):
    """A ci16 capture of 100 samples whose sample k is (k + 1j*k) / 32768."""
    k = np.arange(100, dtype="<i2")
    path = tmp_path / "ramp.ci16"
    np.stack([k, k], axis=1).tofile(path)
    return path


def sample(k):
    return np.complex64(complex(k, k) / 32768)


def test_read_shapes_and_position(ramp):
    with Reader(ramp, sample_type="ci16") as r:
        one = r.read()
        assert one.shape == (1,) and one[0] == sample(0)
        empty = r.read(0)
        assert empty.shape == (0,) and empty.dtype == np.complex64 and r.position == 1
        assert len(r.read(90)) == 90 and r.position == 91
        tail = r.read(50)
        assert len(tail) == 9 and tail[-1] == sample(99)
        assert r.read(50).dtype == np.complex64 and len(r.read(50)) == 0
        assert r.position == 100


def test_read_into_out(ramp):
    with Reader(ramp, sample_type="ci16") as r:
        out = np.full(16, 7 + 7j, np.complex64)
        view = r.read(8, out=out)
        assert view.shape == (8,) and view.base is out
        assert np.shares_memory(view, out)
        np.testing.assert_array_equal(view, [sample(k) for k in range(8)])
        assert (out[8:] == 7 + 7j).all(), "only the first count elements may change"

        grid = np.zeros((4, 4), np.complex64)
        flat = r.read(16, out=grid)
        assert flat.ndim == 1 and len(flat) == 16 and flat[0] == sample(8)
        assert grid[3, 3] == sample(23)

        r.seek(98)
        short = r.read(8, out=out)
        assert len(short) == 2 and short.base is out


@pytest.mark.parametrize(
    "make_out",
    [
        lambda: np.zeros(16, np.complex128),
        lambda: np.zeros(16, np.complex64)[::2],
        lambda: [0j] * 16,
        lambda: np.zeros(16, np.float32),
        lambda: np.zeros(16, ">c8"),
    ],
    ids=["complex128", "strided", "list", "float32", "byte-swapped"],
)
def test_out_of_the_wrong_kind(ramp, make_out):
    with Reader(ramp, sample_type="ci16") as r:
        with pytest.raises(TypeError, match=r"^out must be a writable, C-contiguous ndarray of the output dtype$"):
            r.read(4, out=make_out())
        assert r.position == 0


def test_read_only_out(ramp):
    out = np.zeros(8, np.complex64)
    out.flags.writeable = False
    with Reader(ramp, sample_type="ci16") as r:
        with pytest.raises(TypeError, match="writable, C-contiguous"):
            r.read_follow(4, out=out)


def test_out_too_small_and_negative_counts(ramp):
    with Reader(ramp, sample_type="ci16") as r:
        with pytest.raises(ValueError, match=r"^out has 3 elements, need >= 4$"):
            r.read(4, out=np.zeros(3, np.complex64))
        with pytest.raises(ValueError, match=r"^out has 16 elements, need >= 18446744073709551615$"):
            r.read(-1, out=np.zeros(16, np.complex64))
        with pytest.raises(ValueError):
            r.read(-1)
        assert r.position == 0


def test_max_out(ramp):
    with Reader(ramp, sample_type="ci16") as r:
        assert r.read_max_out(5) == 5 and r.read_follow_max_out(5) == 5
        with pytest.raises(TypeError):
            r.read_max_out(n=5)


def test_seek_bounds(ramp):
    with Reader(ramp, sample_type="ci16") as r:
        r.seek(42)
        assert r.position == 42 and r.read(1)[0] == sample(42)
        r.seek(100)
        assert len(r.read(1)) == 0
        r.seek(7)
        msg = r"^seek: index is negative, or past the end of the capture \(0 <= index <= num_samples\) \(rc=-4\)$"
        for bad in (101, -1, 2**63 - 1):
            with pytest.raises(ValueError, match=msg):
                r.seek(bad)
            assert r.position == 7
        assert r.read(1)[0] == sample(7)
        r.seek(index=3)
        assert r.position == 3


def test_seek_on_a_growing_capture_follows_the_disk(ramp):
    with Reader(ramp, sample_type="ci16") as r:
        with open(ramp, "ab") as f:
            f.write(np.array([500, 500] * 10, "<i2").tobytes())
        assert r.num_samples == 100
        r.seek(110)
        with pytest.raises(ValueError):
            r.seek(111)
        r.seek(105)
        assert r.read(1)[0] == np.complex64(complex(500, 500) / 32768)


def test_seek_time_needs_a_declared_rate(ramp):
    msg = (
        r"^seek_time: the capture declares no sample rate \(fs_source is 'none' -- raw and CSV always\), "
        r"or the time is negative, not finite, or past the end \(rc=-4\)$"
    )
    with Reader(ramp, sample_type="ci16") as r:
        with pytest.raises(ValueError, match=msg):
            r.seek_time(0.0)
        r.seek(5)  # index seeks still work
        assert r.position == 5


def test_reset_rereads_the_same_values(ramp):
    with Reader(ramp, sample_type="ci16") as r:
        first = r.read(1000)
        assert len(r.read(10)) == 0
        r.reset()
        assert r.position == 0
        np.testing.assert_array_equal(r.read(1000), first)


def test_paths_of_every_kind(ramp):
    for path in (ramp, str(ramp), os.fsencode(ramp)):
        with Reader(path, sample_type="ci16") as r:
            assert r.num_samples == 100
    with pytest.raises(ValueError):
        Reader(str(ramp) + "\0x")
    with pytest.raises(TypeError):
        Reader(12)


def test_missing_file_and_detached_suffix_without_header(tmp_path):
    msg = (
        r"^cannot open capture: no such file, unrecognised file type, or an unsupported BLUE "
        r"format mode \(only S and C are supported\)$"
    )
    with pytest.raises(ValueError, match=msg):
        Reader(tmp_path / "missing.raw")
    det = tmp_path / "cap.det"
    det.write_bytes(bytes(64))
    with pytest.raises(ValueError, match=msg):
        Reader(det)  # decided by name: no .hdr/.prm/.tmp beside it
    meta_less = tmp_path / "cap.sigmf-data"
    meta_less.write_bytes(bytes(64))
    with pytest.raises(ValueError, match=msg):
        Reader(meta_less)  # never falls back to raw


@pytest.mark.parametrize("name", ["capdir", "capdir.csv", "capdir.blue"])
def test_a_directory_is_not_a_capture(tmp_path, name):
    (tmp_path / name).mkdir()
    with pytest.raises(ValueError, match="^cannot open capture"):
        Reader(tmp_path / name)


def test_short_file_is_not_blue(tmp_path):
    path = tmp_path / "cap.bin"
    path.write_bytes(b"BLU")
    with Reader(path, sample_type="i8") as r:
        assert r.file_type == "raw" and r.num_samples == 3
    path.write_bytes(b"BLUE" + bytes(296))
    with pytest.raises(ValueError, match="cannot open capture"):
        Reader(path)


def test_decode_is_exact_for_random_ci16(tmp_path):
    rng = np.random.default_rng(1)
    comps = rng.integers(-32768, 32768, size=2 * 4096, dtype=np.int16)
    path = tmp_path / "noise.ci16"
    comps.astype(">i2").tofile(path)
    with Reader(path, sample_type="ci16", endian="be") as r:
        got = r.read(5000)
    want = comps.astype(np.float32) * np.float32(2**-15)
    np.testing.assert_array_equal(got.view(np.float32), want)
    assert math.isclose(float(np.abs(got).max()), float(np.abs(want.view(np.complex64)).max()))


# --- the exported sample-type table -----------------------------------------------------

def test_sample_types_table_is_the_one_the_reader_decodes_by(tmp_path):
    rows = iqfile.SAMPLE_TYPES
    assert [row[0] for row in rows] == [t[0] for t in TYPES]
    letters = {"f4": "F", "f8": "D", "i4": "L", "i2": "I", "i1": "B", "u4": "V", "u2": "U", "u1": "O"}
    for (name, code, width, full_scale, is_complex, offset), (stype, kind, scale, complex_mode) in zip(rows, TYPES):
        assert (width, full_scale, is_complex) == (np.dtype(kind).itemsize, float(scale or 1), complex_mode)
        assert offset == (full_scale if kind.startswith("u") else 0.0)
        assert code == ("C" if complex_mode else "S") + letters[kind]
        # A capture of one sample decodes at that full scale and that size.
        comps = components_for(kind)[: 2 if is_complex else 1]
        path = tmp_path / f"one.{name}"
        stride = width * (2 if is_complex else 1)
        path.write_bytes(comps.astype("<" + kind).tobytes() + b"\0" * (stride - 1))
        with Reader(path, sample_type=name) as r:
            assert (r.num_samples, r.trailing_bytes) == (1, stride - 1)
            np.testing.assert_array_equal(r.read(2), expected(comps, kind, scale, complex_mode))


# --- a count far beyond what a capture holds -------------------------------------------

def _huge_count_captures(tmp_path):
    import bluefile as bf

    k = np.arange(10, dtype="<i2")
    ramp16 = np.stack([k, -k], axis=1)
    yield "raw", tmp_path / "r.ci16", ramp16.tobytes(), {"sample_type": "ci16"}, 10
    yield "blue", tmp_path / "b.blue", bf.attached(ramp16.tobytes(), format="CI", trailer=b"\x7f" * 12), {}, 10
    yield "csv", tmp_path / "c.csv", "".join(f"{i},{-i}\n" for i in range(10)).encode(), {}, 10
    # The tightest rows there are: no white space, each number ended by the next sign.
    yield "csv-tight", tmp_path / "t.csv", b"1,2-3,4-5,6", {}, 3
    yield "csv-tight-real", tmp_path / "t1.csv", b"1-2-3", {"sample_type": "f32"}, 3


@pytest.mark.parametrize("kind", ["raw", "blue", "csv", "csv-tight", "csv-tight-real"])
def test_a_huge_count_returns_what_the_capture_holds(tmp_path, kind):
    (path, data, hints, n), = [c[1:] for c in _huge_count_captures(tmp_path) if c[0] == kind]
    path.write_bytes(data)
    with Reader(path, **hints) as r:
        whole = r.read(2**40)
        assert len(whole) == n and r.position == n
        assert len(r.read(2**62)) == 0
        r.seek(n - 1)
        assert len(r.read(2**40)) == 1
        r.reset()
        np.testing.assert_array_equal(r.read(2**40), whole)


def test_a_huge_count_on_a_growing_capture_takes_what_is_on_disk_now(ramp):
    with Reader(ramp, sample_type="ci16") as r:
        assert len(r.read(2**40)) == 100
        with open(ramp, "ab") as f:
            f.write(np.zeros(2 * 7, "<i2").tobytes() + b"\1")
        assert len(r.read(2**40)) == 7 and r.read(2**40).size == 0
