"""The receiver against a real nats-server, fed by a real StreamSink or by hand."""

from __future__ import annotations

import asyncio
import threading

import nats
import numpy as np
import pytest

from iqcast import StreamSink
from kestrin.receiver import DroppedFrame, End, EndOfStream, Frame, Gap, Malformed, receive
from test_receiver_frames import eos, fragments, whole

STEP = {"cf32": 0.0, "cf64": 0.0, "ci32": 2.0**-31, "ci16": 2.0**-15, "ci8": 2.0**-7}


class Listening:
    """receive() on a thread; start() returns once the subscription is live."""

    def __init__(self, endpoint: str, **kwargs):
        self.ready = threading.Event()
        self.result = None
        self.error: BaseException | None = None
        kwargs.setdefault("timeout", 20.0)

        def run():
            try:
                self.result = receive(endpoint, on_ready=self.ready.set, **kwargs)
            except BaseException as exc:
                self.error = exc
                self.ready.set()

        self.thread = threading.Thread(target=run, daemon=True)

    def __enter__(self):
        self.thread.start()
        assert self.ready.wait(10), "subscription did not come up"
        assert self.error is None, self.error
        return self

    def __exit__(self, *exc):
        self.thread.join(25)
        assert not self.thread.is_alive(), "receive() did not end"
        assert self.error is None, self.error


def blocks(seed: int = 0) -> list[np.ndarray]:
    rng = np.random.default_rng(seed)
    out = []
    for n in (1000, 1, 257):
        re, im = rng.uniform(-0.99, 0.99, (2, n))
        out.append((re + 1j * im).astype(np.complex64))
    out[1][0] = np.complex64(-1.0 + 0.5j)  # the negative full-scale value is exact on every type
    return out


def publish_by_hand(server, subject_msgs):
    async def go():
        nc = await nats.connect(server.url)
        for subject, data in subject_msgs:
            await nc.publish(subject, data)
        await nc.flush()
        await nc.close()

    asyncio.run(go())


@pytest.mark.parametrize("wire", list(STEP))
def test_every_wire_type_round_trips(nats_server, wire):
    endpoint = nats_server.endpoint(f"rt-{wire}")
    sent = blocks()
    with Listening(endpoint) as rx:
        with StreamSink(endpoint, wire) as sink:
            for i, b in enumerate(sent):
                assert sink.send(b, 2.4e6, 915e6 + i) == 0
            sink.send_eos()
            sink.drain(5000)
    res = rx.result
    assert res.end is End.EOS and res.stats.eos == 1
    assert [f.seq for f in res.frames] == [0, 1, 2]
    assert [e for e in res.events if not isinstance(e, EndOfStream)] == []
    for i, (frame, want) in enumerate(zip(res.frames, sent)):
        assert frame.format.name == wire and frame.fs == 2.4e6 and frame.fc == 915e6 + i
        got = frame.samples()
        assert got.dtype == np.complex64 and got.shape == want.shape
        err = np.abs(got.view(np.float32).astype(np.float64) - want.view(np.float32))
        assert err.max() <= STEP[wire], (wire, err.max())
    assert (res.stats.gaps, res.stats.malformed, res.stats.dropped_frames) == (0, 0, 0)


def test_fragmented_frames_reassemble(nats_server_factory):
    srv = nats_server_factory(max_payload=4096)
    endpoint = srv.endpoint("frag")
    x = (np.exp(2j * np.pi * 0.01 * np.arange(5000)) * 0.7).astype(np.complex64)
    with Listening(endpoint) as rx:
        with StreamSink(endpoint, "ci16") as sink:
            assert sink.send(x, 1e6, 0.0) == 0  # 20000 bytes: 5 fragments under 4096
            assert sink.send(x[:100], 1e6, 0.0) == 0  # fits whole
            sink.send_eos()
            sink.drain(5000)
    res = rx.result
    assert [f.fragments for f in res.frames] == [5, 1]
    assert res.stats.fragmented_frames == 1 and res.stats.dropped_frames == 0
    got = res.frames[0].samples()
    assert np.abs(got.view(np.float32) - x.view(np.float32)).max() <= 2.0**-15
    np.testing.assert_array_equal(res.frames[1].samples(), got[:100])


