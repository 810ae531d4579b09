"""Shared fixtures: real nats-server processes on free loopback ports."""

from __future__ import annotations

from pathlib import Path

import pytest

from kestrin import natsserver
from kestrin.natsserver import NatsServerError, free_port

__all__ = ["NatsServer", "free_port"]


class NatsServer(natsserver.NatsServer):
    """kestrin's server, with its configuration file under the name the
    tests edit it by (``config``) before they start it."""

    @property
    def config(self) -> Path:
        return self.config_path


def _start(workdir: Path, **kwargs) -> NatsServer:
    try:
        return NatsServer(workdir, **kwargs).start()
    except NatsServerError as exc:
        pytest.fail(f"{exc} (scripts/setup.sh installs it)")


@pytest.fixture
def nats_server_factory(tmp_path):
    """Call with max_payload=... (or any NatsServer option) to start a server."""
    servers: list[NatsServer] = []

    def make(**kwargs) -> NatsServer:
        srv = _start(tmp_path, **kwargs)
        servers.append(srv)
        return srv

    yield make
    for srv in servers:
        srv.close()


@pytest.fixture(scope="session")
def nats_server(tmp_path_factory):
    """A default server shared by the session (1 MiB max_payload)."""
    srv = _start(tmp_path_factory.mktemp("nats"))
    yield srv
    srv.close()
