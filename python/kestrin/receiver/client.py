"""Receiving a stream from a NATS server with nats-py.

Three steps, each usable alone: :func:`connect` to the server,
:func:`subscribe` to a stream's subjects (both in
:mod:`kestrin.receiver.connection`), and :func:`pump` the messages
through a :class:`FrameAssembler` until the :class:`Limits` say stop.
:func:`areceive` puts them together; :func:`receive` runs it on its own
event loop. In code that already runs a loop (a notebook)::

    >>> from kestrin.receiver import areceive
    >>> result = await areceive("nats://127.0.0.1:4222/iq", timeout=10)   # doctest: +SKIP
    >>> result.end, result.stats.frames, result.samples().dtype           # doctest: +SKIP
    (<End.EOS: 'eos'>, 16, dtype('complex64'))
"""

from __future__ import annotations

import asyncio
import contextlib
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable

import numpy as np
import numpy.typing as npt

from ..endpoint import parse_endpoint, redact_endpoint, redact_secrets, subject_prefix
from .connection import connect, subscribe
from .errors import MessageSource, ReceiveError, SourceClosed
from .frames import AssemblerStats, EndOfStream, Event, Frame, FrameAssembler
from .limits import End, Limits, end_unseen

if TYPE_CHECKING:
    from nats.aio.client import Client

    from .batches import Batch
    from .durable import Deliver, NativeStored, Resume, StoreStats

__all__ = ["MessageSource", "ReceiveError", "ReceiveResult", "SourceClosed", "areceive", "connect", "pump",
           "receive", "subscribe"]

# How often a wait for the next message wakes up to look at the clock and
# the process-wide stop flag.
_POLL_S = 0.1
# The last look for messages before a receive ends idle.
_LAST_LOOK_S = 0.05


EventCallback = Callable[[Event], object]
BatchCallback = Callable[["Batch"], object]


@dataclass
class ReceiveResult:
    """What a :func:`receive` call saw. ``frames`` and ``events`` are filled
    only when no ``on_event`` callback was given."""

    endpoint: str  # redacted
    stream: str
    subject: str
    end: End = End.EOS
    stats: AssemblerStats = field(default_factory=AssemblerStats)
    frames: list[Frame] = field(default_factory=list)
    events: list[Event] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)
    elapsed_s: float = 0.0
    store: StoreStats | None = None  # what came out of the store, for a stored receive

    @property
    def end_unseen(self) -> bool:
        """Frames came, but the receive ended where the stream's end may have
        been lost (see :func:`~kestrin.receiver.limits.end_unseen`)."""
        return end_unseen(self.end, self.stats)

    def samples(self) -> npt.NDArray[np.complex64]:
        """The collected frames' samples, one ``complex64`` array at unit scale."""
        if not self.frames:
            return np.zeros(0, np.complex64)
        return np.concatenate([f.samples() for f in self.frames])


def _stop_requested() -> bool:
    try:
        from kestrin.interrupt import requested
    except ImportError:  # the native flag module is not built
        return False
    return bool(requested())


def deliver_to(on_event: EventCallback | None, result: ReceiveResult) -> Callable[[list[Event]], End | None]:
    """A delivery step for :func:`pump`: events to ON_EVENT, else into RESULT.

    The callback ends the receive by returning False (:attr:`End.STOPPED`)
    or an :class:`End` (a recorder that is full returns :attr:`End.COUNT`).
    Every event of a message is delivered before the end takes effect.
    """

    def deliver(events: list[Event]) -> End | None:
        end: End | None = None
        for ev in events:
            if on_event is not None:
                said = on_event(ev)
                if end is None and (said is False or isinstance(said, End)):
                    end = End.STOPPED if said is False else said
            elif isinstance(ev, Frame):
                result.frames.append(ev)
            else:
                result.events.append(ev)
        return end

    return deliver


