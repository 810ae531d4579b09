"""StreamSink against a real nats-server, decoded by an independent nats-py
subscriber: payload bytes per wire type, header fields, fragmentation,
sequence numbers, input conversion."""

from __future__ import annotations

import re
import time

import numpy as np
import pytest

from kestrin.wfm import StreamSink
from sinkframes import WIRE, Subscriber, edge_block, expected_payload, reassemble

TYPES = list(WIRE)
F32 = np.float32


@pytest.fixture
def subscriber(nats_server):
    with Subscriber(nats_server.url, "iq.>") as sub:
        yield sub


def send_and_collect(sink: StreamSink, sub: Subscriber, iq, fs=1e6, fc=0.0, expect_messages=1):
    assert sink.send(iq, fs, fc) == 0
    return sub.frames(expect_messages)


@pytest.mark.parametrize("stype", TYPES)
def test_payload_matches_numpy(nats_server, subscriber, stype):
    iq = edge_block()
    with StreamSink(nats_server.endpoint("conv"), stype) as sink:
        (frame,) = send_and_collect(sink, subscriber, iq)
    assert frame.subject == f"iq.conv.{WIRE[stype][1]}"
    assert not frame.is_fragment
    assert frame.payload == expected_payload(iq, stype)
    assert frame.num_samples == len(iq)
    assert frame.payload_bytes == len(iq) * WIRE[stype][2] == len(frame.payload)


