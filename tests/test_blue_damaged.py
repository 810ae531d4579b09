"""Damaged BLUE headers: every one opens or is refused with the single open
error, and whatever opens can be read, seeked and followed without reading
outside what the file holds. Run this file under AddressSanitizer too."""

from __future__ import annotations

import math
import random
import re
import struct

import numpy as np
import pytest

import bluefile as bf
import iqfile

OPEN_ERROR = re.escape(
    "cannot open capture: no such file, unrecognised file type, or an unsupported BLUE format "
    "mode (only S and C are supported)"
)
U64_MAX = 2**64 - 1
PAYLOAD = bf.encode(np.arange(8) / 8 * (1 + 1j), "CI")
GOOD_EXT = bf.ext_record("FREQ", "D", 1e9) + bf.ext_record("NAME", "A", "x")


def exercise(r):
    """Touches everything a caller can reach on an open capture."""
    for prop in ("header", "keywords"):
        try:
            assert isinstance(getattr(r, prop), dict)
        except UnicodeDecodeError:
            pass  # text that is not UTF-8 is reported, not decoded
    for prop in ("file_type", "sample_type", "mode", "endian", "fs", "fc", "fs_source", "fc_source",
                 "t0", "t0_source", "num_samples", "trailing_bytes", "position", "ending"):
        getattr(r, prop)
    total = 0
    for _ in range(64):
        got = r.read(5)
        if got.size == 0:
            break
        total += got.size
    else:
        pytest.fail("reads did not come to an end")
    for index in (0, 1, min(r.num_samples, 2**63 - 1), 2**62, 2**63 - 1):
        try:
            r.seek(index)
        except ValueError as e:
            assert "(rc=-4)" in str(e)
    for seconds in (0.0, 1e-3, 1e300):
        try:
            r.seek_time(seconds)
        except ValueError as e:
            assert "(rc=-4)" in str(e)
    r.reset()
    r.follow_timeout_ms = 1
    for _ in range(64):
        if r.read_follow(7).size == 0:
            break
    assert r.ending in ("eof", "timeout")
    return total


def blue(payload=PAYLOAD, **kw):
    return bf.attached(payload, **kw)


def with_ext_records(*records, **kw):
    return blue(ext=b"".join(records), **kw)


def rec(lkey, lext, ltag, code=b"L", rest=b""):
    return bf.raw_ext_record(lkey, lext, ltag, code, rest)


