"""Stream endpoints, ``nats://HOST[:PORT][/STREAM]``, read by the sink's rules.

    >>> from kestrin.endpoint import parse_endpoint, redact_endpoint, server_list, subject_problem
    >>> parse_endpoint("nats://127.0.0.1:4222/iq")
    ('nats://127.0.0.1:4222', 'iq')
    >>> server_list("nats://u:pw@h1:4222,h2:4222")
    ['nats://u:pw@h1:4222', 'nats://u:pw@h2:4222']
    >>> redact_endpoint("nats://alice:secret@host:4222/iq")
    'nats://***@host:4222/iq'
    >>> subject_problem("a..b")
    'has an empty part between dots'
"""

from __future__ import annotations

import re

__all__ = ["DEFAULT_STREAM", "ENDPOINT_PREFIX", "parse_endpoint", "redact_endpoint", "redact_urls", "server_list",
           "subject_prefix", "subject_problem"]

ENDPOINT_PREFIX = "nats://"
DEFAULT_STREAM = "default"


def parse_endpoint(endpoint: str) -> tuple[str, str]:
    """Split ``nats://HOST[/STREAM]`` into (server URL, stream name).

    The rules are the sink's: the prefix is compared exactly, the host part
    runs to the first "/" after it, the stream name is everything after that
    "/" taken verbatim, and "default" when it is empty or absent.
    """
    if not isinstance(endpoint, str) or not endpoint.startswith(ENDPOINT_PREFIX):
        raise ValueError(f"endpoint must start with {ENDPOINT_PREFIX!r}: {redact_endpoint(str(endpoint))}")
    rest = endpoint[len(ENDPOINT_PREFIX):]
    host, slash, stream = rest.partition("/")
    if not host:
        raise ValueError(f"endpoint has no host: {redact_endpoint(endpoint)}")
    server_list(ENDPOINT_PREFIX + host)  # a malformed list is refused here, before any connect
    return ENDPOINT_PREFIX + host, (stream if slash and stream else DEFAULT_STREAM)


# One entry of a server list: a name or IPv4 address, or a bracketed IPv6
# address, with an optional port.
_SERVER_ENTRY = re.compile(r"(?:[A-Za-z0-9._-]+|\[[0-9A-Fa-f:.]+\])(?::(\d{1,5}))?")


def server_list(server: str) -> list[str]:
    """The server URLs of ``nats://[CREDENTIALS@]HOST[,HOST...]``.

    One server is returned as it stands. In a comma-separated list the
    credentials (everything up to the last "@") apply to every server, and
    each entry must be ``HOST[:PORT]``; a list with an empty or malformed
    entry is a ValueError, as the sink refuses it.
    """
    rest = server[len(ENDPOINT_PREFIX):] if server.startswith(ENDPOINT_PREFIX) else server
    credentials, at, hosts = rest.rpartition("@")
    if "," not in hosts:
        return [server]
    urls = []
    for entry in hosts.split(","):
        m = _SERVER_ENTRY.fullmatch(entry)
        if m is None or (m.group(1) is not None and not 1 <= int(m.group(1)) <= 65535):
            raise ValueError(f"malformed server list (entry {entry!r}): {redact_endpoint(server)}")
        urls.append(f"{ENDPOINT_PREFIX}{credentials}{at}{entry}")
    return urls


def redact_endpoint(endpoint: str) -> str:
    """The endpoint with any credentials replaced by ``***``.

    ``nats://user:pw@host:4222/iq`` becomes ``nats://***@host:4222/iq``; the
    last "@" of the host part ends the credentials, since a password may
    itself hold an "@".
    """
    scheme, sep, rest = endpoint.partition("://")
    if not sep:
        host, slash, tail = endpoint.partition("/")
        return "***@" + host.rpartition("@")[2] + slash + tail if "@" in host else endpoint
    host, slash, tail = rest.partition("/")
    if "@" not in host:
        return endpoint
    return f"{scheme}://***@{host.rpartition('@')[2]}{slash}{tail}"


_CREDENTIALS = re.compile(r"(\w+://)[^/\s]*@")


def redact_urls(text: str) -> str:
    """Credentials in any URL of TEXT replaced by ``***``, for error texts
    from other layers that may quote an endpoint."""
    return _CREDENTIALS.sub(r"\1***@", text)


def subject_prefix(stream: str) -> str:
    """What every subject of STREAM starts with: ``iq.<stream>.``."""
    return f"iq.{stream}."


def subject_problem(stream: str) -> str | None:
    """Why no subject can carry STREAM, or None when it can.

    The sink takes the stream name verbatim into its subjects: a space
    splits the publish line (the frames land on another subject, or the
    server drops them), and a wildcard or an empty token makes a subject no
    subscriber can match exactly. Both fail without a word at the sink.
    """
    if any(c.isspace() or not c.isprintable() for c in stream):
        return "holds white space or a control character"
    if "*" in stream or ">" in stream:
        return "holds a NATS wildcard (* or >)"
    if "" in stream.split("."):
        return "has an empty part between dots"
    return None
