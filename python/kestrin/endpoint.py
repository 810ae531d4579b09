"""Stream endpoints, ``nats://HOST[:PORT][/STREAM]``, read by the sink's rules.

    >>> from kestrin.endpoint import client_arguments, parse_endpoint, redact_endpoint, server_list, subject_problem
    >>> parse_endpoint("nats://127.0.0.1:4222/iq")
    ('nats://127.0.0.1:4222', 'iq')
    >>> server_list("nats://u:pw@h1:4222,h2:4222")
    ['nats://u:pw@h1:4222', 'nats://u:pw@h2:4222']
    >>> client_arguments("nats://carol:pa%2Fss@h1:4222")
    {'servers': ['nats://h1:4222'], 'user': 'carol', 'password': 'pa/ss'}
    >>> redact_endpoint("nats://alice:secret@host:4222/iq")
    'nats://***@host:4222/iq'
    >>> subject_problem("a..b")
    'has an empty part between dots'
"""

from __future__ import annotations

import re
from typing import Any
from urllib.parse import unquote

__all__ = ["DEFAULT_STREAM", "ENDPOINT_PREFIX", "client_arguments", "parse_endpoint", "redact_endpoint",
           "redact_secrets", "redact_urls", "server_list", "subject_prefix", "subject_problem"]

ENDPOINT_PREFIX = "nats://"
DEFAULT_STREAM = "default"


def parse_endpoint(endpoint: str) -> tuple[str, str]:
    """Split ``nats://HOST[/STREAM]`` into (server URL, stream name).

    The rules are the sink's: the prefix is compared exactly, the host part
    runs to the first "/" after it, the stream name is everything after that
    "/" taken verbatim, and "default" when it is empty or absent. A
    malformed server list, and a lone server whose port cannot be one, are
    ValueErrors, as the sink refuses them.
    """
    if not isinstance(endpoint, str) or not endpoint.startswith(ENDPOINT_PREFIX):
        raise ValueError(f"endpoint must start with {ENDPOINT_PREFIX!r}: {redact_endpoint(str(endpoint))}")
    rest = endpoint[len(ENDPOINT_PREFIX):]
    host, slash, stream = rest.partition("/")
    if not host:
        raise ValueError(f"endpoint has no host: {redact_endpoint(endpoint)}")
    # An "@" after the first "/" most likely ends a password that the "/"
    # cut short: then the host part is part of a secret and is not quoted.
    credentials, _, hosts = host.rpartition("@")
    _check_servers(hosts, endpoint, hidden="@" in stream)
    _credentials(credentials)
    return ENDPOINT_PREFIX + host, (stream if slash and stream else DEFAULT_STREAM)


# One entry of a server list: a name or IPv4 address, or a bracketed IPv6
# address, with an optional port. ASCII digits only, as the sink reads them.
_SERVER_ENTRY = re.compile(r"(?:[A-Za-z0-9._-]+|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?")

# Added to a refusal that cannot quote the host part.
_CUT_PASSWORD_HINT = 'an "@" follows the first "/": a "/" in a password is written %2F'


def _is_port(text: str) -> bool:
    return re.fullmatch(r"[0-9]{1,5}", text) is not None and 1 <= int(text) <= 65535


def _lone_port(server: str) -> str | None:
    """The port written after HOST (a name, an address, or ``[IPv6]``), or
    None when none is; an unclosed "[" has none, as the sink reads it."""
    if server.startswith("["):
        close = server.find("]")
        if close < 0:
            return None
        server = server[close + 1:]
    _, colon, port = server.partition(":")
    return port if colon else None


def _check_servers(hosts: str, endpoint: str, *, hidden: bool) -> None:
    """Refuse what the sink refuses of the servers of a host part (after its
    credentials): a list with an empty or malformed entry, or a lone
    server's port outside 1 to 65535, which the client would take modulo
    65536 and so connect to whatever listens on that other port. An empty
    port leaves the client's default, as it always did."""
    shown = redact_endpoint(endpoint)
    if "," not in hosts:
        port = _lone_port(hosts)
        if port and not _is_port(port):
            said = f"impossible server port ({_CUT_PASSWORD_HINT})" if hidden else \
                f"impossible server port {port!r} (a port is 1 to 65535)"
            raise ValueError(f"{said}: {shown}")
        return
    for entry in hosts.split(","):
        m = _SERVER_ENTRY.fullmatch(entry)
        if m is None or (m.group(1) is not None and not _is_port(m.group(1))):
            said = f"malformed server list ({_CUT_PASSWORD_HINT})" if hidden else \
                f"malformed server list (entry {entry!r})"
            raise ValueError(f"{said}: {shown}")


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
    _check_servers(hosts, server, hidden=False)
    return [f"{ENDPOINT_PREFIX}{credentials}{at}{entry}" for entry in hosts.split(",")]


