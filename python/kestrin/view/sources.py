"""What a view shows: a live stream, a stored stream, or a capture file.

Each source runs on a thread of its own (:meth:`Source.run`), with its own
event loop for a stream, and feeds a :class:`~kestrin.view.pipeline.Pipeline`.
A page's seek or return to live reaches it through the pipeline's requests,
between blocks.
"""

from __future__ import annotations

import asyncio
import contextlib
import datetime as _dt
import threading
import time
from typing import Any, Callable

import numpy as np

from .analysis import levels
from .pipeline import Pipeline

__all__ = ["CaptureSource", "Source", "StreamSource", "open_source"]

# A stored replay paces its frames at the rate they were sent; a silence
# longer than this in what the store holds is skipped rather than waited out.
_LONGEST_WAIT_S = 2.0
# How often the store's time range is asked again.
_STORE_INFO_S = 2.0
_NS = 1_000_000_000


class Source:
    kind = "source"
    label = ""
    seekable = False

    def __init__(self) -> None:
        self.opened = threading.Event()
        self.open_error: str | None = None

    def run(self, pipe: Pipeline, stop: threading.Event) -> None:
        raise NotImplementedError

    def _ready(self, error: str | None = None) -> None:
        if not self.opened.is_set():
            self.open_error = error
            self.opened.set()


class StreamSource(Source):
    """A stream on NATS, live or from its store.

    ``deliver`` (None for live, "all" or a datetime) is where it starts;
    when the stream has a store, the page can seek in it and go back to live.
    """

    kind = "stream"

    def __init__(self, endpoint: str, *, deliver: Any = None, connect_timeout: float = 2.0):
        super().__init__()
        from ..endpoint import parse_endpoint, redact_endpoint

        self.endpoint = endpoint
        self.label = redact_endpoint(endpoint)
        self.server, self.stream = parse_endpoint(endpoint)
        self.deliver = deliver
        self.connect_timeout = connect_timeout
        self.stored: tuple[int, int] | None = None  # the store's time range, when it has one
        self._stop = threading.Event()

    def run(self, pipe: Pipeline, stop: threading.Event) -> None:
        asyncio.run(self._main(pipe, stop))

    async def _main(self, pipe: Pipeline, stop: threading.Event) -> None:
        info = asyncio.ensure_future(self._watch_store(pipe, stop))
        try:
            await self._receive(pipe, stop)
        finally:
            info.cancel()
            with contextlib.suppress(BaseException):
                await info

    async def _receive(self, pipe: Pipeline, stop: threading.Event) -> None:
        from ..receiver import (DroppedFrame, EndOfStream, Frame, Gap, Malformed, ReceiveError, Restart,
                                areceive)

        deliver = self.deliver
        while not stop.is_set():
            wanted: list[Any] = []
            pace = _Pace() if deliver is not None else None
            last: list[Any] = [None]  # the previous frame's (seq, fs, fc, format)

            def requests() -> bool:
                pipe.tick()
                for what, value in pipe.apply_asked():
                    if what in ("seek", "live") and self.stored is not None:
                        wanted.append((what, value))
                return stop.is_set() or bool(wanted)

            def on_event(ev: Any) -> Any:
                if isinstance(ev, Frame):
                    if pace is not None:
                        pace.wait(ev.timestamp_ns, requests)
                    if requests():
                        return False
                    fmt = ev.format
                    key = (ev.fs, ev.fc, fmt.name)
                    contiguous = last[0] is not None and last[0][1:] == key and ev.seq == last[0][0] + 1
                    last[0] = (ev.seq, *key)
                    x = ev.samples()
                    lv = levels(ev.wire(), fmt.full_scale if fmt.is_integer else None)
                    pipe.block(x, fs=ev.fs, fc=ev.fc, start_ns=ev.timestamp_ns, wire=fmt.name, lv=lv,
                               contiguous=contiguous)
                    pipe.state["live"] = deliver is None
                elif isinstance(ev, Gap):
                    pipe.count("gaps")
                    pipe.count("missing", ev.missing)
                elif isinstance(ev, Restart):
                    pipe.count("restarts")
                elif isinstance(ev, DroppedFrame):
                    pipe.count("dropped")
                elif isinstance(ev, Malformed):
                    pipe.count("malformed")
                elif isinstance(ev, EndOfStream):
                    pipe.ended()
                return None

            def on_ready() -> None:
                pipe.state["live"] = deliver is None
                pipe.error(None)
                self._ready()

            try:
                await areceive(self.endpoint, on_event=on_event, until_eos=False, should_stop=requests,
                               on_ready=on_ready, connect_timeout=self.connect_timeout, deliver=deliver)
            except Exception as exc:  # the server went away for good, the store refused, ...
                from ..endpoint import redact_secrets

                text = redact_secrets(str(exc), self.endpoint)
                pipe.error(text)
                self._ready(text)
                await _sleep_unless(stop, 1.0)
                continue
            for what, value in wanted[-1:]:
                if what == "live" or self.stored is None:
                    deliver = None
                else:
                    first, end = self.stored
                    at = min(max(int(value), first), max(first, end))
                    deliver = _dt.datetime.fromtimestamp(at / _NS, _dt.timezone.utc)
                pipe.restart()

    async def _watch_store(self, pipe: Pipeline, stop: threading.Event) -> None:
        """Keep the store's time range (the page's slider) up to date."""
        from ..receiver import ReceiveError, connect
        from ..receiver.store import store_info

        try:
            nc = await connect(self.server, connect_timeout=self.connect_timeout, endpoint=self.endpoint,
                               name="kestrin-view")
        except ReceiveError:
            return  # the receive says why
        try:
            while not stop.is_set():
                try:
                    info = await store_info(nc, self.stream)
                except Exception:
                    info = None
                if info is not None and info.first_time is not None and info.messages:
                    first = _ns(info.first_time)
                    end = _ns(info.last_time) if info.last_time is not None else time.time_ns()
                    self.stored = (first, end)
                    self.seekable = True
                    pipe.state["range"] = [first, end]
                await _sleep_unless(stop, _STORE_INFO_S)
        finally:
            with contextlib.suppress(Exception):
                await nc.close()


