"""The StreamSink type: arguments and messages, endpoints, meters, the
unopened/open/closed states, re-construction, and credentials."""

from __future__ import annotations

import math
import socket

import numpy as np
import pytest

import iqcast
from conftest import NatsServer, free_port
from kestrin.wfm import StreamSink
from sinkframes import Subscriber

OPEN_FAILED = "ks_wfm_stream_sink_open failed"
CLOSED = "StreamSink is closed"
CHOICES = "(choices: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, i8)"
SECRET = "s3cr3t-Pa55"


class Listener:
    """A plain TCP listener: any connection attempt shows in its queue."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]

    def connection_attempted(self) -> bool:
        try:
            conn, _ = self.sock.accept()
        except BlockingIOError:
            return False
        conn.close()
        return True


@pytest.fixture
def listener():
    lst = Listener()
    yield lst
    lst.sock.close()


@pytest.fixture
def sink(nats_server):
    s = StreamSink(nats_server.endpoint("type"), "ci16")
    yield s
    s.close()


# ---- construction ----------------------------------------------------------


@pytest.mark.parametrize("name", ["CF32", "Ci16", "", "cf32 ", "u8", "auto"])
def test_invalid_sample_type(listener, name):
    with pytest.raises(ValueError) as err:
        StreamSink(f"nats://127.0.0.1:{listener.port}/iq", name)
    assert str(err.value) == f"invalid sample_type '{name}' {CHOICES}"
    assert not listener.connection_attempted()


@pytest.mark.parametrize("name, kind", [(n, "real-valued") for n in ("f32", "f64", "i32", "i16", "i8")] +
                         [(n, "unsigned") for n in ("cu8", "cu16", "cu32", "ru8")])
def test_real_valued_and_unsigned_types_fail_without_network(listener, name, kind):
    with pytest.raises(RuntimeError) as err:
        StreamSink(f"nats://127.0.0.1:{listener.port}/iq", name)
    assert str(err.value) == OPEN_FAILED
    assert str(err.value.__cause__) == f"sample type {name} is {kind}: a sink sends cf32, cf64, ci32, ci16 or ci8"
    assert not listener.connection_attempted()


@pytest.mark.parametrize(
    "template",
    ["NATS://127.0.0.1:{p}/iq", "Nats://127.0.0.1:{p}", "nats:/127.0.0.1:{p}/iq", "nats:127.0.0.1:{p}",
     "tls://127.0.0.1:{p}", " nats://127.0.0.1:{p}", "127.0.0.1:{p}", "", "nats:/"],
)
def test_wrong_prefix_fails_without_network(listener, template):
    with pytest.raises(RuntimeError, match=f"^{OPEN_FAILED}$"):
        StreamSink(template.format(p=listener.port), "ci16")
    assert not listener.connection_attempted()


def test_unreachable_server():
    port = free_port()  # nothing listens there
    with pytest.raises(RuntimeError) as err:
        StreamSink(f"nats://127.0.0.1:{port}/iq", "cf32")
    assert str(err.value) == OPEN_FAILED


@pytest.mark.parametrize(
    "call",
    [lambda: StreamSink(), lambda: StreamSink(42), lambda: StreamSink("nats://x", 3),
     lambda: StreamSink("nats://x", "ci16", "extra"), lambda: StreamSink(endpoint="nats://x", kind="ci16")],
    ids=["no-args", "int-endpoint", "int-type", "too-many", "bad-keyword"],
)
def test_argument_errors_are_the_interpreters(call):
    with pytest.raises(TypeError):
        call()


def test_host_part_length_limit(nats_server, listener):
    def host_part(port, length):
        tail = f"@127.0.0.1:{port}"
        return "u" * (length - len(tail)) + tail

    ok = host_part(nats_server.port, 504)
    assert len(ok) == 504
    with Subscriber(nats_server.url, "iq.long.>") as sub, StreamSink(f"nats://{ok}/long", "ci8") as s:
        assert s.send(np.zeros(2, np.complex64), 1.0, 0.0) == 0
        (frame,) = sub.frames(1)
    assert frame.subject == "iq.long.CI8"
    with pytest.raises(RuntimeError, match=f"^{OPEN_FAILED}$"):
        StreamSink(f"nats://{host_part(listener.port, 505)}/long", "ci8")
    assert not listener.connection_attempted()


@pytest.mark.parametrize(
    "stype,suffix,longest",
    [("ci16", "CI16", 631), ("cf64", "CF64", 631), ("ci8", "CI8", 632)],
)
def test_subjects_are_never_cut(nats_server, listener, stype, suffix, longest):
    # "iq." + name + "." + suffix must fit 639 characters; a name one longer
    # is refused at open instead of being published on a truncated subject.
    name = "s" * longest
    with Subscriber(nats_server.url, "iq.>") as sub, StreamSink(nats_server.endpoint(name), stype) as s:
        assert s.send(np.zeros(1, np.complex64), 1.0, 0.0) == 0
        s.send_eos()
        data, eos = sub.frames(2)
    assert data.subject == f"iq.{name}.{suffix}" and len(data.subject) <= 639
    assert eos.subject == f"iq.{name}.EOS"
    with pytest.raises(RuntimeError, match=f"^{OPEN_FAILED}$"):
        StreamSink(f"nats://127.0.0.1:{listener.port}/{name}s", stype)
    assert not listener.connection_attempted()


@pytest.mark.parametrize(
    "tail,subject",
    [("", "iq.default.CF32"), ("/", "iq.default.CF32"), ("/iq", "iq.iq.CF32"), ("/a/b", "iq.a/b.CF32"),
     ("/site.rx1", "iq.site.rx1.CF32"), ("/a*b.c>", "iq.a*b.c>.CF32")],
    ids=["none", "slash", "iq", "slashes", "dotted", "wildcard-characters-inside-tokens"],
)
def test_stream_name_from_endpoint(nats_server, tail, subject):
    with Subscriber(nats_server.url, "iq.>") as sub, StreamSink(nats_server.url + tail) as s:
        assert s.send(np.zeros(1, np.complex64), 1.0, 0.0) == 0
        (frame,) = sub.frames(1)
    assert frame.subject == subject


@pytest.mark.parametrize("name", ["*", ">", "a.*", "*.b", "a.>", "a.*.b", "a.>.b"])
def test_wildcard_stream_names_fail_without_network(listener, name):
    # A subject with a "*" or ">" token is a pattern: the server delivers it
    # only to wildcard subscriptions, and a receiver of the stream would
    # subscribe to every stream it matches.
    with pytest.raises(RuntimeError, match=f"^{OPEN_FAILED}$"):
        StreamSink(f"nats://127.0.0.1:{listener.port}/{name}", "ci16")
    assert not listener.connection_attempted()


@pytest.mark.parametrize(
    "name",
    ["a b", "a\tb", "a\r\nPUB x 1\r\nZ", "a..b", ".a", "a."],
    ids=["space", "tab", "crlf", "empty-token", "leading-dot", "trailing-dot"],
)
def test_stream_name_that_makes_no_subject(nats_server, name):
    # Whitespace would split the subject in the client's protocol line and an
    # empty token makes the server drop the message: the publish must fail
    # rather than report success for frames that go elsewhere or nowhere.
    with Subscriber(nats_server.url, ">") as sub, StreamSink(nats_server.endpoint(name), "ci16") as s:
        assert s.send(np.zeros(2, np.complex64), 1.0, 0.0) == -2
        with pytest.raises(OSError, match=r"^ks_wfm_stream_sink_send_eos failed \(rc=-2\)$"):
            s.send_eos()
        s.drain()
        assert sub.pending() == []


def test_type_facts():
    assert StreamSink is iqcast.StreamSink
    assert StreamSink.__name__ == "StreamSink" and StreamSink.__module__ == "kestrin.wfm"
    with pytest.raises(TypeError):
        type("Sub", (StreamSink,), {})
    assert StreamSink.__doc__.splitlines()[0] == "Open a stream sink (PUB) bound to a NATS subject."
    first_lines = {
        "send": "Convert a cf32 block to the wire type and publish it.",
        "send_eos": "Tell subscribers this stream has ended.",
        "drain": "Let everything already sent reach the server, then stop.",
        "close": "Release the handle and free resources.",
    }
    for name, line in first_lines.items():
        assert getattr(StreamSink, name).__doc__.splitlines()[0] == line
    for name in ("Parameters", "Returns", "Raises"):
        assert name in StreamSink.send.__doc__


# ---- meters ----------------------------------------------------------------


@pytest.mark.parametrize(
    "stype,block,peak_dbfs,clipped",
    [
        ("ci16", [0.5 + 0.25j, -0.5j], -6.020599913279624, False),
        ("ci16", [0.25 + 1.5j], 3.5218251811136247, True),
        ("ci8", [-1.5 + 0j], 3.5218251811136247, True),
        ("ci32", [1.0 + 0j], 0.0, False),  # counted as clipped, but not reported as clipped
        ("ci16", [np.inf + 0j], math.inf, True),
        ("ci16", [complex(np.nan, np.nan)], -math.inf, False),
        ("cf32", [1.5 + 9j], -math.inf, False),
        ("cf64", [1.5 + 9j], -math.inf, False),
    ],
)
def test_peak_and_clipped(nats_server, stype, block, peak_dbfs, clipped):
    with StreamSink(nats_server.endpoint("m"), stype) as s:
        s.track_clipping()
        assert s.send(np.array(block, np.complex64), 1.0, 0.0) == 0
        assert s.peak_dbfs == peak_dbfs
        assert s.clipped is clipped
        if stype.startswith("cf"):
            assert s.clip_fraction == 0.0


def test_peak_covers_every_send(sink):
    for block, peak in (([0.25], 0.25), ([0.5j], 0.5), ([0.125 - 0.125j], 0.5)):
        assert sink.send(np.array(block, np.complex64), 1.0, 0.0) == 0
        assert sink.peak_dbfs == 20 * math.log10(peak)


@pytest.mark.parametrize("track,fraction", [(True, 1 / 6), (False, 0.0)])
def test_clip_counter_counts_components(sink, track, fraction):
    # +1.0 becomes 32767 and counts as clipped; -1.0 is in range.
    sink.track_clipping(1 if track else 0)
    assert sink.send(np.array([1.0 + 0j, -1.0 - 1j, 0.5 / 32768], np.complex64), 1.0, 0.0) == 0
    assert sink.clip_fraction == fraction


def test_clip_fraction_with_tracking_switched_on_part_way(sink):
    untracked = np.full(50, 2.0 + 2.0j, np.complex64)  # 100 clipping components, not counted
    assert sink.send(untracked, 1.0, 0.0) == 0
    assert sink.clip_fraction == 0.0
    sink.track_clipping()
    tracked = np.zeros(50, np.complex64)
    tracked[:5] = 1.5 - 3.0j  # 10 clipping components
    assert sink.send(tracked, 1.0, 0.0) == 0
    assert sink.clip_fraction == 10 / 200
    sink.track_clipping(0)
    assert sink.send(untracked, 1.0, 0.0) == 0
    assert sink.clip_fraction == 10 / 300


# ---- states ----------------------------------------------------------------


def closed_calls(s):
    return {
        "send": lambda: s.send(np.zeros(1, np.complex64), 1.0, 0.0),
        "send_eos": lambda: s.send_eos(),
        "drain": lambda: s.drain(),
        "track_clipping": lambda: s.track_clipping(),
        "clip_fraction": lambda: s.clip_fraction,
        "peak_dbfs": lambda: s.peak_dbfs,
        "clipped": lambda: s.clipped,
    }


@pytest.mark.parametrize("call", list(closed_calls(None)))
def test_closed_object_refuses(sink, call):
    sink.close()
    with pytest.raises(RuntimeError) as err:
        closed_calls(sink)[call]()
    assert str(err.value) == CLOSED


def test_closed_object_close_enter_exit(sink):
    sink.close()
    assert sink.close() is None
    assert sink.__exit__(None, None, None) is None
    assert sink.__enter__() is sink
    with pytest.raises(TypeError):  # argument errors still come first
        sink.send(np.zeros(1, np.complex64))


def test_unopened_object_acts_on_a_null_sink():
    s = StreamSink.__new__(StreamSink)
    assert s.send(np.zeros(4, np.complex64), 1.0, 0.0) == -1
    assert s.send_eos() is None and s.drain() is None and s.track_clipping() is None
    assert (s.clip_fraction, s.peak_dbfs, s.clipped) == (0.0, -math.inf, False)
    assert s.close() is None
    # Closing an unopened object leaves it unopened: nothing was open.
    assert s.send(np.zeros(4, np.complex64), 1.0, 0.0) == -1
    with pytest.raises(RuntimeError, match=f"^{OPEN_FAILED}$"):
        s.__init__(f"nats://127.0.0.1:{free_port()}/iq", "ci16")
    assert s.peak_dbfs == -math.inf
    with pytest.raises(ValueError):
        s.__init__("nats://127.0.0.1:1/iq", "bad")
    assert s.clipped is False


def test_reconstruction(nats_server):
    with Subscriber(nats_server.url, "iq.>") as sub:
        s = StreamSink(nats_server.endpoint("first"), "ci16")
        assert s.send(np.array([0.5], np.complex64), 1.0, 0.0) == 0
        with pytest.raises(ValueError):
            s.__init__(nats_server.endpoint("second"), "CI8")
        assert s.send(np.array([0.5], np.complex64), 1.0, 0.0) == 0  # first sink still open
        s.__init__(nats_server.endpoint("second"), "ci8")
        assert s.peak_dbfs == -math.inf  # a new open starts its meters from zero
        assert s.send(np.array([0.25], np.complex64), 1.0, 0.0) == 0
        frames = sub.frames(3)
        assert [(f.subject, f.seq) for f in frames] == [("iq.first.CI16", 0), ("iq.first.CI16", 1),
                                                        ("iq.second.CI8", 0)]
        with pytest.raises(RuntimeError, match=f"^{OPEN_FAILED}$"):
            s.__init__(f"nats://127.0.0.1:{free_port()}/third", "ci8")
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            s.peak_dbfs
        s.__init__(nats_server.endpoint("fourth"), "cf32")  # closed -> open again
        assert s.send(np.zeros(1, np.complex64), 1.0, 0.0) == 0
        assert sub.frames(1)[0].subject == "iq.fourth.CF32"
        s.close()


def test_context_manager(nats_server):
    with StreamSink(nats_server.endpoint("cm"), "ci16") as s:
        assert isinstance(s, StreamSink)
        assert s.send(np.zeros(2, np.complex64), 1.0, 0.0) == 0
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        s.send(np.zeros(2, np.complex64), 1.0, 0.0)

    with pytest.raises(KeyError, match="boom"):
        with StreamSink(nats_server.endpoint("cm"), "ci16") as s2:
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        s2.peak_dbfs


def test_empty_block(sink):
    assert sink.send(np.zeros(0, np.complex64), 1.0, 0.0) == -4
    assert sink.send(np.zeros((3, 0), np.complex64), 1.0, 0.0) == -4
    assert sink.peak_dbfs == -math.inf


# ---- credentials -----------------------------------------------------------


@pytest.fixture
def auth_server(tmp_path):
    srv = NatsServer(tmp_path)
    srv.config.write_text(
        f"listen: 127.0.0.1:{srv.port}\nauthorization {{ user: alice, password: \"{SECRET}\" }}\n")
    srv.start()
    yield srv
    srv.stop()


def test_credentials_reach_the_server(auth_server):
    url = f"nats://alice:{SECRET}@127.0.0.1:{auth_server.port}"
    with Subscriber(url, "iq.>") as sub, StreamSink(url + "/auth", "ci16") as s:
        assert s.send(np.zeros(3, np.complex64), 1.0, 0.0) == 0
        (frame,) = sub.frames(1)
    assert frame.subject == "iq.auth.CI16"


@pytest.mark.parametrize(
    "endpoint",
    [
        "nats://alice:wrong-{secret}@127.0.0.1:{port}/iq",
        "nats://mallory:{secret}@127.0.0.1:{port}/iq",
        "NATS://alice:{secret}@127.0.0.1:{port}/iq",
        "nats://alice:{secret}{pad}@127.0.0.1:{port}/iq",
        "nats://alice:{secret}@127.0.0.1:{port}/" + "n" * 700,
    ],
    ids=["wrong-password", "wrong-user", "bad-prefix", "host-too-long", "subject-too-long"],
)
def test_credentials_never_in_messages(auth_server, capfd, endpoint):
    text = endpoint.format(secret=SECRET, port=auth_server.port, pad="x" * 500)
    with pytest.raises(RuntimeError) as err:
        StreamSink(text, "ci16")
    assert str(err.value) == OPEN_FAILED
    assert all(SECRET not in str(a) for a in err.value.args)
    with pytest.raises(ValueError) as verr:
        StreamSink(text, "CI16")
    assert SECRET not in str(verr.value)
    out, errout = capfd.readouterr()
    assert SECRET not in out and SECRET not in errout
