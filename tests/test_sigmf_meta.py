"""SigMF recordings: the metadata document, its datatype table, optional
members, refusals, and the core:datetime stamps (seen through t0)."""

from __future__ import annotations

import calendar
import json
import struct

import numpy as np
import pytest

import iqfile

OPEN_ERROR = (
    "cannot open capture: no such file, unrecognised file type, or an unsupported "
    "BLUE format mode (only S and C are supported)"
)


def write_recording(tmp_path, meta, payload: bytes = b"", name: str = "rec"):
    """Writes <name>.sigmf-data and <name>.sigmf-meta; `meta` is a dict
    (dumped as JSON) or the exact text/bytes of the metadata file."""
    data = tmp_path / f"{name}.sigmf-data"
    data.write_bytes(payload)
    meta_path = tmp_path / f"{name}.sigmf-meta"
    if isinstance(meta, dict):
        meta_path.write_text(json.dumps(meta))
    elif isinstance(meta, bytes):
        meta_path.write_bytes(meta)
    else:
        meta_path.write_text(meta)
    return data


def doc(datatype="cf32_le", global_extra=None, captures=None, **root):
    g = {"core:datatype": datatype, "core:version": "1.0.0"}
    g.update(global_extra or {})
    d = {"global": g}
    if captures is not None:
        d["captures"] = captures
    d.update(root)
    return d


def utc(y, mo, d, h=0, mi=0, s=0) -> int:
    return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))


# --- datatype table and byte order -----------------------------------------

# (datatype, sample_type, mode, endian, struct format of one component)
DATATYPES = [
    ("cf32_le", "cf32", "complex", "le", "<f"),
    ("cf32_be", "cf32", "complex", "be", ">f"),
    ("cf32", "cf32", "complex", "le", "<f"),
    ("cf64_be", "cf64", "complex", "be", ">d"),
    ("ci32_le", "ci32", "complex", "le", "<i"),
    ("ci16_be", "ci16", "complex", "be", ">h"),
    ("ci16_le", "ci16", "complex", "le", "<h"),
    ("ci8", "ci8", "complex", "le", "<b"),
    ("rf32_le", "f32", "scalar", "le", "<f"),
    ("rf64_be", "f64", "scalar", "be", ">d"),
    ("ri32_be", "i32", "scalar", "be", ">i"),
    ("ri16_le", "i16", "scalar", "le", "<h"),
    ("ri8", "i8", "scalar", "le", "<b"),
    # "be" anywhere after the type prefix means big-endian.
    ("ci16_xbex", "ci16", "complex", "be", ">h"),
]

FULL_SCALE = {"f": 1.0, "d": 1.0, "i": 2.0**31, "h": 2.0**15, "b": 2.0**7}


@pytest.mark.parametrize("datatype,stype,mode,endian,fmt", DATATYPES)
def test_datatype_table_and_byte_order(tmp_path, datatype, stype, mode, endian, fmt):
    comps = [1, -2, 3, -4] if fmt[1] in "ihb" else [0.5, -0.25, 1.5, -3.0]
    payload = struct.pack(fmt[0] + fmt[1] * len(comps), *comps)
    data = write_recording(tmp_path, doc(datatype), payload)
    with iqfile.Reader(data) as r:
        assert (r.file_type, r.sample_type, r.mode, r.endian) == ("sigmf", stype, mode, endian)
        scale = FULL_SCALE[fmt[1]]
        vals = [np.float32(c) / np.float32(scale) for c in comps]
        if mode == "complex":
            expected = np.array([complex(vals[0], vals[1]), complex(vals[2], vals[3])], np.complex64)
        else:
            expected = np.array(vals, np.float32).astype(np.complex64)
        got = r.read(10)
        assert r.num_samples == len(expected)
        np.testing.assert_array_equal(got, expected)


def test_recording_ignores_constructor_hints(tmp_path):
    data = write_recording(tmp_path, doc("ci16_be"), struct.pack(">2h", -32768, 16384))
    with iqfile.Reader(data, sample_type="cf64", endian="le") as r:
        assert (r.sample_type, r.endian) == ("ci16", "be")
        np.testing.assert_array_equal(r.read(2), np.array([-1 + 0.5j], np.complex64))


