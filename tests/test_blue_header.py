"""BLUE captures: detection, the header control block, keywords, the centre
frequency, and reads bounded by the declared payload."""

from __future__ import annotations

import math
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

SAMPLES = np.array([0.5 + 0.25j, -1.0 + 0.0j, 0.125 - 0.5j, 0.0 + 0.75j], dtype=np.complex64)


def read_all(r, block=3):
    parts = []
    while True:
        got = r.read(block)
        assert got.dtype == np.complex64
        if got.size == 0:
            return np.concatenate(parts) if parts else np.zeros(0, np.complex64)
        parts.append(got)


# ---- detection -----------------------------------------------------------


@pytest.mark.parametrize("name", ["capture.csv", "capture.dat", "noext", "dir.old/cap"])
def test_blue_is_detected_by_magic_whatever_the_name(tmp_path, name):
    path = tmp_path / name
    path.parent.mkdir(exist_ok=True)
    bf.write_attached(path, bf.encode(SAMPLES, "CI"))
    with iqfile.Reader(path) as r:
        assert r.file_type == "blue"
        assert r.sample_type == "ci16"
        np.testing.assert_array_equal(read_all(r), SAMPLES)


@pytest.mark.parametrize("suffix", [".hdr", ".prm", ".tmp"])
def test_det_path_finds_its_header_sibling(tmp_path, suffix):
    payload = bf.encode(SAMPLES, "CI")
    # data_start in a detached header is not consulted: the payload starts at
    # byte 0 of the .det file.
    bf.write_detached(tmp_path / "cap", payload, header_suffix=suffix, data_start=512.0,
                      keywords=["FREQ=7e6"])
    with iqfile.Reader(tmp_path / "cap.det") as r:
        assert r.file_type == "blue"
        assert r.keywords == {"FREQ": "7e6"}
        assert (r.fc, r.fc_source) == (7e6, "FREQ")
        assert r.num_samples == 4
        np.testing.assert_array_equal(read_all(r), SAMPLES)


def test_sibling_order_is_hdr_prm_tmp(tmp_path):
    payload = bf.encode(SAMPLES, "CI")
    bf.write_detached(tmp_path / "cap", payload, header_suffix=".tmp", keywords=["WHO=tmp"])
    bf.write_detached(tmp_path / "cap", payload, header_suffix=".prm", keywords=["WHO=prm"])
    with iqfile.Reader(tmp_path / "cap.det") as r:
        assert r.keywords == {"WHO": "prm"}
    bf.write_detached(tmp_path / "cap", payload, header_suffix=".hdr", keywords=["WHO=hdr"])
    with iqfile.Reader(tmp_path / "cap.det") as r:
        assert r.keywords == {"WHO": "hdr"}


@pytest.mark.parametrize(
    "hdr_bytes",
    [
        pytest.param(b"not a header at all\n" * 40, id="hdr-not-blue"),
        pytest.param(bf.hcb(detached=1)[:300], id="hdr-short"),
        pytest.param(bf.hcb(detached=1, format="CX"), id="hdr-refused-format"),
        pytest.param(b"", id="hdr-empty"),
    ],
)
def test_first_sibling_that_opens_decides_even_when_unusable(tmp_path, hdr_bytes):
    bf.write_detached(tmp_path / "cap", bf.encode(SAMPLES, "CI"), header_suffix=".tmp")
    (tmp_path / "cap.hdr").write_bytes(hdr_bytes)
    with pytest.raises(ValueError, match=OPEN_ERROR):
        iqfile.Reader(tmp_path / "cap.det")


def test_det_without_any_sibling_fails_even_if_it_is_a_blue_file(tmp_path):
    bf.write_attached(tmp_path / "cap.det", bf.encode(SAMPLES, "CI"))
    with pytest.raises(ValueError, match=OPEN_ERROR):
        iqfile.Reader(tmp_path / "cap.det")


