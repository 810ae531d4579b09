"""GNU Radio's metadata files, as a real GNU Radio 3.10 wrote them (the
fixtures in data/gnuradio/ and the flowgraph that made them): each reads
equal to what GNU Radio's own file source read from it, its headers become
capture segments, and a file still being written is followed header by
header."""

from __future__ import annotations

import json
import shutil
import struct
import time
from pathlib import Path

import numpy as np
import pytest

import iqfile
from kestrin.cli.metadata import fc_at, segments, time_at
from test_cli import Background, kestrin

DATA = Path(__file__).resolve().parent / "data" / "gnuradio"
S = 1_000_000_000
HOPS_T0 = 1741064767_123456789   # 2025-03-04T05:06:07.123456789Z
HOPS_T2 = 1741064768_500000000
ROLL_T0 = 1700000000_250000000


def source_samples(name: str, sample_type: str) -> np.ndarray:
    """What GNU Radio's file source read, at the reader's unit scale."""
    raw = (DATA / (name + ".samples")).read_bytes()
    component, scale = {"cf32": ("<f4", 1.0), "ci16": ("<i2", 32768.0), "ci8": ("i1", 128.0),
                        "f32": ("<f4", 1.0)}[sample_type]
    comps = np.frombuffer(raw, component).astype(np.float32) / np.float32(scale)
    if sample_type.startswith("c"):
        return comps.view(np.complex64)
    return comps.astype(np.complex64)


def source_tags(name: str) -> list[dict]:
    return json.loads((DATA / (name + ".tags.json")).read_text())


# name opened, fixture, sample type, samples, fs, fc (None: none),
# [(segment start, frequency, own start time or None)]
FIXTURES = [
    ("hops.dat", "hops.dat", "cf32", 300, 1e6, 100e6,
     [(0, 100e6, HOPS_T0), (100, 101e6, None), (200, 101e6, HOPS_T2)]),
    ("rollover.dat", "rollover.dat", "ci16", 350, 48000.0, 433.92e6, [(0, 433.92e6, ROLL_T0), (150, 434e6, None)]),
    ("bytes.dat", "bytes.dat", "ci8", 80, 250e3, None, [(0, None, None)]),
    ("bytes.dat.hdr", "bytes.dat", "ci8", 80, 250e3, None, [(0, None, None)]),
    ("real.dat", "real.dat", "f32", 64, 8000.0, None, [(0, None, 1600000000_000000001)]),
]


@pytest.mark.parametrize("name, fixture, stype, n, fs, fc, segs", FIXTURES,
                         ids=["attached-cf32-retuned", "attached-ci16-rollover", "detached-ci8-via-samples",
                              "detached-ci8-via-hdr", "attached-real-f32"])
def test_reads_what_gnuradio_file_source_reads(name, fixture, stype, n, fs, fc, segs):
    with iqfile.Reader(DATA / name) as r:
        assert (r.file_type, r.sample_type, r.num_samples, r.trailing_bytes) == ("gnuradio", stype, n, 0)
        assert (r.fs, r.fs_source) == (fs, "rx_rate")
        assert (r.fc, r.fc_source) == ((fc, "rx_freq") if fc is not None else (0.0, "none"))
        assert r.t0_ns == segs[0][2] and r.t0_source == ("rx_time" if segs[0][2] else "none")
        got = r.read(n + 10)
        np.testing.assert_array_equal(got, source_samples(fixture, stype))
        assert r.read(1).size == 0
        assert [(seg.start, seg.fc, seg.t0_ns) for seg in r.segments] == segs
        assert r.metadata["global"]["core:datatype"] == {"cf32": "cf32_le", "ci16": "ci16_le", "ci8": "ci8",
                                                         "f32": "rf32_le"}[stype]

        # Every tag the source gave, at the sample the source gave it: the
        # frequency and rate in force there, and each time the sink stated
        # anew. Where the sink only carried its last time on (a header begun
        # by a retuning or at max_segment_size), the time runs on from the
        # last one stated, at the rate: the sink's own carried value is
        # stale after a retuning (rollover.dat at 150 and 250).
        in_force = segments(r)
        for t in source_tags(fixture):
            at, value = t["offset"], t["value"]
            if t["key"] == "rx_freq":
                assert fc_at(in_force, at) == value
            elif t["key"] == "rx_rate":
                assert [s for s in in_force if s.start <= at][-1].fields["gnuradio:rx_rate"] == value
            elif t["key"] == "rx_time":
                stated = [s for s in in_force if s.start <= at and s.t0_ns is not None]
                if not stated:  # the sink's "no time" (0), or 0 run on
                    assert r.t0_ns is None and value[0] == 0
                    continue
                stated = stated[-1]
                if stated.start == at:
                    assert stated.t0_ns == value[0] * S + round(value[1] * S)
                else:
                    assert time_at(in_force, at, fs) == stated.t0_ns + round((at - stated.start) * S / fs)


