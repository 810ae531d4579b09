"""StreamSink and the real server over time: drain and close, a server that
goes away and comes back, and a send running on another thread."""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest

from kestrin.wfm import StreamSink
from sinkframes import Subscriber, decode, expected_payload, reassemble

BUSY = ("StreamSink is busy: a send() on another thread is in progress; "
        "wait for it to return before using this StreamSink")


# ---- drain and close ---------------------------------------------------------


def test_drain_delivers_everything_sent(nats_server):
    rng = np.random.default_rng(3)
    blocks = [(rng.standard_normal(4096) * 0.3 + 1j * rng.standard_normal(4096) * 0.3).astype(np.complex64)
              for _ in range(64)]
    with Subscriber(nats_server.url, "iq.drain.>") as sub:
        with StreamSink(nats_server.endpoint("drain"), "ci16") as sink:
            for b in blocks:
                assert sink.send(b, 1e6, 0.0) == 0
            sink.send_eos()
            sink.drain(timeout_ms=5000)
        frames = sub.frames(len(blocks) + 1)
    assert [f.seq for f in frames] == list(range(len(blocks) + 1))
    assert [f.payload for f in frames[:-1]] == [expected_payload(b, "ci16") for b in blocks]
    assert frames[-1].kind == 2


def test_drained_sink_refuses_everything_but_close(nats_server):
    sink = StreamSink(nats_server.endpoint("done"), "ci16")
    assert sink.send(np.zeros(8, np.complex64), 1.0, 0.0) == 0
    assert sink.drain() is None
    # Still metered although the stream layer refuses it.
    assert sink.send(np.array([0.5], np.complex64), 1.0, 0.0) == -9
    assert sink.peak_dbfs == -6.020599913279624
    with pytest.raises(OSError) as err:
        sink.send_eos()
    assert str(err.value) == "ks_wfm_stream_sink_send_eos failed (rc=-9)"
    with pytest.raises(OSError) as err:
        sink.drain()
    assert str(err.value) == "ks_wfm_stream_sink_drain failed (rc=-2)"
    assert sink.send(np.zeros(1, np.complex64), 1.0, 0.0) == -9  # the failures left it open
    sink.close()
    with pytest.raises(RuntimeError, match="^StreamSink is closed$"):
        sink.send(np.zeros(1, np.complex64), 1.0, 0.0)


@pytest.mark.parametrize("timeout_ms", [0, -1, 2000])
def test_drain_budgets(nats_server, timeout_ms):
    # 0 or less means the 5 s default; either is ample for a local server.
    with StreamSink(nats_server.endpoint("budget"), "cf32") as sink:
        assert sink.send(np.zeros(16, np.complex64), 1.0, 0.0) == 0
        assert sink.drain(timeout_ms) is None
        assert sink.send(np.zeros(1, np.complex64), 1.0, 0.0) == -9


# ---- the server goes away and comes back -------------------------------------


def test_reconnects_by_itself_after_a_server_restart(nats_server_factory):
    srv = nats_server_factory()
    block = np.linspace(-1, 1, 512, dtype=np.float32).astype(np.complex64) * (0.5 + 0.25j)
    with StreamSink(srv.endpoint("rc"), "ci16") as sink:
        with Subscriber(srv.url, "iq.rc.>") as sub:
            assert sink.send(block, 1.0, 0.0) == 0
            assert sub.frames(1)[0].seq == 0
        srv.restart()
        with Subscriber(srv.url, "iq.rc.>") as sub:
            # Sends are buffered while the client reconnects; keep sending
            # until one is published on the new server.
            deadline = time.monotonic() + 15
            got = []
            while not got and time.monotonic() < deadline:
                assert sink.send(block, 1.0, 0.0) == 0
                got = sub.pending(0.1)
            assert got, "the sink never reached the restarted server"
            sink.drain()
    frames = [decode(m) for m in got]
    assert all(f.seq > 0 and f.payload == expected_payload(block, "ci16") for f in frames)


def test_drain_is_refused_while_reconnecting(nats_server_factory):
    srv = nats_server_factory()
    with StreamSink(srv.endpoint("away"), "ci16") as sink:
        srv.stop()
        time.sleep(0.3)  # let the client notice
        assert sink.send(np.zeros(4, np.complex64), 1.0, 0.0) == 0  # buffered for later
        with pytest.raises(OSError, match=r"^ks_wfm_stream_sink_drain failed \(rc=-2\)$"):
            sink.drain()


# ---- a send running on another thread ------------------------------------------

# About 30 ms of conversion and publishing per send on a quiet machine.
BIG = np.full(4 << 20, 0.3 - 0.1j, np.complex64)


