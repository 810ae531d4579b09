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
from typing import TYPE_CHECKING, Any

__all__ = ["Status", "describe", "status_of", "text"]

if TYPE_CHECKING:
    # What a type checker sees; at run time the class is made from the
    # native table, the first time it is asked for.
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


def _status_enum() -> Any:
    # From 0 down, as the table lists them; made on first use, so that
    # importing this module for status_of() loads no native module.
    members = [(name, code) for code, (name, _) in sorted(_table().items(), reverse=True)]
    made = enum.IntEnum("Status", members, module=__name__, qualname="Status")  # type: ignore[misc]
    made.__doc__ = "The shared status codes: 0 for success, negative for a failure."
    return made


def __getattr__(name: str) -> Any:
    if name == "Status":
        made = _status_enum()
        globals()["Status"] = made
        return made
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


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
