"""The <path>.sigmf-meta sidecar of raw and CSV captures."""

from __future__ import annotations

import json
import os
import struct

import numpy as np
import pytest

import iqfile


def sidecar(capture, datatype="ci16_le", rate=None, frequency=None, stamp=None, name=None):
    g = {"core:datatype": datatype}
    if rate is not None:
        g["core:sample_rate"] = rate
    cap = {}
    if frequency is not None:
        cap["core:frequency"] = frequency
    if stamp is not None:
        cap["core:datetime"] = stamp
    path = name or (str(capture) + ".sigmf-meta")
    with open(path, "w") as f:
        json.dump({"global": g, "captures": [cap]}, f)
    return path


@pytest.fixture
def raw_ci16(tmp_path):
    """Ten bytes: two ci16 samples and two trailing bytes, or one cf32
    sample and two trailing bytes."""
    p = tmp_path / "capture.raw"
    p.write_bytes(struct.pack("<5h", 16384, -16384, 8192, -32768, 1))
    return p


def test_auto_hint_takes_the_sidecar_type(raw_ci16):
    sidecar(raw_ci16, "ci16_le", rate=2.4e6, frequency=100e6, stamp="1970-01-01T00:01:00.25Z")
    with iqfile.Reader(raw_ci16) as r:
        assert (r.file_type, r.sample_type, r.endian) == ("raw", "ci16", "le")
        assert (r.fs, r.fs_source) == (2400000.0, "core:sample_rate")
        assert (r.fc, r.fc_source) == (100e6, "core:frequency")
        assert (r.t0, r.t0_ns, r.t0_source) == (60.25, 60_250_000_000, "sigmf")
        # The count and trailing bytes follow the sidecar's type.
        assert (r.num_samples, r.trailing_bytes) == (2, 2)
        np.testing.assert_array_equal(r.read(4), np.array([0.5 - 0.5j, 0.25 - 1j], np.complex64))


def test_named_hint_wins_over_the_sidecar_but_metadata_is_taken(raw_ci16):
    sidecar(raw_ci16, "ci16_be", rate=2.4e6, frequency=5.0, stamp="1970-01-01T00:00:01Z")
    with iqfile.Reader(raw_ci16, sample_type="cf32") as r:
        assert (r.sample_type, r.endian) == ("cf32", "le")
        assert (r.fs, r.fs_source) == (2400000.0, "core:sample_rate")
        assert (r.fc, r.fc_source, r.t0, r.t0_source) == (5.0, "core:frequency", 1.0, "sigmf")
        assert (r.num_samples, r.trailing_bytes) == (1, 2)


def test_sidecar_byte_order_replaces_the_endian_hint_only_for_auto(raw_ci16):
    sidecar(raw_ci16, "ci16_be")
    with iqfile.Reader(raw_ci16, endian="le") as r:
        assert (r.sample_type, r.endian) == ("ci16", "be")
        # 16384 little-endian is 00 40, which read big-endian is 0x0040.
        assert r.read(1)[0].real == np.float32(64 / 32768)
    with iqfile.Reader(raw_ci16, sample_type="ci16", endian="le") as r:
        assert r.endian == "le"
        assert r.read(1)[0].real == np.float32(0.5)


def test_sidecar_with_a_real_type(tmp_path):
    p = tmp_path / "real.bin"
    p.write_bytes(bytes([0x80, 0x40, 0x7F]))
    sidecar(p, "ri8")
    with iqfile.Reader(p) as r:
        assert (r.sample_type, r.mode, r.num_samples) == ("i8", "scalar", 3)
        np.testing.assert_array_equal(r.read(3), np.array([-1.0, 0.5, 0.9921875], np.complex64))


@pytest.mark.parametrize("rate", [0, 0.0, -1.0, -2.4e6, "2.4e6"])
def test_sidecar_rate_zero_negative_or_not_a_number_is_ignored(raw_ci16, rate):
    sidecar(raw_ci16, "ci16_le", rate=rate)
    with iqfile.Reader(raw_ci16) as r:
        assert r.sample_type == "ci16"  # the rest of the sidecar still holds
        assert (r.fs, r.fs_source) == (0.0, "none")
        with pytest.raises(ValueError, match=r"^seek_time: .*\(rc=-4\)$"):
            r.seek_time(0.0)