def test_dropped_fragment_is_reported_not_glued(nats_server_factory):
    srv = nats_server_factory(max_payload=4096)
    endpoint = srv.endpoint("lossy")
    payload = np.arange(2 * 3000, dtype="<i2").tobytes()  # 12000 bytes
    frags = fragments(0, payload, 4000)
    assert len(frags) == 3
    msgs = [("iq.lossy.CI16", f) for i, f in enumerate(frags) if i != 1]
    msgs += [("iq.lossy.CI16", whole(1)), ("iq.lossy.EOS", eos(2))]
    with Listening(endpoint) as rx:
        publish_by_hand(srv, msgs)
    res = rx.result
    assert [f.seq for f in res.frames] == [1]
    drops = [e for e in res.events if isinstance(e, DroppedFrame)]
    assert len(drops) == 1 and drops[0].seq == 0 and drops[0].received_bytes == 8000
    assert res.stats.gaps == 0 and res.end is End.EOS


def test_seq_gap_and_malformed_messages_are_counted(nats_server):
    endpoint = nats_server.endpoint("gappy")
    subj = "iq.gappy.CI16"
    msgs = [(subj, whole(0)), (subj, b"junk"), (subj, whole(1)), (subj, whole(4, magic=b"XXSTREAM")),
            (subj, whole(4)), ("iq.gappy.EOS", eos(5))]
    with Listening(endpoint) as rx:
        publish_by_hand(nats_server, msgs)
    res = rx.result
    assert [f.seq for f in res.frames] == [0, 1, 4]
    assert [e for e in res.events if isinstance(e, Gap)] == [Gap(2, 4)]
    assert len([e for e in res.events if isinstance(e, Malformed)]) == 2
    assert (res.stats.malformed, res.stats.missing_frames, res.stats.eos) == (2, 2, 1)


def test_receive_stops_on_count_and_timeout(nats_server):
    endpoint = nats_server.endpoint("limits")
    with Listening(endpoint, until_eos=False, max_frames=2) as rx:
        publish_by_hand(nats_server, [("iq.limits.CI16", whole(i)) for i in range(5)])
    assert rx.result.end is End.FRAMES and len(rx.result.frames) == 2
    res = receive(endpoint, timeout=0.3)
    assert res.end is End.TIMEOUT and res.frames == [] and res.stats.messages == 0


def test_events_go_to_the_callback_in_order(nats_server):
    endpoint = nats_server.endpoint("cb")
    seen = []
    with Listening(endpoint, on_event=seen.append) as rx:
        publish_by_hand(nats_server, [("iq.cb.CI16", whole(0)), ("iq.cb.CI16", whole(2)), ("iq.cb.EOS", eos(3))])
    assert [type(e) for e in seen] == [Frame, Gap, Frame, EndOfStream]
    assert rx.result.frames == []


def test_refused_credentials_are_the_reason_given(tmp_path):
    from conftest import NatsServer
    from kestrin.receiver import ReceiveError

    from test_cli import kestrin, one_line_error

    with NatsServer(tmp_path, config=["authorization { user: alice, password: right }"]) as srv:
        endpoint = f"nats://alice:wrong@127.0.0.1:{srv.port}/iq"
        with pytest.raises(ReceiveError) as exc:
            receive(endpoint, timeout=1, connect_timeout=0.5)
        proc = kestrin("record", endpoint, tmp_path / "rx", "--timeout", 1)
    # The server says why before it drops the socket; a bare connection reset is not the reason.
    said = f"cannot connect to nats://***@127.0.0.1:{srv.port}/iq: the server refused the credentials: " \
           "Authorization Violation"
    assert str(exc.value) == said
    one_line_error(proc, said)
    assert "wrong" not in proc.stderr and "nats: " not in proc.stderr


@pytest.mark.parametrize("answer, end", [(End.COUNT, End.COUNT), (False, End.STOPPED)])
def test_the_callback_ends_the_receive_with_its_reason(nats_server, answer, end):
    endpoint = nats_server.endpoint(f"cb-end-{end.value}")
    seen = []

    def on_event(ev):
        seen.append(ev)
        return answer if isinstance(ev, Frame) and ev.seq == 1 else None

    with Listening(endpoint, on_event=on_event, until_eos=False) as rx:
        # seq 3 after 1: the Gap and the Frame of one message are both delivered before the end takes effect.
        publish_by_hand(nats_server, [("iq.cb-end-%s.CI16" % end.value, whole(i)) for i in (0, 1, 3, 4)])
    assert rx.result.end is end
    assert [getattr(e, "seq", None) for e in seen] == [0, 1]


