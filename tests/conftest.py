"""Shared fixtures: a real nats-server on a free loopback port."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _nats_server_binary() -> str:
    for cand in (shutil.which("nats-server"), "/usr/bin/nats-server", "/usr/sbin/nats-server"):
        if cand and os.access(cand, os.X_OK):
            return cand
    pytest.fail("nats-server is not installed (scripts/setup.sh installs it)")


class NatsServer:
    """One nats-server process bound to 127.0.0.1; restartable on the same port."""

    def __init__(self, workdir: Path, max_payload: int | None = None, port: int | None = None):
        self.workdir = workdir
        self.port = port or free_port()
        self.max_payload = max_payload
        self.proc: subprocess.Popen | None = None
        self.config = workdir / f"nats-{self.port}.conf"
        lines = [f"listen: 127.0.0.1:{self.port}"]
        if max_payload is not None:
            lines.append(f"max_payload: {max_payload}")
        self.config.write_text("\n".join(lines) + "\n")

    @property
    def url(self) -> str:
        return f"nats://127.0.0.1:{self.port}"

    def endpoint(self, stream: str = "iq") -> str:
        return f"{self.url}/{stream}"

    def start(self) -> "NatsServer":
        self.proc = subprocess.Popen(
            [_nats_server_binary(), "-c", str(self.config)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"nats-server exited with {self.proc.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                    if s.recv(4) == b"INFO":
                        return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nats-server did not start")

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def restart(self) -> None:
        self.stop()
        self.start()


@pytest.fixture
def nats_server_factory(tmp_path):
    """Call with max_payload=... to start a server with that limit."""
    servers: list[NatsServer] = []

    def make(max_payload: int | None = None) -> NatsServer:
        srv = NatsServer(tmp_path, max_payload=max_payload).start()
        servers.append(srv)
        return srv

    yield make
    for srv in servers:
        srv.stop()


@pytest.fixture(scope="session")
def nats_server(tmp_path_factory):
    """A default server shared by the session (1 MiB max_payload)."""
    srv = NatsServer(tmp_path_factory.mktemp("nats")).start()
    yield srv
    srv.stop()
