"""What a Reader tells of a capture beyond its samples: capture segments,
annotations, the files it reads, and whether its writer has finished."""

from __future__ import annotations

import json
import os
import tarfile

import numpy as np
import pytest

import iqfile
from iqfile import Reader, Writer
from bluefile import attached, hcb, write_detached

T0 = 1_700_000_000_123_456_789  # ns


def write_meta(path, captures, annotations=(), glob=None):
    doc = {"global": {"core:datatype": "cf32_le", "core:sample_rate": 1e6, "core:version": "1.2.0", **(glob or {})},
           "captures": list(captures), "annotations": list(annotations)}
    path.with_suffix(".sigmf-meta").write_text(json.dumps(doc))
    np.zeros(1000, np.complex64).tofile(path.with_suffix(".sigmf-data"))
    return path.with_suffix(".sigmf-data")


def test_segments_and_the_values_in_force_at_a_sample(tmp_path):
    path = write_meta(tmp_path / "r", [
        {"core:sample_start": 0, "core:frequency": 100e6, "core:datetime": "2023-11-14T22:13:20.123456789Z",
         "my:gain": 30},
        {"core:sample_start": 400, "core:frequency": 200e6, "core:datetime": "2023-11-14T22:13:21Z"},
        {"core:sample_start": 700, "my:gain": 10},  # declares neither fc nor time
    ])
    with Reader(path) as r:
        segs = r.segments
        assert [(s.start, s.fc, s.t0_ns) for s in segs] == [
            (0, 100e6, T0), (400, 200e6, T0 - 123_456_789 + 1_000_000_000), (700, None, None)]
        assert isinstance(segs[0], iqfile.Segment) and dict(segs[0].fields) == {"my:gain": 30}
        assert dict(segs[2].fields) == {"my:gain": 10}
        with pytest.raises(TypeError):
            segs[0].fields["my:gain"] = 1  # read-only
        assert [r.fc_at(i) for i in (0, 399, 400, 999)] == [100e6, 100e6, 200e6, 200e6]
        # 1 us per sample at 1 MHz; the third segment keeps the second's time
        assert [r.time_ns_at(i) for i in (0, 1, 399)] == [T0, T0 + 1000, T0 + 399_000]
        assert r.time_ns_at(750) == T0 - 123_456_789 + 1_000_000_000 + 350_000
        with pytest.raises(ValueError):
            r.fc_at(-1)
        with pytest.raises(TypeError):
            r.time_ns_at(1.5)


def test_offsets_are_taken_back_to_the_datasets_own_indices(tmp_path):
    # core:offset 5000 that the first capture starts at: indices count in a larger recording
    path = write_meta(tmp_path / "r", [{"core:sample_start": 5000, "core:frequency": 1e9},
                                       {"core:sample_start": 5100, "core:frequency": 2e9}],
                      [{"core:sample_start": 5200, "core:sample_count": 10, "core:comment": "burst",
                        "core:freq_lower_edge": 1.99e9, "ext:score": [1, 2]},
                       {"core:sample_start": 5050}],
                      glob={"core:offset": 5000})
    with Reader(path) as r:
        assert [(s.start, s.fc) for s in r.segments] == [(0, 1e9), (100, 2e9)]
        notes = r.annotations
        assert [dict(a) for a in notes] == [
            {"core:sample_start": 50},
            {"core:sample_start": 200, "core:sample_count": 10, "core:comment": "burst",
             "core:freq_lower_edge": 1.99e9, "ext:score": [1, 2]}]


def test_segments_of_captures_without_a_list_of_segments(tmp_path):
    raw = tmp_path / "x.cs16"
    np.zeros(8, "<i2").tofile(raw)
    with Reader(raw) as r:
        assert [(s.start, s.fc, s.t0_ns, dict(s.fields)) for s in r.segments] == [(0, None, None, {})]
        assert r.annotations == () and r.fc_at(5) is None and r.time_ns_at(0) is None
    blue = tmp_path / "x.blue"
    blue.write_bytes(attached(np.zeros(16, "<f4").tobytes(), format="CF", timecode=631152000.5,
                              keywords=["CENTER_FREQ=433.92e6"]))
    with Reader(blue) as r:
        (seg,) = r.segments
        assert (seg.start, seg.fc, seg.t0_ns) == (0, 433.92e6, r.t0_ns) and seg.t0_ns is not None


def roles(r):
    return [(os.path.basename(f.path), f.role, f.offset) for f in r.files]


