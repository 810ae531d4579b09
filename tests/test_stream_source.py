"""The native assembler of iqcast.StreamSource against FrameAssembler: the
same messages give the same events, in the same order, and the same counts."""

from __future__ import annotations

import json
import random
import struct
from dataclasses import asdict

import numpy as np
import pytest

from iqcast import StreamSource
from kestrin.receiver import FrameAssembler
from kestrin.receiver.batches import Batch
from test_receiver_frames import MALFORMED, eos, fragments, header, subj, whole


def both(stream, messages, *, resume=None, finish=True):
    """Feeds MESSAGES to both assemblers; returns their events and stats."""
    py, native = FrameAssembler(stream), StreamSource(None, stream=stream)
    if resume is not None:
        py.resume_after(resume)
        native.resume_after(resume)
    got_py, got_native = [], []
    for subject, data in messages:
        got_py.append(py.feed(subject, data))
        got_native.append(Batch(native.feed(subject, data)).events())
        assert native.pending_seq == py.pending_seq
    if finish:
        got_py.append(py.finish())
        got_native.append(Batch(native.finish()).events())
    return (got_py, asdict(py.stats)), (got_native, native.stats)


def frag(seq, index, count, total, offset, piece, **kw):
    return (header(seq, b"CI", len(piece), len(piece) // 4, flags=1, **kw)
            + struct.pack("<IIQQ", index, count, total, offset) + piece)


PAYLOAD = bytes(range(24))
A, B, C = fragments(1, PAYLOAD, 8)

CASES = {
    "every wire type": [(subj(w), whole(i, w)) for i, w in enumerate(["cf32", "cf64", "ci32", "ci16", "ci8"])],
    "eos then a new sender": [(subj(), whole(0)), ("iq.iq.EOS", eos(1)), (subj(), whole(0))],
    "gap and restart": [(subj(), whole(0)), (subj(), whole(4)), (subj(), whole(2)), (subj(), whole(2))],
    "gaps of more than 2**64 frames in all": [(subj(), whole(0)), (subj(), whole(2**63)), (subj(), whole(1)),
                                              (subj(), whole(2**64 - 1))],
    "fragments in order": [(subj(), m) for m in (A, B, C)],
    "fragments out of order": [(subj(), m) for m in (C, A, B)],
    "lost fragment, then a whole frame": [(subj(), A), (subj(), C), (subj(), whole(2))],
    "lost fragment, then a later fragmented frame": [(subj(), A), *((subj(), m) for m in fragments(3, PAYLOAD, 8))],
    "duplicate fragment": [(subj(), m) for m in (A, A, B, C)],
    "fragment after its frame completed": [(subj(), m) for m in (A, B, C, B)],
    "disagreeing fragment": [(subj(), A), (subj(), fragments(1, PAYLOAD, 8, fs=2e6)[1]), (subj(), B)],
    "overlapping fragments": [(subj(), frag(2, 0, 3, 24, 0, bytes(8))), (subj(), frag(2, 1, 3, 24, 4, bytes(8))),
                              (subj(), frag(2, 2, 3, 24, 16, bytes(8)))],
    "frame pending at finish": [(subj(), whole(0)), (subj(), A)],
    "frame pending at eos": [(subj(), A), ("iq.iq.EOS", eos(2))],
    "foreign subjects": [("iq.other.CI16", whole(0)), ("iq.iq.sub.CI16", whole(0)), (subj(), whole(1))],
    "no subject": [(None, whole(0)), (None, eos(1))],
    **{f"malformed: {k}": [(subj(), whole(0)), v, (subj(), whole(1))] for k, v in MALFORMED.items()},
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_native_assembler_gives_what_the_python_one_gives(case):
    py, native = both("iq", CASES[case])
    assert native == py


@pytest.mark.parametrize("resume", [-1, 0, 5, 9])
def test_a_resumed_receive_checks_its_first_frame_alike(resume):
    py, native = both("iq", [(subj(), whole(5)), (subj(), whole(6))], resume=resume)
    assert native == py


def test_without_a_stream_only_the_last_subject_element_is_checked():
    msgs = [("x.y.CI16", whole(0)), ("x.y.CF32", whole(1)), ("anything.EOS", eos(2))]
    py, native = both(None, msgs)
    assert native == py


def _random_stream(rng: random.Random, n: int) -> list[tuple[str | None, bytes]]:
    """A stream of whole and fragmented frames of every type, damaged at
    random: messages lost, repeated, swapped, corrupted, sent to other
    subjects, and senders restarted."""
    wires = ["cf32", "cf64", "ci32", "ci16", "ci8"]
    msgs: list[tuple[str | None, bytes]] = []
    seq = 0
    for _ in range(n):
        wire = rng.choice(wires)
        r = rng.random()
        if r < 0.05:
            msgs.append(("iq.iq.EOS", eos(seq)))
        elif r < 0.35:
            bps = {"cf32": 8, "cf64": 16, "ci32": 8, "ci16": 4, "ci8": 2}[wire]
            payload = bytes(rng.randrange(256) for _ in range(bps * rng.randrange(2, 9)))
            msgs += [(subj(wire), m) for m in fragments(seq, payload, bps * rng.randrange(1, 4), wire,
                                                        fs=rng.choice([1e6, 2e6]))]
        else:
            comps = np.array([rng.randrange(-100, 100) for _ in range(2 * rng.randrange(1, 5))])
            msgs.append((subj(wire), whole(seq, wire, comps, fc=rng.choice([1e8, 2e8]))))
        seq = 0 if rng.random() < 0.03 else seq + rng.choice([1, 1, 1, 1, 2, 3])
    out: list[tuple[str | None, bytes]] = []
    for subject, data in msgs:
        r = rng.random()
        if r < 0.05:
            continue  # lost
        if r < 0.08:
            out.append((subject, data))  # repeated
        elif r < 0.11 and out:
            out.insert(len(out) - 1, (subject, data))  # swapped with the one before
            continue
        elif r < 0.15:
            cut = bytearray(data)
            cut[rng.randrange(len(cut))] ^= 1 << rng.randrange(8)
            data = bytes(cut)  # one bit flipped anywhere, header or payload
        elif r < 0.17:
            subject = rng.choice(["iq.other.CI16", "iq.iq.x.CI16", "iq.iq.CF64", None])
        out.append((subject, data))
    return out


@pytest.mark.parametrize("seed", range(8))
def test_damaged_streams_give_the_same_events_and_counts(seed):
    py, native = both("iq", _random_stream(random.Random(seed), 400))
    assert native == py
    assert py[1]["frames"] > 50 and py[1]["malformed"] > 0 and py[1]["dropped_frames"] + py[1]["gaps"] > 0


def _publish(server, messages):
    import asyncio

    import nats

    async def go():
        nc = await nats.connect(server.url)
        for subject, data in messages:
            await nc.publish(subject, data)
        await nc.flush()
        await nc.close()

    asyncio.run(go())


def _fetch_all(src, *, expect_frames, **limits):
    """Batches of SRC until EXPECT_FRAMES frames came (or 10 s passed)."""
    import time

    batches, frames, deadline = [], 0, time.monotonic() + 10
    while frames < expect_frames and time.monotonic() < deadline:
        status, raw = src.fetch(0.2, **limits)
        if status == "fed":
            batches.append(Batch(raw))
            frames += batches[-1].frames
    return batches


def _burst(stream, n=300):
    """N small frames with a change of frequency, a gap, a malformed message
    and a fragmented frame among them, then the end-of-stream frame."""
    msgs = []
    for i in range(n):
        if i == 200:
            continue  # lost
        msgs.append((f"iq.{stream}.CI16", whole(i, comps=(i, -i, i + 1, -i - 1), fc=1e8 if i < 100 else 2e8)))
        if i == 250:
            msgs.append((f"iq.{stream}.CI16", b"junk"))
    msgs += [(f"iq.{stream}.CI16", m) for m in fragments(n, bytes(range(48)), 16)]
    return msgs + [(f"iq.{stream}.EOS", eos(n + 1))]


def test_a_fetch_takes_what_waits_in_one_batch_and_stops_at_its_limits(nats_server):
    import time

    endpoint = nats_server.endpoint("nbatch")
    with StreamSource(endpoint) as src:
        msgs = _burst("nbatch")
        _publish(nats_server, msgs)
        time.sleep(0.3)
        status, raw = src.fetch(1.0, max_frames=150)
        first = Batch(raw)
        assert status == "fed" and first.frames == 150
        rest = _fetch_all(src, expect_frames=150, stop_at_eos=True)
        assert sum(b.frames for b in rest) == 150 and rest[-1].has_eos()
        native = first.events() + [e for b in rest for e in b.events()]
        # The same messages through the Python assembler one at a time.
        asm = FrameAssembler("nbatch")
        assert native == [e for s, d in msgs for e in asm.feed(s, d)]
        assert src.stats == asdict(asm.stats) and src.pending_seq is None


# Opens and closes a source again and again while a sender floods its
# subject with large frames, so that each close meets a message on its way
# in through the client's reading thread.
_CLOSE_WHILE_SENDING = """
import sys, threading
import numpy as np
from iqcast import StreamSink, StreamSource

endpoint, rounds = sys.argv[1], int(sys.argv[2])
stop = threading.Event()

def flood():
    x = np.zeros(1 << 16, np.complex64)
    with StreamSink(endpoint, "cf32") as sink:
        while not stop.is_set():
            sink.send(x, 1e6, 0.0)

sender = threading.Thread(target=flood)
sender.start()
try:
    for _ in range(rounds):
        src = StreamSource(endpoint)
        while src.fetch(1.0, max_messages=1)[0] != "fed":
            pass
        src.close()
finally:
    stop.set()
    sender.join()
print("closed", rounds)
"""


def test_a_source_closed_while_messages_arrive_frees_its_subscription_safely(nats_server):
    """The subscription is freed only once the client's reading thread can
    no longer hand it a message: freed before, a close during a flood
    locked freed memory (a crash or a hang of the receiving process)."""
    import subprocess
    import sys

    try:
        # A guard against the hang, well inside the suite's own limit.
        proc = subprocess.run([sys.executable, "-c", _CLOSE_WHILE_SENDING, nats_server.endpoint("closing"), "300"],
                              capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the receiving process hung: {hung.stderr!r}")
    assert (proc.returncode, proc.stdout) == (0, "closed 300\n"), proc.stderr


@pytest.mark.parametrize("count, captures", [(None, 4), (301, 2), (500, 3)])
def test_runs_record_what_frames_one_at_a_time_record(nats_server, tmp_path, count, captures):
    """A recorder given each batch as runs of frames writes the files a
    recorder given one frame at a time writes, a count cut inside a run included."""
    import time

    from kestrin.receiver import Frame, SigMFRecorder
    from kestrin.receiver.batches import Run

    endpoint = nats_server.endpoint("nruns")
    with StreamSource(endpoint) as src:
        _publish(nats_server, _burst("nruns"))
        time.sleep(0.3)
        batches = _fetch_all(src, expect_frames=300, max_bytes=1 << 20)
    assert len(batches) < 10  # runs of many frames, not one frame at a time
    by_run = SigMFRecorder(tmp_path / "runs", max_samples=count)
    by_frame = SigMFRecorder(tmp_path / "frames", max_samples=count)
    for b in batches:
        for piece in b.pieces():
            if isinstance(piece, Run):
                by_run.add_run(piece.first, piece.payload, piece.frame_bytes)
            else:
                by_run.note(piece)
        for ev in b.events():
            by_frame.add(ev) if isinstance(ev, Frame) else by_frame.note(ev)
    assert (by_run.frames, by_run.samples) == (by_frame.frames, by_frame.samples)
    assert by_run.samples == (count or 299 * 2 + 12)
    assert by_run.close() and by_frame.close()
    for a, b in zip(by_run.paths, by_frame.paths, strict=True):
        assert a[0].read_bytes() == b[0].read_bytes()
        meta_a, meta_b = (json.loads(p[-1].read_text()) for p in (a, b))
        for m in (meta_a, meta_b):
            m["global"].pop("core:sha512", None)
        assert meta_a["captures"] == meta_b["captures"] and meta_a["annotations"] == meta_b["annotations"]
        # The first frequency, the second, after the gap, and the fragmented frame's own.
        assert len(meta_a["captures"]) == captures


def test_a_stored_burst_is_committed_and_acknowledged_per_pull_not_per_message(nats_server_factory):
    """A durable receive of what waits in the store pulls it in a few
    requests sized by bytes, commits once per pull, in order, and leaves
    nothing unacknowledged."""
    from kestrin.receiver import End, receive
    from test_stored import make_store, send

    js = nats_server_factory(jetstream=True)
    ep = js.endpoint("perpull")
    make_store(js.url, "perpull")
    assert receive(ep, durable="pp", timeout=0.3, until_eos=False).end is End.TIMEOUT  # the consumer, made first
    send(ep, [256] * 2000)
    commits: list[int] = []
    result = receive(ep, durable="pp", on_commit=commits.append, timeout=20)
    assert result.end is End.EOS and len(result.frames) == 2000 and result.stats.gaps == 0
    assert result.store.messages == 2001 and result.store.pending == 0
    assert commits == sorted(set(commits)) and commits[-1] == result.store.last_stream_seq
    assert len(commits) <= 10  # 2001 messages of 1 KiB: one or two pulls, not a commit a message


def test_a_batch_payload_is_the_frames_bytes_and_cannot_be_changed():
    """A batch hands Python its own buffer: the frames' payloads one after the
    other, read-only (a file written behind keeps it without a copy), and
    each batch its own even when the source reuses buffers."""
    src = StreamSource(None, stream="iq")
    payloads = []
    for i, comps in enumerate([(1, 2, 3, 4), (5, 6), (-7, 8, 9, 10, 11, 12)]):
        payloads.append(src.feed(subj(), whole(i, comps=comps))[0])  # kept while the source goes on
    views = [memoryview(p) for p in payloads]
    assert [v.tobytes() for v in views] == [np.asarray(c, "<i2").tobytes()
                                            for c in [(1, 2, 3, 4), (5, 6), (-7, 8, 9, 10, 11, 12)]]
    assert all(v.readonly for v in views) and [len(p) for p in payloads] == [8, 4, 12]
    with pytest.raises(TypeError):
        views[0][0] = 0
    del views, payloads  # their buffers go back to the source for the next batches
    again = [Batch(src.feed(subj(), whole(3 + i, comps=(i, i)))) for i in range(3)]
    assert [bytes(b.payload) for b in again] == [np.asarray((i, i), "<i2").tobytes() for i in range(3)]
    assert [f.payload for b in again for f in b.events()] == [np.asarray((i, i), "<i2").tobytes() for i in range(3)]
