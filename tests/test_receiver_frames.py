"""FrameAssembler on hand-built frames: decoding, reassembly, losses, junk."""

from __future__ import annotations

import struct

import numpy as np
import pytest

from kestrin.receiver import (
    DroppedFrame,
    EndOfStream,
    Frame,
    FrameAssembler,
    Gap,
    Malformed,
    Restart,
    parse_endpoint,
    redact_endpoint,
)

HDR = "<8s4s2sHHHIQqddQ"
# code, subject suffix, component dtype, full scale
FORMATS = {
    "cf32": (b"CF", "CF32", "<f4", 1.0),
    "cf64": (b"CD", "CF64", "<f8", 1.0),
    "ci32": (b"CL", "CI32", "<i4", 2.0**31),
    "ci16": (b"CI", "CI16", "<i2", 2.0**15),
    "ci8": (b"CB", "CI8", "<i1", 2.0**7),
}


def header(seq, code=b"CI", payload_bytes=0, nsamp=0, *, kind=0, flags=0, fs=1e6, fc=1e8, ts=1_700_000_000_000_000_000,
           magic=b"KSSTREAM", order=b"EEEI", version=2):
    return struct.pack(HDR, magic, order, code, kind, version, flags, payload_bytes, seq, ts, fs, fc, nsamp)


