"""Receiving a stored stream through a JetStream consumer.

A :class:`NativeStored` pulls the messages of a store
(:mod:`kestrin.receiver.store`) in the order the server stored them, at the
receiver's own pace: the native source (``iqcast.StreamSource``) pulls,
assembles and accounts for each message, from the consumer a
:class:`StoredSource` sets up with nats-py. A durable
consumer (``durable="NAME"``) keeps its place on the server: a receiver
that stops, is killed or falls behind, and comes back under the same name,
goes on where it stopped. Without a name the consumer lasts as long as the
receive (a replay)::

    >>> from kestrin.receiver import receive
    >>> receive("nats://127.0.0.1:4222/iq", durable="rx1")              # doctest: +SKIP
    >>> receive("nats://127.0.0.1:4222/iq", deliver="all", timeout=5)   # doctest: +SKIP

Acknowledgements. A message is acknowledged only once its frame has been
delivered (the pump commits after the delivery of a batch returns), and
only after ``on_commit`` has been told the stream sequence up to which
everything is delivered: a receiver that writes its frames and then commits
loses nothing to a crash; what it had not committed is delivered again.
Acknowledgements are sent once per pulled batch, whose size is set in bytes,
and acknowledge everything before them (the consumer's ack policy is "all").

Accounting. Every stored message has a stream sequence number, one after
the other. A number that is skipped is a message the store no longer holds
(aged out or removed by its limits) — unless the message is still there and
only its delivery went astray (a node lost mid-batch), in which case it is
fetched by its number and delivered in its place, so that frames always come
in the order they were stored. A gap in the frames' own ``seq`` where the
stream sequence ran on without a break is a frame that was never stored.
A new consumer that replays everything starts at the oldest message the
store holds, and checks the first frame against seq 0: the frames before
it are missing from the replay, aged out where the store's sequence shows
messages before its oldest, never stored where it does not (a sender that
began before the store, or messages the store refused).
"""

from __future__ import annotations

import asyncio
import contextlib
import datetime as _dt
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Union

from ..endpoint import redact_urls
from .errors import ReceiveError
from .store import StoreError, retrying, store_info, store_name, store_subject

if TYPE_CHECKING:
    from nats.aio.client import Client

__all__ = ["DELIVER_ALL", "DELIVER_NEW", "Deliver", "NativeStored", "Resume", "StoreStats", "StoredSource",
           "open_native_stored", "open_stored"]

DELIVER_NEW = "new"  # what is stored from now on (a new durable consumer's default)
DELIVER_ALL = "all"  # everything the store holds, from its oldest message
# Where a new consumer starts: DELIVER_NEW, DELIVER_ALL, or a time (UTC when naive).
Deliver = Union[str, _dt.datetime]

# A delivered message not acknowledged within this time is delivered again;
# it bounds how long one batch may take to be written.
ACK_WAIT_S = 120.0


@dataclass(frozen=True)
class Resume:
    """Where a receiver knows, from what it kept, that it stopped: the stream
    sequence of the last message it kept and the seq of that message's frame."""

    stream_seq: int
    frame_seq: int | None = None


@dataclass
class StoreStats:
    """What came out of the store, beside the frame accounting of AssemblerStats."""

    consumer: str = ""  # the consumer's name (the durable name, or the server's for a replay)
    resumed: bool = False  # an existing durable consumer went on where it stopped
    recreated: bool = False  # ... after it was set back to the last committed message
    messages: int = 0  # stored messages delivered
    first_stream_seq: int | None = None
    last_stream_seq: int | None = None
    redelivered: int = 0  # messages delivered again and skipped, already delivered once
    fetched_by_seq: int = 0  # messages whose delivery went astray, fetched by their number
    no_longer_held: int = 0  # stream sequence numbers skipped: aged out or removed by the limits
    aged_frames: int = 0  # frames missing where the store no longer held messages
    unstored_frames: int = 0  # frames missing where the store ran on: never stored
    pending: int | None = None  # messages still to be delivered when the receive ended
    # A new consumer replaying everything: it starts at the oldest message
    # the store holds, and what aged out before that is no loss of its own.
    from_oldest: bool = False

    def as_json(self) -> dict[str, Any]:
        return dict(self.__dict__)


def _start_time(deliver: _dt.datetime) -> _dt.datetime:
    return deliver if deliver.tzinfo is not None else deliver.replace(tzinfo=_dt.timezone.utc)


def _deliver_config(deliver: Deliver | None, resume_after: int | None) -> dict[str, Any]:
    from nats.js.api import DeliverPolicy

    if resume_after is not None:
        return {"deliver_policy": DeliverPolicy.BY_START_SEQUENCE, "opt_start_seq": resume_after + 1}
    if deliver is None or deliver == DELIVER_NEW:
        return {"deliver_policy": DeliverPolicy.NEW}
    if deliver == DELIVER_ALL:
        return {"deliver_policy": DeliverPolicy.ALL}
    if isinstance(deliver, _dt.datetime):
        return {"deliver_policy": DeliverPolicy.BY_START_TIME, "opt_start_time": _start_time(deliver)}
    raise ValueError(f"deliver must be {DELIVER_NEW!r}, {DELIVER_ALL!r} or a datetime, not {deliver!r}")


