"""A recording whose tuning changes, as the `sigmf` package writes one:
several capture segments, annotations and global members of its own. The
command lists the segments (`info`), carries them and everything else into
a converted capture (`convert`), tunes each frame to its segment (`stream`)
and draws one frequency axis only where there is one (`plot`)."""

from __future__ import annotations

import json
import time

import numpy as np
import pytest
import sigmf
from sigmf import SigMFFile

import iqfile
from sinkframes import Subscriber
from test_cli import kestrin, one_line_error

FS = 1e6
N = 1200
T0_NS = 1704067209_123456789  # 2024-01-01T00:00:09.123456789Z
T1_NS = 1704067210_500000000  # 2024-01-01T00:00:10.5Z
# (sample_start, frequency, datetime or None)
SEGMENTS = [(0, 100e6, "2024-01-01T00:00:09.123456789Z"), (400, 101e6, "2024-01-01T00:00:10.5Z"), (900, 102e6, None)]
GLOBAL_EXTRAS = {"core:description": "hops", "core:author": "me", "kestrin:lost": 2}


@pytest.fixture
def hops(tmp_path):
    """1200 ci16 samples (component k is k - 1200) in three segments, with
    annotations before, across and after the samples the tests convert."""
    comps = (np.arange(2 * N) - N).astype("<i2")
    data = tmp_path / "hops.sigmf-data"
    comps.tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={
        sigmf.DATATYPE_KEY: "ci16_le", sigmf.SAMPLE_RATE_KEY: FS, sigmf.VERSION_KEY: "1.2.0", **GLOBAL_EXTRAS})
    for start, fc, stamp in SEGMENTS:
        meta.add_capture(start, metadata={sigmf.FREQUENCY_KEY: fc, **({sigmf.DATETIME_KEY: stamp} if stamp else {})})
    meta.add_annotation(100, 50, metadata={"core:label": "A"})
    meta.add_annotation(250, 100, metadata={"core:comment": "B", "core:freq_lower_edge": 100.9e6,
                                            "core:freq_upper_edge": 101.1e6})
    meta.add_annotation(1000, metadata={"core:comment": "C"})
    meta.add_annotation(1150, 40, metadata={"core:comment": "D"})
    meta.tofile(str(tmp_path / "hops"))
    return data, (comps.astype(np.float32) / 32768).view(np.complex64)


def test_info_lists_the_segments(hops):
    data, _ = hops
    info = json.loads(kestrin("info", data, "--json", check_rc=0).stdout)
    assert [(s["sample_start"], s["fc"], s["datetime"]) for s in info["segments"]] == [
        (0, 100e6, "2024-01-01T00:00:09.123456789Z"), (400, 101e6, "2024-01-01T00:00:10.500000000Z"),
        (900, 102e6, None)]
    assert info["t0_ns"] == T0_NS and info["t0_iso"] == "2024-01-01T00:00:09.123456789Z"
    text = kestrin("info", data, check_rc=0).stdout
    assert "capture segments: 3" in text
    assert [ln.split() for ln in text.splitlines() if "from sample" in ln] == [
        ["from", "sample", "0", "100", "MHz", "2024-01-01T00:00:09.123456789Z"],
        ["from", "sample", "400", "101", "MHz", "2024-01-01T00:00:10.500000000Z"],
        ["from", "sample", "900", "102", "MHz", "no", "start", "time"]]