def test_areceive_runs_on_a_loop_the_caller_owns(nats_server):
    """As in a notebook: the loop is already running, so receive() refuses and areceive() is awaited."""
    from kestrin.receiver import areceive

    endpoint = nats_server.endpoint("own-loop")

    async def session():
        with pytest.raises(RuntimeError, match=r"await areceive"):
            receive(endpoint, timeout=0.1)
        ready = asyncio.Event()
        task = asyncio.create_task(areceive(endpoint, on_ready=ready.set, timeout=20))
        await asyncio.wait_for(ready.wait(), 10)
        nc = await nats.connect(nats_server.url)
        for i in range(3):
            await nc.publish("iq.own-loop.CI16", whole(i, comps=(i, -i)))
        await nc.publish("iq.own-loop.EOS", eos(3))
        await nc.flush()
        await nc.close()
        return await task

    res = asyncio.run(session())
    assert res.end is End.EOS and [f.seq for f in res.frames] == [0, 1, 2]
    x = res.samples()
    assert x.dtype == np.complex64 and x.tolist() == [0j, (1 - 1j) / 32768, (2 - 2j) / 32768]


def test_connect_subscribe_and_pump_compose(nats_server):
    """The three steps of areceive, put together by hand with limits and a delivery of one's own."""
    from kestrin.receiver import FrameAssembler, Limits, connect, pump, subscribe

    delivered = []

    async def session():
        nc = await connect(nats_server.url)
        try:
            source = await subscribe(nc, "steps")
            assert source.subject == "iq.steps.>"
            pub = await nats.connect(nats_server.url)
            for i in range(5):
                await pub.publish("iq.steps.CI16", whole(i))
            await pub.flush()
            await pub.close()
            asm = FrameAssembler("steps")
            end = await pump(source, asm, Limits(until_eos=False, max_samples=5),
                             lambda events: delivered.extend(events))
            return end, asm.stats
        finally:
            await nc.close()

    end, stats = asyncio.run(session())
    assert end is End.COUNT and stats.frames == 3 and stats.samples == 6  # 2 samples a frame: the third passes 5
    assert [f.seq for f in delivered] == [0, 1, 2]


def test_a_burst_larger_than_the_hand_over_queue_arrives_whole_and_in_order(nats_server):
    """Messages the pump has not taken yet wait in the client's queue, not
    dropped nor reordered by the short queue the subscription hands them over in."""
    from kestrin.receiver import FrameAssembler, Limits, connect, pump, subscribe

    async def session():
        nc = await connect(nats_server.url)
        try:
            source = await subscribe(nc, "burst")
            pub = await nats.connect(nats_server.url)
            for i in range(200):
                await pub.publish("iq.burst.CI16", whole(i, comps=(i, -i)))
            await pub.publish("iq.burst.EOS", eos(200))
            await pub.flush()
            await pub.close()
            await asyncio.sleep(0.2)  # all of it received before the pump takes the first
            delivered: list = []
            asm = FrameAssembler("burst")
            end = await pump(source, asm, Limits(until_eos=True, timeout=10), delivered.extend)
            return end, asm.stats, delivered
        finally:
            await nc.close()

    end, stats, delivered = asyncio.run(session())
    assert end is End.EOS and stats.frames == 200 and stats.gaps == 0
    assert [f.seq for f in delivered if isinstance(f, Frame)] == list(range(200))


def test_the_connection_closing_under_the_pump_ends_it(nats_server):
    from kestrin.receiver import FrameAssembler, Limits, connect, pump, subscribe

    async def session():
        nc = await connect(nats_server.url)
        source = await subscribe(nc, "closing")
        task = asyncio.ensure_future(pump(source, FrameAssembler("closing"), Limits(until_eos=True, timeout=10),
                                          lambda events: None))
        await asyncio.sleep(0.2)
        await nc.close()
        return await asyncio.wait_for(task, 5)

    assert asyncio.run(session()) is End.CLOSED
