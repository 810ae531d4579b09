"""What someone new to the command meets first: a port that is not a NATS
server's, hints that point at the fix that works, and one JSON type per
figure."""

from __future__ import annotations

import json
import socket
import threading

import numpy as np
import pytest

from kestrin.wfm import Writer
from test_cli import kestrin, one_line_error, tone


class NotNats:
    """A TCP listener on 127.0.0.1 that takes connections and says GREETING
    (or nothing), as a web server or another service on the port would."""

    def __init__(self, greeting: bytes):
        self.greeting = greeting
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.conns: list[socket.socket] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            if self.greeting:
                conn.sendall(self.greeting)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.fixture(params=[b"", b"HTTP/1.1 400 Bad Request\r\n\r\n"], ids=["silent", "http"])
def not_nats(request):
    srv = NotNats(request.param)
    yield srv
    srv.close()


def told(not_nats) -> str:
    if not_nats.greeting:
        return f"something at 127.0.0.1:{not_nats.port} that is not a NATS server answered 'HTTP/1.1 400 Bad Request'"
    return f"something at 127.0.0.1:{not_nats.port} took the connection but sent nothing in 1 s"


def test_record_against_a_port_that_is_no_nats_server_says_what_answered(tmp_path, not_nats):
    proc = kestrin("record", f"nats://127.0.0.1:{not_nats.port}/iq", tmp_path / "rx", "--timeout", 5)
    one_line_error(proc, f"cannot connect to nats://127.0.0.1:{not_nats.port}/iq", told(not_nats))


def test_stream_against_a_port_that_is_no_nats_server_says_what_answered(tmp_path, not_nats):
    capture = tmp_path / "x.cf32"
    tone(64).astype("<c8").tofile(capture)
    proc = kestrin("stream", capture, f"nats://127.0.0.1:{not_nats.port}/iq", timeout=60)
    # The NATS client names a greeting of another protocol itself.
    one_line_error(proc, "cannot open a stream sink",
                   "got 'HTTP/1.1' instead of 'INFO'" if not_nats.greeting else told(not_nats))


def test_demo_with_a_server_that_is_not_there_says_so_before_it_starts(tmp_path):
    from conftest import free_port

    port = free_port()
    proc = kestrin("demo", "--server", f"nats://127.0.0.1:{port}", "--out", tmp_path / "demo")
    one_line_error(proc, f"--server nats://127.0.0.1:{port}: nothing takes a connection at 127.0.0.1:{port}",
                   "leave out --server")
    assert "(existing)" not in proc.stdout


@pytest.mark.parametrize("wire, x, peak", [
    pytest.param("cf32", tone(1000, amp=0.5), None, id="float-unmetered"),
    pytest.param("ci16", np.zeros(1000, np.complex64), None, id="integer-silence"),
    pytest.param("ci16", tone(1000, amp=0.5), pytest.approx(-6.02, abs=0.01), id="integer-tone"),
])
def test_the_peak_level_in_json_is_a_number_or_null(tmp_path, wire, x, peak):
    with Writer(tmp_path / "src", "sigmf", "cf32", fs=1e6) as w:
        w.write(x)
    summary = json.loads(kestrin("convert", f"{tmp_path / 'src'}.sigmf-data", tmp_path / "out", "--wire", wire,
                                 "--json", check_rc=0).stdout)
    assert summary["peak_dbfs"] == peak


def test_big_endian_floats_read_the_other_way_are_told_to_give_the_byte_order(tmp_path):
    path = tmp_path / "be.raw"
    tone(4096).astype(">c8").tofile(path)
    warnings = json.loads(kestrin("info", path, "--json", check_rc=0).stdout)["warnings"]
    assert len(warnings) == 1 and "give --endian be" in warnings[0] and "--sample-type" not in warnings[0]


def test_numbers_as_text_that_are_no_csv_are_named_as_text(tmp_path):
    path = tmp_path / "ws.dat"
    path.write_text("0.5 0.25\n-1 0\n0.1 0.2\n")
    warnings = json.loads(kestrin("info", path, "--json", check_rc=0).stdout)["warnings"]
    assert len(warnings) == 1, warnings
    assert warnings[0].startswith(f'{path} holds numbers as text ("0.5 0.25"), read as raw cf32 samples: a CSV '
                                  "capture has one sample per line, I and Q separated by a comma")


def test_values_a_self_describing_capture_declares_wrongly_are_not_blamed_on_a_hint(tmp_path):
    data = tmp_path / "odd.sigmf-data"
    np.full(512, 0x7F80_0001, "<u4").tofile(data)  # NaN patterns as cf32
    (tmp_path / "odd.sigmf-meta").write_text(json.dumps(
        {"global": {"core:datatype": "cf32_le", "core:version": "1.2.0"}, "captures": [], "annotations": []}))
    warnings = json.loads(kestrin("info", data, "--json", check_rc=0).stdout)["warnings"]
    assert len(warnings) == 1 and "declares cf32 le itself" in warnings[0] and "give --" not in warnings[0]
