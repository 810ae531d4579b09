"""Endpoints naming several servers, nats://h1:4222,h2:4222/stream: the sink, the
receiver and the command take the same lists and refuse the same malformed ones."""

from __future__ import annotations

import numpy as np
import pytest

from conftest import free_port
from kestrin.endpoint import parse_endpoint, server_list
from kestrin.receiver import ReceiveError, receive
from kestrin.wfm import StreamSink
from sinkframes import Subscriber
from test_cli import kestrin
from test_receiver_nats import Listening
from test_sink_type import OPEN_FAILED, Listener

SECRET = "li5t-Pa55"

MALFORMED = {
    "empty entry": "{live},,{live}",
    "trailing comma": "{live},",
    "leading comma": ",{live}",
    "empty port": "{live},127.0.0.1:",
    "port zero": "{live},127.0.0.1:0",
    "port too large": "{live},127.0.0.1:65536",
    "port not a number": "{live},127.0.0.1:42x",
    "space in an entry": "{live}, 127.0.0.1:4222",
    "path in an entry": "{live},127.0.0.1:4222?x,h",
    "unclosed bracket": "{live},[::1:4222",
    "port not in ASCII digits": "{live},127.0.0.1:\u0664\u0662\u0662\u0662",
}


@pytest.fixture
def listener():
    lst = Listener()
    yield lst
    lst.sock.close()


@pytest.mark.parametrize("hosts", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_lists_are_refused_before_any_connect(listener, hosts):
    """The first entry is a listener: a connect attempt would show in its queue."""
    endpoint = f"nats://{hosts.format(live=f'127.0.0.1:{listener.port}')}/iq"
    with pytest.raises(RuntimeError, match=f"^{OPEN_FAILED}$"):
        StreamSink(endpoint, "ci16")
    with pytest.raises(ValueError, match="malformed server list"):
        parse_endpoint(endpoint)
    with pytest.raises(ValueError, match="malformed server list"):
        receive(endpoint, timeout=1)
    proc = kestrin("record", endpoint, "out", "--timeout", "1", check_rc=1)
    assert "malformed server list" in proc.stderr and "Traceback" not in proc.stderr
    assert not listener.connection_attempted()


@pytest.mark.parametrize("text, urls", [
    ("nats://h1:4222", ["nats://h1:4222"]),
    ("nats://a:p,w@h1", ["nats://a:p,w@h1"]),  # a comma in the password alone makes no list
    ("nats://h1:4222,h2", ["nats://h1:4222", "nats://h2"]),
    ("nats://a:p@w@h1:1,[::1]:2,10.0.0.1", ["nats://a:p@w@h1:1", "nats://a:p@w@[::1]:2", "nats://a:p@w@10.0.0.1"]),
])
def test_credentials_apply_to_every_server(text, urls):
    assert server_list(text) == urls


@pytest.mark.parametrize("password, written", [(SECRET, SECRET), ("li/5t@" + SECRET, "li%2F5t%40" + SECRET)],
                         ids=["plain", "percent-encoded"])
def test_the_first_server_down_the_second_takes_the_stream(nats_server_factory, password, written):
    """Sink and receiver both name a dead server first; the credentials reach the live one."""
    srv = nats_server_factory(config=[f'authorization {{ user: alice, password: "{password}" }}'])
    endpoint = f"nats://alice:{written}@127.0.0.1:{free_port()},127.0.0.1:{srv.port}/lst"
    block = (np.arange(256) / 512).astype(np.complex64)
    with Listening(endpoint, connect_timeout=1.0) as rx:
        with Subscriber(srv.url, "iq.lst.>", user="alice", password=password) as sub:
            with StreamSink(endpoint, "ci16") as sink:
                for _ in range(3):
                    assert sink.send(block, 1e6, 0.0) == 0
                sink.send_eos()
                sink.drain(5000)
            assert [f.seq for f in sub.frames(4)] == [0, 1, 2, 3]
    assert [f.seq for f in rx.result.frames] == [0, 1, 2] and rx.result.stats.eos == 1


def test_no_server_of_a_list_answers():
    endpoint = f"nats://127.0.0.1:{free_port()},127.0.0.1:{free_port()}/iq"
    with pytest.raises(RuntimeError, match=f"^{OPEN_FAILED}$"):
        StreamSink(endpoint, "ci16")
    with pytest.raises(ReceiveError, match="cannot connect to nats://127.0.0.1:"):
        receive(endpoint, timeout=1, connect_timeout=0.5)
