"""The status codes of the native layers, named, with their fixed texts.

The texts come from the native table (``iqcast.STATUS``), so nothing here
copies them; a failed native call carries its code as the exception's
``status`` attribute::

    >>> from kestrin.status import Status, describe, status_of
    >>> try:
    ...     sink.drain()                                  # doctest: +SKIP
    ... except OSError as exc:
    ...     if status_of(exc) == Status.KS_ERR_SEND:
    ...         print(describe(exc.status))               # Send error (rc=-2)
"""

from __future__ import annotations

import enum
import functools

__all__ = ["Status", "describe", "status_of", "text"]


class Status(enum.IntEnum):
    """The shared status codes: 0 for success, negative for a failure."""

    KS_OK = 0
    KS_ERR_INIT = -1
    KS_ERR_SEND = -2
    KS_ERR_RECV = -3
    KS_ERR_INVALID = -4
    KS_ERR_TIMEOUT = -5
    KS_ERR_NOMEM = -6
    KS_ERR_TOO_LARGE = -7
    KS_ERR_INTERRUPTED = -8
    KS_ERR_CLOSED = -9
    KS_ERR_EOF = -10


@functools.cache
def _table() -> dict[int, tuple[str, str]]:
    from iqcast import STATUS

    return STATUS


def text(code: int) -> str:
    """The fixed text of CODE, "unknown status" for a code outside the table."""
    entry = _table().get(int(code))
    return entry[1] if entry is not None else "unknown status"


def describe(code: int) -> str:
    """``"Invalid argument (rc=-4)"``: the text and the code, as the command prints them."""
    return f"{text(code)} (rc={int(code)})"


def status_of(exc: BaseException) -> int | None:
    """The status code a failed native call attached to EXC, or None."""
    status = getattr(exc, "status", None)
    return status if isinstance(status, int) else None