@pytest.mark.parametrize("datatype", ["cu64_le", "ru64_be", "cf16_le", "int16", "", "CF32_LE"])
def test_unknown_datatypes_refuse(tmp_path, datatype):
    data = write_recording(tmp_path, doc(datatype), b"\0" * 8)
    with pytest.raises(ValueError) as e:
        iqfile.Reader(data)
    assert str(e.value) == OPEN_ERROR


def test_capitalised_member_names(tmp_path):
    meta = {
        "Global": {"Core:DataType": "ci16_le", "CORE:SAMPLE_RATE": 2.5e6},
        "Captures": [{"Core:Frequency": 433.92e6, "core:DATETIME": "1970-01-02T00:00:00Z"}],
    }
    data = write_recording(tmp_path, meta, b"\0" * 8)
    with iqfile.Reader(data) as r:
        assert r.sample_type == "ci16"
        assert (r.fs, r.fs_source) == (2.5e6, "core:sample_rate")
        assert (r.fc, r.fc_source) == (433.92e6, "core:frequency")
        assert (r.t0, r.t0_source) == (86400.0, "sigmf")


G = '"core:datatype": "ci8"'
REPEATED = {
    # The lookup ignores letter case, so both spellings are the same member.
    "global-case": ('{"global": {"core:datatype": "ci8", "Core:Datatype": "cf64_be"}}', "Core:Datatype", '"global"'),
    "global": ('{"global": {%s, "core:sample_rate": 100, "core:sample_rate": 200}}' % G, "core:sample_rate",
               '"global"'),
    "capture": ('{"global": {%s}, "captures": [{"core:sample_start": 0}, '
                '{"core:sample_start": 1, "core:frequency": 1, "core:frequency": 2}]}' % G, "core:frequency",
                "captures[1]"),
    "annotation": ('{"global": {%s}, "annotations": [{"core:sample_start": 0, "core:comment": "a", '
                   '"core:comment": "b"}]}' % G, "core:comment", "annotations[0]"),
    "document": ('{"global": {%s}, "global": {"core:datatype": "cf32_le"}}' % G, "global", "the document"),
}


@pytest.mark.parametrize("text, member, where", REPEATED.values(), ids=REPEATED.keys())
def test_a_member_given_twice_is_refused_naming_it(tmp_path, text, member, where):
    """Taking the first, as the lookup would, while the sigmf package takes
    the last reads one file as two captures. json.dumps cannot repeat a
    key, so the text is literal."""
    data = write_recording(tmp_path, text, b"\0" * 4)
    with pytest.raises(ValueError) as refused:
        iqfile.Reader(data)
    assert str(refused.value.__cause__) == (f"{tmp_path / 'rec.sigmf-meta'} holds the member '{member}' twice in "
                                            f"{where}: readers differ on which one counts")


# --- optional members -------------------------------------------------------

@pytest.mark.parametrize(
    "meta",
    [
        doc(),
        doc(captures=[]),
        doc(captures=[{}]),
        doc(captures={"core:frequency": 1e9}),  # not an array
        doc(captures=[{"core:frequency": "1e9", "core:datetime": 5}]),  # wrong types
        doc(captures=[{"core:frequency": None, "core:datetime": None}]),
        doc(captures=[7]),
        # An object whose first member looks like a capture is still no array.
        doc(captures={"c0": {"core:frequency": 1e9, "core:datetime": "2024-01-01T00:00:00Z"}}),
    ],
    ids=["no-captures", "empty", "empty-element", "object", "wrong-types", "nulls", "number-element",
         "object-of-captures"],
)
def test_absent_or_wrong_typed_capture_members(tmp_path, meta):
    data = write_recording(tmp_path, meta, b"\0" * 16)
    with iqfile.Reader(data) as r:
        assert r.file_type == "sigmf"
        assert (r.fc, r.fc_source) == (0.0, "none")
        assert (r.t0, r.t0_source) == (0.0, "none")
        assert r.num_samples == 2


def test_only_the_first_capture_is_read(tmp_path):
    meta = doc(captures=[{"core:sample_start": 0}, {"core:frequency": 1e9, "core:datetime": "2024-01-01T00:00:00Z"}])
    data = write_recording(tmp_path, meta, b"\0" * 8)
    with iqfile.Reader(data) as r:
        assert (r.fc_source, r.t0_source) == ("none", "none")