# Samples 300 to 1100: the copy's core:offset is 300, and its sample
# indices count from there as SigMF's do, so the segments at 400 and 900
# keep their indices; the time of sample 300 is 300 us after t0.
CARRIED_CAPTURES = [
    {"core:sample_start": 300, "core:frequency": 100e6, "core:datetime": "2024-01-01T00:00:09.123756789Z"},
    {"core:sample_start": 400, "core:frequency": 101e6, "core:datetime": "2024-01-01T00:00:10.500000000Z"},
    {"core:sample_start": 900, "core:frequency": 102e6},
]
# A (100 to 150) lies before the copy, B (250 to 350) is cut to 300 to 350,
# C (a point at 1000) is kept, D (1150 on) lies after it.
CARRIED_ANNOTATIONS = [
    {"core:sample_start": 300, "core:sample_count": 50, "core:comment": "B", "core:freq_lower_edge": 100.9e6,
     "core:freq_upper_edge": 101.1e6},
    {"core:sample_start": 1000, "core:comment": "C"},
]


@pytest.mark.parametrize("fmt, out, meta_name", [("sigmf", "o", "o.sigmf-meta"),
                                                 ("raw", "o.raw", "o.raw.sigmf-meta")])
def test_convert_carries_segments_annotations_and_global_members(tmp_path, hops, fmt, out, meta_name):
    data, x = hops
    kestrin("convert", data, tmp_path / out, "--format", fmt, "--start", 300, "--count", 800, "-q", check_rc=0)
    doc = json.loads((tmp_path / meta_name).read_text())
    assert doc["captures"] == CARRIED_CAPTURES
    assert doc["annotations"] == CARRIED_ANNOTATIONS
    glob = doc["global"]
    assert {k: glob[k] for k in GLOBAL_EXTRAS} == GLOBAL_EXTRAS
    assert glob["core:offset"] == 300  # the index of the first sample moved with it
    with iqfile.Reader(tmp_path / meta_name.removesuffix(".sigmf-meta") if fmt == "raw"
                       else tmp_path / "o.sigmf-data") as r:
        assert (r.t0_ns, r.fc, r.num_samples) == (T0_NS + 300_000, 100e6, 800)
        np.testing.assert_array_equal(r.read(N), x[300:1100])
    if fmt == "sigmf":  # the checksum covers the samples, and the document passes the package's schema
        rec = sigmf.fromfile(str(tmp_path / meta_name))
        rec.validate()
        assert [rec.get_capture_info(i)["core:frequency"] for i in (300, 399, 400, 899, 900)] == [
            100e6, 100e6, 101e6, 101e6, 102e6]
        assert rec.read_samples(0, 800).size == 800


def test_convert_to_blue_goes_on_in_a_file_per_tuning(tmp_path, hops):
    data, x = hops
    proc = kestrin("convert", data, tmp_path / "o.blue", "--format", "blue", "--start", 300, "--count", 800,
                   "--json", check_rc=0)
    summary = json.loads(proc.stdout)
    names = ["o.blue", "o-1.blue", "o-2.blue"]
    assert summary["paths"] == [str(tmp_path / n) for n in names] and summary["samples"] == 800
    assert "BLUE has no place for them: 2 annotations and core:author, core:description, core:offset, " \
           "kestrin:lost" in proc.stderr
    got, described = [], []
    for name in names:
        with iqfile.Reader(tmp_path / name) as r:
            got.append(r.read(N))
            described.append((r.num_samples, r.fc, r.t0_ns))
    np.testing.assert_array_equal(np.concatenate(got), x[300:1100])
    # The third segment declares no time of its own: its time runs on from
    # the second's. A timecode holds about 0.24 us of a time of 2024.
    expected = [(100, 100e6, T0_NS + 300_000), (500, 101e6, T1_NS), (200, 102e6, T1_NS + 500_000)]
    assert [d[:2] for d in described] == [e[:2] for e in expected]
    assert all(abs(d[2] - e[2]) < 500 for d, e in zip(described, expected))


