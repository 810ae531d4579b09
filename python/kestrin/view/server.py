"""The view's web server: one page, one WebSocket, any number of pages.

The server runs its own event loop on a thread of its own, the source
another (:mod:`kestrin.view.sources`), so a program or a notebook goes on
while it serves. Everything a page gets is computed once, on the source's
thread; the :class:`Hub` hands the same row messages to every page that
keeps up; what each page is sent, and when, is :mod:`kestrin.view.pages`.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import hmac
import ipaddress
import json
import math
import secrets
import threading
from importlib import resources
from typing import TYPE_CHECKING, Any

import numpy as np

from .analysis import NFFT_CHOICES, Row, quantise, row_message
# The pacing constants stay importable from here too.
from .pages import HISTORY, STATE_EVERY_S, STATE_ROWS, WINDOW, Page  # noqa: F401
from .pipeline import Pipeline
from .sources import Source, open_source

if TYPE_CHECKING:
    from aiohttp import web

__all__ = ["ViewServer", "serve", "needs_token"]

_LOOPBACK_NAMES = {"127.0.0.1", "localhost", "::1"}
_STATIC = ("index.html", "view.js", "view.css")
_TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
# The page loads nothing from anywhere but here.
_CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
        "base-uri 'none'; form-action 'none'")


def needs_token(host: str) -> bool:
    """Whether a view bound to HOST must ask its pages for a token: anything
    but this machine's own loopback address."""
    return host not in _LOOPBACK_NAMES


class Hub:
    """What the pages share, on the server's loop."""

    def __init__(self, source: Source, loop: asyncio.AbstractEventLoop, pipeline: Pipeline):
        self.source = source
        self.loop = loop
        self.pipeline = pipeline
        self.pages: set[Page] = set()
        self.history: collections.deque[Row] = collections.deque(maxlen=HISTORY)
        self.config: dict[str, Any] = {"fc": None, "fs": None, "wire": None, "nfft": pipeline.analyzer.nfft}
        self.state_json: str | None = None
        self.last_state: dict[str, Any] = {}
        self._sum: np.ndarray | None = None
        self._segments = 0
        self._last_row: Row | None = None
        self.rows = 0

    def publish(self, kind: str, payload: Any) -> None:
        """From the source's thread."""
        with contextlib.suppress(RuntimeError):  # the server has stopped: nobody is looking
            self.loop.call_soon_threadsafe(self._on, kind, payload)

    def _on(self, kind: str, payload: Any) -> None:
        if kind == "row":
            row: Row = payload
            self.rows += 1
            self.history.append(row)
            if self._sum is None or len(self._sum) != len(row.power):
                self._sum, self._segments = np.zeros(len(row.power), np.float64), 0
            self._sum += row.power * row.segments
            self._segments += row.segments
            self._last_row = row
            for page in self.pages:
                page.offer(row)
        elif kind == "iq":
            for page in self.pages:
                page.iq = payload
                page.wake.set()
        elif kind == "state":
            important = self._important(payload)
            self.last_state = payload
            self.state_json = json.dumps({"type": "state", **payload}, separators=(",", ":"))
            for page in self.pages:
                if important:
                    page.urgent_state(self.state_json)
                else:
                    page.state = self.state_json
                    page.wake.set()
        elif kind in ("config", "reset"):
            if kind == "config":
                self.config = dict(payload)
            self._forget()
            text = json.dumps({"type": kind, **self.config})
            for page in self.pages:
                page.restart(kind, text)

    def _important(self, state: dict[str, Any]) -> bool:
        """A change a page shows at once, whatever its traffic: the end, an error, a loss, skipping, a slider."""
        old = self.last_state
        return (any(old.get(k) != state.get(k) for k in ("ended", "error", "live", "gaps", "restarts"))
                or bool(old.get("skipping")) != bool(state.get("skipping"))
                or ("range" in old) != ("range" in state))

    def _forget(self) -> None:
        self.history.clear()
        self._sum, self._segments, self._last_row = None, 0, None

    def hello(self) -> dict[str, Any]:
        src = self.source
        return {"type": "hello", "kind": src.kind, "label": src.label, "nfft_choices": list(NFFT_CHOICES),
                "rows_per_s": self.pipeline.rows_per_s, "history": HISTORY}

    def join(self, page: Page) -> None:
        page.send_now("hello", json.dumps(self.hello()))
        page.send_now("config", json.dumps({"type": "config", **self.config}))
        if self._sum is not None and self._last_row is not None and self._segments:
            lo, step, data = quantise(self._sum / self._segments)
            page.send_now("row", row_message(self._last_row.seq, self._last_row.position_ns, self._segments, lo,
                                             step, data, False, average=True))
        for row in self.history:
            page.send_now("row", row_message(row.seq, row.position_ns, row.segments, row.lo, row.step, row.data,
                                             row.skipping, history=True) if self._segments else row.message)
        if self.state_json is not None:
            page.send_now("state", self.state_json)
        self.pages.add(page)