def test_the_files_a_capture_is_read_from(tmp_path):
    data = write_meta(tmp_path / "r", [{"core:sample_start": 0}])
    with Reader(data) as r:
        assert roles(r) == [("r.sigmf-meta", "metadata", None), ("r.sigmf-data", "data", 0)]
    with Reader(tmp_path / "r.sigmf-meta") as r:
        assert roles(r) == [("r.sigmf-meta", "metadata", None), ("r.sigmf-data", "data", 0)]
    raw = tmp_path / "c.raw"
    np.zeros(16, np.complex64).tofile(raw)
    with Reader(raw) as r:
        assert roles(r) == [("c.raw", "data", 0)]
    (tmp_path / "c.raw.sigmf-meta").write_text(json.dumps(
        {"global": {"core:datatype": "cf32_le"}, "captures": [{"core:sample_start": 0, "core:header_bytes": 16}]}))
    with Reader(raw) as r:
        assert roles(r) == [("c.raw.sigmf-meta", "sidecar", None), ("c.raw", "data", 16)]
    blue = tmp_path / "a.blue"
    blue.write_bytes(attached(np.zeros(8, "<f4").tobytes(), format="CF", data_start=1024.0))
    with Reader(blue) as r:
        assert roles(r) == [("a.blue", "header", None), ("a.blue", "data", 1024)]
    hdr, det = write_detached(tmp_path / "d", np.zeros(8, "<f4").tobytes(), header_suffix=".prm", format="CF")
    for opened in (hdr, det):
        with Reader(opened) as r:
            assert roles(r) == [("d.prm", "header", None), ("d.det", "data", 0)]
    with tarfile.open(tmp_path / "arch.sigmf", "w") as tar:
        tar.add(tmp_path / "r.sigmf-meta", arcname="r/r.sigmf-meta")
        tar.add(tmp_path / "r.sigmf-data", arcname="r/r.sigmf-data")
    with Reader(tmp_path / "arch.sigmf") as r:
        ((name, role, offset),) = roles(r)
        assert (name, role) == ("arch.sigmf", "archive") and offset % 512 == 0 and offset > 0


def test_a_blue_capture_whose_writer_has_not_finished(tmp_path):
    payload = np.zeros(64, "<f4").tobytes()
    path = tmp_path / "live.blue"
    path.write_bytes(attached(payload, format="CF", data_size=0.0))
    with Reader(path) as r:
        assert (r.finished, r.unfinished_bytes, r.num_samples) == (False, len(payload), 0)
        r.follow_timeout_ms = 100
        # the writer closes: the end marker goes in
        with open(path, "r+b") as f:
            f.write(hcb(format="CF", data_size=float(len(payload))))
        assert len(r.read_follow(100)) == 32
        assert (r.finished, r.unfinished_bytes) == (True, 0)
    path.write_bytes(attached(b"", format="CF", data_size=0.0))
    with Reader(path) as r:
        assert (r.finished, r.unfinished_bytes) == (True, 0)  # nothing behind the header


def test_segments_a_writer_adds_while_followed_appear(tmp_path):
    path = tmp_path / "live"
    w = Writer(path, "sigmf", fs=1e6, fc=100e6, t0=T0 / 1e9)
    w.write(np.ones(100, np.complex64))
    w.flush()
    with Reader(str(path) + ".sigmf-data") as r:
        r.follow_timeout_ms = 2000
        assert len(r.read_follow(100)) == 100 and [s.start for s in r.segments] == [0]
        w.add_capture(fc=200e6)
        w.annotate("retuned", count=5)
        w.write(np.ones(50, np.complex64))
        w.flush()
        got = 0
        while got < 50:
            got += len(r.read_follow(50 - got))
        assert [(s.start, s.fc) for s in r.segments] == [(0, 100e6), (100, 200e6)]
        assert r.fc_at(120) == 200e6 and [a["core:comment"] for a in r.annotations] == ["retuned"]
        # a document caught half-way through a rewrite is no failure: the last one stands
        meta = str(path) + ".sigmf-meta"
        good = open(meta).read()
        with open(meta, "w") as f:
            f.write(good[: len(good) // 2])
        w.write(np.ones(10, np.complex64))
        w.flush()
        assert len(r.read_follow(10)) == 10 and len(r.segments) == 2
        with open(meta, "w") as f:
            f.write(good.replace("200000000", "300000000"))
        w.write(np.ones(10, np.complex64))
        w.flush()
        assert len(r.read_follow(10)) == 10 and r.segments[1].fc == 300e6
    w.close()


def test_a_gnuradio_capture_tells_its_files_and_its_headers_as_segments():
    from pathlib import Path

    data = Path(__file__).resolve().parent / "data" / "gnuradio"
    with Reader(data / "hops.dat") as r:
        assert [(f.role, f.offset) for f in r.files] == [("header", None), ("data", r.files[1].offset)]
        assert r.files[0].path == r.files[1].path == str(data / "hops.dat") and r.files[1].offset > 0
        assert [s.start for s in r.segments] == [c["core:sample_start"] for c in r.metadata["captures"]]
        assert r.sample_type_source == "content"
    with Reader(data / "bytes.dat") as r:  # detached: the headers in bytes.dat.hdr
        assert [(os.path.basename(f.path), f.role) for f in r.files] == [("bytes.dat.hdr", "header"),
                                                                         ("bytes.dat", "data")]
