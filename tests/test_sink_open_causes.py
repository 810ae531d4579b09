"""Why a StreamSink did not open: the fixed RuntimeError, raised from a cause
that says what the sink refused or what the NATS client reported, and the
`kestrin stream` command printing that cause."""

from __future__ import annotations

import pytest

from conftest import free_port
from kestrin.wfm import StreamSink
from test_cli import kestrin, one_line_error
from test_sink_type import OPEN_FAILED, Listener

SECRET = "c4use-Pa55"

# The NATS client's statuses, as nats.c numbers them.
NATS_NO_SERVER = 6
NATS_CONNECTION_AUTH_FAILED = 11


@pytest.fixture
def listener():
    lst = Listener()
    yield lst
    lst.sock.close()


def open_failure(endpoint: str, sample_type: str = "ci16") -> BaseException:
    """The cause of a failed open, after checking the exception it hangs from."""
    with pytest.raises(RuntimeError) as err:
        StreamSink(endpoint, sample_type)
    assert str(err.value) == OPEN_FAILED
    assert err.value.__cause__ is not None and err.value.__suppress_context__
    return err.value.__cause__


# endpoint ({live} a listener that must see no connection), sample type, what the cause says
REFUSED = {
    "real-valued type": ("nats://{live}/iq", "f32", "f32 is real-valued"),
    "bad scheme": ("NATS://{live}/iq", "ci16", 'does not start with "nats://"'),
    "one slash": ("nats:/{live}/iq", "ci16", 'does not start with "nats://"'),
    "host part too long": ("nats://alice:" + "x" * 500 + "@{live}/iq", "ci16", "(at most 504)"),
    "wildcard stream": ("nats://{live}/a.*", "ci16", "wildcard"),
    "subject too long": ("nats://{live}/" + "n" * 700, "ci16", "639"),
    "malformed list": ("nats://{live},,{live}/iq", "ci16", "malformed server list (entry '')"),
    "list port": ("nats://{live},127.0.0.1:70000/iq", "ci16", "malformed server list (entry '127.0.0.1:70000')"),
    "port zero": ("nats://127.0.0.1:0/iq", "ci16", "impossible server port '0' (a port is 1 to 65535)"),
    "port not a number": ("nats://127.0.0.1:42x/iq", "ci16", "impossible server port '42x'"),
    "NUL in a password": ("nats://alice:a%00b@{live}/iq", "ci16", "%00"),
}


@pytest.mark.parametrize("endpoint, stype, said", REFUSED.values(), ids=REFUSED.keys())
def test_refusals_say_why_without_any_network_activity(listener, endpoint, stype, said):
    cause = open_failure(endpoint.format(live=f"127.0.0.1:{listener.port}"), stype)
    assert isinstance(cause, ValueError) and said in str(cause), cause
    assert cause.nats_status == 0
    assert not listener.connection_attempted()


@pytest.mark.parametrize("userinfo", [
    "bob:s%ZZcret", "bob:secret%", "bob:secret%4", "bob:se%4gcret", "b%zob:secret", "t%k%40n",
], ids=["not-hex", "lone-at-the-end", "one-digit", "second-not-hex", "in-the-user", "in-a-token"])
def test_a_malformed_percent_escape_is_refused_unquoted(listener, userinfo):
    """A "%" that is not followed by two hex digits is no escape: the server
    would be sent another secret than the one meant."""
    cause = open_failure(f"nats://{userinfo}@127.0.0.1:{listener.port}/iq")
    assert isinstance(cause, ValueError) and "malformed percent escape" in str(cause), cause
    assert "cret" not in str(cause) and "bob" not in str(cause) and "t%k" not in str(cause)
    assert not listener.connection_attempted()


def test_a_port_past_65535_is_refused_not_wrapped(listener):
    """The client would take port P + 65536 for P and connect to whatever listens there."""
    cause = open_failure(f"nats://127.0.0.1:{listener.port + 65536}/iq")
    assert isinstance(cause, ValueError) and f"'{listener.port + 65536}'" in str(cause)
    assert not listener.connection_attempted()


@pytest.mark.parametrize("endpoint", [
    "nats://alice:{s}/x,y@127.0.0.1:{port}/iq",   # host part "alice:<secret>", an impossible port
    "nats://alice:x,{s}/y@127.0.0.1:{port}/iq",   # host part "alice:x,<secret>", a malformed list
], ids=["as-a-port", "in-a-list"])
def test_a_password_cut_at_a_slash_is_never_quoted(listener, endpoint):
    """What the first "/" cuts from a password lands in the host part; the
    cause quotes nothing of it and says how to write the "/"."""
    cause = open_failure(endpoint.format(s=SECRET, port=listener.port))
    assert SECRET not in str(cause) and "alice" not in str(cause)
    assert "%2F" in str(cause)


def test_no_server_is_the_clients_own_words():
    cause = open_failure(f"nats://127.0.0.1:{free_port()}/iq")
    assert isinstance(cause, ConnectionError)
    assert str(cause) == "No server available for connection"
    assert cause.nats_status == NATS_NO_SERVER


@pytest.fixture
def auth_server(nats_server_factory):
    return nats_server_factory(config=[f'authorization {{ user: alice, password: "{SECRET}" }}'])


@pytest.mark.parametrize("credentials", ["alice:wrong", "mallory:" + SECRET, ""], ids=["password", "user", "none"])
def test_refused_credentials_are_the_servers_words(auth_server, credentials):
    at = "@" if credentials else ""
    cause = open_failure(f"nats://{credentials}{at}127.0.0.1:{auth_server.port}/iq")
    assert isinstance(cause, ConnectionError)
    assert "Authorization Violation" in str(cause) and cause.nats_status == NATS_CONNECTION_AUTH_FAILED
    assert SECRET not in str(cause) and "wrong" not in str(cause)


# ---- the command ------------------------------------------------------------


@pytest.fixture
def capture(tmp_path):
    from test_cli import tone, write_raw

    return write_raw(tmp_path / "tx.raw", tone(16))


def test_the_stream_command_prints_the_cause(auth_server, capture):
    endpoint = f"nats://alice:wrong-{SECRET}@127.0.0.1:{auth_server.port}/iq"
    proc = kestrin("stream", capture, endpoint)
    one_line_error(proc, f"cannot open a stream sink on nats://***@127.0.0.1:{auth_server.port}/iq",
                   "Authorization Violation")
    assert "listening there" not in proc.stderr and SECRET not in proc.stderr


def test_the_stream_command_with_no_server(capture):
    proc = kestrin("stream", capture, f"nats://127.0.0.1:{free_port()}/iq")
    one_line_error(proc, "No server available for connection")
    assert "listening there" not in proc.stderr


# ---- native callers ---------------------------------------------------------

from test_reader_native import native_tests  # noqa: E402,F401  (the fixture: builds tests/native)


@pytest.mark.timeout(600)
def test_native_callers_get_the_reason_per_thread(native_tests):  # noqa: F811
    import subprocess

    done = subprocess.run([str(native_tests), "--gtest_filter=SinkOpenError.*", "--gtest_brief=1"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "runtime error" not in done.stderr and "4 tests" in done.stdout, done.stdout + done.stderr