def whole(seq, wire="ci16", comps=(1, 2, 3, 4), **kw):
    code, _, dt, _ = FORMATS[wire]
    payload = np.asarray(comps, dtype=dt).tobytes()
    bps = 2 * np.dtype(dt).itemsize
    return header(seq, code, len(payload), len(payload) // bps, **kw) + payload


def eos(seq, **kw):
    return header(seq, b"\0\0", 0, 0, kind=2, fs=0.0, fc=0.0, **kw)


def fragments(seq, payload, chunk, wire="ci16", **kw):
    code, _, dt, _ = FORMATS[wire]
    bps = 2 * np.dtype(dt).itemsize
    count = -(-len(payload) // chunk)
    out = []
    for i in range(count):
        piece = payload[i * chunk:(i + 1) * chunk]
        out.append(header(seq, code, len(piece), len(piece) // bps, flags=1, **kw)
                   + struct.pack("<IIQQ", i, count, len(payload), i * chunk) + piece)
    return out


def subj(wire="ci16", stream="iq"):
    return f"iq.{stream}.{FORMATS[wire][1]}"


def feed_all(asm, msgs, subject=None):
    events = []
    for m in msgs:
        events += asm.feed(subject if subject is not None else subj(), m)
    return events


@pytest.mark.parametrize("wire", list(FORMATS))
def test_whole_frame_decodes_at_unit_scale(wire):
    code, suffix, dt, scale = FORMATS[wire]
    info = np.iinfo(dt) if np.dtype(dt).kind == "i" else None
    comps = [info.max, info.min, 1, -1, 0, 7] if info else [0.25, -1.5, 1e-3, 3.0, 0.0, -0.0]
    asm = FrameAssembler("iq")
    (ev,) = asm.feed(f"iq.iq.{suffix}", whole(5, wire, comps, fs=2.4e6, fc=915e6, ts=42))
    assert isinstance(ev, Frame)
    assert (ev.seq, ev.fs, ev.fc, ev.timestamp_ns, ev.num_samples, ev.format.name) == (5, 2.4e6, 915e6, 42, 3, wire)
    x = ev.samples()
    assert x.dtype == np.complex64 and x.shape == (3,)
    want = np.asarray(comps, dtype=np.float64) / scale
    np.testing.assert_array_equal(x.view(np.float32), want.astype(np.float32))
    np.testing.assert_array_equal(ev.wire().ravel(), np.asarray(comps, dtype=dt))
    assert asm.stats.frames == 1 and asm.stats.samples == 3 and asm.stats.malformed == 0


def test_end_of_stream_and_sequence():
    asm = FrameAssembler("iq")
    evs = feed_all(asm, [whole(0), whole(1)]) + asm.feed("iq.iq.EOS", eos(2, ts=99))
    assert [type(e) for e in evs] == [Frame, Frame, EndOfStream]
    assert evs[-1] == EndOfStream(2, 99)
    assert asm.stats.eos == 1 and asm.stats.gaps == 0 and asm.stats.first_seq == 0 and asm.stats.last_seq == 2


@pytest.mark.parametrize("order", [[0, 1, 2, 3], [2, 0, 3, 1]])
def test_fragments_reassemble_by_byte_offset(order):
    payload = np.arange(2 * 37, dtype="<i2").tobytes()  # 37 samples, 148 bytes
    frags = fragments(3, payload, 40)
    assert len(frags) == 4
    asm = FrameAssembler("iq")
    evs = feed_all(asm, [frags[i] for i in order])
    (frame,) = evs
    assert isinstance(frame, Frame) and frame.seq == 3 and frame.fragments == 4
    assert frame.payload == payload
    assert asm.stats.fragmented_frames == 1 and asm.stats.dropped_frames == 0


@pytest.mark.parametrize("lost", [0, 1, 3])
def test_lost_fragment_drops_the_frame_and_never_glues(lost):
    payload = np.arange(2 * 37, dtype="<i2").tobytes()
    frags = fragments(3, payload, 40)
    del frags[lost]
    asm = FrameAssembler("iq")
    evs = feed_all(asm, frags + [whole(4)])
    kinds = [type(e) for e in evs]
    assert kinds == [DroppedFrame, Frame]
    drop, nxt = evs
    assert drop.seq == 3 and drop.total_bytes == 148 and drop.received_bytes < 148
    assert nxt.seq == 4 and nxt.num_samples == 2
    assert asm.stats.frames == 1 and asm.stats.dropped_frames == 1 and asm.stats.gaps == 0


def test_incomplete_frame_at_eos_and_at_finish():
    payload = bytes(range(200)) * 2
    asm = FrameAssembler("iq")
    evs = feed_all(asm, fragments(0, payload, 100)[:-1]) + asm.feed("iq.iq.EOS", eos(1))
    assert [type(e) for e in evs] == [DroppedFrame, EndOfStream]
    asm2 = FrameAssembler("iq")
    assert feed_all(asm2, fragments(0, payload, 100)[:2]) == []
    assert asm2.pending_seq == 0
    (drop,) = asm2.finish()
    assert isinstance(drop, DroppedFrame) and drop.received_bytes == 200 and drop.total_bytes == 400


def test_seq_gap_and_restart_are_reported():
    asm = FrameAssembler("iq")
    evs = feed_all(asm, [whole(10), whole(11), whole(15), whole(0)])
    gaps = [e for e in evs if isinstance(e, Gap)]
    assert gaps == [Gap(12, 15)] and gaps[0].missing == 3
    assert [e for e in evs if isinstance(e, Restart)] == [Restart(15, 0)]
    assert asm.stats.first_seq == 10
    assert (asm.stats.gaps, asm.stats.missing_frames, asm.stats.restarts, asm.stats.frames) == (1, 3, 1, 4)


def _frag_with(**changes):
    base = dict(frag_index=0, frag_count=2, total_bytes=8, byte_offset=0)
    base.update(changes)
    piece = b"\1\0\2\0"
    return (header(0, b"CI", len(piece), 1, flags=1)
            + struct.pack("<IIQQ", base["frag_index"], base["frag_count"], base["total_bytes"], base["byte_offset"])
            + piece)


MALFORMED = {
    "empty": (subj(), b""),
    "shorter than a header": (subj(), whole(0)[:40]),
    "bad magic": (subj(), whole(0, magic=b"KSSTREAX")),
    "big-endian marker": (subj(), whole(0, order=b"IEEE")),
    "version 1": (subj(), whole(0, version=1)),
    "unknown kind": (subj(), whole(0, kind=1)),
    "unknown format": (subj(), header(0, b"CX", 4, 1) + b"\0" * 4),
    "payload_bytes too big": (subj(), header(0, b"CI", 12, 3) + b"\0" * 8),
    "num_samples disagrees": (subj(), header(0, b"CI", 8, 3) + b"\0" * 8),
    "trailing junk": (subj(), whole(0) + b"\0"),
    "subject of another type": (subj("cf32"), whole(0)),
    "eos on a data subject": (subj(), eos(0)),
    "eos with payload": ("iq.iq.EOS", header(0, b"\0\0", 4, 0, kind=2) + b"\0" * 4),
    "fragment header cut": (subj(), header(0, b"CI", 0, 0, flags=1) + b"\0" * 10),
    "frag_index past count": (subj(), _frag_with(frag_index=2)),
    "zero frag_count": (subj(), _frag_with(frag_count=0)),
    "bytes outside total": (subj(), _frag_with(byte_offset=6)),
    "total not whole samples": (subj(), _frag_with(total_bytes=10)),
}


@pytest.mark.parametrize("case", list(MALFORMED))
def test_malformed_messages_are_counted_and_skipped(case):
    subject, data = MALFORMED[case]
    asm = FrameAssembler("iq")
    evs = asm.feed(subject, data)
    assert len(evs) == 1 and isinstance(evs[0], Malformed), evs
    assert evs[0].size == len(data) and evs[0].reason
    assert asm.stats.malformed == 1 and asm.stats.frames == 0
    # The assembler carries on and the junk took no sequence number.
    (ok,) = asm.feed(subj(), whole(0))
    assert isinstance(ok, Frame) and asm.stats.gaps == 0


def test_inconsistent_fragments_drop_the_frame():
    payload = bytes(16)
    a, b = fragments(7, payload, 8)
    _, b_other = fragments(7, payload, 8, fs=2e6)
    asm = FrameAssembler("iq")
    evs = feed_all(asm, [a, b_other, b])
    assert [type(e) for e in evs[:2]] == [Malformed, DroppedFrame]
    assert asm.stats.frames == 0 and asm.stats.dropped_frames == 1


def test_overlapping_fragments_are_not_glued():
    def frag(i, off, piece):
        return (header(2, b"CI", len(piece), len(piece) // 4, flags=1) + struct.pack("<IIQQ", i, 3, 24, off) + piece)

    # Three fragments, 24 bytes in all, but the second overlaps the first and
    # leaves bytes 12 to 15 uncovered.
    asm = FrameAssembler("iq")
    evs = feed_all(asm, [frag(0, 0, bytes(8)), frag(1, 4, bytes(8)), frag(2, 16, bytes(8))])
    assert [type(e) for e in evs] == [DroppedFrame]
    assert asm.stats.frames == 0 and asm.stats.dropped_frames == 1


def test_duplicate_fragment_is_malformed_not_counted_twice():
    payload = bytes(range(24))
    a, b, c = fragments(1, payload, 8)
    asm = FrameAssembler("iq")
    evs = feed_all(asm, [a, a, b, c])
    assert [type(e) for e in evs] == [Malformed, Frame]
    assert evs[1].payload == payload


def test_other_streams_below_ours_are_ignored():
    asm = FrameAssembler("iq")
    assert asm.feed("iq.iq.sub.CI16", whole(0)) == []
    assert asm.stats.foreign == 1 and asm.stats.malformed == 0
    # A stream name that itself holds dots.
    asm2 = FrameAssembler("a.b")
    (ev,) = asm2.feed("iq.a.b.CI16", whole(0))
    assert isinstance(ev, Frame)


def test_waveform_package_re_exports_the_receiver():
    import kestrin.receiver as rx
    import kestrin.wfm as wfm

    for name in ("FrameAssembler", "Frame", "EndOfStream", "Gap", "DroppedFrame", "Malformed", "ReceiveError", "receive",
                 "parse_endpoint"):
        assert getattr(wfm, name) is getattr(rx, name)


def test_subject_none_skips_the_subject_check():
    asm = FrameAssembler()
    (ev,) = asm.feed(None, whole(0, "ci8", (1, 2)))
    assert isinstance(ev, Frame) and ev.format.name == "ci8"


@pytest.mark.parametrize("endpoint, server, stream", [
    ("nats://127.0.0.1:4222/iq", "nats://127.0.0.1:4222", "iq"),
    ("nats://127.0.0.1:4222/", "nats://127.0.0.1:4222", "default"),
    ("nats://127.0.0.1:4222", "nats://127.0.0.1:4222", "default"),
    ("nats://h:1/a/b", "nats://h:1", "a/b"),
    ("nats://u:p@h:1/x.y", "nats://u:p@h:1", "x.y"),
])
def test_parse_endpoint_matches_the_sink(endpoint, server, stream):
    assert parse_endpoint(endpoint) == (server, stream)


@pytest.mark.parametrize("endpoint", ["NATS://h:1/iq", "tcp://h:1/iq", "h:1/iq", "nats://", "nats:///iq"])
def test_parse_endpoint_refuses(endpoint):
    with pytest.raises(ValueError):
        parse_endpoint(endpoint)


@pytest.mark.parametrize("endpoint, shown", [
    ("nats://user:secret@h:4222/iq", "nats://***@h:4222/iq"),
    ("nats://tok@h:4222", "nats://***@h:4222"),
    ("nats://u:p@ss@h:1/s", "nats://***@h:1/s"),
    # An "@" in the stream name cannot be told from a password holding "/"
    # (nats://u:pa/ss@h/x): all before the last "@" is hidden, host or not.
    pytest.param("nats://h:1/s@x", "nats://***@x", id="at-in-the-stream-name"),
    pytest.param("nats:/u:p@h:1/s", "nats:/***@h:1/s", id="one-slash"),
    ("nats://h:4222/iq", "nats://h:4222/iq"),
])
def test_redact_endpoint(endpoint, shown):
    assert redact_endpoint(endpoint) == shown