DAMAGED = {
    # truncated files
    "magic-only": b"BLUE",
    "header-cut-at-100": blue()[:100],
    "header-cut-at-511": blue()[:511],
    "header-only-no-payload": blue()[:512],
    "payload-cut-mid-sample": blue()[:512 + 7],
    "ext-cut-mid-record": blue(ext=GOOD_EXT)[:-5],
    # extended-header placement and size
    "ext_start-max": blue(ext=GOOD_EXT, ext_start=2**31 - 1),
    "ext_start-negative": blue(ext=GOOD_EXT, ext_start=-(2**31)),
    "ext_start-beyond-32-bits": blue(ext=GOOD_EXT, ext_start=2**23 + 1),
    "ext_start-inside-hcb": blue(ext=GOOD_EXT, ext_start=0, ext_size=512),
    "ext_start-1-over-payload": blue(ext=GOOD_EXT, ext_start=1),
    "ext_size-max": blue(ext=GOOD_EXT, ext_size=2**31 - 1),
    "ext_size-negative": blue(ext=GOOD_EXT, ext_size=-5),
    "ext_size-8": blue(ext=GOOD_EXT, ext_size=8),
    # extended-header records
    "lkey-max": with_ext_records(rec(2**31 - 1, 8, 0, rest=bytes(8))),
    "lkey-min": with_ext_records(rec(-(2**31), 8, 0, rest=bytes(8))),
    "lkey-8-lext-8-no-value": with_ext_records(rec(8, 8, 0)),
    "lext-max": with_ext_records(rec(64, 2**15 - 1, 0, rest=bytes(56))),
    "lext-min": with_ext_records(rec(64, -(2**15), 0, rest=bytes(56))),
    "ltag-255-in-short-record": with_ext_records(rec(16, 12, 255, rest=bytes(8))),
    "ltag-255-at-end": with_ext_records(rec(8 + 4 + 255, 8 + 255, 255, rest=bytes(4) + b"t" * 255)),
    "record-ends-exactly-at-end": with_ext_records(bf.ext_record("T", "D", 2.0, pad=1)),
    "many-tiny-records": with_ext_records(*[bf.ext_record("B", "B", 1)] * 2000),
    "eight-zero-bytes": with_ext_records(bytes(8)),
    "type-nul": with_ext_records(rec(16, 12, 0, b"\0", bytes(8))),
    # keyword area
    "keylength-max": blue(keywords=[b"A=" + b"b" * 90], keylength=2**31 - 1),
    "keylength-min": blue(keywords=["A=1"], keylength=-(2**31)),
    "keylength-beyond-area-no-nul": blue(keywords=[b"\xff" * 92], keylength=93),
    "keyword-area-all-equals": blue(keywords=[b"=" * 92]),
    "keyword-non-utf8-name": blue(keywords=[b"\xc3(=1"]),
    # data_start
    "data_start-1e300": blue(data_start=1e300),
    "data_start-2^63": blue(data_start=2.0**63),
    "data_start-1e18": blue(data_start=1e18),
    "data_start-negative": blue(data_start=-1.0),
    "data_start-negative-tiny": blue(data_start=-1e-300),
    "data_start-nan": blue(data_start=math.nan),
    "data_start-inf": blue(data_start=math.inf),
    "data_start-fraction": blue(data_start=512.75),
    "data_start-inside-hcb": blue(data_start=100.0),
    # data_size
    "data_size-1e300": blue(data_size=1e300),
    "data_size-inf": blue(data_size=math.inf),
    "data_size-nan": blue(data_size=math.nan),
    "data_size-negative": blue(data_size=-4096.0),
    "data_size-half-byte": blue(data_size=0.5),
    "data_size-2^64": blue(data_size=2.0**64),
    # numbers that feed floating-point results
    "xdelta-nan": blue(xdelta=math.nan),
    "xdelta-inf": blue(xdelta=math.inf),
    "xdelta-neg-inf": blue(xdelta=-math.inf),
    "xdelta-denormal": blue(xdelta=5e-324),
    "timecode-nan": blue(timecode=math.nan),
    "timecode-inf": blue(timecode=-math.inf),
    # a big-endian header read as one, with every damaged size at once
    "be-everything-absurd": blue(big_endian=True, ext_start=2**31 - 1, ext_size=2**31 - 1,
                                 keylength=2**31 - 1, data_size=1e300, xdelta=math.nan),
    "detached-without-det": blue(detached=1),
    "detached-negative": blue(detached=-1),
}


def random_damage(seed):
    """A valid capture with bytes of the header and extended header
    overwritten at random: the mutations a fuzzer would try first."""
    rnd = random.Random(seed)
    data = bytearray(blue(ext=GOOD_EXT * 3, keywords=["FREQ=1", "A=b"]))
    for _ in range(rnd.randint(1, 24)):
        pos = rnd.choice([rnd.randrange(0, 512), rnd.randrange(512, len(data))])
        data[pos] = rnd.choice([0, 0xFF, 0x7F, 0x80, rnd.randrange(256)])
    data[0:4] = b"BLUE"
    if rnd.random() < 0.3:
        del data[rnd.randrange(0, len(data)):]
    return bytes(data)


@pytest.mark.parametrize("name", list(DAMAGED))
def test_damaged_header_opens_or_is_refused(tmp_path, name):
    path = tmp_path / "damaged.blue"
    path.write_bytes(DAMAGED[name])
    try:
        r = iqfile.Reader(path)
    except ValueError as e:
        assert re.fullmatch(OPEN_ERROR, str(e))
        return
    with r:
        assert r.file_type == "blue"
        exercise(r)


@pytest.mark.parametrize("seed", range(300))
def test_randomly_damaged_header(tmp_path, seed):
    path = tmp_path / "random.blue"
    path.write_bytes(random_damage(seed))
    try:
        r = iqfile.Reader(path)
    except ValueError as e:
        assert re.fullmatch(OPEN_ERROR, str(e))
        return
    with r:
        exercise(r)