@pytest.mark.parametrize("stype", TYPES)
def test_fragmented_frames_reassemble_bit_for_bit(nats_server_factory, stype):
    srv = nats_server_factory(max_payload=4096)
    iq = edge_block()
    bps = WIRE[stype][2]
    total = len(iq) * bps
    chunk = (4096 - 88) // bps * bps
    count = -(-total // chunk)
    with Subscriber(srv.url) as sub, StreamSink(srv.endpoint("frag"), stype) as sink:
        assert sink.send(iq, 2.5e6, 433.92e6) == 0
        frames = sub.frames(count)
        assert sub.pending() == []
    assert [f.frag_index for f in frames] == list(range(count))
    for f in frames:
        assert f.length <= 4096
        assert f.is_fragment and f.flags == 1
        assert (f.frag_count, f.total_bytes, f.seq) == (count, total, 0)
        assert f.payload_bytes == len(f.payload) == f.num_samples * bps
        assert (f.fs, f.fc, f.kind, f.version, f.format) == (2.5e6, 433.92e6, 0, 2, WIRE[stype][0])
        assert f.subject == f"iq.frag.{WIRE[stype][1]}"
    assert all(f.payload_bytes == chunk for f in frames[:-1])
    ((_, payload),) = reassemble(frames).values()
    assert payload == expected_payload(iq, stype)


def test_fragment_boundary_at_max_payload(nats_server_factory):
    m = 4096
    srv = nats_server_factory(max_payload=m)
    fits = (m - 64) // 8
    with Subscriber(srv.url) as sub, StreamSink(srv.endpoint("edge"), "cf32") as sink:
        iq = (np.arange(fits + 1, dtype=np.float32) * (1 + 1j)).astype(np.complex64)
        assert sink.send(iq[:fits], 1.0, 2.0) == 0
        (whole,) = sub.frames(1)
        assert sink.send(iq, 1.0, 2.0) == 0
        first, second = sub.frames(2)
    assert whole.length == m and not whole.is_fragment and whole.payload == iq[:fits].tobytes()
    assert first.length == m and first.num_samples == (m - 88) // 8 and first.byte_offset == 0
    assert second.num_samples == 4 and second.length == 120 and second.byte_offset == m - 88
    assert first.frag_count == second.frag_count == 2
    assert first.total_bytes == second.total_bytes == m - 56
    assert first.seq == second.seq == 1
    assert first.payload + second.payload == iq.tobytes()


def test_cf64_fragments_on_whole_samples(nats_server_factory):
    srv = nats_server_factory(max_payload=4100)
    with Subscriber(srv.url) as sub, StreamSink(srv.endpoint("w"), "cf64") as sink:
        iq = np.full(300, 0.25 - 0.5j, np.complex64)
        assert sink.send(iq, 1.0, 0.0) == 0
        frames = sub.frames(2)
    assert frames[0].payload_bytes == (4100 - 88) // 16 * 16 == 4000
    assert frames[1].byte_offset == 4000 and frames[1].payload_bytes == 300 * 16 - 4000
    ((_, payload),) = reassemble(frames).values()
    assert payload == expected_payload(iq, "cf64")


def test_frame_that_cannot_be_fragmented(nats_server_factory):
    # 100 - 88 bytes hold no 16-byte sample: a cf64 frame too large to go
    # whole cannot be sent, yet it used its sequence number; one that fits
    # still goes.
    srv = nats_server_factory(max_payload=100)
    with Subscriber(srv.url) as sub, StreamSink(srv.endpoint("small"), "cf64") as sink:
        assert sink.send(np.zeros(3, np.complex64), 1.0, 0.0) == -4
        assert sink.send(np.zeros(2, np.complex64), 1.0, 0.0) == 0
        (frame,) = sub.frames(1)
        assert sub.pending() == []
    assert (frame.seq, frame.length) == (1, 96)


def test_header_fields_seq_and_eos(nats_server, subscriber):
    iq = np.array([0.5 + 0.25j, -0.125 - 1j], np.complex64)
    before = time.time_ns()
    with StreamSink(nats_server.endpoint("hdr"), "ci16") as sink:
        assert sink.send(iq, 48000.0, 1.5e9) == 0
        assert sink.send(iq, -1.0, -2.0) == 0
        sink.send_eos()
        frames = subscriber.frames(3)
    after = time.time_ns()
    a, b, eos = frames
    for f, fs, fc in ((a, 48000.0, 1.5e9), (b, -1.0, -2.0)):
        assert (f.magic, f.byte_order, f.format) == (b"KSSTREAM", b"EEEI", b"CI")
        assert (f.kind, f.version, f.flags, f.payload_bytes, f.num_samples) == (0, 2, 0, 8, 2)
        assert (f.fs, f.fc) == (fs, fc)
        assert before <= f.timestamp_ns <= after
        assert f.length == 64 + 8 and f.subject == "iq.hdr.CI16"
    assert a.timestamp_ns <= b.timestamp_ns <= eos.timestamp_ns
    assert [f.seq for f in frames] == [0, 1, 2]
    assert eos.subject == "iq.hdr.EOS" and eos.length == 64
    assert (eos.magic, eos.byte_order, eos.format, eos.kind, eos.version) == (b"KSSTREAM", b"EEEI", b"\0\0", 2, 2)
    assert (eos.flags, eos.payload_bytes, eos.fs, eos.fc, eos.num_samples) == (0, 0, 0.0, 0.0, 0)


STAMP_2025 = 1741064767_123456789  # 2025-03-04T05:06:07.123456789Z


@pytest.mark.parametrize("stamp", [STAMP_2025, np.int64(STAMP_2025), 0, -1, 2**63 - 1, -(2**63)],
                         ids=["2025", "numpy-int64", "epoch", "before-epoch", "int64-max", "int64-min"])
def test_given_timestamp_is_carried_exactly_by_every_fragment(nats_server_factory, stamp):
    srv = nats_server_factory(max_payload=1024)
    iq = edge_block()
    with Subscriber(srv.url) as sub, StreamSink(srv.endpoint("stamp"), "ci16") as sink:
        assert sink.send(iq[:8], 1e6, 1e8, timestamp_ns=stamp) == 0
        assert sink.send(iq, 1e6, 1e8, stamp) == 0  # fragmented
        before = time.time_ns()
        assert sink.send(iq[:8], 1e6, 1e8, None) == 0
        frames = sub.frames(1 + messages_for(len(iq), 4, 1024) + 1)
    *given, clocked = frames
    assert len(given) > 2 and all(f.timestamp_ns == int(stamp) for f in given)
    assert before <= clocked.timestamp_ns <= time.time_ns()
    # Nothing else of the frame differs from a clock-stamped one.
    assert [f.seq for f in frames] == [0] + [1] * (len(given) - 1) + [2]
    assert (given[0].payload, given[0].fs, given[0].fc) == (clocked.payload, clocked.fs, clocked.fc)


@pytest.mark.parametrize("stamp, error", [
    (1.741e18, TypeError), (True, TypeError), ("1741064767123456789", TypeError),
    (2**63, ValueError), (-(2**63) - 1, ValueError)],
    ids=["float", "bool", "str", "above-int64", "below-int64"])
def test_unusable_timestamp_is_refused_before_sending(nats_server, subscriber, stamp, error):
    with StreamSink(nats_server.endpoint("badstamp"), "cf32") as sink:
        with pytest.raises(error, match="timestamp_ns"):
            sink.send(np.zeros(4, np.complex64), 1e6, 0.0, timestamp_ns=stamp)
        assert sink.send(np.zeros(4, np.complex64), 1e6, 0.0) == 0
        (frame,) = subscriber.frames(1)
    assert frame.seq == 0 and subscriber.pending() == []


def messages_for(n: int, bps: int, limit: int) -> int:
    if 64 + n * bps <= limit:
        return 1
    chunk = (limit - 88) // bps * bps
    return -(-n * bps // chunk)


def test_seq_has_no_gaps_across_fragmented_sends_and_eos(nats_server_factory):
    srv = nats_server_factory(max_payload=1024)
    sizes = [10, 2000, 1, 700]
    rng = np.random.default_rng(11)
    blocks = [rng.uniform(-1.2, 1.2, 2 * n).astype(np.float32).view(np.complex64) for n in sizes]
    with Subscriber(srv.url) as sub, StreamSink(srv.endpoint("seq"), "ci8") as sink:
        for block in blocks:  # growing, shrinking and growing again: the scratch is reused
            assert sink.send(block, 1.0, 0.0) == 0
        assert sink.send(np.zeros(0, np.complex64), 1.0, 0.0) == -4  # refused: takes no number
        sink.send_eos()
        frames = sub.frames(sum(messages_for(n, 2, 1024) for n in sizes) + 1)
        assert sub.pending() == []
    whole = reassemble(frames)
    assert sorted(whole) == [0, 1, 2, 3, 4]
    assert [whole[s][1] for s in range(4)] == [expected_payload(b, "ci8") for b in blocks]
    assert whole[1][0].is_fragment and not whole[0][0].is_fragment
    assert whole[4][0].kind == 2 and whole[4][0].subject == "iq.seq.EOS"


@pytest.mark.parametrize("stype", ["ci16", "cf32"])
def test_two_dimensional_block_is_one_frame(nats_server, subscriber, stype):
    iq = (np.arange(1024).reshape(4, 256) / 2048).astype(np.float32) * (1 - 1j)
    iq = iq.astype(np.complex64)
    with StreamSink(nats_server.endpoint("2d"), stype) as sink:
        (frame,) = send_and_collect(sink, subscriber, iq)
    assert frame.num_samples == 1024 and not frame.is_fragment
    assert frame.payload == expected_payload(iq.reshape(-1), stype)


@pytest.mark.parametrize(
    "make,reference",
    [
        (lambda: np.array([0.5, -0.25, 1.0], np.float32), lambda: np.array([0.5, -0.25, 1.0], np.complex64)),
        (lambda: np.array([1, -2, 3], np.int16), lambda: np.array([1, -2, 3], np.complex64)),
        (lambda: np.array([0.5 + 0.5j, -1j], ">c8"), lambda: np.array([0.5 + 0.5j, -1j], np.complex64)),
        (lambda: [0.5 + 0.5j, -0.25, 1], lambda: np.array([0.5 + 0.5j, -0.25, 1], np.complex64)),
        (lambda: np.complex64(0.75 - 0.5j), lambda: np.array([0.75 - 0.5j], np.complex64)),
        (lambda: np.arange(16, dtype=np.float32).view(np.complex64)[::2],
         lambda: np.arange(16, dtype=np.float32).view(np.complex64)[::2].copy()),
        (lambda: np.frombuffer(b"\0" + np.array([0.5 - 0.5j, 0.25j], np.complex64).tobytes(), np.complex64,
                               offset=1),
         lambda: np.array([0.5 - 0.5j, 0.25j], np.complex64)),
    ],
    ids=["float32", "int16", "big-endian-c8", "list", "scalar", "strided", "unaligned"],
)
def test_inputs_are_converted_like_numpy(nats_server, subscriber, make, reference):
    with StreamSink(nats_server.endpoint("in"), "cf32") as sink:
        (frame,) = send_and_collect(sink, subscriber, make())
    assert frame.payload == reference().tobytes()


BLOCK = np.array([0.5 - 0.25j, -0.125j, 0.75], np.complex64)

# Every form of a send of BLOCK with fs 2.0 and fc 3.0.
SEND_FORMS = {
    "positional": ((BLOCK, 2.0, 3.0), {}),
    "keywords": ((), {"iq": BLOCK, "fs": 2.0, "fc": 3.0}),
    "mixed": ((BLOCK,), {"fc": 3.0, "fs": 2.0}),
    "ints": ((BLOCK, 2, 3), {}),
    "numpy-scalars": ((BLOCK, np.float64(2.0), np.float32(3.0)), {}),
    "run-time-name": ((BLOCK, 2.0), {"".join(("f", "c")): 3.0}),  # not the compiler's interned name
    "list": (([complex(z) for z in BLOCK], 2.0, 3.0), {}),
    "stamped": ((BLOCK, 2.0, 3.0, 7), {}),
    "stamped-keyword": ((BLOCK,), {"timestamp_ns": 7, "fs": 2.0, "fc": 3.0}),
    "unstamped": ((BLOCK, 2.0, 3.0), {"timestamp_ns": None}),
}


def test_every_argument_form_sends_the_same_frame(nats_server, subscriber):
    with StreamSink(nats_server.endpoint("forms"), "ci16") as sink:
        for args, kwargs in SEND_FORMS.values():
            assert sink.send(*args, **kwargs) == 0
        frames = subscriber.frames(len(SEND_FORMS))
    assert [f.seq for f in frames] == list(range(len(SEND_FORMS)))
    for name, f in zip(SEND_FORMS, frames):
        assert (f.fs, f.fc, f.num_samples, f.payload) == (2.0, 3.0, 3, expected_payload(BLOCK, "ci16")), name
        assert (f.timestamp_ns == 7) == name.startswith("stamped"), name


@pytest.mark.parametrize(
    "args,kwargs,error,message",
    [
        ((BLOCK, 2.0), {}, TypeError, "missing required argument 'fc' (pos 3)"),
        ((BLOCK, 2.0, 3.0, 4, 5), {}, TypeError, "takes at most 4 arguments (5 given)"),
        ((BLOCK, 2.0, 3.0), {"fc": 1.0}, TypeError, "given by name ('fc') and position (3)"),
        ((BLOCK, "2", 3.0), {}, TypeError, "must be real number, not str"),
        ((BLOCK,), {"fs": 2.0, "fc": None}, TypeError, "must be real number, not NoneType"),
        ((), {"iq": BLOCK, "fs": 2**2000, "fc": 0.0}, OverflowError, "int too large to convert to float"),
        ((BLOCK, 2.0, 3.0), {"f": 3.0}, TypeError, "'f' is an invalid keyword argument"),
    ],
    ids=["missing", "too-many", "twice", "str-rate", "none-frequency", "huge-int", "unknown-keyword"],
)
def test_argument_refusals_are_the_parsers(nats_server, subscriber, args, kwargs, error, message):
    with StreamSink(nats_server.endpoint("refused"), "ci16") as sink:
        with pytest.raises(error, match=re.escape(message)):
            sink.send(*args, **kwargs)
        assert sink.send(BLOCK, 2.0, 3.0) == 0
        (frame,) = subscriber.frames(1)
    assert frame.seq == 0  # nothing was sent, nor counted, for the refused call


def test_native_complex64_is_sent_as_is(nats_server, subscriber):
    # cf32 goes from the caller's buffer: the bytes, NaN payloads and negative
    # zeros included, are the array's own.
    raw = np.array([0x7FC00001, 0x80000000, 0xFF800000, 0x3F800000], np.uint32)
    iq = raw.view(np.float32).view(np.complex64)
    with StreamSink(nats_server.endpoint("raw"), "cf32") as sink:
        (frame,) = send_and_collect(sink, subscriber, iq)
    assert frame.payload == raw.astype("<u4").tobytes()


def test_unsafe_casts_raise_numpys_type_error(nats_server):
    with StreamSink(nats_server.endpoint("cast"), "ci16") as sink:
        for bad in (np.zeros(4, np.complex128), np.zeros(4, np.float64)):
            with pytest.raises(TypeError):
                sink.send(bad, 1.0, 0.0)
        assert sink.send(np.zeros(4, np.complex64), 1.0, 0.0) == 0


def test_eos_needs_room_for_its_header(nats_server_factory):
    srv = nats_server_factory(max_payload=60)
    with StreamSink(srv.endpoint("tiny"), "ci16") as sink:
        assert sink.send(np.zeros(1, np.complex64), 1.0, 0.0) == -4
        with pytest.raises(OSError, match=r"^ks_wfm_stream_sink_send_eos failed \(rc=-4\)$"):
            sink.send_eos()


@pytest.mark.parametrize(
    "stype,comps,ints,clipped",
    [
        ("ci16", [1.0, 0.0, -1.0, -1.0, 0.5 / 32768, 0.0], [32767, 0, -32768, -32768, 1, 0], 1),
        ("ci8", [-0.5 / 128, 0.99, 0.995, 0.0], [-1, 127, 127, 0], 1),
        ("ci32", [0.5, np.nextafter(F32(1), F32(0)), 1.0, -1.0], [1 << 30, 2**31 - 128, 2**31 - 1, -(2**31)], 1),
        ("ci16", [np.inf, -np.inf], [32767, -32768], 2),
        ("ci8", [np.nan, -np.nan, 1.5 / 128, -1.5 / 128], [0, 0, 2, -2], 0),
    ],
    ids=["ci16-full-scale", "ci8-near-full-scale", "ci32-full-scale", "infinities", "nan-and-ties"],
)
def test_integer_conversion_examples(nats_server, subscriber, stype, comps, ints, clipped):
    iq = np.array(comps, np.float32).view(np.complex64)
    with StreamSink(nats_server.endpoint("ex"), stype) as sink:
        sink.track_clipping()
        (frame,) = send_and_collect(sink, subscriber, iq)
        assert sink.clip_fraction == clipped / len(comps)
    bits = WIRE[stype][3]
    assert np.frombuffer(frame.payload, {8: "i1", 16: "<i2", 32: "<i4"}[bits]).tolist() == ints


@pytest.mark.parametrize(
    "fs,fc",
    [(np.nan, 0.0), (np.inf, 0.0), (-np.inf, 1e6), (48000.0, np.nan), (48000.0, -np.inf)],
    ids=["fs-nan", "fs-inf", "fs-minus-inf", "fc-nan", "fc-minus-inf"],
)
def test_non_finite_fs_or_fc_is_refused(nats_server, subscriber, fs, fc):
    # A receiver writes fs and fc into its metadata, where NaN and infinity
    # have no JSON form: the block is refused before it is metered or sent,
    # and it takes no sequence number.
    with StreamSink(nats_server.endpoint("nf"), "ci16") as sink:
        sink.track_clipping()
        assert sink.send(np.full(8, 1.5 + 1.5j, np.complex64), fs, fc) == -4
        assert (sink.peak_dbfs, sink.clip_fraction) == (-np.inf, 0.0)
        assert sink.send(np.zeros(2, np.complex64), 1.0, 2.0) == 0
        (frame,) = subscriber.frames(1)
        assert subscriber.pending() == []
    assert (frame.seq, frame.fs, frame.fc) == (0, 1.0, 2.0)


def peak_rss_bytes() -> int:
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def test_unsendable_frames_are_refused_before_conversion(nats_server_factory):
    # 88 bytes leave no room for a fragment's samples: a ci16 frame too large
    # to go whole cannot be sent. It still takes its sequence number (the
    # subscriber sees the gap), but the clipping block is never converted,
    # so the meters do not move.
    srv = nats_server_factory(max_payload=88)
    with Subscriber(srv.url) as sub, StreamSink(srv.endpoint("nf"), "ci16") as sink:
        sink.track_clipping()
        assert sink.send(np.full(7, 1.5, np.complex64), 1.0, 0.0) == -4
        assert (sink.peak_dbfs, sink.clip_fraction) == (-np.inf, 0.0)
        assert sink.send(np.full(6, 0.5, np.complex64), 1.0, 0.0) == 0
        (frame,) = sub.frames(1)
    assert (frame.seq, frame.length) == (1, 88)


def test_payload_over_4_gib_is_refused_before_conversion(nats_server):
    # 2^30 ci16 samples make a 4 GiB payload. np.zeros leaves the 8 GiB input
    # unmapped until it is read, so a sink that converted it first would show
    # both in the peak meter and in gigabytes of resident memory.
    iq = np.zeros(1 << 30, np.complex64)
    iq[0] = 1.5
    with StreamSink(nats_server.endpoint("big"), "ci16") as sink:
        before = peak_rss_bytes()
        assert sink.send(iq, 1.0, 0.0) == -7
        assert peak_rss_bytes() - before < 64 << 20
        assert sink.peak_dbfs == -np.inf