def start_send(sink, block=BIG):
    started = threading.Event()
    result = {}

    def run():
        started.set()
        try:
            result["rc"] = sink.send(block, 1e6, 0.0)
        except RuntimeError as err:
            result["error"] = str(err)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    return t, result


def call_during_send(server, op, tries=20):
    """Runs `op(sink)` while a send on another thread is inside the native
    call (seen by a property read being refused). Returns what op raised,
    the sink, the send's result and a subscriber that saw that sink's
    stream from the start (each try has a stream of its own)."""
    for attempt in range(tries):
        stream = f"busy{attempt}"
        sub = Subscriber(server.url, f"iq.{stream}.>")
        sink = StreamSink(server.endpoint(stream), "ci16")
        t, result = start_send(sink)
        inside = False
        while t.is_alive() and not inside:
            try:
                sink.clipped
            except RuntimeError:
                inside = True
        error = None
        if inside:
            try:
                op(sink)
            except RuntimeError as err:
                error = str(err)
        t.join()
        if error is not None:
            return error, sink, result, sub
        sink.close()  # the send ended before op ran: try again
        sub.close()
    pytest.fail("no call overlapped a running send")


def fragments_of(n: int, bps: int = 4, limit: int = 1048576) -> int:
    return -(-n * bps // ((limit - 88) // bps * bps))


OPS = {
    "close": lambda s: s.close(),
    "exit": lambda s: s.__exit__(None, None, None),
    "reconstruct": lambda s: s.__init__("nats://127.0.0.1:1/elsewhere", "ci8"),
    "send": lambda s: s.send(np.zeros(1, np.complex64), 1.0, 0.0),
    "send_eos": lambda s: s.send_eos(),
    "drain": lambda s: s.drain(),
    "track_clipping": lambda s: s.track_clipping(),
    "peak_dbfs": lambda s: s.peak_dbfs,
}


@pytest.mark.parametrize("op", list(OPS))
def test_calls_during_a_send_are_refused(nats_server, op):
    error, sink, result, sub = call_during_send(nats_server, OPS[op])
    with sub:
        assert error == BUSY
        assert result == {"rc": 0}
        # The record was left alone: the sink goes on as if nothing happened.
        assert sink.send(np.array([0.25j], np.complex64), 1.0, 0.0) == 0
        sink.send_eos()
        sink.drain()
        sink.close()
        frames = reassemble(sub.frames(fragments_of(len(BIG)) + 2, timeout=30))
        assert sub.pending() == []
    assert sorted(frames) == [0, 1, 2]
    assert frames[0][1] == expected_payload(BIG, "ci16")
    assert frames[2][0].kind == 2


class HeldConversion:
    """An array-like whose conversion waits for a signal: it stands for
    numpy letting go of the interpreter lock while it casts a large block,
    and holds that window open for as long as the test needs."""

    def __init__(self, block):
        self.block = block
        self.entered = threading.Event()
        self.proceed = threading.Event()

    def __array__(self, dtype=None, copy=None):
        self.entered.set()
        self.proceed.wait(10)
        return self.block


@pytest.mark.parametrize("op", list(OPS))
def test_calls_during_the_conversion_of_a_send_are_refused(nats_server, op):
    block = np.array([0.5 - 0.25j, 0.125j], np.complex64)
    with Subscriber(nats_server.url, "iq.conv.>") as sub:
        sink = StreamSink(nats_server.endpoint("conv"), "ci16")
        held = HeldConversion(block)
        t, result = start_send(sink, held)
        assert held.entered.wait(10)
        try:
            with pytest.raises(RuntimeError) as err:
                OPS[op](sink)
        finally:
            held.proceed.set()
            t.join()
        assert str(err.value) == BUSY
        assert result == {"rc": 0}
        sink.send_eos()
        sink.drain()
        sink.close()
        frames = sub.frames(2)
        assert sub.pending() == []
    assert [(f.seq, f.payload) for f in frames] == [(0, expected_payload(block, "ci16")), (1, b"")]


def test_last_reference_held_by_a_sending_thread(nats_server):
    # The bound method is the only reference: the object goes away on the
    # sending thread once the send has returned, never under it.
    results = []
    t = threading.Thread(target=lambda m: results.append(m(BIG, 1.0, 0.0)),
                         args=(StreamSink(nats_server.endpoint("last"), "ci16").send,))
    t.start()
    t.join()
    assert results == [0]


def test_other_sinks_are_independent_of_a_running_send(nats_server):
    busy = StreamSink(nats_server.endpoint("one"), "ci16")
    other = StreamSink(nats_server.endpoint("two"), "ci16")
    t, result = start_send(busy)
    assert other.send(np.zeros(4, np.complex64), 1.0, 0.0) == 0
    other.close()
    t.join()
    assert result == {"rc": 0}
    busy.close()