async def pump(source: MessageSource, assembler: FrameAssembler, limits: Limits,
               deliver: Callable[[list[Event]], End | None], *,
               should_stop: Callable[[], bool] | None = None) -> End:
    """Feed SOURCE's messages through ASSEMBLER to DELIVER until an end.

    Between messages it looks, at least every 100 ms, at the process-wide
    stop flag (:mod:`kestrin.interrupt`), ``should_stop()`` and the clock
    limits. A frame still waiting for fragments is left in the assembler:
    the caller decides whether to :meth:`~FrameAssembler.finish` it.
    """
    start = time.monotonic()
    silent = 0.0  # seconds spent waiting for a message in vain since the last one
    heard = False
    while True:
        now = time.monotonic()
        if _stop_requested() or (should_stop is not None and should_stop()):
            return End.INTERRUPTED
        end = limits.on_clock(now - start, silent, silent if heard else None)
        if end is None:
            asked = time.monotonic()
        else:
            # The clock says idle, but messages may have come while the
            # process was not running to see them: those are taken first.
            if end is not End.IDLE:
                return end
            asked = None
        try:
            msg = await source.next(_POLL_S if asked is not None else _LAST_LOOK_S)
        except SourceClosed:
            return End.CLOSED
        if msg is None:
            if asked is None:  # the last look before an idle end found nothing
                return End.IDLE
            # A wait counts as silence only as long as it was asked to last:
            # a process stopped (or starved of the processor) in the middle of
            # it heard nothing because it did not run, not because nothing came.
            silent += min(time.monotonic() - asked, 1.5 * _POLL_S)
            continue
        silent = 0.0
        heard = True
        events = assembler.feed(*msg)
        end = deliver(events)
        settle = getattr(source, "settle", None)
        if settle is not None:  # a stored source acknowledges what is delivered
            await settle(events, assembler.pending_seq is not None)
        if end is None:
            end = limits.after_message(events, assembler.stats)
        if end is not None:
            return end


async def areceive(
    endpoint: str,
    *,
    on_event: EventCallback | None = None,
    until_eos: bool = True,
    max_frames: int | None = None,
    max_samples: int | None = None,
    timeout: float | None = None,
    idle_timeout: float | None = None,
    silence_timeout: float | None = None,
    on_ready: Callable[[], object] | None = None,
    should_stop: Callable[[], bool] | None = None,
    connect_timeout: float = 2.0,
    durable: str | None = None,
    deliver: Deliver | None = None,
    on_commit: Callable[[int], object] | None = None,
    resume: Resume | None = None,
    on_batch: BatchCallback | None = None,
    room: Callable[[], int | None] | None = None,
) -> ReceiveResult:
    """Subscribe to ``iq.<stream>.>`` and decode frames until an end condition.

    Ends at the first of: the end-of-stream frame (when ``until_eos``),
    ``max_frames`` frames, ``max_samples`` samples, ``timeout`` seconds in
    all, ``idle_timeout`` seconds without a message (counted from the
    start), ``silence_timeout`` seconds without a message once one has come
    (a stream whose end was lost), the process-wide stop
    flag (:mod:`kestrin.interrupt`), ``should_stop()`` returning true, or
    ``on_event`` returning False or an :class:`End`; ``result.end`` says which.

    Every event goes to ``on_event`` in arrival order; without a callback
    the frames and the other events are collected in the result. ``on_ready``
    is called once the subscription is known to the server, so that a sender
    started after it loses nothing.

    With ``durable`` or ``deliver`` the frames come from the stream's
    JetStream store (:mod:`kestrin.receiver.durable`) rather than live:
    ``durable="NAME"`` goes on where the consumer of that name stopped (a
    new one starts at ``deliver``: "new" by default, "all", or a datetime);
    ``deliver`` alone replays the store ("all") or from a time. Messages are
    acknowledged after ``on_event`` returned for their frame and after
    ``on_commit`` was called with the stream sequence up to which everything
    is delivered; ``resume`` (a :class:`~kestrin.receiver.durable.Resume`)
    sets a durable consumer to start after a stream sequence the caller
    kept, and gives the frame seq the first frame is checked against.
    ``result.store`` then says what came out of the store: what it no longer
    held, what it never stored.

    A live receive takes the stream through the native source
    (``iqcast.StreamSource``) in batches. ``on_batch``, given instead of
    ``on_event``, takes each :class:`~kestrin.receiver.batches.Batch` whole
    (a recorder appends runs of frames with one write) and ends the receive
    as ``on_event`` does; ``room()`` says how many samples it still takes
    (None: no limit), so that a batch stops at the frame that fills it.
    """
    if on_batch is not None and on_event is not None:
        raise TypeError("give on_event or on_batch, not both")
    stored = None
    if durable is not None or deliver is not None:
        stored = {"durable": durable, "deliver": deliver, "resume": resume, "on_commit": on_commit}
    return await _areceive_native(endpoint, on_event=on_event, on_batch=on_batch, room=room,
                                  limits=Limits(until_eos, max_frames, max_samples, timeout, idle_timeout,
                                                silence_timeout),
                                  on_ready=on_ready, should_stop=should_stop, connect_timeout=connect_timeout,
                                  stored=stored)