def test_extras_are_carried_with_their_segment():
    with iqfile.Reader(DATA / "hops.dat") as r:
        first = r.metadata["captures"][0]
        assert repr(r) == (f"<iqfile.Reader path={str(DATA / 'hops.dat')!r} container='gnuradio' sample_type='cf32' "
                           "endian='le' fs=1000000.0 fc=100000000.0 len=300>")
    assert {k: v for k, v in first.items() if k.startswith("gnuradio:")} == {
        "gnuradio:rx_rate": 1e6, "gnuradio:antenna": "RX2", "gnuradio:gain": 20.5, "gnuradio:channel": 3,
        "gnuradio:band": [88e6, 108e6]}


@pytest.mark.parametrize("index", [0, 99, 100, 150, 199, 200, 299, 300])
def test_seeks_across_headers(index):
    ref = source_samples("hops.dat", "cf32")
    with iqfile.Reader(DATA / "hops.dat") as r:
        r.read(37)
        r.seek(index)
        assert r.position == index
        np.testing.assert_array_equal(r.read(130), ref[index:index + 130])
        with pytest.raises(ValueError):
            r.seek(301)


def test_info_lists_the_headers_as_segments():
    info = json.loads(kestrin("info", DATA / "hops.dat", "--json", check_rc=0).stdout)
    assert (info["file_type"], info["fs_source"], info["fc_source"], info["t0_source"]) == (
        "gnuradio", "rx_rate", "rx_freq", "rx_time")
    assert [(s["sample_start"], s["fc"], s["datetime"]) for s in info["segments"]] == [
        (0, 100e6, "2025-03-04T05:06:07.123456789Z"), (100, 101e6, None),
        (200, 101e6, "2025-03-04T05:06:08.500000000Z")]


# --- damaged files ------------------------------------------------------------------------------------------------

def member_at(blob: bytes, name: str, tag: int) -> int:
    """Where the value of header member NAME (of type byte TAG) starts."""
    key = b"\x02" + struct.pack(">H", len(name)) + name.encode() + bytes([tag])
    return blob.index(key) + len(key)


def with_member(blob: bytes, name: str, tag: int, value: bytes, start: int = 0) -> bytes:
    at = member_at(blob[start:], name, tag) + start
    return blob[:at] + value + blob[at + len(value):]


def open_refusal(path: Path) -> str:
    with pytest.raises(ValueError) as info:
        iqfile.Reader(path)
    return str(info.value.__cause__)


@pytest.mark.parametrize("change, reason", [
    (lambda b: with_member(b, "type", 0x03, struct.pack(">i", 3)), "items of type 3 (64-bit integers) are not read"),
    (lambda b: with_member(b, "size", 0x03, struct.pack(">i", 6)), "a GNU Radio item of 6 bytes holds no whole number of cf32 samples"),
    (lambda b: b[:120], "bad.dat: its first GNU Radio header is cut short"),
    (lambda b: b[:9] + b"\x7f" + b[10:], "bad.dat: its first GNU Radio header is damaged"),
], ids=["long-items", "odd-item-size", "cut-header", "damaged-header"])
def test_unreadable_headers_are_refused(tmp_path, change, reason):
    path = tmp_path / "bad.dat"
    path.write_bytes(change((DATA / "hops.dat").read_bytes()))
    assert reason in open_refusal(path)


def test_a_header_file_without_its_samples_is_refused(tmp_path):
    shutil.copy(DATA / "bytes.dat.hdr", tmp_path / "alone.dat.hdr")
    assert open_refusal(tmp_path / "alone.dat.hdr") == (
        f"{tmp_path}/alone.dat.hdr is a GNU Radio header file, but the samples file {tmp_path}/alone.dat it "
        "describes is not there")


def test_what_follows_a_segment_without_being_a_header_is_trailing(tmp_path):
    blob = (DATA / "hops.dat").read_bytes()
    strt = struct.unpack(">Q", blob[member_at(blob, "strt", 0x0b):][:8])[0]
    path = tmp_path / "junk.dat"
    path.write_bytes(blob[:strt + 800] + b"not a header at all")
    with pytest.warns(iqfile.CaptureWarning, match="19 trailing bytes"), iqfile.Reader(path) as r:
        assert (r.num_samples, r.trailing_bytes) == (100, 19)
        np.testing.assert_array_equal(r.read(200), source_samples("hops.dat", "cf32")[:100])


# --- a file still being written -----------------------------------------------------------------------------------