class StoredSource:
    """A pull consumer set up on a store: what the native source binds to,
    and what it cannot do alone (fetch skipped messages by number, tell how
    much the consumer holds at the end, remove a replay's consumer)."""

    def __init__(self, nc: Client, stream: str, sub: Any, stats: StoreStats, expected: int | None,
                 on_commit: Callable[[int], object] | None):
        self._nc = nc
        self._js = nc.jetstream()
        self._sub = sub
        self.stream = stream
        self.store = store_name(stream)
        self.subject = store_subject(stream)
        self.stats = stats
        self._expected = expected  # stream sequence of the next message, when known
        self._on_commit = on_commit
        self.ephemeral = False
        self.last_frame_seq: int | None = None  # of the message before the first, on a resume

    async def release(self) -> None:
        """Note how much the consumer still holds, and let it go (a replay's
        is removed)."""
        with contextlib.suppress(Exception):
            info = await self._sub.consumer_info()
            self.stats.pending = int(info.num_pending) + int(info.num_ack_pending)
        with contextlib.suppress(Exception):
            await self._sub.unsubscribe()
        if self.ephemeral:  # a replay's consumer would hold the store's place for nobody
            with contextlib.suppress(Exception):
                await self._js.delete_consumer(self.store, self.stats.consumer)

    async def fill(self, first: int, upto: int, emit: Callable[[int, str, bytes, int], object]) -> int:
        """Messages FIRST to UPTO-1 were skipped: fetch those the store still
        holds, in order, to EMIT as (stream seq, subject, data, messages gone
        just before it), and count those it does not; returns how many are
        gone just before UPTO."""
        import nats.js.errors

        oldest = first
        with contextlib.suppress(Exception):
            info = await retrying(lambda: self._js.stream_info(self.store))
            oldest = max(first, int(info.state.first_seq))
        # Everything below the store's oldest message has aged out.
        run = min(oldest, upto) - first
        gone = run
        for seq in range(oldest, upto):
            try:
                raw = await retrying(lambda: self._js.get_msg(self.store, seq))  # noqa: B023
            except nats.js.errors.NotFoundError:
                gone += 1
                run += 1
                continue
            self.stats.fetched_by_seq += 1
            emit(seq, raw.subject or "", raw.data or b"", run)
            run = 0
        self.stats.no_longer_held += gone
        return run


# Bytes one pull of the native source asks for: the unit of acknowledgement,
# and what a crash can make the server deliver again.
NATIVE_BATCH_BYTES = 8 << 20


class NativeStored:
    """A store's messages pulled by the native source (``iqcast.StreamSource``)
    from the consumer a :class:`StoredSource` set up: the native source
    pulls, assembles, accounts each message and acknowledges; this keeps
    what it cannot do alone: the commit before each acknowledgement, the
    messages a skip left to fetch by number, and the consumer's end."""

    def __init__(self, stored: StoredSource, native: Any):
        self.stored = stored
        self.native = native
        self.stats = stored.stats
        self._committed_seq: int | None = None

    def sync_stats(self) -> None:
        for name, value in self.native.store_stats.items():
            setattr(self.stats, name, value)

    async def fill(self) -> list[Any]:
        """The raw batches of the messages a skip left out, fetched by their
        number; the message after the skip comes with the next fetch."""
        skip = self.native.skip
        if skip is None:
            return []
        raws: list[Any] = []
        first, upto = skip
        gone = await self.stored.fill(first, upto, lambda seq, subject, data, missing: raws.append(
            self.native.feed_stored(seq, subject, data, missing)))
        self.native.resolve_skip(gone)
        self.sync_stats()
        return raws

    async def commit(self, upto: int | None = None, confirmed: bool = False) -> None:
        """Tell ``on_commit`` that everything up to stream sequence UPTO (by
        default, all that is settled) is delivered, then acknowledge it
        (waiting for the server's word when CONFIRMED)."""
        settled = self.native.settled_seq if upto is None else upto
        if settled is None:
            return
        if settled != self._committed_seq:
            if self.stored._on_commit is not None:
                self.stored._on_commit(settled)
            self._committed_seq = settled
        if confirmed:
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: self.native.acknowledge(settled, confirmed=True))
        else:
            self.native.acknowledge(settled)

    async def close(self) -> None:
        self.sync_stats()
        await self.commit(confirmed=True)
        await self.stored.release()


async def open_native_stored(nc: Client, endpoint: str, stream: str, **options: Any) -> NativeStored:
    """:func:`open_stored`, with the native source pulling from its consumer."""
    from iqcast import StreamSource

    stored = await open_stored(nc, stream, **options)
    try:
        native = await asyncio.get_running_loop().run_in_executor(None, lambda: StreamSource(
            endpoint, store=stored.store, consumer=stored.stats.consumer, expected=stored._expected or 0,
            request_bytes=NATIVE_BATCH_BYTES))
    except OSError as exc:
        await stored.release()
        raise ReceiveError(redact_urls(str(exc))) from exc
    if stored.last_frame_seq is not None:
        native.resume_after(stored.last_frame_seq)
    return NativeStored(stored, native)


