"""Stored streams: a JetStream stream that keeps what a kestrin stream sends.

The server stores every message published on ``iq.<stream>.>`` while the
sink goes on publishing as it always does; a durable recorder
(:mod:`kestrin.receiver.durable`) reads it back at its own pace::

    >>> from kestrin.receiver.store import StoreLimits, store_name
    >>> store_name("iq"), store_name("site.a/b")
    ('kestrin_iq', 'kestrin_site_2Ea_2Fb')
    >>> await create_store(nc, "iq", StoreLimits(max_bytes=1 << 30, replicas=3))   # doctest: +SKIP

JetStream stream names allow letters, digits, "-" and "_" only, while a
kestrin stream name may hold dots and slashes: :func:`store_name` escapes
every other character (and "_") as ``_XX`` of its UTF-8 bytes, so that two
kestrin streams never share a store.
"""

from __future__ import annotations

import asyncio
import datetime as _dt
import json
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Awaitable, Callable, TypeVar

from .._deps import require
from ..endpoint import redact_urls, subject_prefix
from ..errors import KestrinError
from ..units import plural

if TYPE_CHECKING:
    from nats.aio.client import Client

__all__ = ["STORE_PREFIX", "StoreError", "StoreInfo", "StoreLimits", "create_store", "remove_store", "retrying",
           "store_info", "store_name", "store_subject"]

STORE_PREFIX = "kestrin_"

# A request that reached a node just lost goes unanswered, and electing new
# leaders takes seconds: requests are short and asked again until the
# deadline.
_API_TIMEOUT_S = 2.0
API_DEADLINE_S = 30.0
_STREAM_NOT_FOUND = 10059  # JetStream's error code for "stream not found"


class StoreError(RuntimeError, KestrinError):
    """A stored stream could not be made, read or removed; the text says why."""


def store_name(stream: str) -> str:
    """The JetStream stream that stores kestrin stream STREAM."""
    out = []
    for ch in stream:
        if ch.isascii() and (ch.isalnum() or ch == "-"):
            out.append(ch)
        else:
            out.extend(f"_{b:02X}" for b in ch.encode())
    return STORE_PREFIX + "".join(out)


def store_subject(stream: str) -> str:
    return subject_prefix(stream) + ">"


@dataclass(frozen=True)
class StoreLimits:
    """What a store keeps: None means no limit of its own (the server's apply).
    When a limit is reached the oldest messages go first."""

    max_bytes: int | None = None
    max_age: float | None = None  # seconds
    replicas: int = 1
    memory: bool = False  # file storage unless asked


@dataclass
class StoreInfo:
    """A store's settings and what it holds now."""

    name: str
    stream: str
    subjects: list[str]
    storage: str
    replicas: int
    max_bytes: int | None
    max_age: float | None
    max_msg_size: int | None
    messages: int
    bytes: int
    first_seq: int
    last_seq: int
    first_time: _dt.datetime | None = None
    last_time: _dt.datetime | None = None
    consumers: int = 0
    leader: str | None = None
    peers: list[str] = field(default_factory=list)

    def as_json(self) -> dict[str, Any]:
        doc = dict(self.__dict__)
        for key in ("first_time", "last_time"):
            value = doc[key]
            doc[key] = value.isoformat() if value is not None else None
        return doc

    def text(self) -> str:
        limits = ", ".join([
            f"max bytes {size_text(self.max_bytes)}" if self.max_bytes else "no byte limit",
            f"max age {age_text(self.max_age)}" if self.max_age else "no age limit",
            f"max message {size_text(self.max_msg_size)}" if self.max_msg_size else "no message size limit",
        ])
        lines = [f"store {self.name} keeps {', '.join(self.subjects)} ({self.storage}, {self.replicas} "
                 f"replica{'s' if self.replicas != 1 else ''}; {limits})",
                 f"  holds {plural(self.messages, 'message')}, {plural(self.bytes, 'byte')}, stream sequence "
                 f"{self.first_seq} to {self.last_seq}" if self.messages else "  holds nothing yet"]
        if self.first_time is not None and self.messages:
            lines.append(f"  from {self.first_time.isoformat()} to "
                         f"{self.last_time.isoformat() if self.last_time else '?'}")
        lines.append(f"  {plural(self.consumers, 'consumer')}"
                     + (f"; leader {self.leader}" if self.leader else "")
                     + (f", replicas on {', '.join(self.peers)}" if self.peers else ""))
        return "\n".join(lines)


