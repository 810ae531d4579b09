"""What the command prints: warnings and notes on stderr, numbers, progress."""

from __future__ import annotations

import math
import sys
from typing import Any, Callable

from ..endpoint import redact_urls
from ..units import eng, iso_utc

__all__ = ["PROG", "Progress", "dbfs_text", "eng", "iso_utc", "jsonable", "note", "scrub", "warn"]

PROG = "kestrin"


def scrub(text: str) -> str:
    """Credentials in any URL of TEXT replaced by ``***``: error texts from
    other layers are printed as they come."""
    return redact_urls(text)


def warn(msg: str) -> None:
    print(f"{PROG}: warning: {scrub(msg)}", file=sys.stderr)


def note(msg: str, quiet: bool = False) -> None:
    if not quiet:
        print(f"{PROG}: {scrub(msg)}", file=sys.stderr)


def dbfs_text(value: float) -> str:
    return "n/a" if not math.isfinite(value) else f"{value:.1f} dBFS"


def jsonable(value: Any) -> Any:
    """VALUE with non-finite floats as text, which JSON cannot carry."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    return value


class Progress:
    """A tqdm bar on a terminal, nothing otherwise (the caller prints a summary).

    The bar appears with the first samples, so that messages printed while
    waiting for them (a recorder's "listening") do not break it.
    """

    def __init__(self, desc: str, total: int | None, enabled: bool):
        self.bar: Any = None
        self._make: Callable[[], Any] | None = None
        if enabled and sys.stderr.isatty():
            try:
                from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
            except ImportError:  # a bar is a nicety: without tqdm the summary still comes
                return
            self._make = lambda: tqdm(total=total or None, desc=desc, unit="S", unit_scale=True,
                                      dynamic_ncols=True, file=sys.stderr, leave=True)

    def update(self, n: int, postfix: str | None = None) -> None:
        if self.bar is None and self._make is not None:
            self.bar = self._make()
        if self.bar is not None:
            if postfix is not None:
                self.bar.set_postfix_str(postfix, refresh=False)
            self.bar.update(n)

    def say(self, msg: str) -> None:
        """A warning line that does not tear the bar."""
        if self.bar is not None:
            self.bar.write(f"{PROG}: {scrub(msg)}", file=sys.stderr)
        else:
            warn(msg)

    def close(self) -> None:
        self._make = None
        if self.bar is not None:
            self.bar.close()
            self.bar = None