def test_header_file_of_a_detached_capture_opens_its_det(tmp_path):
    payload = bf.encode(SAMPLES, "CF")
    # The .det holds bytes that look like a BLUE header with a keyword: the
    # payload is never searched for keywords.
    decoy = bf.hcb(keywords=["FREQ=1"])
    hdr, det = bf.write_detached(tmp_path / "cap", payload, format="CF", keywords=["NAME=real"])
    det.write_bytes(payload + decoy)
    with iqfile.Reader(hdr) as r:
        assert r.file_type == "blue"
        assert r.keywords == {"NAME": "real"}
        assert r.fc_source == "none"
        assert r.num_samples == 4
        assert r.trailing_bytes == 0
        np.testing.assert_array_equal(read_all(r), SAMPLES)


def test_detached_header_without_det_fails(tmp_path):
    hdr, det = bf.write_detached(tmp_path / "cap", bf.encode(SAMPLES, "CI"))
    det.unlink()
    with pytest.raises(ValueError, match=OPEN_ERROR):
        iqfile.Reader(hdr)


@pytest.mark.parametrize("size", [4, 300, 511])
def test_file_starting_with_blue_but_short_is_refused(tmp_path, size):
    path = tmp_path / "short.blue"
    path.write_bytes(bf.hcb()[:size])
    with pytest.raises(ValueError, match=OPEN_ERROR):
        iqfile.Reader(path)


# ---- format codes and byte order -----------------------------------------

F32 = np.float32
FORMATS = [
    # (code, struct code of one component, components, expected samples)
    ("CF", "f", [1.5, -2.25, 3.0e38, -0.0], [1.5 - 2.25j, complex(F32(3.0e38), -0.0)]),
    ("CD", "d", [0.1, -1e40, 2.5, 1e-50], [complex(F32(0.1), -math.inf), 2.5 + 0j]),
    ("CL", "i", [-2**31, 2**31 - 1, 65536, -1], [-1 + 1j, 2**-15 - 2**-31 * 1j]),
    ("CI", "h", [-32768, 32767, 1, 0], [-1 + 0.999969482421875j, 2**-15 + 0j]),
    ("CB", "b", [-128, 127, 64, -1], [-1 + 0.9921875j, 0.5 - 0.0078125j]),
    ("SF", "f", [0.75, -4.0], [0.75, -4.0]),
    ("SD", "d", [1 / 3, 1e300], [F32(1 / 3), math.inf]),
    ("SL", "i", [2**30, -2**31], [0.5, -1.0]),
    ("SI", "h", [-16384, 8], [-0.5, 2**-12]),
    ("SB", "b", [-64, 1], [-0.5, 0.0078125]),
]
NAMES = {"F": "f32", "D": "f64", "L": "i32", "I": "i16", "B": "i8"}


@pytest.mark.parametrize("big_endian", [False, True], ids=["EEEI", "IEEE"])
@pytest.mark.parametrize("code,comp,components,expected", FORMATS, ids=[f[0] for f in FORMATS])
def test_every_format_code_decodes_exactly(tmp_path, code, comp, components, expected, big_endian):
    order = ">" if big_endian else "<"
    payload = struct.pack(order + comp * len(components), *components)
    # data_rep says the opposite of head_rep: it is never consulted.
    path = bf.write_attached(tmp_path / "f.blue", payload, format=code, big_endian=big_endian,
                             data_rep="EEEI" if big_endian else "IEEE")
    with iqfile.Reader(path) as r:
        name = NAMES[code[1]]
        assert r.sample_type == (("c" + name) if code[0] == "C" else name)
        # The exported table pairs the code with the same type.
        assert {row[1]: row[0] for row in iqfile.SAMPLE_TYPES}[code] == r.sample_type
        assert r.mode == ("complex" if code[0] == "C" else "scalar")
        assert r.endian == ("be" if big_endian else "le")
        assert r.num_samples == len(expected)
        got = read_all(r)
    np.testing.assert_array_equal(got, np.array(expected, dtype=np.complex64))
    if code[0] == "S":
        assert not np.signbit(got.imag).any()


@pytest.mark.parametrize("fmt", ["CX", "TF", "cf", "ci", "C\0", "\0\0", "SQ", "FC"])
def test_unsupported_format_codes_are_refused(tmp_path, fmt):
    path = bf.write_attached(tmp_path / "f.blue", b"\0" * 16, format=fmt.encode())
    with pytest.raises(ValueError, match=OPEN_ERROR):
        iqfile.Reader(path)