class ViewServer:
    """A view of SOURCE served at :attr:`url` until :meth:`stop`.

    SOURCE is a ``nats://`` endpoint (live; with ``deliver="all"`` or a
    datetime, from the stream's store), a capture's path, or a
    :class:`~kestrin.view.sources.Source`. ``host`` other than 127.0.0.1,
    ::1 or localhost needs a ``token`` (one is made when none is given);
    ``port`` 0 takes a free one. ``budget`` is the fraction of one core a
    stream's transforms may take before whole segments are left out (the
    pages say so). In a notebook the object shows the page inline.
    """

    def __init__(self, source: Any, *, host: str = "127.0.0.1", port: int = 0, token: str | None = None,
                 nfft: int = 1024, rows_per_s: float = 25.0, deliver: Any = None, realtime: bool = False,
                 follow: bool = False, sample_type: str = "auto", endian: str | None = None,
                 budget: float | None = None):
        from .._deps import require

        require("aiohttp", feature="kestrin view", install="kestrin[view]")
        if nfft not in NFFT_CHOICES:
            raise ValueError(f"FFT size must be one of {', '.join(map(str, NFFT_CHOICES))}, not {nfft}")
        self.source = open_source(source, deliver=deliver, realtime=realtime, follow=follow,
                                  sample_type=sample_type, endian=endian)
        self.host = host
        self.port = port
        if token is None and needs_token(host):
            token = secrets.token_urlsafe(18)
        self.token = token
        self._nfft = nfft
        self._rows_per_s = rows_per_s
        # Only a stream, which cannot wait, leaves segments out, once the
        # transforms take more than BUDGET of a core; a capture is read at
        # the pace they go.
        self._budget = (budget if budget is not None else 0.85) if self.source.kind == "stream" else None
        self._stop = threading.Event()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._source_thread: threading.Thread | None = None
        self._started = threading.Event()
        self._start_error: BaseException | None = None
        self._stopped: asyncio.Event | None = None
        self.hub: Hub | None = None
        self.pipeline: Pipeline | None = None

    # --- the program's side -------------------------------------------------

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        if self.host in ("0.0.0.0", "::"):
            host = "127.0.0.1"
        query = f"?token={self.token}" if self.token else ""
        return f"http://{host}:{self.port}/{query}"

    def start(self, timeout: float = 10.0) -> "ViewServer":
        """Serve, and open the source; raises when either fails."""
        if self._thread is not None:
            return self
        self._thread = threading.Thread(target=self._serve, name="kestrin-view", daemon=True)
        self._thread.start()
        self._started.wait(timeout)
        if self._start_error is not None:
            self._thread.join(timeout)
            raise self._start_error
        if not self.source.opened.wait(timeout):
            return self  # still connecting: the page says so
        if self.source.open_error is not None and self.source.kind == "capture":
            self.stop()
            raise OSError(self.source.open_error)
        return self

    def stop(self) -> None:
        self._stop.set()
        # The source first: it publishes into the server's loop until it ends.
        if self._source_thread is not None and self._source_thread is not threading.current_thread():
            self._source_thread.join(10)
        loop, stopped = self._loop, self._stopped
        if loop is not None and stopped is not None and not loop.is_closed():
            with contextlib.suppress(RuntimeError):
                loop.call_soon_threadsafe(stopped.set)
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(10)

    def wait(self, timeout: float | None = None) -> bool:
        """Block until stopped (or TIMEOUT seconds); whether it has stopped."""
        return self._stop.wait(timeout)

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive() and not self._stop.is_set()

    def __enter__(self) -> "ViewServer":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _repr_html_(self) -> str:
        import html

        return (f'<iframe src="{html.escape(self.url)}" width="100%" height="760" '
                f'style="border:0" title="kestrin view of {html.escape(self.source.label)}"></iframe>')

    def __repr__(self) -> str:
        state = "serving" if self.running else "stopped"
        return f"<kestrin.view.ViewServer {state} {self.source.label} at {self.url}>"

    # --- the server's thread ------------------------------------------------

    def _serve(self) -> None:
        loop = asyncio.new_event_loop()
        self._loop = loop
        try:
            loop.run_until_complete(self._main())
        except BaseException as exc:  # the bind failed: start() raises it
            if not self._started.is_set():
                self._start_error = exc
                self._started.set()
        finally:
            self._stop.set()
            with contextlib.suppress(Exception):
                loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    async def _main(self) -> None:
        from aiohttp import web

        loop = asyncio.get_running_loop()
        self._stopped = asyncio.Event()
        pipeline = Pipeline(lambda kind, payload: None, nfft=self._nfft, rows_per_s=self._rows_per_s,
                            budget=self._budget)
        hub = Hub(self.source, loop, pipeline)
        pipeline._publish = hub.publish
        self.hub, self.pipeline = hub, pipeline
        static = {name: (resources.files(__package__) / "static" / name).read_bytes() for name in _STATIC}
        app = web.Application()
        app.router.add_get("/", self._page(static["index.html"], "text/html"))
        app.router.add_get("/view.js", self._asset(static["view.js"], "text/javascript"))
        app.router.add_get("/view.css", self._asset(static["view.css"], "text/css"))
        app.router.add_get("/ws", self._websocket)
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        try:
            site = web.TCPSite(runner, self.host, self.port)
            await site.start()
            server = getattr(site, "_server", None)
            if server is not None and server.sockets:
                self.port = server.sockets[0].getsockname()[1]
            self._source_thread = threading.Thread(target=self._run_source, name="kestrin-view-source",
                                                   daemon=True)
            self._source_thread.start()
            self._started.set()
            await self._stopped.wait()
        finally:
            self._stop.set()
            for page in list(hub.pages):
                with contextlib.suppress(Exception):
                    await page.ws.close()
            await runner.cleanup()

    def _run_source(self) -> None:
        assert self.pipeline is not None
        try:
            self.source.run(self.pipeline, self._stop)
        except Exception as exc:
            self.source._ready(str(exc))
            self.pipeline.error(str(exc))

    # --- requests ---------------------------------------------------------

    def _refusal(self, request: web.Request) -> str | None:
        """Why REQUEST may not see the view, or None."""
        if self.token is not None:
            given = request.query.get("token", "")
            if not hmac.compare_digest(given.encode(), self.token.encode()):
                return "a valid token is needed (the URL the view printed holds it)"
        elif not _host_allowed(request.host, self.port):
            # A name that is not this machine's, bound to a loopback view: a
            # page elsewhere pointing its own name at 127.0.0.1.
            return "unknown host"
        return None

    def _page(self, body: bytes, content_type: str) -> Any:
        from aiohttp import web

        async def handler(request: web.Request) -> web.StreamResponse:
            why = self._refusal(request)
            if why is not None:
                return web.Response(status=403, text=f"kestrin view: {why}\n")
            return web.Response(body=body, content_type=content_type, headers=_headers())

        return handler

    def _asset(self, body: bytes, content_type: str) -> Any:
        from aiohttp import web

        async def handler(request: web.Request) -> web.StreamResponse:
            return web.Response(body=body, content_type=content_type, headers=_headers())

        return handler

    async def _websocket(self, request: web.Request) -> web.StreamResponse:
        from aiohttp import WSMsgType, web

        why = self._refusal(request)
        origin = request.headers.get("Origin")
        if why is None and origin is not None and not _same_origin(origin, request.host):
            why = "the page is not this view's"
        if why is not None:
            return web.Response(status=403, text=f"kestrin view: {why}\n")
        assert self.hub is not None and self.pipeline is not None
        # Uncompressed: deflating would be work for every page, and the rows are one byte a bin already.
        ws = web.WebSocketResponse(max_msg_size=1 << 16, compress=False, timeout=1.0)
        await ws.prepare(request)
        page = Page(ws)
        self.hub.join(page)
        task = asyncio.ensure_future(page.pump(asyncio.get_running_loop()))
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    said = json.loads(msg.data)
                except ValueError:
                    continue
                if not isinstance(said, dict):
                    continue
                self._asked(page, said)
        finally:
            self.hub.pages.discard(page)
            task.cancel()
            with contextlib.suppress(BaseException):
                await task
        return ws

    def _asked(self, page: Page, said: dict[str, Any]) -> None:
        assert self.pipeline is not None
        ack = said.get("ack")
        if isinstance(ack, int) and ack > 0:
            page.acked(ack)
        nfft = said.get("nfft")
        if isinstance(nfft, int) and nfft in NFFT_CHOICES:
            self.pipeline.ask("nfft", nfft)
        seek = said.get("seek")
        # A time in nanoseconds; the source holds it to what it has.
        if isinstance(seek, (int, float)) and not isinstance(seek, bool) and math.isfinite(seek) \
                and abs(seek) < 1 << 62:
            self.pipeline.ask("seek", int(seek))
        if said.get("live") is True:
            self.pipeline.ask("live", True)


def _headers() -> dict[str, str]:
    return {"Content-Security-Policy": _CSP, "X-Content-Type-Options": "nosniff", "Cache-Control": "no-store",
            "Referrer-Policy": "no-referrer"}


def _split_host(host: str) -> tuple[str, str]:
    if host.startswith("["):
        name, _, rest = host[1:].partition("]")
        return name, rest.lstrip(":")
    name, _, port = host.rpartition(":")
    return (name, port) if name else (host, "")


def _host_allowed(host: str | None, port: int) -> bool:
    if not host:
        return False
    name, given = _split_host(host)
    if given and given != str(port):
        return False
    if name in _LOOPBACK_NAMES:
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


def _same_origin(origin: str, host: str | None) -> bool:
    scheme, _, rest = origin.partition("://")
    return scheme in ("http", "https") and host is not None and rest.rstrip("/") == host


def serve(source: Any, *, host: str = "127.0.0.1", port: int = 0, **options: Any) -> ViewServer:
    """Start a :class:`ViewServer` of SOURCE and return it (serving; ``stop()`` ends it)."""
    return ViewServer(source, host=host, port=port, **options).start()