def test_stream_tunes_each_frame_to_its_segment(nats_server, hops):
    data, x = hops
    with Subscriber(nats_server.url, "iq.hops.>") as sub:
        kestrin("stream", data, nats_server.endpoint("hops"), "--block", 256, "-q", check_rc=0)
        *frames, eos = sub.frames(7)
        assert eos.subject.endswith(".EOS") and not sub.pending()
    # Blocks of 256 end at the segment boundaries 400 and 900 as well.
    assert [f.num_samples for f in frames] == [256, 144, 256, 244, 256, 44]
    assert [f.fc for f in frames] == [100e6, 100e6, 101e6, 101e6, 102e6, 102e6]
    got = np.frombuffer(b"".join(f.payload for f in frames), "<f4").view(np.complex64)
    np.testing.assert_array_equal(got, x)


S = 1_000_000_000
T2025_NS = 1741064767_123456789  # 2025-03-04T05:06:07.123456789Z
# (sample_start, frequency, datetime or None): a second apart, the third
# running on from the second.
TIMED_SEGMENTS = [(0, 100e6, "2025-03-04T05:06:07.123456789Z"), (400, 101e6, "2025-03-04T05:06:08.123456789Z"),
                  (900, 102e6, None)]


@pytest.mark.parametrize("args, expected", [
    ([], [(0, 100e6, T2025_NS), (400, 101e6, T2025_NS + S), (900, 102e6, T2025_NS + S + 500_000)]),
    (["--start", 300], [(0, 100e6, T2025_NS + 300_000), (100, 101e6, T2025_NS + S),
                        (600, 102e6, T2025_NS + S + 500_000)]),
    (["--now"], None),
], ids=["capture-times", "from-sample-300", "now"])
def test_a_recorded_stream_keeps_the_capture_times(nats_server, tmp_path, args, expected):
    from test_cli import Background

    data = tmp_path / "timed.sigmf-data"
    np.zeros(2 * N, "<i2").tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={
        sigmf.DATATYPE_KEY: "ci16_le", sigmf.SAMPLE_RATE_KEY: FS, sigmf.VERSION_KEY: "1.2.0"})
    for start, fc, stamp in TIMED_SEGMENTS:
        meta.add_capture(start, metadata={sigmf.FREQUENCY_KEY: fc, **({sigmf.DATETIME_KEY: stamp} if stamp else {})})
    meta.tofile(str(tmp_path / "timed"))
    endpoint = nats_server.endpoint("timed" + str(len(args)) + (args[0].strip("-") if args else ""))
    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--timeout", 30)
    rec.wait_for("listening")
    before = time.time_ns()
    kestrin("stream", data, endpoint, "--block", 256, "-q", *args, check_rc=0)
    after = time.time_ns()
    rc, _, err = rec.finish()
    assert rc == 0, err
    with iqfile.Reader(tmp_path / "rx.sigmf-data") as r:
        got = [(seg.start, seg.fc, seg.t0_ns) for seg in r.segments]
        assert r.t0_ns == got[0][2]
    if expected is None:  # the clock's time of sending, each frame's own
        assert [g[:2] for g in got] == [(0, 100e6), (400, 101e6), (900, 102e6)]
        assert all(before <= g[2] <= after for g in got)
    else:
        assert got == expected


@pytest.mark.parametrize("args, warned, title_fc", [
    (["--start", 100, "--count", 256], False, "100 MHz"),
    (["--start", 300, "--count", 256], True, "100 MHz"),  # 300 to 556 crosses the retuning at 400
    (["--start", 400, "--count", 256], False, "101 MHz"),
    (["--start", 300, "--count", 256, "--fc", "1G"], False, "1 GHz"),  # an axis the user chose
])
def test_plot_draws_the_frequency_axis_of_its_segment(tmp_path, hops, args, warned, title_fc):
    pytest.importorskip("matplotlib")
    data, _ = hops
    proc = kestrin("plot", data, "-o", tmp_path / "p.svg", "--nfft", 64, "--kind", "psd", *args, check_rc=0)
    assert ("cross a change of centre frequency at sample 400 (100 MHz to 101 MHz)" in proc.stderr) == warned
    assert f"fc {title_fc}" in (tmp_path / "p.svg").read_text()


