"""Unsigned samples (cu8, the RTL-SDR's I/Q, cu16, cu32 and the real ru8,
ru16, ru32): read from SigMF recordings written by the sigmf package, bit for
bit as its own read_samples gives them, and from BLUE, CSV and raw captures;
never written or sent, with a reason."""

from __future__ import annotations

import numpy as np
import pytest
import sigmf
from sigmf import SigMFFile

import bluefile as bf
import iqfile
from iqfile import Reader

# (SigMF datatype, numpy component)
DATATYPES = [
    ("cu8", "u1"), ("cu16_le", "<u2"), ("cu16_be", ">u2"), ("cu32_le", "<u4"), ("cu32_be", ">u4"),
    ("ru8", "u1"), ("ru16_le", "<u2"), ("ru16_be", ">u2"), ("ru32_le", "<u4"), ("ru32_be", ">u4"),
]


def components(kind: str, n: int) -> np.ndarray:
    """n random components with both ends of the range, the middle and its
    neighbours (and for 32 bits, values that round in single precision)."""
    top = np.iinfo(kind).max
    half = (top + 1) // 2
    values = np.random.default_rng(n).integers(0, top, n, dtype=np.uint64, endpoint=True)
    values[:6] = [0, top, half, half - 1, 1, top - 1]
    return values.astype(kind)


def kernel_sets() -> list[str]:
    before = iqfile._decode_kernels()
    sets = ["baseline"]
    try:
        iqfile._decode_kernels("avx2")
        sets.append("avx2")
    except ValueError:
        pass
    finally:
        iqfile._decode_kernels(before)
    return sets


@pytest.mark.parametrize("datatype, kind", DATATYPES, ids=[d for d, _ in DATATYPES])
def test_recordings_of_the_sigmf_package_read_as_its_read_samples(tmp_path, datatype, kind):
    comps = components(kind, 2 * 1001)  # an odd count of complex samples: vector tails too
    data = tmp_path / "rec.sigmf-data"
    comps.tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={
        sigmf.DATATYPE_KEY: datatype, sigmf.SAMPLE_RATE_KEY: 2.4e6, sigmf.VERSION_KEY: "1.2.0"})
    meta.add_capture(0, metadata={sigmf.FREQUENCY_KEY: 100e6})
    meta.tofile(str(tmp_path / "rec"))
    theirs = sigmf.sigmffile.fromfile(str(tmp_path / "rec")).read_samples()
    want = theirs.astype(np.complex64)  # a real recording reads with +0.0 imaginary parts
    before = iqfile._decode_kernels()
    try:
        for kernels in kernel_sets():
            iqfile._decode_kernels(kernels)
            with Reader(data) as r:
                assert (r.file_type, r.sample_type, r.endian) == ("sigmf", datatype.split("_")[0],
                                                                   "be" if datatype.endswith("_be") else "le")
                assert r.mode == ("complex" if datatype[0] == "c" else "scalar")
                assert r.num_samples == len(want)
                got = np.concatenate([r.read(7), r.read(10**6)])
            np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32), err_msg=kernels)
    finally:
        iqfile._decode_kernels(before)


def test_unsigned_values_sit_around_the_middle_of_their_range(tmp_path):
    path = tmp_path / "rtl.u8"
    np.array([128, 128, 0, 255, 192, 64], np.uint8).tofile(path)
    with Reader(path, sample_type="cu8") as r:
        np.testing.assert_array_equal(r.read(3), np.array([0, -1 + 0.9921875j, 0.5 - 0.5j], np.complex64))


@pytest.mark.parametrize("fmt, stype, kind", [("CO", "cu8", "u1"), ("CU", "cu16", "u2"), ("CV", "cu32", "u4"),
                                              ("SO", "ru8", "u1"), ("SU", "ru16", "u2"), ("SV", "ru32", "u4")])
@pytest.mark.parametrize("big_endian", [False, True], ids=["le", "be"])
def test_blue_unsigned_formats(tmp_path, fmt, stype, kind, big_endian):
    comps = components(kind, 64)
    order = ">" if big_endian else "<"
    payload = comps.astype(order + kind).tobytes()
    path = bf.write_attached(tmp_path / "cap.blue", payload, format=fmt.encode(), big_endian=big_endian)
    half = np.float32(np.iinfo(kind).max // 2 + 1)
    values = (comps.astype(np.float32) - half) * (np.float32(1) / half)
    want = values.view(np.complex64) if fmt[0] == "C" else values.astype(np.complex64)
    with Reader(path) as r:
        assert (r.file_type, r.sample_type, r.endian) == ("blue", stype, "be" if big_endian else "le")
        assert r.header["format"] == fmt
        np.testing.assert_array_equal(r.read(100).view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("stype, text, want", [
    ("cu8", "128,128\n0,255\n", [0, -1 + 0.9921875j]),
    ("ru16", "32768\n0\n49152\n", [0, -1, 0.5]),
])
def test_csv_of_unsigned_counts(tmp_path, stype, text, want):
    path = tmp_path / "cap.csv"
    path.write_text(text)
    with Reader(path, sample_type=stype) as r:
        got = r.read(10)
    np.testing.assert_array_equal(got, np.array(want, np.complex64))
    assert not np.signbit(got.imag).any()


@pytest.mark.parametrize("stype", ["cu8", "cu16", "ru32"])
def test_the_writer_refuses_unsigned_types_saying_why(tmp_path, stype):
    with pytest.raises(ValueError, match=f"got '{stype}' \\(unsigned samples are read but not written: the signed "
                                         "type of the same width holds the same values\\)"):
        iqfile.Writer(tmp_path / "out", "sigmf", stype)
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("stype, wire", [("cu8", "ci8"), ("cu16", "ci16"), ("ru8", "ci8")])
def test_convert_writes_an_unsigned_capture_as_the_signed_type_of_its_width(tmp_path, stype, wire):
    from test_cli import kestrin

    kind = {"8": "u1", "16": "<u2"}[stype[2:]]
    src = tmp_path / f"rtl.{stype}"
    components(kind, 2 * 500).tofile(src)
    kestrin("convert", src, tmp_path / "out", "--sample-type", stype, "-q", check_rc=0)
    with Reader(src, sample_type=stype) as r:
        want = r.read(1000)
    with Reader(tmp_path / "out.sigmf-data") as r:
        assert (r.sample_type, r.num_samples) == (wire, len(want))
        np.testing.assert_array_equal(r.read(1000), want)  # every unsigned value has its signed twin
