"""Credentials that hold "/", "@", ":" or "%", written percent-encoded, reach
the server from the sink, the receiver and the commands; a raw "/" stays the
start of the stream name. A lone server's impossible port is refused before
any connection is tried."""

from __future__ import annotations

import json

import numpy as np
import pytest

from conftest import free_port
from kestrin.endpoint import client_arguments, parse_endpoint
from kestrin.receiver import ReceiveError, receive
from kestrin.wfm import StreamSink
from sinkframes import Subscriber
from test_cli import Background, kestrin, tone, write_raw
from test_receiver_nats import Listening
from test_sink_type import OPEN_FAILED, Listener

BLOCK = (np.arange(64) / 128).astype(np.complex64)

# (user, password) in the server's configuration, and how an endpoint writes them
CREDENTIALS = {
    "slash": (("carol", "pa/ss"), "carol:pa%2Fss"),
    "at, colon, comma": (("ca:rol", "p@ss/w,rd"), "ca%3Arol:p%40ss%2Fw,rd"),
    "raw at": (("carol", "p@ss"), "carol:p@ss"),
    "percent": (("carol", "100%"), "carol:100%25"),
    "not ascii": (("carol", "p\u00e4ss"), "carol:p%C3%A4ss"),
    "token": (("t/k@n", None), "t%2Fk%40n"),
}


def authorization(user: str, password: str | None) -> str:
    if password is None:
        return f'authorization {{ token: "{user}" }}'
    return f'authorization {{ user: "{user}", password: "{password}" }}'


@pytest.mark.parametrize("secret, userinfo", CREDENTIALS.values(), ids=CREDENTIALS.keys())
def test_encoded_credentials_reach_the_server(nats_server_factory, secret, userinfo):
    """The frames of a sink opened on the encoded endpoint reach a receiver
    on the same endpoint and a subscriber given the credentials as they are."""
    user, password = secret
    srv = nats_server_factory(config=[authorization(user, password)])
    endpoint = f"nats://{userinfo}@127.0.0.1:{srv.port}/cred"
    given = {"token": user} if password is None else {"user": user, "password": password}
    with Listening(endpoint, connect_timeout=2.0) as rx, Subscriber(srv.url, "iq.cred.>", **given) as sub:
        with StreamSink(endpoint, "ci16") as sink:
            assert sink.send(BLOCK, 1e6, 0.0) == 0
            sink.send_eos()
            sink.drain(5000)
        assert [f.seq for f in sub.frames(2)] == [0, 1]
    assert [f.seq for f in rx.result.frames] == [0] and rx.result.stats.eos == 1


@pytest.mark.parametrize("endpoint, urls, given", [
    ("nats://carol:pa%2Fss@h:1", ["nats://h:1"], {"user": "carol", "password": "pa/ss"}),
    ("nats://t%40k@h1:1,[::1]:2", ["nats://h1:1", "nats://[::1]:2"], {"token": "t@k"}),
    ("nats://u:@h", ["nats://h"], {"user": "u", "password": ""}),
    ("nats://h:1", ["nats://h:1"], {}),
])
def test_client_arguments(endpoint, urls, given):
    assert client_arguments(endpoint) == {"servers": urls, **given}


@pytest.mark.parametrize("userinfo", ["carol:s%ZZcret", "carol:100%", "carol:50%2", "c%g1rol:pw", "t%k"],
                         ids=["not-hex", "lone-at-the-end", "one-digit", "in-the-user", "in-a-token"])
def test_a_malformed_percent_escape_is_refused_before_any_connect(listener, tmp_path, userinfo):
    """Taken as it stands it would send another secret than the one meant
    (a "%" written for %25), which the server refuses with no word of why."""
    endpoint = f"nats://{userinfo}@127.0.0.1:{listener.port}/iq"
    said = 'the credentials hold a "%" that is not followed by two hex digits (a "%" itself is written %25)'
    for call in (parse_endpoint, client_arguments, lambda ep: receive(ep, timeout=1)):
        with pytest.raises(ValueError) as err:
            call(endpoint)
        assert str(err.value) == said
    proc = kestrin("record", endpoint, tmp_path / "rx", "--timeout", 1)
    assert proc.returncode == 1 and said in proc.stderr and "Traceback" not in proc.stderr, proc.stderr
    assert userinfo not in proc.stderr
    assert not listener.connection_attempted()


def test_the_commands_take_encoded_credentials(nats_server_factory, tmp_path):
    srv = nats_server_factory(config=[authorization("carol", "pa/ss")])
    endpoint = f"nats://carol:pa%2Fss@127.0.0.1:{srv.port}/cli"
    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--timeout", 30, "--json")
    rec.wait_for("listening on iq.cli.>")
    stream = kestrin("stream", write_raw(tmp_path / "tx.raw", tone(3000)), endpoint, "--block", 1000, "--fs", "1M")
    assert stream.returncode == 0, stream.stderr
    rc, out, err = rec.finish()
    assert rc == 0, err
    assert json.loads(out)["samples"] == 3000
    assert "pa%2Fss" not in stream.stderr + err and "carol" not in stream.stderr + err


def test_a_raw_slash_still_starts_the_stream_name():
    """nats://carol:pa/ss@host/iq cannot be told from host "carol", port "pa"
    and stream "ss@host/iq": it is read so, and refused for its port without
    quoting it."""
    endpoint = "nats://carol:pa/ss@127.0.0.1:4232/iq"
    with pytest.raises(ValueError) as err:
        parse_endpoint(endpoint)
    assert "%2F" in str(err.value) and "'pa'" not in str(err.value) and "carol" not in str(err.value)


# ---- impossible ports -----------------------------------------------------------


@pytest.fixture
def listener():
    lst = Listener()
    yield lst
    lst.sock.close()


@pytest.mark.parametrize("port", ["0", "{wrapped}", "65536", "42x", "-1", "\u0663"],
                         ids=["zero", "wraps-to-the-listener", "65536", "not-a-number", "negative", "arabic-digit"])
def test_an_impossible_port_is_refused_before_any_connect(listener, tmp_path, port):
    port = port.format(wrapped=listener.port + 65536)
    endpoint = f"nats://127.0.0.1:{port}/iq"
    said = f"impossible server port {port!r}"
    with pytest.raises(ValueError, match=said):
        parse_endpoint(endpoint)
    with pytest.raises(ValueError, match=said):
        receive(endpoint, timeout=1)
    with pytest.raises(RuntimeError, match=f"^{OPEN_FAILED}$") as err:
        StreamSink(endpoint, "ci16")
    assert said in str(err.value.__cause__)
    for proc in (kestrin("record", endpoint, tmp_path / "rx", "--timeout", 1),
                 kestrin("stream", write_raw(tmp_path / "tx.raw", tone(16)), endpoint)):
        assert proc.returncode == 1 and said in proc.stderr and "Traceback" not in proc.stderr, proc.stderr
    assert not listener.connection_attempted()


@pytest.mark.parametrize("server", ["h", "h:", "h:4222", "h:04222", "[::1]", "[::1]:4222", "u:p@h:1", "u:p:q@h"])
def test_possible_ports_parse_as_before(server):
    assert parse_endpoint(f"nats://{server}/iq") == (f"nats://{server}", "iq")


def test_a_possible_port_with_nothing_there_is_a_connect_failure():
    with pytest.raises(ReceiveError, match="cannot connect"):
        receive(f"nats://127.0.0.1:{free_port()}/iq", timeout=1, connect_timeout=0.5)