# Payload bytes a batch of the native source holds at most: large enough
# that the per-batch work in Python is small beside the frames', small
# enough to stay in the cache while it is written.
NATIVE_BATCH_BYTES = 1 << 20


async def _open_native(endpoint: str, connect_timeout: float) -> Any:
    """The native source on ENDPOINT's stream, subscribed; a failure to
    connect is a ReceiveError that says why, in the words :func:`connect`
    finds (it asks the server again, with nats-py, only then)."""
    from iqcast import StreamSource

    loop = asyncio.get_running_loop()
    try:
        return await loop.run_in_executor(None, StreamSource, endpoint)
    except OSError as exc:
        native = str(exc)
    server, _ = parse_endpoint(endpoint)
    nc = await connect(server, connect_timeout=connect_timeout, endpoint=endpoint)
    with contextlib.suppress(Exception):
        await nc.close()
    raise ReceiveError(f"cannot connect to {redact_endpoint(endpoint)}: {redact_secrets(native, endpoint)}")


class _NativeFetch:
    """Fetches of one native source from a coroutine: a batch of what waits
    is taken at once; a wait for more runs on a worker thread, so that the
    event loop goes on meanwhile."""

    def __init__(self, source: Any, stored: bool = False):
        self.source = source
        self.stored = stored
        self._waiting: Any = None  # a fetch running on a worker thread

    async def __call__(self, wait: float, **limits: Any) -> tuple[str, Any]:
        # A stored source's pull is a round trip: it runs on the worker
        # thread too, unless pulled messages wait to be fed.
        if not self.stored or self.source.held:
            said = self.source.fetch(0, **limits)
            if said[0] != "empty" or wait <= 0:
                return said  # type: ignore[no-any-return]
        loop = asyncio.get_running_loop()
        self._waiting = loop.run_in_executor(None, lambda: self.source.fetch(wait, **limits))
        try:
            return await asyncio.shield(self._waiting)  # type: ignore[no-any-return]
        finally:
            if self._waiting.done():
                self._waiting = None

    async def settle(self) -> None:
        """Waits until a fetch still waiting on its thread is back (at most
        one poll)."""
        waiting, self._waiting = self._waiting, None
        if waiting is not None:
            with contextlib.suppress(BaseException):
                await asyncio.wait([waiting])

    async def close(self) -> None:
        await self.settle()
        self.source.close()


async def _areceive_native(endpoint: str, *, on_event: EventCallback | None, on_batch: BatchCallback | None,
                           room: Callable[[], int | None] | None, limits: Limits,
                           on_ready: Callable[[], object] | None, should_stop: Callable[[], bool] | None,
                           connect_timeout: float, stored: dict[str, Any] | None) -> ReceiveResult:
    from .batches import Batch, update_stats

    server, stream = parse_endpoint(endpoint)
    result = ReceiveResult(redact_endpoint(endpoint), stream, subject_prefix(stream) + ">")
    nc: Client | None = None
    store: NativeStored | None = None
    if stored is None:
        source = await _open_native(endpoint, connect_timeout)
    else:
        # The consumer is set up, described and let go through nats-py; the
        # native source pulls from it.
        from .durable import open_native_stored

        nc = await connect(server, connect_timeout=connect_timeout, errors=result.errors, endpoint=endpoint)
        try:
            store = await open_native_stored(nc, endpoint, stream, **stored)
        except BaseException:
            with contextlib.suppress(Exception):
                await nc.close()
            raise
        source = store.native
        result.store = store.stats
    fetch = _NativeFetch(source, stored=store is not None)
    start = time.monotonic()
    to_result = deliver_to(on_event, result)

    def deliver(batch: Batch) -> End | None:
        if on_batch is not None:
            said = on_batch(batch)
            return End.STOPPED if said is False else said if isinstance(said, End) else None
        return to_result(batch.events())

    try:
        if on_ready is not None:
            on_ready()
        result.end = await _pump_native(fetch, result.stats, limits, deliver, room=room, should_stop=should_stop,
                                        one_message=on_event is not None, store=store)
        finish = Batch(source.finish())
        update_stats(result.stats, source.stats)
        if on_batch is not None:
            on_batch(finish)
        else:
            to_result(finish.events())
    finally:
        try:
            if store is not None:  # commits what was delivered: its failure is the caller's to see
                await fetch.settle()
                await store.close()
        finally:
            result.elapsed_s = time.monotonic() - start
            await fetch.close()
            if nc is not None:
                with contextlib.suppress(Exception):  # closing a connection that already failed
                    await nc.close()
    return result