@pytest.mark.parametrize(
    "head_rep,endian",
    [("IEEE", "be"), ("EEEI", "le"), ("IEEF", "le"), ("ieee", "le"), ("\0\0\0\0", "le")],
    ids=["IEEE", "EEEI", "IEEF", "ieee", "nul"],
)
def test_only_head_rep_ieee_is_big_endian(tmp_path, head_rep, endian):
    payload = bf.encode(SAMPLES, "CI", big_endian=endian == "be")
    path = bf.write_attached(tmp_path / "r.blue", payload, head_rep=head_rep, xdelta=0.25)
    with iqfile.Reader(path) as r:
        assert (r.endian, r.fs, r.num_samples) == (endian, 4.0, 4)
        np.testing.assert_array_equal(read_all(r), SAMPLES)


def test_header_numbers_follow_head_rep(tmp_path):
    """The same capture written in both orders reads the same, header dict
    and keywords included (numbers come back in host order)."""
    ext = lambda be: (bf.ext_record("TRIPLE", "L", [1, -2, 3], big_endian=be)
                      + bf.ext_record("WIDE", "X", -(2**40), big_endian=be))
    dicts = []
    for be in (False, True):
        payload = bf.encode(SAMPLES, "CI", big_endian=be)
        path = bf.write_attached(tmp_path / f"o{be}.blue", payload, big_endian=be, ext=ext(be),
                                 xdelta=0.5, timecode=631152000.0 + 86400, flagmask=-3,
                                 outbytes=tuple(float(i) for i in range(8)))
        with iqfile.Reader(path) as r:
            np.testing.assert_array_equal(read_all(r), SAMPLES)
            h = r.header
            assert h["head_rep"] == ("IEEE" if be else "EEEI")
            del h["head_rep"]
            dicts.append((h, r.keywords, r.fs, r.t0))
    assert dicts[0] == dicts[1]
    h, kw, fs, t0 = dicts[0]
    assert kw == {"TRIPLE": [1, -2, 3], "WIDE": -(2**40)}
    assert (fs, t0) == (2.0, 86400.0)
    assert h["flagmask"] == -3
    assert h["outbytes"] == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]


HEADER_ORDER = [name for name, _, _ in bf.FIELDS]


def test_header_dict_holds_the_26_fields_in_order_with_their_types(tmp_path):
    path = bf.write_attached(tmp_path / "h.blue", bf.encode(SAMPLES, "CI"), keywords=["A=1"],
                             data_rep="IEEE", protected=1, pipe=2, type=2000, inlet=5, outlets=-6,
                             outmask=7, pipeloc=8, pipesize=9, in_byte=10.5, out_byte=11.5,
                             outbytes=(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0), xstart=-3.25,
                             xdelta=1e-6, xunits=1, timecode=12.0)
    with iqfile.Reader(path) as r:
        h = r.header
    assert list(h) == HEADER_ORDER
    assert h == {
        "version": "BLUE", "head_rep": "EEEI", "data_rep": "IEEE", "detached": 0, "protected": 1,
        "pipe": 2, "ext_start": 0, "ext_size": 0, "data_start": 512.0, "data_size": 16.0,
        "type": 2000, "format": "CI", "flagmask": 0, "timecode": 12.0, "inlet": 5, "outlets": -6,
        "outmask": 7, "pipeloc": 8, "pipesize": 9, "in_byte": 10.5, "out_byte": 11.5,
        "outbytes": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], "keylength": 3, "xstart": -3.25,
        "xdelta": 1e-6, "xunits": 1,
    }
    for name in ("data_start", "data_size", "timecode", "in_byte", "out_byte", "xstart", "xdelta"):
        assert type(h[name]) is float, name
    for name in ("detached", "type", "flagmask", "inlet", "keylength", "xunits"):
        assert type(h[name]) is int, name
    assert all(type(v) is float for v in h["outbytes"])


