"""What a receive raises, and the shape of the source it takes messages from.

Every other module of the receiver may import these, and this module imports
none of them: the client, the stored consumer and the commands share one
error class without importing each other.
"""

from __future__ import annotations

from typing import Protocol

from ..errors import KestrinError

__all__ = ["MessageSource", "ReceiveError", "SourceClosed"]


class ReceiveError(RuntimeError, KestrinError):
    """The server could not be reached or the subscription failed."""


class SourceClosed(Exception):
    """No message can come from this source any more."""


class MessageSource(Protocol):
    """Where the pump takes messages from: a plain subscription here; a
    durable consumer has the same shape."""

    subject: str

    async def next(self, timeout: float) -> tuple[str, bytes] | None:
        """The next (subject, data), or None when none came within TIMEOUT
        seconds; raises :class:`SourceClosed` once the source has ended."""
        ...