@pytest.mark.parametrize("name", ["ext_size-max", "lkey-max", "data_size-1e300", "keylength-max"])
def test_damaged_detached_header(tmp_path, name):
    block = bytearray(DAMAGED[name])
    struct.pack_into("<i", block, 12, 1)
    (tmp_path / "cap.hdr").write_bytes(bytes(block))
    (tmp_path / "cap.det").write_bytes(PAYLOAD)
    for path in (tmp_path / "cap.hdr", tmp_path / "cap.det"):
        with iqfile.Reader(path) as r:
            exercise(r)


# ---- the decisions taken for numbers that fit nowhere ----------------------


@pytest.mark.parametrize(
    "data_size,declared,trailing",
    [
        pytest.param(1e300, U64_MAX, 0, id="1e300-saturates"),
        pytest.param(math.inf, U64_MAX, 0, id="inf-saturates"),
        pytest.param(2.0**64, 2**62, 0, id="2^64-bytes"),
        pytest.param(2.0**66, U64_MAX, 0, id="2^66-bytes-saturates"),
        pytest.param(4096.0, 1024, 0, id="more-than-the-file-holds"),
        pytest.param(math.nan, 0, 0, id="nan-declares-nothing"),
        pytest.param(-4096.0, 0, 0, id="negative-declares-nothing"),
        pytest.param(0.5, 0, 0, id="below-one-byte"),
    ],
)
def test_data_size_out_of_range(tmp_path, data_size, declared, trailing):
    """A length beyond the file is a capture cut short: it holds the 8
    samples on disk, and the declared count says by how much."""
    path = tmp_path / "s.blue"
    path.write_bytes(blue(data_size=data_size))
    with iqfile.Reader(path) as r:
        assert (r.num_samples, r.declared_samples) == (min(declared, 8), declared)
        assert r.trailing_bytes == trailing
        got = r.read(100)
        # A declared length reads what is on disk; an undeclared one reads
        # nothing (like a capture whose writer has not closed it).
        assert got.size == (8 if declared else 0) and r.position <= r.num_samples
        if declared:
            r.seek(8)
            with pytest.raises(ValueError):
                r.seek(9)
            r.follow_timeout_ms = 1
            assert r.read_follow(4).size == 0 and r.ending == "eof"


@pytest.mark.parametrize("data_start", [-1.0, -1e-300, math.nan, -math.inf, math.inf, 2.0**63, 1e300])
def test_data_start_that_names_no_offset_is_refused(tmp_path, data_start):
    path = tmp_path / "d.blue"
    path.write_bytes(blue(data_start=data_start))
    with pytest.raises(ValueError, match=OPEN_ERROR):
        iqfile.Reader(path)


@pytest.mark.parametrize("xdelta", [math.nan, math.inf, -math.inf, 5e-324])
def test_xdelta_without_a_usable_inverse_declares_no_rate(tmp_path, xdelta):
    path = tmp_path / "x.blue"
    path.write_bytes(blue(xdelta=xdelta))
    with iqfile.Reader(path) as r:
        assert (r.fs, r.fs_source) == (0.0, "none")
        assert r.header["xdelta"] == xdelta or math.isnan(xdelta)


def test_ext_start_beyond_32_bits_is_an_offset_past_the_file(tmp_path):
    path = tmp_path / "e.blue"
    # 2^23 + 1 blocks lie 4 GiB + 512 bytes in: an offset kept in 32 bits
    # would wrap to 512, where this file does hold an extended header.
    header = bf.hcb(ext_start=2**23 + 1, ext_size=len(GOOD_EXT), data_start=512.0 + len(GOOD_EXT),
                    data_size=float(len(PAYLOAD)))
    path.write_bytes(header + GOOD_EXT + PAYLOAD)
    with iqfile.Reader(path) as r:
        assert r.keywords == {}
        assert r.header["ext_start"] == 2**23 + 1
        np.testing.assert_array_equal(r.read(100), np.arange(8) / 8 * (1 + 1j))