def test_non_blue_captures_have_empty_header_and_keywords(tmp_path):
    path = tmp_path / "raw.bin"
    path.write_bytes(b"\0" * 64)
    with iqfile.Reader(path) as r:
        assert r.file_type == "raw"
        assert r.header == {} and r.keywords == {}


# ---- rate, start time, length ---------------------------------------------


@pytest.mark.parametrize(
    "xdelta,fs,source",
    [(1e-6, 1e6, "xdelta"), (0.0, 0.0, "none"), (0.25, 4.0, "xdelta"), (-0.5, -2.0, "xdelta")],
)
def test_rate_from_xdelta(tmp_path, xdelta, fs, source):
    path = bf.write_attached(tmp_path / "x.blue", bf.encode(SAMPLES, "CI"), xdelta=xdelta)
    with iqfile.Reader(path) as r:
        assert (r.fs, r.fs_source) == (fs, source)
        if fs <= 0:
            with pytest.raises(ValueError, match=r"seek_time: .*\(rc=-4\)"):
                r.seek_time(0.0)
        r.seek(2)  # seeking by index works whatever the rate
        assert r.position == 2


@pytest.mark.parametrize(
    "timecode,t0,source,t0_ns",
    [(631152000.0, 0.0, "timecode", 0), (0.0, 0.0, "none", None),
     (631152000.0 + 1.7e9 + 0.25, 1.7e9 + 0.25, "timecode", 1_700_000_000_250_000_000),
     (1.0, 1.0 - 631152000.0, "timecode", (1 - 631152000) * 10**9),
     # The nanoseconds of the timecode's own binary64 value, not of t0's:
     # 2**-20 s is 953.674316... ns.
     (631152000.0 + 1.7e9 + 2.0**-20, 1.7e9 + 2.0**-20, "timecode", 1_700_000_000_000_000_954),
     (-0.5, -0.5 - 631152000.0, "timecode", -631152000_500_000_000),
     (math.inf, math.inf, "timecode", None)],
)
def test_start_time_from_timecode(tmp_path, timecode, t0, source, t0_ns):
    path = bf.write_attached(tmp_path / "t.blue", bf.encode(SAMPLES, "CI"), timecode=timecode)
    with iqfile.Reader(path) as r:
        assert (r.t0, r.t0_source, r.t0_ns) == (t0, source, t0_ns)


def test_seek_time_converts_through_xdelta(tmp_path):
    n = 1000
    payload = bf.encode(np.arange(n) / 1024.0, "SI")
    path = bf.write_attached(tmp_path / "s.blue", payload, format="SI", xdelta=1e-6)
    with iqfile.Reader(path) as r:
        r.seek_time(250e-6)
        assert r.position == 250
        assert r.read(1)[0] == np.complex64(250 / 1024.0)
        r.seek_time(n * 1e-6)
        assert r.position == n and r.read(4).size == 0
        with pytest.raises(ValueError, match=r"\(rc=-4\)"):
            r.seek_time((n + 1) * 1e-6)
        assert r.position == n