def _info(stream: str, doc: dict[str, Any]) -> StoreInfo:
    """A StoreInfo from the server's own answer (times in nanoseconds)."""
    cfg, st, cluster = doc.get("config") or {}, doc.get("state") or {}, doc.get("cluster") or {}

    def limit(value: Any) -> int | None:
        return int(value) if isinstance(value, int) and value > 0 else None

    age_ns = limit(cfg.get("max_age"))
    return StoreInfo(
        name=cfg.get("name") or store_name(stream), stream=stream, subjects=list(cfg.get("subjects") or []),
        storage=str(cfg.get("storage") or "file"), replicas=int(cfg.get("num_replicas") or 1),
        max_bytes=limit(cfg.get("max_bytes")), max_age=age_ns / 1e9 if age_ns else None,
        max_msg_size=limit(cfg.get("max_msg_size")),
        messages=int(st.get("messages", 0)), bytes=int(st.get("bytes", 0)), first_seq=int(st.get("first_seq", 0)),
        last_seq=int(st.get("last_seq", 0)), first_time=_parse_time(st.get("first_ts")),
        last_time=_parse_time(st.get("last_ts")), consumers=int(st.get("consumer_count", 0)),
        leader=cluster.get("leader"), peers=[p["name"] for p in cluster.get("replicas") or [] if p.get("name")],
    )


def _parse_time(text: Any) -> _dt.datetime | None:
    """The server's RFC 3339 time with nanoseconds, to the microsecond; None for its zero time."""
    if not isinstance(text, str) or text.startswith("0001-"):
        return None
    head, _, frac = text.rstrip("Z").partition(".")
    try:
        return _dt.datetime.fromisoformat(f"{head}.{(frac + '000000')[:6]}").replace(tzinfo=_dt.timezone.utc)
    except ValueError:
        return None


T = TypeVar("T")


async def retrying(call: Callable[[], Awaitable[T]], deadline_s: float = API_DEADLINE_S) -> T:
    """CALL, asked again while JetStream does not answer (a timeout, or a
    cluster saying it has no leader for the moment) until DEADLINE_S."""
    import nats.errors
    import nats.js.errors

    end = time.monotonic() + deadline_s
    while True:
        try:
            return await call()
        except (nats.errors.TimeoutError, nats.js.errors.ServiceUnavailableError):
            if time.monotonic() >= end:
                raise
        except nats.js.errors.APIError as exc:
            if exc.code != 503 or time.monotonic() >= end:  # 503: JetStream not ready yet
                raise
        await asyncio.sleep(0.2)


async def _stream_doc(nc: Client, stream: str) -> dict[str, Any] | None:
    """The server's description of the store of STREAM, None when it has none."""
    import nats.errors

    name = store_name(stream)
    try:
        msg = await retrying(lambda: nc.request(f"$JS.API.STREAM.INFO.{name}", b"", timeout=_API_TIMEOUT_S))
    except nats.errors.NoRespondersError as exc:
        raise StoreError("JetStream is not enabled on this server (start nats-server with -js, or put "
                         "jetstream {} in its configuration)") from exc
    except nats.errors.TimeoutError as exc:
        raise StoreError(f"JetStream did not answer within {API_DEADLINE_S:g} s (a cluster without a "
                         "leader?)") from exc
    doc: dict[str, Any] = json.loads(msg.data)
    err = doc.get("error")
    if err:
        if err.get("err_code") == _STREAM_NOT_FOUND:
            return None
        raise StoreError(f"JetStream refused to describe {name}: {err.get('description', err)}")
    return doc


async def store_info(nc: Client, stream: str) -> StoreInfo | None:
    """What the store of STREAM holds, or None when STREAM has no store."""
    require("nats", feature="stored streams", install="nats-py", package="nats-py")
    doc = await _stream_doc(nc, stream)
    return _info(stream, doc) if doc is not None else None


