"""The nats-py side of a receive: a connection that says why it failed, and
a core subscription to a stream's subjects as a :class:`MessageSource`.

    >>> from kestrin.receiver import connect, subscribe
    >>> nc = await connect("nats://127.0.0.1:4222")                  # doctest: +SKIP
    >>> source = await subscribe(nc, "iq")                            # doctest: +SKIP
"""

from __future__ import annotations

import asyncio
import contextlib
import re
from typing import TYPE_CHECKING, Any

from .._deps import require
from ..endpoint import client_arguments, redact_endpoint, redact_secrets, redact_urls, server_list, subject_prefix
from .errors import MessageSource, ReceiveError, SourceClosed

if TYPE_CHECKING:
    from nats.aio.client import Client

__all__ = ["connect", "subscribe"]


def _connect_reason(errors: list[Exception], final: BaseException) -> str:
    """The most telling of the errors seen while connecting.

    A server that refuses the credentials reports "Authorization Violation"
    and then drops the socket, so the last error is often a bare connection
    reset; what the server said is the reason worth showing.
    """
    if not errors:
        return str(final) or type(final).__name__
    told = [e for e in errors if not isinstance(e, OSError)]
    pick = (told or errors)[-1]
    # The client words the server's refusal as its own protocol error
    # ("Error: nats: 'Authorization Violation'"); said plainly, it is the credentials.
    said = _SERVER_ERROR.fullmatch(str(pick))
    text = said.group(1) if said else str(pick)
    if "authorization violation" in text.lower():
        return f"the server refused the credentials: {text}"
    return f"{type(pick).__name__}: {pick}"


_SERVER_ERROR = re.compile(r"nats: '?(.*?)'?", re.DOTALL)


async def connect(server: str, *, connect_timeout: float = 2.0, errors: list[str] | None = None,
                  name: str = "kestrin-receiver", endpoint: str | None = None) -> Client:
    """A nats-py connection to SERVER (``nats://[user:pw@]host:port``, or a
    comma-separated list of servers, tried in the order given).

    It reconnects by itself without limit once made, to ride out a server
    restart, but the first connect is bounded by ``connect_timeout``: a
    server that was never there is a :class:`ReceiveError` that says why.
    Errors the client reports after connecting are appended to ``errors``.
    ``endpoint`` is the endpoint SERVER was parsed from: messages name it,
    redacted, and hide its credentials wherever a layer below quotes them.
    """
    given = endpoint if endpoint is not None else server

    def hide(text: str) -> str:
        return redact_secrets(text, given)

    require("nats", feature="receiving a stream", install="nats-py", package="nats-py")
    from nats.aio.client import Client

    seen: list[Exception] = []
    connected = False

    async def on_error(exc: Exception) -> None:
        seen.append(exc)
        if connected and errors is not None:
            errors.append(hide(f"{type(exc).__name__}: {exc}"))

    # nats-py annotates its time arguments as int but takes fractions of a second.
    times: dict[str, Any] = {"connect_timeout": connect_timeout, "reconnect_time_wait": 0.2}
    servers = server_list(server)
    nc = Client()
    try:
        # With unlimited reconnects nats-py also retries the first connect
        # forever; hence the outer bound.
        await asyncio.wait_for(
            nc.connect(**client_arguments(server), allow_reconnect=True, max_reconnect_attempts=-1, error_cb=on_error,
                       name=name, dont_randomize=True, **times),
            timeout=connect_timeout * len(servers) + 0.5,
        )
    except (Exception, asyncio.TimeoutError) as exc:
        reason = hide(_connect_reason(seen, exc))
        with contextlib.suppress(Exception):  # the half-made connection may refuse to close
            await nc.close()
        if isinstance(exc, (asyncio.TimeoutError, TimeoutError)) or not seen:
            # A timeout says nothing of what was there: something that took
            # the connection and never greeted is no NATS server.
            from ..probe import what_answered

            answered = await asyncio.get_running_loop().run_in_executor(None, what_answered, server, 1.0)
            if answered:
                reason = f"{reason.rstrip(': ')}: {answered}"
        raise ReceiveError(f"cannot connect to {redact_endpoint(given)}: {reason}") from exc
    connected = True
    return nc


# Messages handed over from the client's queue and not taken yet. The
# client's own queue, with its pending limits, holds the rest: when this one
# is full, the client stops handing over.
_HANDED_OVER = 16


class _Subscription:
    """A core NATS subscription as a :class:`MessageSource`.

    The client hands each message to a callback that queues it here, so
    that taking a message already received costs a queue operation: the
    client's ``next_msg`` starts a task and a timer for every message, which
    at full rate is a large part of a receive.
    """

    def __init__(self, nc: Client, subject: str):
        self._nc = nc
        self.subject = subject
        self._queue: asyncio.Queue[tuple[str, bytes]] = asyncio.Queue(_HANDED_OVER)

    async def handed_over(self, msg: Any) -> None:
        await self._queue.put((msg.subject, msg.data))

    def _closed(self) -> SourceClosed:
        import nats.errors

        return SourceClosed(str(nats.errors.ConnectionClosedError()))

    async def next(self, timeout: float) -> tuple[str, bytes] | None:
        # As the client's next_msg: nothing more once the connection is closed.
        if self._nc.is_closed:
            raise self._closed()
        try:
            return self._queue.get_nowait()
        except asyncio.QueueEmpty:
            pass
        try:
            return await asyncio.wait_for(self._queue.get(), timeout)
        except asyncio.TimeoutError:
            if self._nc.is_closed:
                raise self._closed() from None
            return None


async def subscribe(nc: Client, stream: str, *, flush_timeout: float = 2.0) -> MessageSource:
    """Subscribe to every subject of STREAM (``iq.<stream>.>``).

    Returns once the server knows the subscription, so that a sender
    started afterwards loses nothing.
    """
    subject = subject_prefix(stream) + ">"
    source = _Subscription(nc, subject)
    try:
        # Generous pending limits: a burst must queue here, not be dropped by
        # the client as a slow consumer.
        await nc.subscribe(subject, cb=source.handed_over, pending_msgs_limit=1 << 20, pending_bytes_limit=1 << 30)
        await nc.flush(timeout=flush_timeout)  # type: ignore[arg-type]  # seconds, fractions too
    except Exception as exc:
        raise ReceiveError(f"cannot subscribe to {subject}: {redact_urls(str(exc))}") from exc
    return source