@pytest.mark.parametrize(
    "fmt,data_size,on_disk,samples,trailing",
    [
        ("CI", 4096, 4096, 1024, 0),
        ("CI", 4098, 4098, 1024, 2),
        ("CF", 4096, 4100, 512, 0),  # slack after the payload is not trailing
        ("CF", 4096, 4090, 511, 2),  # truncated payload
        ("SB", 4096, 4100, 4096, 0),
        ("CI", 0, 4096, 0, 0),  # placeholder of a writer that has not closed
    ],
)
def test_reads_are_bounded_by_data_size(tmp_path, fmt, data_size, on_disk, samples, trailing):
    payload = bytes(range(256)) * (on_disk // 256) + bytes(on_disk % 256)
    ext = bf.ext_record("AFTER", "D", 1.0)
    path = bf.write_attached(tmp_path / "b.blue", payload, data_size=float(data_size), format=fmt,
                             ext=ext if 0 < data_size <= on_disk else b"")
    with iqfile.Reader(path) as r:
        # A payload cut short holds what is on disk; the header's count is kept beside it.
        assert r.num_samples == min(data_size, on_disk) // bf.stride(fmt)
        assert r.declared_samples == data_size // bf.stride(fmt)
        assert r.trailing_bytes == (trailing if data_size else on_disk % bf.stride(fmt))
        got = read_all(r, block=1000)
        assert got.size == samples
        if data_size:
            r.seek(r.num_samples)
            with pytest.raises(ValueError, match=r"seek: .*\(rc=-4\)"):
                r.seek(r.num_samples + 1)


def test_reading_stops_before_an_extended_header_after_the_data(tmp_path):
    payload = bf.encode(SAMPLES, "CF")
    # An extended header of values that would decode as plausible samples.
    ext = b"".join(bf.ext_record(f"K{i}", "F", [0.5, 0.5, 0.5]) for i in range(8))
    path = bf.write_attached(tmp_path / "e.blue", payload, format="CF", ext=ext)
    with iqfile.Reader(path) as r:
        assert r.num_samples == 4 and r.trailing_bytes == 0
        np.testing.assert_array_equal(read_all(r, block=100), SAMPLES)
        assert len(r.keywords) == 8
        r.reset()
        np.testing.assert_array_equal(r.read(100), SAMPLES)


def test_data_start_places_the_payload(tmp_path):
    payload = bf.encode(SAMPLES, "CI")
    path = bf.write_attached(tmp_path / "d.blue", payload, data_start=1024.0)
    with iqfile.Reader(path) as r:
        np.testing.assert_array_equal(read_all(r), SAMPLES)
        r.reset()
        assert r.position == 0
        np.testing.assert_array_equal(r.read(1), SAMPLES[:1])


# ---- keyword area ----------------------------------------------------------

# xstart sits right after the 92-byte area: give it printable bytes so that a
# scan running past the area would show in the last value.
XSTART_PRINTABLE = struct.unpack("<d", b"QQQQQQQQ")[0]


@pytest.mark.parametrize(
    "area,keylength,expected",
    [
        pytest.param(["FREQ=1.5e9", "NAME=demo", "BAD", "=x", "EMPTY="], None,
                     {"FREQ": "1.5e9", "NAME": "demo", "EMPTY": ""}, id="entries-BAD-=x-EMPTY="),
        pytest.param(["FREQ=1.5e9", "NAME=demo"], 0, {}, id="keylength-0"),
        pytest.param(["FREQ=1.5e9", "NAME=demo"], -7, {}, id="keylength-negative"),
        pytest.param(["A=1", "B=22", "C=333"], 8, {"A": "1", "B": "22"}, id="keylength-cuts-entry"),
        pytest.param(["A=1", "B=22", "C=333"], 7, {"A": "1", "B": "2"}, id="keylength-mid-value"),
        pytest.param([b"A=1\0\0\0\0B=2"], None, {"A": "1", "B": "2"}, id="runs-of-nul"),
        pytest.param(["EQ=a=b=c", "URL=x?y=z"], None, {"EQ": "a=b=c", "URL": "x?y=z"}, id="value-with-equals"),
        pytest.param(["Z=" + "v" * 90], 200, {"Z": "v" * 90}, id="keylength-200-scans-92"),
        # Just past the area: a limit of keylength whenever it is below some
        # wider bound than 92 would take xstart's bytes into the value.
        pytest.param(["Z=" + "v" * 90], 93, {"Z": "v" * 90}, id="keylength-93-scans-92"),
        pytest.param(["Z=" + "v" * 90], 100, {"Z": "v" * 90}, id="keylength-100-scans-92"),
        pytest.param(["X=1", "Y=" + "w" * 86], 92, {"X": "1", "Y": "w" * 86}, id="entry-ends-at-area-end"),
        pytest.param(["DUP=1", "OTHER=2", "DUP=3"], None, {"DUP": "3", "OTHER": "2"}, id="duplicate-tag"),
    ],
)
@pytest.mark.parametrize("big_endian", [False, True], ids=["EEEI", "IEEE"])
def test_keyword_area(tmp_path, area, keylength, expected, big_endian):
    # keylength is a header number like any other, in head_rep's order.
    path = bf.write_attached(tmp_path / "k.blue", bf.encode(SAMPLES, "CI", big_endian=big_endian),
                             keywords=area, keylength=keylength, xstart=XSTART_PRINTABLE,
                             big_endian=big_endian)
    with iqfile.Reader(path) as r:
        kw = r.keywords
    assert kw == expected
    assert list(kw) == list(expected)


def test_keyword_area_comes_before_extended_header(tmp_path):
    ext = bf.ext_record("E1", "A", "x") + bf.ext_record("E2", "L", 2)
    path = bf.write_attached(tmp_path / "o.blue", bf.encode(SAMPLES, "CI"), keywords=["K1=a", "K2=b"], ext=ext)
    with iqfile.Reader(path) as r:
        assert list(r.keywords.items()) == [("K1", "a"), ("K2", "b"), ("E1", "x"), ("E2", 2)]


# ---- extended header -------------------------------------------------------

GOOD1 = bf.ext_record("FIRST", "L", 1)
GOOD2 = bf.ext_record("LAST", "L", 2)


def rec(lkey, lext, ltag, code, rest):
    return bf.raw_ext_record(lkey, lext, ltag, code, rest)


EXT_MIDDLE = [
    # (id, record, walk goes on past it)
    ("type-outside-table", bf.ext_record("ODD", "L", 5)[:7] + b"Q" + bf.ext_record("ODD", "L", 5)[8:], True),
    ("empty-value", rec(16, 16, 3, b"D", b"TAG" + b"\0" * 5), True),
    ("L-value-6-bytes", rec(24, 18, 3, b"L", b"\1\0\0\0\2\0" + b"SIX" + b"\0" * 7), True),
    ("D-value-12-bytes", rec(24, 12, 2, b"D", bytes(12) + b"DD\0\0"), True),
    ("lkey-4", rec(4, 8, 0, b"L", b""), False),
    ("lkey-negative", rec(-16, 8, 0, b"L", bytes(8)), False),
    ("lext-below-8", rec(16, 4, 0, b"L", bytes(8)), False),
    ("lext-negative", rec(16, -8, 0, b"L", bytes(8)), False),
    # -8 read as unsigned is 65528, which this lkey would otherwise frame as
    # a well-formed 24-byte value followed by its tag.
    ("lext-negative-long-record", rec(65552, -8, 3, b"L", bytes(24) + b"BIG" + bytes(65552 - 35)), False),
    ("lext-above-lkey", rec(16, 24, 0, b"L", bytes(8)), False),
    ("lkey-beyond-remaining", rec(4096, 12, 1, b"L", bytes(8)), False),
    ("tag-beyond-record", rec(16, 12, 9, b"L", bytes(8)), False),
]


@pytest.mark.parametrize("middle,goes_on", [(m, g) for _, m, g in EXT_MIDDLE], ids=[i for i, _, _ in EXT_MIDDLE])
def test_extended_header_stop_and_skip_rules(tmp_path, middle, goes_on):
    # The bad record is framed so that a walker that ignored the rule and
    # advanced by lkey would land somewhere other than GOOD2.
    ext = GOOD1 + middle + GOOD2
    path = bf.write_attached(tmp_path / "x.blue", bf.encode(SAMPLES, "CI"), ext=ext)
    with iqfile.Reader(path) as r:
        expected = {"FIRST": 1, "LAST": 2} if goes_on else {"FIRST": 1}
        assert r.keywords == expected
        np.testing.assert_array_equal(read_all(r), SAMPLES)


@pytest.mark.parametrize("big_endian", [False, True], ids=["EEEI", "IEEE"])
def test_extended_header_values_by_type(tmp_path, big_endian):
    be = big_endian
    ext = b"".join([
        bf.ext_record("B1", "B", -5, big_endian=be),
        bf.ext_record("I1", "I", -300, big_endian=be),
        bf.ext_record("L3", "L", [7, -8, 2**31 - 1], big_endian=be),
        bf.ext_record("T1", "T", 123456, big_endian=be),
        bf.ext_record("X1", "X", -(2**62), big_endian=be),
        bf.ext_record("F2", "F", [0.5, -1.25], big_endian=be),
        bf.ext_record("D3", "D", [1e-300, 2.5, -0.0], big_endian=be),
        bf.ext_record("TXT", "A", "hello world", big_endian=be),
        bf.ext_record("T" * 255, "A", "long tag", big_endian=be),
        bf.ext_record("UNPADDED", "I", [1, 2, 3], big_endian=be, pad=1),
        bf.ext_record("NEXT", "B", [1, 2], big_endian=be),
    ])
    payload = bf.encode(SAMPLES, "CI", big_endian=be)
    path = bf.write_attached(tmp_path / "t.blue", payload, ext=ext, big_endian=be)
    with iqfile.Reader(path) as r:
        kw = r.keywords
    assert kw == {
        "B1": -5, "I1": -300, "L3": [7, -8, 2**31 - 1], "T1": 123456, "X1": -(2**62),
        "F2": [0.5, -1.25], "D3": [1e-300, 2.5, -0.0], "TXT": "hello world", "T" * 255: "long tag",
        "UNPADDED": [1, 2, 3], "NEXT": [1, 2],
    }
    assert math.copysign(1.0, kw["D3"][2]) == -1.0


def test_extended_header_read_only_within_ext_size(tmp_path):
    ext = GOOD1 + GOOD2
    # ext_size cuts GOOD2 in half: its lkey then exceeds what remains.
    path = bf.write_attached(tmp_path / "s.blue", bf.encode(SAMPLES, "CI"), ext=ext,
                             ext_size=len(GOOD1) + 8)
    with iqfile.Reader(path) as r:
        assert r.keywords == {"FIRST": 1}


@pytest.mark.parametrize(
    "fields",
    [
        pytest.param({"ext_start": 0}, id="ext_start-0"),
        pytest.param({"ext_start": -2}, id="ext_start-negative"),
        pytest.param({"ext_size": 7}, id="ext_size-below-8"),
        pytest.param({"ext_size": -100}, id="ext_size-negative"),
        pytest.param({"ext_start": 1000}, id="beyond-end-of-file"),
    ],
)
def test_extended_header_not_read(tmp_path, fields):
    path = bf.write_attached(tmp_path / "n.blue", bf.encode(SAMPLES, "CI"), ext=GOOD1 + GOOD2, **fields)
    with iqfile.Reader(path) as r:
        assert r.keywords == {}
        if "ext_start" in fields:
            assert r.header["ext_start"] == fields["ext_start"]


def test_detached_extended_header_comes_from_the_header_file(tmp_path):
    ext = bf.ext_record("RF_FREQ", "D", 433.92e6)
    hdr, det = bf.write_detached(tmp_path / "cap", bf.encode(SAMPLES, "CI"), ext=ext)
    for path in (hdr, det):
        with iqfile.Reader(path) as r:
            assert r.keywords == {"RF_FREQ": 433.92e6}
            assert (r.fc, r.fc_source) == (433.92e6, "RF_FREQ")
            np.testing.assert_array_equal(read_all(r), SAMPLES)


# ---- centre frequency ------------------------------------------------------


def E(tag, code, value):
    return bf.ext_record(tag, code, value)


@pytest.mark.parametrize(
    "area,ext,fc,source",
    [
        pytest.param(["FREQ=1e9"], [E("FREQ", "D", 2e9)], 2e9, "FREQ", id="typed-beats-text"),
        pytest.param(["FREQ=1e9"], [E("FREQ", "A", "2e9")], 2e9, "FREQ", id="last-text-wins"),
        pytest.param([], [E("FREQ", "D", 2e9), E("FREQ", "A", "3e9")], 2e9, "FREQ", id="text-after-typed-loses"),
        pytest.param([], [E("FREQ", "L", 5), E("FREQ", "D", 7.5), E("FREQ", "A", "9")], 7.5, "FREQ",
                     id="last-typed-wins"),
        pytest.param(["F_C=1"], [], 1.0, "F_C", id="only-F_C"),
        pytest.param(["F_C=1", "RF_FREQ=2"], [], 2.0, "RF_FREQ", id="RF_FREQ-before-F_C"),
        pytest.param(["RF_FREQ=2", "F_C=1"], [], 2.0, "RF_FREQ", id="RF_FREQ-before-F_C-reversed"),
        pytest.param(["F_C=4"], [E("CENTER_FREQ", "A", "3")], 3.0, "CENTER_FREQ", id="CENTER_FREQ-before-F_C"),
        pytest.param(["CENTER_FREQ=3", "RF_FREQ=2", "FREQ=1"], [], 1.0, "FREQ", id="FREQ-first"),
        pytest.param(["FREQ=100 "], [], 100.0, "FREQ", id="trailing-space"),
        pytest.param([b"FREQ= \t42\r\n"], [], 42.0, "FREQ", id="white-space-around"),
        pytest.param(["FREQ=100 Hz", "RF_FREQ=5"], [], 5.0, "RF_FREQ", id="text-with-unit-yields-nothing"),
        pytest.param(["FREQ=abc", "RF_FREQ=5"], [], 5.0, "RF_FREQ", id="not-a-number"),
        pytest.param(["FREQ=42\t"], [], 42.0, "FREQ", id="trailing-tab"),
        pytest.param(["FREQ= \t ", "RF_FREQ=5"], [], 5.0, "RF_FREQ", id="blank-text-consumes-nothing"),
        pytest.param([b"FREQ=42\x0b", "RF_FREQ=5"], [], 5.0, "RF_FREQ", id="vertical-tab-after-yields-nothing"),
        pytest.param(["FREQ=", "RF_FREQ=5"], [], 5.0, "RF_FREQ", id="empty-text"),
        pytest.param(["FREQ=0"], [], 0.0, "FREQ", id="zero-hz-sets-source"),
        pytest.param(["freq=1", "Freq=2"], [], 0.0, "none", id="case-sensitive"),
        pytest.param(["FREQUENCY=1", "XFREQ=2"], [], 0.0, "none", id="exact-tag"),
        pytest.param(["FREQ=" + "1" * 70], [], float("1" * 63), "FREQ", id="text-cut-at-63"),
        pytest.param([], [E("FREQ", "A", b"12\x0034")], 12.0, "FREQ", id="embedded-nul-ends-text"),
        pytest.param([], [E("F_C", "B", -3)], -3.0, "F_C", id="typed-B"),
        pytest.param([], [E("F_C", "I", 1000)], 1000.0, "F_C", id="typed-I"),
        pytest.param([], [E("F_C", "T", 70000)], 70000.0, "F_C", id="typed-T"),
        pytest.param([], [E("F_C", "X", 5_800_000_000)], 5.8e9, "F_C", id="typed-X"),
        pytest.param([], [E("F_C", "F", [2.5, 9.0])], 2.5, "F_C", id="typed-F-first-element"),
        pytest.param([], [E("F_C", "I", -1000)], -1000.0, "F_C", id="typed-I-signed"),
        pytest.param([], [E("F_C", "L", -5)], -5.0, "F_C", id="typed-L-signed"),
        pytest.param([], [E("F_C", "T", -70000)], -70000.0, "F_C", id="typed-T-signed"),
        pytest.param([], [E("F_C", "X", -(2**40))], -(2.0**40), "F_C", id="typed-X-signed"),
        pytest.param([], [], 0.0, "none", id="no-keywords"),
    ],
)
def test_centre_frequency(tmp_path, area, ext, fc, source):
    path = bf.write_attached(tmp_path / "fc.blue", bf.encode(SAMPLES, "CI"), keywords=area, ext=b"".join(ext))
    with iqfile.Reader(path) as r:
        assert (r.fc, r.fc_source) == (fc, source)


def test_centre_frequency_from_big_endian_extended_header(tmp_path):
    ext = bf.ext_record("FREQ", "D", 2.4e9, big_endian=True)
    path = bf.write_attached(tmp_path / "be.blue", bf.encode(SAMPLES, "CI", big_endian=True), ext=ext,
                             big_endian=True, keywords=["FREQ=1"])
    with iqfile.Reader(path) as r:
        assert (r.fc, r.fc_source) == (2.4e9, "FREQ")