# A "%" that does not start an escape of two hex digits.
_BAD_ESCAPE = re.compile(r"%(?![0-9A-Fa-f]{2})")


def _decoded(text: str) -> str:
    """TEXT with each "%" and two hex digits read as that byte (UTF-8), so
    that a password can hold a "/" (%2F), which would end the host part, an
    "@" (%40) or a ":" (%3A). The NATS clients decode nothing themselves.
    Any other "%" is refused: taken as it stands it would send the server
    a secret other than the one meant (``s%ZZcret``, a "%" written for
    %25), which it refuses only after a connection, with no word of why."""
    if _BAD_ESCAPE.search(text):
        raise ValueError('the credentials hold a "%" that is not followed by two hex digits (a "%" itself is '
                         'written %25)')
    try:
        out = unquote(text, errors="strict")
    except UnicodeDecodeError:
        raise ValueError("the credentials' percent-escapes are not UTF-8 text") from None
    if "\0" in out:
        raise ValueError("the credentials hold %00, which a connection cannot send")
    return out


def client_arguments(server: str) -> dict[str, Any]:
    """nats-py's ``connect`` arguments for SERVER (``nats://[CREDENTIALS@]HOST[,HOST...]``,
    or an endpoint): ``servers``, the server URLs without the credentials,
    and the credentials decoded on their own, as the sink gives them to its
    client: ``user`` and ``password``, or a ``token``.

    Credentials left in a URL would reach the server undecoded.
    """
    host = parse_endpoint(server)[0][len(ENDPOINT_PREFIX):]
    credentials, _, hosts = host.rpartition("@")
    return {"servers": server_list(ENDPOINT_PREFIX + hosts), **_credentials(credentials)}


def _credentials(userinfo: str) -> dict[str, str]:
    """``USER:PASSWORD`` (split at the first ":") as ``user`` and
    ``password``, anything without a ":" as a ``token``, each decoded."""
    if not userinfo:
        return {}
    user, colon, password = userinfo.partition(":")
    if colon:
        return {"user": _decoded(user), "password": _decoded(password)}
    return {"token": _decoded(user)}


# A URL scheme and the slashes after it ("nats://", "tls:/"), which are kept.
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:/+")


def redact_endpoint(endpoint: str) -> str:
    """The endpoint with everything before its last "@" replaced by ``***``.

    ``nats://user:pw@host:4222/iq`` becomes ``nats://***@host:4222/iq``. The
    last "@" of the whole text, not of the host part, ends what is hidden: a
    password may hold an "@" or a "/" (which the sink's parse would take for
    the start of the stream name), and an endpoint with one slash too few
    (``nats:/user:pw@host``) is still someone's password. The scheme stays.
    """
    head, at, tail = endpoint.rpartition("@")
    if not at:
        return endpoint
    scheme = _SCHEME.match(head)
    return f"{scheme.group(0) if scheme else ''}***@{tail}"


_AT_TOKEN = re.compile(r"\S*@\S*")


def _redact_token(match: re.Match[str]) -> str:
    token = match.group(0)
    head, _, tail = token.rpartition("@")
    scheme = _SCHEME.search(head)
    if scheme is not None:
        return f"{head[:scheme.end()]}***@{tail}"
    if ":" in head:  # user:password@host without a scheme
        return f"***@{tail}"
    return token  # an e-mail address, a subject with an "@": no credentials


def redact_urls(text: str) -> str:
    """TEXT with everything before the last "@" of each word that looks like
    an endpoint (a scheme, or ``user:pw@``) replaced by ``***``: for error
    texts from other layers, which may quote an endpoint as they saw it."""
    return _AT_TOKEN.sub(_redact_token, text)


def redact_secrets(text: str, endpoint: str) -> str:
    """TEXT with the credentials of ENDPOINT hidden wherever they appear.

    A layer below may quote only the part of the endpoint it was handed: a
    password holding "/" puts ``user:pa`` into the server URL, which has no
    "@" left to recognise it by. So the credentials themselves, and what the
    sink's parse cuts them to, are replaced too.
    """
    text = redact_urls(text)
    head = endpoint.rpartition("@")[0]
    scheme = _SCHEME.match(head)
    userinfo = head[scheme.end():] if scheme else head
    for secret in sorted({userinfo, userinfo.partition("/")[0], unquote(userinfo)}, key=len, reverse=True):
        if secret:
            # Whole words only: a short token must not eat the letters of other words.
            text = re.sub(rf"(?<!\w){re.escape(secret)}(?!\w)", "***", text)
    return text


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