@pytest.mark.parametrize(
    "rate,fs,source",
    [
        (1e6, 1e6, "core:sample_rate"),
        ("1e6", 0.0, "none"),
        (True, 0.0, "none"),
        ([1e6], 0.0, "none"),
        (0, 0.0, "none"),
        # The recording's own rate is taken when it is not 0, even negative.
        (-5.0, -5.0, "core:sample_rate"),
    ],
)
def test_sample_rate_member(tmp_path, rate, fs, source):
    data = write_recording(tmp_path, doc(global_extra={"core:sample_rate": rate}), b"\0" * 8)
    with iqfile.Reader(data) as r:
        assert (r.fs, r.fs_source) == (fs, source)


def test_frequency_zero_is_still_declared(tmp_path):
    data = write_recording(tmp_path, doc(captures=[{"core:frequency": 0}]), b"\0" * 8)
    with iqfile.Reader(data) as r:
        assert (r.fc, r.fc_source) == (0.0, "core:frequency")


def test_seek_time_through_the_recording_rate(tmp_path):
    payload = np.arange(200, dtype=np.float32).tobytes()
    data = write_recording(tmp_path, doc(global_extra={"core:sample_rate": 8.0}), payload)
    with iqfile.Reader(data) as r:
        r.seek_time(5.3125)  # exactly 42.5 samples: halves round up
        assert r.position == 43
        np.testing.assert_array_equal(r.read(1), np.array([86 + 87j], np.complex64))


# --- refusals and bad input -------------------------------------------------

@pytest.mark.parametrize(
    "meta",
    [
        b"",
        "{",
        '{"global": {"core:datatype": "cf32_le"',
        "not json at all",
        "[]",
        "{}",
        '{"captures": [{"core:datatype": "cf32_le"}]}',
        '{"global": "cf32_le"}',
        '{"global": ["core:datatype", "cf32_le"]}',
        '{"global": {}}',
        '{"global": {"core:datatype": 32}}',
        '{"global": {"core:datatype": null}}',
        '{"global": {"core:datatype": ["cf32_le"]}}',
        b"\0\0\0\0",
    ],
    ids=[
        "empty", "brace", "truncated", "text", "array", "no-global", "datatype-elsewhere",
        "global-string", "global-array", "no-datatype", "datatype-number", "datatype-null",
        "datatype-array", "nul-bytes",
    ],
)
def test_refused_metadata_fails_open(tmp_path, meta):
    data = write_recording(tmp_path, meta, b"\0" * 8)
    with pytest.raises(ValueError) as e:
        iqfile.Reader(data)
    assert str(e.value) == OPEN_ERROR


def test_missing_metadata_fails_open_rather_than_reading_raw(tmp_path):
    data = tmp_path / "rec.sigmf-data"
    data.write_bytes(b"\0" * 8)
    with pytest.raises(ValueError, match="^cannot open capture"):
        iqfile.Reader(data)


def test_missing_data_file_fails_open(tmp_path):
    (tmp_path / "rec.sigmf-meta").write_text(json.dumps(doc()))
    with pytest.raises(ValueError, match="^cannot open capture"):
        iqfile.Reader(tmp_path / "rec.sigmf-data")


def test_metadata_that_is_a_directory_fails_open(tmp_path):
    (tmp_path / "rec.sigmf-data").write_bytes(b"\0" * 8)
    (tmp_path / "rec.sigmf-meta").mkdir()
    with pytest.raises(ValueError, match="^cannot open capture"):
        iqfile.Reader(tmp_path / "rec.sigmf-data")


def test_other_members_are_ignored(tmp_path):
    # Annotations, extensions and unknown members are ignored.
    meta = json.dumps(doc("ri8", {"core:sample_rate": 8.0, "x:custom": {"a": [1, 2]}},
                          [{"core:frequency": 5.0}], annotations=[{"core:sample_start": 0}]))
    data = write_recording(tmp_path, meta, bytes([0x80, 0x7F]))
    with iqfile.Reader(data) as r:
        assert (r.sample_type, r.fs, r.fc) == ("i8", 8.0, 5.0)
        np.testing.assert_array_equal(r.read(4), np.array([-1.0, 0.9921875], np.complex64))


