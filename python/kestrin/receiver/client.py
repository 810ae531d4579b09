"""Receiving a stream from a NATS server with nats-py."""

from __future__ import annotations

import asyncio
import time
from dataclasses import dataclass, field
from typing import Callable

from .frames import EndOfStream, Event, Frame, FrameAssembler, AssemblerStats, parse_endpoint, redact_endpoint

# How often a wait for the next message wakes up to look at the deadline and
# the process-wide stop flag.
_POLL_S = 0.1


class ReceiveError(RuntimeError):
    """The server could not be reached or the subscription failed."""


@dataclass
class ReceiveResult:
    """What a :func:`receive` call saw. ``frames`` is filled only when no
    ``on_event`` callback was given."""

    endpoint: str  # redacted
    stream: str
    subject: str
    end: str = "eos"  # "eos", "frames", "samples", "timeout", "idle", "interrupted", "stopped", "closed"
    stats: AssemblerStats = field(default_factory=AssemblerStats)
    frames: list[Frame] = field(default_factory=list)
    events: list[Event] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)
    elapsed_s: float = 0.0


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
    return f"{type(pick).__name__}: {pick}"


def _stop_requested() -> bool:
    try:
        from kestrin.interrupt import requested
    except ImportError:  # the native flag module is not built
        return False
    return requested()


async def areceive(
    endpoint: str,
    *,
    on_event: Callable[[Event], object] | None = None,
    until_eos: bool = True,
    max_frames: int | None = None,
    max_samples: int | None = None,
    timeout: float | None = None,
    idle_timeout: float | None = None,
    on_ready: Callable[[], object] | None = None,
    should_stop: Callable[[], bool] | None = None,
    connect_timeout: float = 2.0,
) -> ReceiveResult:
    """Subscribe to ``iq.<stream>.>`` and decode frames until an end condition.

    Ends at the first of: the end-of-stream frame (when ``until_eos``),
    ``max_frames`` frames, ``max_samples`` samples, ``timeout`` seconds in
    all, ``idle_timeout`` seconds without a message, the process-wide stop
    flag (:mod:`kestrin.interrupt`), or ``should_stop()`` returning true.

    Every event goes to ``on_event`` in arrival order; without a callback
    the frames and the other events are collected in the result. A callback
    returning ``False`` ends the receive ("stopped"). ``on_ready`` is called
    once the subscription is known to the server, so that a sender started
    after it loses nothing.
    """
    try:
        import nats
    except ImportError as exc:  # pragma: no cover - optional dependency
        raise ReceiveError("receiving needs nats-py (pip install 'kestrin[receive]')") from exc

    server, stream = parse_endpoint(endpoint)
    subject = f"iq.{stream}.>"
    result = ReceiveResult(redact_endpoint(endpoint), stream, subject)
    assembler = FrameAssembler(stream)
    result.stats = assembler.stats

    connect_errors: list[Exception] = []

    async def on_error(exc: Exception) -> None:
        connect_errors.append(exc)
        result.errors.append(f"{type(exc).__name__}: {exc}")

    from nats.aio.client import Client

    nc = Client()
    try:
        # With unlimited reconnects nats-py also retries the first connect
        # forever; a recorder wants to ride out a server restart, but not to
        # wait silently for a server that was never there.
        await asyncio.wait_for(
            nc.connect(
                server,
                connect_timeout=connect_timeout,
                allow_reconnect=True,
                max_reconnect_attempts=-1,
                reconnect_time_wait=0.2,
                error_cb=on_error,
                name="kestrin-receiver",
            ),
            timeout=connect_timeout + 0.5,
        )
    except (Exception, asyncio.TimeoutError) as exc:
        reason = _connect_reason(connect_errors, exc)
        try:
            await nc.close()
        except Exception:  # the half-made connection may refuse to close
            pass
        raise ReceiveError(f"cannot connect to {redact_endpoint(server)}: {reason}") from exc
    result.errors.clear()
    connect_errors.clear()

    start = time.monotonic()
    try:
        try:
            sub = await nc.subscribe(subject, pending_msgs_limit=1 << 20, pending_bytes_limit=1 << 30)
            await nc.flush(timeout=connect_timeout)
        except Exception as exc:
            raise ReceiveError(f"cannot subscribe to {subject}: {exc}") from exc
        if on_ready is not None:
            on_ready()
        last_msg = time.monotonic()

        def deliver(events: list[Event]) -> bool:
            go_on = True
            for ev in events:
                if on_event is not None:
                    if on_event(ev) is False:
                        go_on = False
                elif isinstance(ev, Frame):
                    result.frames.append(ev)
                else:
                    result.events.append(ev)
            return go_on

        while True:
            now = time.monotonic()
            if _stop_requested() or (should_stop is not None and should_stop()):
                result.end = "interrupted"
                break
            if timeout is not None and now - start >= timeout:
                result.end = "timeout"
                break
            if idle_timeout is not None and now - last_msg >= idle_timeout:
                result.end = "idle"
                break
            try:
                msg = await sub.next_msg(timeout=_POLL_S)
            except nats.errors.TimeoutError:
                continue
            except nats.errors.ConnectionClosedError:
                result.end = "closed"
                break
            last_msg = time.monotonic()
            events = assembler.feed(msg.subject, msg.data)
            if not deliver(events):
                result.end = "stopped"
                break
            if until_eos and any(isinstance(ev, EndOfStream) for ev in events):
                result.end = "eos"
                break
            if max_frames is not None and assembler.stats.frames >= max_frames:
                result.end = "frames"
                break
            if max_samples is not None and assembler.stats.samples >= max_samples:
                result.end = "samples"
                break
        deliver(assembler.finish())
    finally:
        result.elapsed_s = time.monotonic() - start
        try:
            await nc.close()
        except Exception:  # closing a connection that already failed
            pass
    return result


def receive(endpoint: str, **kwargs) -> ReceiveResult:
    """Blocking form of :func:`areceive` (runs its own event loop)."""
    return asyncio.run(areceive(endpoint, **kwargs))