def test_indices_counted_from_core_offset_stay_so(tmp_path):
    """A recording that is a piece of a larger one counts its sample indices
    from its core:offset (SigMF's absolute indices): the segments are read
    at the dataset's own indices, and a copy counts from its own offset."""
    data = tmp_path / "piece.sigmf-data"
    np.zeros(2 * N, "<i2").tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={
        sigmf.DATATYPE_KEY: "ci16_le", sigmf.SAMPLE_RATE_KEY: FS, sigmf.VERSION_KEY: "1.2.0", "core:offset": 5000})
    meta.add_capture(5000, metadata={sigmf.FREQUENCY_KEY: 100e6})
    meta.add_capture(5400, metadata={sigmf.FREQUENCY_KEY: 101e6})
    meta.add_annotation(5500, 10, metadata={"core:comment": "E"})
    meta.tofile(str(tmp_path / "piece"))
    info = json.loads(kestrin("info", data, "--json", check_rc=0).stdout)
    assert [(s["sample_start"], s["fc"]) for s in info["segments"]] == [(0, 100e6), (400, 101e6)]
    kestrin("convert", data, tmp_path / "o", "--start", 300, "-q", check_rc=0)
    doc = json.loads((tmp_path / "o.sigmf-meta").read_text())
    assert doc["global"]["core:offset"] == 5300
    assert [(c["core:sample_start"], c["core:frequency"]) for c in doc["captures"]] == [(5300, 100e6), (5400, 101e6)]
    assert [(a["core:sample_start"], a["core:sample_count"]) for a in doc["annotations"]] == [(5500, 10)]
    rec = sigmf.fromfile(str(tmp_path / "o.sigmf-meta"))
    assert rec.get_capture_info(5450)["core:frequency"] == 101e6


@pytest.mark.parametrize("force", [True, False], ids=["force", "refused"])
def test_a_later_conversion_replaces_the_files_an_earlier_one_went_on_in(tmp_path, hops, force):
    data, _ = hops
    kestrin("convert", data, tmp_path / "o.blue", "--format", "blue", "-q", check_rc=0)
    assert sorted(p.name for p in tmp_path.glob("o*.blue")) == ["o-1.blue", "o-2.blue", "o.blue"]
    for other in ("o-01.blue", "o-x.blue"):  # not names a conversion writes: never touched
        (tmp_path / other).write_bytes(b"mine")
    (tmp_path / "o.blue").unlink()  # a later file alone is an earlier capture of the name too
    one_tuning = tmp_path / "one.cf32"
    np.zeros(10, np.complex64).tofile(one_tuning)
    proc = kestrin("convert", one_tuning, tmp_path / "o.blue", "--format", "blue", *(["--force"] if force else []))
    if force:
        assert proc.returncode == 0, proc.stderr
        assert "kestrin: removed the rest of an earlier capture " + str(tmp_path / "o.blue") + \
            ": o-1.blue and o-2.blue\n" in proc.stderr
        assert sorted(p.name for p in tmp_path.glob("o*.blue")) == ["o-01.blue", "o-x.blue", "o.blue"]
    else:
        one_line_error(proc, "o-1.blue (and 1 more file of it) exists: give --force")
        assert sorted(p.name for p in tmp_path.glob("o*.blue")) == ["o-01.blue", "o-1.blue", "o-2.blue", "o-x.blue"]


def test_a_file_an_earlier_conversion_went_on_in_is_not_removed_while_it_is_read(tmp_path, hops):
    data, _ = hops
    kestrin("convert", data, tmp_path / "o.blue", "--format", "blue", "-q", check_rc=0)
    before = (tmp_path / "o-1.blue").read_bytes()
    one_line_error(kestrin("convert", tmp_path / "o-1.blue", tmp_path / "o.blue", "--format", "blue", "--force"),
                   "o-1.blue is the header and samples of the capture being read")
    assert (tmp_path / "o-1.blue").read_bytes() == before