def test_metadata_name_replaces_only_the_last_suffix(tmp_path):
    d = tmp_path / "dir.sigmf-data.d"
    d.mkdir()
    data = write_recording(d, doc("ci8"), b"\1\2", name="a.b")
    assert (d / "a.b.sigmf-meta").exists()
    with iqfile.Reader(data) as r:
        assert r.sample_type == "ci8"


# --- core:datetime stamps (through t0) -------------------------------------

S2024 = utc(2024, 1, 1)

ACCEPTED_STAMPS = [
    ("1970-01-01T00:00:00Z", 0, 0),
    ("1970-01-02T00:00:00Z", 86400, 0),
    ("20240101T000000Z", S2024, 0),
    ("2024-01-01T00:00:00Z", S2024, 0),
    ("2024-01-01t00:00:00z", S2024, 0),
    ("2024-01-01 00:00:00Z", S2024, 0),
    ("2000-01-01T00:00:00.5+01:00", utc(1999, 12, 31, 23), 500000000),
    ("1999-12-31T23:00:00.5Z", utc(1999, 12, 31, 23), 500000000),
    ("2024-01-01 00:00:00.123456789123z", S2024, 123456789),
    ("2024-01-01T00:00:00,25Z", S2024, 250000000),
    ("2024-01-01T00:00:00.000000001Z", S2024, 1),
    ("2024-01-01T00:00:00.9999999999Z", S2024, 999999999),
    ("20240101T000000.5Z", S2024, 500000000),
    ("2024-07-15T12:34:56.789Z", utc(2024, 7, 15, 12, 34, 56), 789000000),
    # Zone forms.
    ("2024-01-01T05:30:00+05", S2024 + 1800, 0),
    ("2024-01-01T05:30:00+0530", S2024, 0),
    ("2024-01-01T05:30:00+05:30", S2024, 0),
    ("2024-01-01T05:30:00+05:", S2024 + 1800, 0),
    ("2024-01-01T00:00:00-00:00", S2024, 0),
    ("2023-12-31T19:00:00-05:00", S2024, 0),
    ("2024-01-01T00:00:00+23:59", S2024 - 23 * 3600 - 59 * 60, 0),
    ("20240101T053000+0530", S2024, 0),
    # The form is decided by the fifth character alone, not by a '-' in the zone.
    ("20231231T230000-0100", S2024, 0),
    # Carrying: day 31 of a short month, day 30 of February, second 60.
    ("2023-04-31T00:00:00Z", utc(2023, 5, 1), 0),
    ("2023-02-30T00:00:00Z", utc(2023, 3, 2), 0),
    ("2024-01-01T00:00:60Z", utc(2024, 1, 1, 0, 1), 0),
    ("2016-12-31T23:59:60Z", utc(2017, 1, 1), 0),
    # Calendar edges of the day count.
    ("2000-02-29T00:00:00Z", utc(2000, 2, 29), 0),
    ("2100-03-01T00:00:00Z", utc(2100, 3, 1), 0),
    ("1969-12-31T23:59:59Z", -1, 0),
    ("0000-03-01T00:00:00Z", -719468 * 86400, 0),
    # January of year 0 counts from year -1, the one era below zero.
    ("0000-01-01T00:00:00Z", -719528 * 86400, 0),
    ("9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59), 0),
]


@pytest.mark.parametrize("stamp,seconds,ns", ACCEPTED_STAMPS)
def test_accepted_stamps(tmp_path, stamp, seconds, ns):
    data = write_recording(tmp_path, doc(captures=[{"core:datetime": stamp}]), b"\0" * 8)
    with iqfile.Reader(data) as r:
        assert r.t0_source == "sigmf"
        assert r.t0 == float(seconds) + ns * 1e-9
        assert r.t0_ns == seconds * 10**9 + ns  # exact, where a float t0 keeps about 0.24 us of 2024


def test_basic_and_extended_forms_agree(tmp_path):
    t = []
    for i, stamp in enumerate(["20240101T000000Z", "2024-01-01T00:00:00Z"]):
        data = write_recording(tmp_path, doc(captures=[{"core:datetime": stamp}]), b"", name=f"r{i}")
        with iqfile.Reader(data) as r:
            t.append(r.t0)
    assert t[0] == t[1] == float(S2024)


REFUSED_STAMPS = [
    "2024-01-01T00:00:00",  # no zone
    "2024-01-01T00:00Z",  # no seconds
    "2024-13-01T00:00:00Z",  # month 13
    "2024-00-01T00:00:00Z",  # month 0
    "2024-01-00T00:00:00Z",  # day 0
    "2024-01-32T00:00:00Z",  # day 32
    "2024-01-01T24:00:00Z",
    "2024-01-01T00:60:00Z",
    "2024-01-01T00:00:61Z",
    "2024-01-01T00:00:00+5",  # one zone hour digit
    "2024-01-01T00:00:00+05:3",  # one zone minute digit
    "2024-01-01T00:00:00+053",
    "2024-01-01T00:00:00+24:00",
    "2024-01-01T00:00:00+05:60",
    "2024-01-01T00:00:00Zjunk",
    "2024-01-01T00:00:00Z ",
    "2024-01-01T00:00:00.Z",  # fraction without digits
    "2024-01-01T00:00:00.5",  # fraction, no zone
    "2024-01-01X00:00:00Z",  # bad separator
    "2024-01-01T000000Z",  # extended date, basic time
    "20240101T00:00:00Z",  # basic date, extended time
    "2024-0101T00:00:00Z",
    "2024-1-01T00:00:00Z",
    "24-01-01T00:00:00Z",
    "2024-01-01T00:00:00UTC",
    "2024-01-01T00:00:00GMT",
    "2024-01-01T0:00:00Z",
    "20240101T00000Z",  # 15 characters
    "",
    "1714979289",
]


@pytest.mark.parametrize("stamp", REFUSED_STAMPS)
def test_refused_stamps_leave_no_start_time(tmp_path, stamp):
    meta = doc(global_extra={"core:sample_rate": 10.0}, captures=[{"core:datetime": stamp, "core:frequency": 7.0}])
    data = write_recording(tmp_path, meta, b"\0" * 8)
    with iqfile.Reader(data) as r:
        # An unusable stamp is not a refusal: the rest of the document holds.
        assert (r.t0, r.t0_ns, r.t0_source) == (0.0, None, "none")
        assert (r.fs, r.fc, r.fc_source) == (10.0, 7.0, "core:frequency")


# --- an independent writer: the sigmf package ------------------------------

def test_recording_written_by_the_sigmf_package(tmp_path):
    sigmf = pytest.importorskip("sigmf")
    from sigmf import SigMFFile
    from sigmf.utils import get_data_type_str

    rng = np.random.default_rng(7)
    samples = (rng.standard_normal(1000) + 1j * rng.standard_normal(1000)).astype(np.complex64)
    data_path = tmp_path / "written.sigmf-data"
    samples.tofile(data_path)
    stamp = "2024-05-06T07:08:09.123456Z"
    meta = SigMFFile(
        data_file=str(data_path),
        global_info={
            sigmf.DATATYPE_KEY: get_data_type_str(samples),
            sigmf.SAMPLE_RATE_KEY: 48000.0,
            sigmf.VERSION_KEY: "1.2.0",
        },
    )
    meta.add_capture(0, metadata={sigmf.FREQUENCY_KEY: 915e6, sigmf.DATETIME_KEY: stamp})
    meta.tofile(str(tmp_path / "written.sigmf-meta"))

    with iqfile.Reader(data_path) as r:
        assert (r.file_type, r.sample_type, r.endian) == ("sigmf", "cf32", "le")
        assert (r.fs, r.fs_source) == (48000.0, "core:sample_rate")
        assert (r.fc, r.fc_source) == (915e6, "core:frequency")
        assert r.t0_source == "sigmf"
        assert r.t0 == float(utc(2024, 5, 6, 7, 8, 9)) + 123456000 * 1e-9
        assert r.num_samples == 1000 and r.trailing_bytes == 0
        got = np.concatenate([r.read(300) for _ in range(4)])
        assert got.dtype == np.complex64
        assert got.view(np.uint32).tobytes() == samples.view(np.uint32).tobytes()

    # The package reads back what it wrote, so both sides agree on the file.
    back = sigmf.fromfile(str(tmp_path / "written.sigmf-meta"))
    assert back.get_global_field(sigmf.DATATYPE_KEY) == "cf32_le"
    np.testing.assert_array_equal(back.read_samples(), samples)