_BYTE_UNITS = [("TiB", 1 << 40), ("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)]
_AGE_UNITS = [("d", 86400), ("h", 3600), ("m", 60)]


def size_text(value: int) -> str:
    """VALUE bytes as a user writes them, and --max-bytes reads them back:
    ``20 GiB``, ``1536 MiB``, ``1000 B``."""
    for unit, scale in _BYTE_UNITS:
        if value >= scale and value % scale == 0:
            return f"{value // scale} {unit}"
    return f"{value} B"


def age_text(value: float) -> str:
    """VALUE seconds as a user writes them, and --max-age reads them back: ``2 h``, ``90 s``."""
    for unit, scale in _AGE_UNITS:
        if value >= scale and value % scale == 0:
            return f"{value / scale:g} {unit}"
    return f"{value:g} s"


def _bytes_text(value: int | None) -> str:
    return size_text(value) if value else "unlimited"  # None and 0: no limit of the store's own


def _age_text(value: float | None) -> str:
    return age_text(value) if value else "unlimited"


def _differences(info: StoreInfo, limits: StoreLimits) -> list[str]:
    """What the existing store keeps otherwise than asked, each limit as 'have (asked want)'."""
    pairs: list[tuple[str, Any, Any, Callable[[Any], str]]] = [
        ("max bytes", info.max_bytes, limits.max_bytes, _bytes_text),
        ("max age", info.max_age, limits.max_age, _age_text),
        ("replicas", info.replicas, limits.replicas, str),
        ("storage", info.storage, "memory" if limits.memory else "file", str),
    ]
    return [f"{name} {show(have)} (asked {show(want)})" for name, have, want, show in pairs
            if (have or None) != (want or None)]


async def create_store(nc: Client, stream: str, limits: StoreLimits = StoreLimits(), *,
                       if_missing: bool = False) -> tuple[StoreInfo, bool]:
    """Make the store of STREAM; returns its info and whether it was made now.

    Its largest message is the server's ``max_payload``, the largest the
    sink ever publishes, so every frame and fragment fits. An existing store
    is kept as it is: with ``if_missing`` whatever its limits, else only
    when they are the ones asked (a :class:`StoreError` says which differ).
    Either way a store whose message size is too small for the sink's
    messages is refused, since it would silently store no frame at all.
    """
    require("nats", feature="stored streams", install="nats-py", package="nats-py")
    from nats.js.api import DiscardPolicy, RetentionPolicy, StorageType, StreamConfig

    name = store_name(stream)
    existing = await _stream_doc(nc, stream)
    if existing is None and limits.max_bytes and limits.max_bytes < nc.max_payload:
        raise StoreError(_too_small_text(name, limits.max_bytes, nc.max_payload))
    if existing is not None:
        info = _info(stream, existing)
        differ = _differences(info, limits)
        if differ and not if_missing:
            raise StoreError(f"{name} exists with other settings: {', '.join(differ)} "
                             f"(kestrin store rm it first to make it anew)")
        _check_message_size(info, nc.max_payload)
        return info, False
    config = StreamConfig(
        name=name, description=f"kestrin stream {stream}", subjects=[store_subject(stream)],
        retention=RetentionPolicy.LIMITS, discard=DiscardPolicy.OLD,
        storage=StorageType.MEMORY if limits.memory else StorageType.FILE, num_replicas=limits.replicas,
        max_bytes=limits.max_bytes if limits.max_bytes else -1, max_age=limits.max_age or 0,
        max_msg_size=nc.max_payload, max_msgs=-1,
    )
    try:
        await retrying(lambda: nc.jetstream(timeout=_API_TIMEOUT_S).add_stream(config))
    except Exception as exc:
        raise StoreError(f"cannot make {name}: {_api_reason(exc)}") from exc
    made = await _stream_doc(nc, stream)
    if made is None:
        raise StoreError(f"{name} was made but is gone already")
    return _info(stream, made), True


def _too_small_text(name: str, max_bytes: int, max_payload: int) -> str:
    # JetStream takes the limit, then refuses every message larger than it:
    # a store of full-size frames would keep only the end-of-stream frames.
    return (f"{name} would keep at most {size_text(max_bytes)} ({max_bytes:,} bytes), less than one of the "
            f"sink's largest messages, the server's max_payload of {size_text(max_payload)} ({max_payload:,} "
            f"bytes): give a byte limit of at least {size_text(max_payload)}")


def _check_message_size(info: StoreInfo, max_payload: int) -> None:
    if info.max_msg_size is not None and info.max_msg_size < max_payload:
        raise StoreError(f"{info.name} keeps messages of at most {info.max_msg_size:,} bytes, but the sink sends "
                         f"up to the server's max_payload of {max_payload:,}: such frames would not be stored")
    if info.max_bytes is not None and info.max_bytes < max_payload:
        raise StoreError(_too_small_text(info.name, info.max_bytes, max_payload) + " (kestrin store rm it first "
                         "to make it anew)")


async def remove_store(nc: Client, stream: str) -> bool:
    """Remove the store of STREAM and everything it holds; False when there was none."""
    require("nats", feature="stored streams", install="nats-py", package="nats-py")
    if await _stream_doc(nc, stream) is None:
        return False
    try:
        return bool(await retrying(lambda: nc.jetstream(timeout=_API_TIMEOUT_S).delete_stream(store_name(stream))))
    except Exception as exc:
        raise StoreError(f"cannot remove {store_name(stream)}: {_api_reason(exc)}") from exc


def _api_reason(exc: Exception) -> str:
    description = getattr(exc, "description", None)
    return redact_urls(str(description) if description else f"{type(exc).__name__}: {exc}")
