"""What each page of the view is sent, and when.

A page acknowledges what it has drawn, and no page has more than
:data:`WINDOW` messages unacknowledged: a page that falls behind, or stops
reading, gets the rows it missed added into the next one it can take, so it
never holds up the source or the other pages, and its average still holds
every sample.
"""

from __future__ import annotations

import asyncio
import collections
from typing import TYPE_CHECKING

import numpy as np

from .analysis import Row, quantise, row_message

if TYPE_CHECKING:
    from aiohttp import web

__all__ = ["HISTORY", "STATE_EVERY_S", "STATE_ROWS", "WINDOW", "Page"]

# Messages a page may have unacknowledged.
WINDOW = 4
# Rows a page that opens late gets to fill its waterfall.
HISTORY = 256
# A page's state and I/Q trace at most this often, and at most once per
# STATE_ROWS rows: they share a page's traffic with the rows.
STATE_EVERY_S = 1.0
STATE_ROWS = 32


class Merged:
    """Rows a page could not take yet, added up into the one it gets next."""

    def __init__(self, row: Row):
        self.sum = row.power.astype(np.float64) * row.segments
        self.segments = row.segments
        self.seq = row.seq
        self.position_ns = row.position_ns
        self.skipping = row.skipping

    def add(self, row: Row) -> None:
        self.sum += row.power * row.segments
        self.segments += row.segments
        self.seq, self.position_ns = row.seq, row.position_ns
        self.skipping = self.skipping or row.skipping

    def message(self) -> bytes:
        lo, step, data = quantise(self.sum / self.segments)
        return row_message(self.seq, self.position_ns, self.segments, lo, step, data, self.skipping)


class Page:
    """One page's WebSocket and what is waiting for it."""

    def __init__(self, ws: web.WebSocketResponse):
        self.ws = ws
        # (what, message) to send in order, before any row: the page's start, a new configuration.
        self.outbox: collections.deque[tuple[str, str | bytes]] = collections.deque()
        self.row: Row | Merged | None = None
        self.unacked = 0
        self.wake = asyncio.Event()
        self.state: str | None = None  # the newest state, not sent yet
        self.urgent = False  # ... and it says what the page shows at once (an end, a loss)
        self.iq: bytes | None = None
        self.rows_since_state = STATE_ROWS
        self.last_state = -1e9
        self.sent_rows = 0
        self.merged_rows = 0

    def offer(self, row: Row) -> None:
        if self.row is None:
            self.row = row
        else:
            if isinstance(self.row, Row):
                self.row = Merged(self.row)
            self.row.add(row)
            self.merged_rows += 1
        self.wake.set()

    def send_now(self, what: str, message: str | bytes) -> None:
        self.outbox.append((what, message))
        self.wake.set()

    def restart(self, what: str, message: str) -> None:
        """A new configuration or a seek: what was waiting for the page, but
        its start, belongs to what went before. A page that does not read
        holds no more than that, however long it stays."""
        self.outbox = collections.deque(e for e in self.outbox if e[0] == "hello")
        self.row = None
        self.send_now(what, message)

    def urgent_state(self, message: str) -> None:
        self.state, self.urgent = message, True
        self.wake.set()

    async def pump(self, loop: asyncio.AbstractEventLoop) -> None:
        ws = self.ws
        while not ws.closed:
            await self.wake.wait()
            self.wake.clear()
            while not ws.closed and self.unacked < WINDOW:
                now = loop.time()
                if self.outbox:
                    msg = self.outbox.popleft()[1]
                elif self.urgent and self.state is not None:
                    msg, self.state, self.urgent = self.state, None, False
                elif self.row is not None:
                    row, self.row = self.row, None
                    msg = row.message if isinstance(row, Row) else row.message()
                    self.sent_rows += 1
                    self.rows_since_state += 1
                elif (self.state is not None or self.iq is not None) and self._refresh_due(now):
                    self.outbox.extend(("state", m) for m in (self.state, self.iq) if m is not None)
                    self.state = self.iq = None
                    self.rows_since_state = 0
                    self.last_state = now
                    continue
                else:
                    break
                self.unacked += 1
                if isinstance(msg, str):
                    await ws.send_str(msg)
                else:
                    await ws.send_bytes(msg)

    def _refresh_due(self, now: float) -> bool:
        # Once a second while rows flow, with at least STATE_ROWS rows between
        # (a slow source's page waits longer, up to 5 s).
        waited = now - self.last_state
        return waited >= STATE_EVERY_S and self.rows_since_state >= STATE_ROWS or waited >= 5.0

    def acked(self, n: int) -> None:
        self.unacked = max(0, self.unacked - n)
        self.wake.set()