class _Pace:
    """Frames of a replay at the rate their time stamps say they were sent."""

    def __init__(self) -> None:
        self._base: tuple[int, float] | None = None  # (frame time, monotonic time)

    def wait(self, timestamp_ns: int, interrupted: Callable[[], bool]) -> None:
        now = time.monotonic()
        if self._base is None:
            self._base = (timestamp_ns, now)
            return
        due = self._base[1] + (timestamp_ns - self._base[0]) / _NS
        if due - now > _LONGEST_WAIT_S or due < now - _LONGEST_WAIT_S:
            self._base = (timestamp_ns, now)
            return
        while due - time.monotonic() > 0:
            if interrupted():
                return
            time.sleep(min(0.02, max(0.0, due - time.monotonic())))


class CaptureSource(Source):
    """A capture file: read as fast as it transforms, at its own rate
    (``realtime``), or followed while it is written (``follow``)."""

    kind = "capture"
    seekable = True

    def __init__(self, path: str, *, realtime: bool = False, follow: bool = False, sample_type: str = "auto",
                 endian: str | None = None, block: int = 65536):
        super().__init__()
        self.path = str(path)
        self.label = self.path
        self.realtime = realtime
        self.follow = follow
        self.sample_type = sample_type
        self.endian = endian
        self.block = block

    def run(self, pipe: Pipeline, stop: threading.Event) -> None:
        from ..wfm import Reader

        try:
            kwargs: dict[str, Any] = {"sample_type": self.sample_type}
            if self.endian is not None:
                kwargs["endian"] = self.endian
            r = Reader(self.path, **kwargs)
        except (OSError, ValueError) as exc:
            self._ready(f"{self.path}: {exc}")
            return
        with r:
            self._read(r, pipe, stop)

    def _read(self, r: Any, pipe: Pipeline, stop: threading.Event) -> None:
        import iqfile

        fs = float(r.fs) if r.fs and r.fs > 0 else 0.0
        fc = float(r.fc or 0.0)
        t0 = r.t0_ns if r.t0_ns is not None else 0
        full = next((t[3] for t in iqfile.SAMPLE_TYPES if t[0] == r.sample_type), 1.0)
        clip_at = 1.0 - 1.0 / full if full > 1.0 else 1.0

        def at(index: int) -> int:
            return t0 + (int(index * _NS / fs) if fs else index)

        def publish_range() -> None:
            n = max(r.num_samples, r.position)  # a followed capture grows
            pipe.state["range"] = [t0, at(n)]
            pipe.state["live"] = False

        if self.follow:
            r.follow_timeout_ms = 200  # come back now and then to look at the page's requests
        block = self.block
        if self.realtime and fs:
            block = max(256, min(self.block, int(fs / 50)))  # about 20 ms a block
        publish_range()
        if not self.realtime and not self.follow:
            pipe.by_length(r.num_samples)
        self._ready()
        base: tuple[int, float] | None = None
        ended = False
        while not stop.is_set():
            for what, value in pipe.apply_asked():
                if what == "seek":
                    index = int((value - t0) * fs / _NS) if fs else int(value - t0)
                    r.seek(max(0, min(index, r.num_samples)))
                    pipe.restart()
                    base, ended = None, False
                elif what == "nfft":  # the capture's samples again, in segments of the new size
                    r.seek(0)
                    base, ended = None, False
            pipe.tick()
            if ended:
                time.sleep(0.05)
                continue
            pos = r.position
            x = r.read_follow(block) if self.follow else r.read(block)
            if not len(x):
                if self.follow and r.ending == "timeout":
                    publish_range()
                    continue
                pipe.ended()
                ended = True
                continue
            lv = levels(x.view(np.float32), None, clip_at)
            pipe.block(x, fs=fs, fc=fc, start_ns=at(pos), wire=r.sample_type, lv=lv, contiguous=True)
            if self.follow:
                publish_range()
            if self.realtime and fs:
                now = time.monotonic()
                if base is None:
                    base = (pos, now)
                due = base[1] + (pos + len(x) - base[0]) / fs
                while not stop.is_set() and due - time.monotonic() > 0:
                    time.sleep(min(0.02, due - time.monotonic()))


def _ns(when: _dt.datetime) -> int:
    return int(when.timestamp()) * _NS + when.microsecond * 1000


async def _sleep_unless(stop: threading.Event, seconds: float) -> None:
    end = time.monotonic() + seconds
    while not stop.is_set() and time.monotonic() < end:
        await asyncio.sleep(0.05)


def open_source(source: Any, *, deliver: Any = None, realtime: bool = False, follow: bool = False,
                sample_type: str = "auto", endian: str | None = None) -> Source:
    """A Source for SOURCE: a nats:// endpoint, a capture's path, or a Source already."""
    if isinstance(source, Source):
        return source
    text = str(source)
    if text.startswith("nats://"):
        return StreamSource(text, deliver=deliver)
    return CaptureSource(text, realtime=realtime, follow=follow, sample_type=sample_type, endian=endian)