async def _pump_native(fetch: _NativeFetch, stats: AssemblerStats, limits: Limits,
                       deliver: Callable[[Any], End | None], *, room: Callable[[], int | None] | None,
                       should_stop: Callable[[], bool] | None, one_message: bool,
                       store: NativeStored | None = None) -> End:
    """:func:`pump` for the native source: the same ends, checked after
    each batch, a batch cut where a limit falls so that it ends where a
    message at a time would have. ONE_MESSAGE takes one message a batch (a
    callback may end the receive at any frame). From a STORE, what is
    delivered is committed and acknowledged once the messages pulled are
    all delivered, after the next pull (so that the delivery's writes, on
    their own thread, go on while it is pulled), and the messages a skip
    left out are fetched by number and delivered in their place."""
    from .batches import Batch, update_stats

    source = fetch.source

    def take(raw: Any) -> End | None:
        batch = Batch(raw)
        update_stats(stats, source.stats)
        if store is not None:
            store.sync_stats()
        end = deliver(batch)
        if end is None:
            end = limits.after_message([EndOfStream(0, 0)] if batch.has_eos() else [], stats)
        return end

    start = time.monotonic()
    silent = 0.0  # seconds spent waiting for a message in vain since the last one
    heard = False
    delivered: int | None = None  # a stored batch delivered, to commit after the next pull
    while True:
        now = time.monotonic()
        if _stop_requested() or (should_stop is not None and should_stop()):
            return End.INTERRUPTED
        end = limits.on_clock(now - start, silent, silent if heard else None)
        # The clock says idle, but messages may have come while the process
        # was not running to see them (a writer stalled past the limit):
        # those are taken first, and only a last look that finds none ends it.
        if end is not None and end is not End.IDLE:
            return end
        cut: dict[str, Any] = {"max_bytes": NATIVE_BATCH_BYTES, "stop_at_eos": limits.until_eos,
                               "max_messages": 1 if one_message else 0}
        if limits.max_frames is not None:
            cut["max_frames"] = max(1, limits.max_frames - stats.frames)
        left = [n for n in (None if limits.max_samples is None else limits.max_samples - stats.samples,
                            room() if room is not None else None) if n is not None]
        if left:
            cut["max_samples"] = max(1, min(left))
        asked = time.monotonic()
        status, raw = await fetch(_LAST_LOOK_S if end is End.IDLE else _POLL_S, **cut)
        if delivered is not None and store is not None:
            # What the batch before delivered is committed now, before any
            # more is delivered: the place it saves holds just that.
            await store.commit(delivered)
            delivered = None
        if status == "closed":
            return End.CLOSED
        if status == "skipped":
            assert store is not None
            for filled in await store.fill():
                end = take(filled)
                if end is not None:
                    return end
            continue
        if status == "empty":
            if end is End.IDLE:
                return end
            # A wait counts as silence only as long as it was asked to last:
            # a process stopped in the middle of it heard nothing because it
            # did not run, not because nothing came.
            silent += min(time.monotonic() - asked, 1.5 * _POLL_S)
            continue
        silent = 0.0
        heard = True
        end = take(raw)
        if end is not None:
            return end
        if store is not None and not source.held:
            delivered = source.settled_seq
        # The event loop's other tasks get their turn between batches.
        await asyncio.sleep(0)


def receive(endpoint: str, **kwargs: Any) -> ReceiveResult:
    """Blocking form of :func:`areceive` (runs its own event loop)."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(areceive(endpoint, **kwargs))
    raise RuntimeError("receive() cannot run inside a running event loop (a notebook, say): "
                       "use 'await areceive(...)' there")