def records(blob: bytes, detached: bool) -> list[tuple[int, int, int]]:
    """(header offset, header length, segment bytes) of each header."""
    out, at = [], 0
    while at < len(blob):
        strt = struct.unpack(">Q", blob[member_at(blob[at:], "strt", 0x0b) + at:][:8])[0]
        size = struct.unpack(">Q", blob[member_at(blob[at:], "bytes", 0x0b) + at:][:8])[0]
        out.append((at, strt, size))
        at += strt if detached else strt + size
    return out


def written_as_the_sink_writes(fixture: str, stype: str, detached: bool, path: Path):
    """Writes FIXTURE again at PATH in the sink's own order: a header with
    bytes 0, its samples (in two pieces), then its bytes filled in, then the
    next header. Yields the samples written after each step."""
    final = (DATA / (fixture + ".hdr" if detached else fixture)).read_bytes()
    samples = (DATA / fixture).read_bytes() if detached else b""
    headers = Path(str(path) + ".hdr") if detached else path
    headers.write_bytes(b"")
    path.write_bytes(b"")
    stride = {"ci16": 4, "ci8": 2}[stype]
    written, data_at = 0, 0
    for at, strt, size in records(final, detached):
        with open(headers, "ab") as f:
            f.write(with_member(final[at:at + strt], "bytes", 0x0b, bytes(8)))
        yield written
        payload = samples[data_at:data_at + size] if detached else final[at + strt:at + strt + size]
        half = len(payload) // 2 // stride * stride
        for piece in (payload[:half], payload[half:]):
            with open(path, "ab") as f:
                f.write(piece)
            written += len(piece) // stride
            yield written
        with open(headers, "r+b") as f:  # the sink fills in the segment's length
            f.seek(member_at(final[at:], "bytes", 0x0b) + at)
            f.write(struct.pack(">Q", size))
        data_at += size
        yield written


@pytest.mark.parametrize("fixture, stype, detached", [("rollover.dat", "ci16", False), ("bytes.dat", "ci8", True)],
                         ids=["attached", "detached"])
def test_a_capture_being_written_is_followed_header_by_header(tmp_path, fixture, stype, detached):
    """At every step of the sink's writing, a follow read returns exactly
    the samples written so far, never a header's bytes, and a reader opened
    there reads the same."""
    ref = source_samples(fixture, stype)
    path = tmp_path / "live.dat"
    got: list[np.ndarray] = []
    reader = None
    for written in written_as_the_sink_writes(fixture, stype, detached, path):
        if reader is None:
            reader = iqfile.Reader(path)
            reader.follow_timeout_ms = 1
        got.append(reader.read_follow(10_000))
        np.testing.assert_array_equal(np.concatenate(got), ref[:written])
        with iqfile.Reader(path) as fresh:
            assert fresh.num_samples == written
            np.testing.assert_array_equal(fresh.read(10_000), ref[:written])
    assert reader is not None and written == ref.size
    with iqfile.Reader(path) as finished:
        assert reader.metadata == finished.metadata
    reader.close()


def test_convert_follow_takes_in_headers_written_later(tmp_path):
    path = tmp_path / "live.dat"
    steps = written_as_the_sink_writes("rollover.dat", "ci16", False, path)
    next(steps), next(steps)  # the first header and a few samples
    follower = Background("convert", path, tmp_path / "o", "--follow", "--follow-timeout", "1", "--json", "-q")
    for _ in steps:
        time.sleep(0.05)
    rc, out, err = follower.finish()
    assert rc == 0, err
    assert json.loads(out)["samples"] == 350
    doc = json.loads((tmp_path / "o.sigmf-meta").read_text())
    assert [(c["core:sample_start"], c["core:frequency"], c.get("core:datetime")) for c in doc["captures"]] == [
        (0, 433.92e6, "2023-11-14T22:13:20.250000000Z"), (150, 434e6, None)]
    with iqfile.Reader(tmp_path / "o.sigmf-data") as r:
        np.testing.assert_array_equal(r.read(400), source_samples("rollover.dat", "ci16"))


@pytest.mark.parametrize("opened, output, what", [
    ("bytes.dat.hdr", "bytes.dat", "the samples"), ("bytes.dat", "bytes.dat.hdr", "the header"),
    ("hops.dat", "hops.dat", "the header and samples")], ids=["detached-samples", "detached-headers", "attached"])
def test_convert_refuses_to_write_over_the_files_it_reads(tmp_path, opened, output, what):
    for name in ("bytes.dat", "bytes.dat.hdr", "hops.dat"):
        shutil.copy(DATA / name, tmp_path / name)
    before = (tmp_path / output).read_bytes()
    proc = kestrin("convert", tmp_path / opened, tmp_path / output, "--format", "raw", "--force")
    assert proc.returncode == 1 and f"is {what} of the capture being read" in proc.stderr, proc.stderr
    assert (tmp_path / output).read_bytes() == before