async def open_stored(nc: Client, stream: str, *, durable: str | None = None, deliver: Deliver | None = None,
                      resume: Resume | None = None, on_commit: Callable[[int], object] | None = None
                      ) -> StoredSource:
    """A pull consumer on the store of STREAM, set up.

    With ``durable`` the consumer of that name is made if missing (from
    ``deliver``: "new" by default, "all", or a start time) and otherwise
    goes on where it stopped; ``deliver`` then is refused, since the
    consumer's place is already set. ``resume`` sets it to start after that
    stream sequence (a receiver that knows, from what it wrote, where it
    stopped), and its frame seq is what the first frame is checked against;
    without it that is the seq of the last message the consumer delivered,
    when the store still holds it. Without ``durable`` a consumer lasting as long as the
    receive starts at ``deliver`` ("all" by default).
    """
    import nats.js.errors
    from nats.js.api import AckPolicy, ConsumerConfig

    js = nc.jetstream(timeout=2)
    name = store_name(stream)
    try:
        found = await store_info(nc, stream)
    except StoreError as exc:
        raise ReceiveError(str(exc)) from exc
    if found is None:
        raise ReceiveError(f"stream {stream!r} has no store ({name}): make it with 'kestrin store create' or "
                           "'kestrin stream --store'")
    stats = StoreStats()
    if durable is None and deliver is None:
        deliver = DELIVER_ALL
    config: dict[str, Any] = dict(ack_policy=AckPolicy.ALL, ack_wait=ACK_WAIT_S, max_ack_pending=-1, max_deliver=-1,
                  filter_subject=store_subject(stream))
    resume_after = resume.stream_seq if resume is not None else None
    existing = None
    if durable is not None:
        with contextlib.suppress(nats.js.errors.NotFoundError):
            existing = await retrying(lambda: js.consumer_info(name, durable))
    expected: int | None = None
    try:
        if existing is not None:
            if deliver is not None:
                raise ReceiveError(f"the durable consumer {durable!r} of {name} exists and goes on where it "
                                   f"stopped; a start ({deliver}) applies only to a new one: drop it, or use a new "
                                   "name")
            stats.resumed = True
            floor = int(existing.ack_floor.stream_seq)
            delivered = int(existing.delivered.stream_seq)
            start_after = resume_after if resume_after is not None else floor
            if int(existing.num_ack_pending or 0) > 0 or (resume_after is not None and resume_after != delivered):
                # Messages delivered to a receiver that is gone would come
                # again only after the ack wait, behind newer ones: set the
                # consumer back to the last message known written instead.
                await retrying(lambda: js.delete_consumer(name, durable))  # type: ignore[arg-type]
                info = await retrying(lambda: js.add_consumer(name, ConsumerConfig(
                    durable_name=durable, **config, **_deliver_config(None, start_after))))
                stats.recreated = True
                expected = start_after + 1
            else:
                info = existing
                expected = delivered + 1
        else:
            info = await retrying(lambda: js.add_consumer(name, ConsumerConfig(
                durable_name=durable, inactive_threshold=None if durable else 60.0, **config,
                **_deliver_config(deliver, resume_after))))
            if resume_after is not None:
                expected = resume_after + 1
            elif deliver == DELIVER_ALL:
                # From the store's first sequence number, not its oldest
                # message: what is gone before that is counted as aged out.
                expected = 1
                stats.from_oldest = True
            elif deliver is None or deliver == DELIVER_NEW:
                expected = (int(info.delivered.stream_seq) if info.delivered else 0) + 1
        stats.consumer = info.name
        sub = await js.pull_subscribe_bind(info.name, stream=name, pending_msgs_limit=1 << 20,
                                           pending_bytes_limit=1 << 30)
    except ReceiveError:
        raise
    except Exception as exc:
        raise ReceiveError(f"cannot set up a consumer on {name}: {_reason(exc)}") from exc
    source = StoredSource(nc, stream, sub, stats, expected, on_commit)
    source.ephemeral = durable is None
    if resume is not None and resume.frame_seq is not None:
        source.last_frame_seq = resume.frame_seq
    elif stats.from_oldest:
        source.last_frame_seq = -1  # the stream's first frame is seq 0: any before the first received are missing
    elif stats.resumed and expected is not None and expected > 1:
        source.last_frame_seq = await _frame_seq_at(js, name, expected - 1)
    return source


async def _frame_seq_at(js: Any, store: str, stream_seq: int) -> int | None:
    """The frame seq of stored message STREAM_SEQ, if the store still holds it
    (the last message a resumed consumer had delivered)."""
    from ..wire import BadFrame, decode_header

    try:
        raw = await js.get_msg(store, stream_seq)
        return decode_header(raw.data or b"").seq
    except (BadFrame, Exception):
        return None


def _reason(exc: Exception) -> str:
    description = getattr(exc, "description", None)
    return redact_urls(str(description) if description else f"{type(exc).__name__}: {exc}")
