"""What listens at a server's address, for the message of a connect that
failed or timed out: a NATS server greets every new connection with an
``INFO`` line, so something that sends nothing, or something else, is not
one.

    >>> probe("nats://127.0.0.1:1").kind    # nothing listens there
    'refused'
"""

from __future__ import annotations

import socket
import urllib.parse
from dataclasses import dataclass

from .endpoint import server_list

__all__ = ["Answer", "probe", "what_answered"]

# A NATS server's greeting starts so.
_GREETING = b"INFO "


@dataclass(frozen=True)
class Answer:
    """What the first address of a server that took a connection did:
    ``kind`` is "nats" (it greeted as a NATS server does), "silent" (it sent
    nothing), "other" (it sent something else, in ``said``) or "refused"
    (no address took the connection)."""

    kind: str
    where: str
    said: str = ""

    def text(self, timeout: float) -> str:
        if self.kind == "refused":
            return f"nothing takes a connection at {self.where}"
        if self.kind == "silent":
            return (f"something at {self.where} took the connection but sent nothing in {timeout:g} s; a NATS "
                    "server greets first, so that is not one (is it the right port?)")
        if self.kind == "other":
            return (f"something at {self.where} that is not a NATS server answered"
                    + (f" {self.said!r}" if self.said else ", then closed the connection") + " (is it the right port?)")
        return f"a NATS server answers at {self.where}"


def probe(server: str, timeout: float = 1.0) -> Answer:
    """What answers at the first of SERVER's addresses that takes a connection."""
    where = ""
    for url in server_list(server):
        parsed = urllib.parse.urlsplit(url)
        host, port = parsed.hostname or "127.0.0.1", parsed.port or 4222
        where = where or f"{host}:{port}"
        try:
            with socket.create_connection((host, port), timeout=timeout) as conn:
                conn.settimeout(timeout)
                try:
                    said: bytes | None = conn.recv(256)
                except socket.timeout:
                    said = None
        except OSError:
            continue
        where = f"{host}:{port}"
        if said is None:
            return Answer("silent", where)
        if said.startswith(_GREETING):
            return Answer("nats", where)
        return Answer("other", where, said.split(b"\n", 1)[0].strip()[:60].decode("ascii", "replace"))
    return Answer("refused", where)


def what_answered(server: str, timeout: float = 1.0) -> str | None:
    """Why SERVER is not a NATS server when something else took the
    connection, else None (nothing took it, which the refusal says, or a
    NATS server greeted, and the failure lies elsewhere)."""
    answer = probe(server, timeout)
    return answer.text(timeout) if answer.kind in ("silent", "other") else None