@pytest.mark.parametrize(
    "text",
    ["", "{", '{"global": {"core:datatype": "cu64_le"}}', '{"global": {}}', "[1, 2]"],
    ids=["empty", "malformed", "unknown-type", "no-datatype", "array"],
)
def test_unusable_sidecar_is_ignored(raw_ci16, text):
    (raw_ci16.parent / (raw_ci16.name + ".sigmf-meta")).write_text(text)
    with iqfile.Reader(raw_ci16) as r:
        assert (r.file_type, r.sample_type, r.endian) == ("raw", "cf32", "le")
        assert (r.fs_source, r.fc_source, r.t0_source) == ("none", "none", "none")
        assert (r.num_samples, r.trailing_bytes) == (1, 2)


def test_sidecar_name_is_the_full_path_plus_suffix(raw_ci16):
    # capture.sigmf-meta (the base-name companion) is not a sidecar.
    sidecar(raw_ci16, "ci8", name=str(raw_ci16.parent / "capture.sigmf-meta"))
    with iqfile.Reader(raw_ci16) as r:
        assert r.sample_type == "cf32"


def test_sidecar_with_auto_and_no_sidecar_keeps_the_endian_hint(raw_ci16):
    with iqfile.Reader(raw_ci16, endian="be") as r:
        assert (r.sample_type, r.endian, r.fs_source) == ("cf32", "be", "none")


def test_csv_capture_takes_its_sidecar(tmp_path):
    p = tmp_path / "rows.txt"
    p.write_text("16384,-32768\n1,2\n")
    sidecar(p, "ci16_le", rate=4.0)
    with iqfile.Reader(p) as r:
        assert (r.file_type, r.sample_type, r.fs) == ("csv", "ci16", 4.0)
        np.testing.assert_array_equal(r.read(1), np.array([0.5 - 1j], np.complex64))
        r.seek_time(0.5)  # 2 rows at 4 rows per second
        assert r.position == 2
        assert r.read(1).size == 0


def test_one_column_csv_with_a_real_sidecar_type(tmp_path):
    # "auto" sniffs for two columns, so only the name makes this CSV; the
    # sidecar then switches it to scalar before any row is read.
    p = tmp_path / "mono.csv"
    p.write_text("1\n-2\n3.5\n")
    sidecar(p, "rf32_le")
    with iqfile.Reader(p) as r:
        assert (r.file_type, r.sample_type, r.mode) == ("csv", "f32", "scalar")
        np.testing.assert_array_equal(r.read(5), np.array([1, -2, 3.5], np.complex64))


def _long_dir(root, total):
    """A directory under root whose absolute path is exactly `total` bytes."""
    d = str(root)
    while len(d) < total:
        need = total - len(d)  # a segment costs its length plus the '/'
        seg = need - 1 if need <= 201 else (200 if need - 201 >= 2 else 100)
        d = os.path.join(d, "d" * seg)
        os.mkdir(d)
    assert len(d) == total
    return d


def test_sidecar_of_a_path_beyond_1023_bytes_is_found_whole(tmp_path):
    # The capture path is 1020 bytes; a name cut at 1023 bytes would be the
    # capture path + ".si", a different file, here a decoy declaring ci8.
    d = _long_dir(tmp_path, 1020 - len("/cap.raw"))
    cap = os.path.join(d, "cap.raw")
    assert len(cap) == 1020
    with open(cap, "wb") as f:
        f.write(struct.pack("<4h", 16384, 0, -16384, 0))
    sidecar(cap, "ci8", name=cap + ".si")
    sidecar(cap, "ci16_le", rate=1e3)
    with iqfile.Reader(cap) as r:
        assert (r.sample_type, r.fs, r.num_samples) == ("ci16", 1e3, 2)
        np.testing.assert_array_equal(r.read(2), np.array([0.5, -0.5], np.complex64))


def test_recording_metadata_of_a_path_beyond_1023_bytes(tmp_path):
    d = _long_dir(tmp_path, 1100)
    data = os.path.join(d, "rec.sigmf-data")
    with open(data, "wb") as f:
        f.write(struct.pack(">2h", 32767, -32768))
    with open(os.path.join(d, "rec.sigmf-meta"), "w") as f:
        json.dump({"global": {"core:datatype": "ci16_be", "core:sample_rate": 9.0}}, f)
    with iqfile.Reader(data) as r:
        assert (r.file_type, r.sample_type, r.endian, r.fs) == ("sigmf", "ci16", "be", 9.0)
        np.testing.assert_array_equal(r.read(1), np.array([0.999969482421875 - 1j], np.complex64))


def test_sidecar_that_is_a_directory_is_ignored(raw_ci16):
    (raw_ci16.parent / (raw_ci16.name + ".sigmf-meta")).mkdir()
    with iqfile.Reader(raw_ci16) as r:
        assert (r.file_type, r.sample_type, r.fs_source) == ("raw", "cf32", "none")
