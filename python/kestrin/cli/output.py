"""What the command prints: warnings and notes on stderr, numbers, progress."""

from __future__ import annotations

import math
import sys
import threading
from typing import Any, Callable, Protocol, Sequence

from ..endpoint import redact_urls
from ..units import eng, iso_utc, plural

__all__ = ["PROG", "Progress", "Summary", "dbfs_text", "eng", "iso_ns", "iso_utc", "jsonable", "meters_text", "note",
           "plural", "print_summary", "scrub", "series", "time_ns", "unnamed_time", "warn"]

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


def series(items: Sequence[str]) -> str:
    """"a", "a and b", "a, b and c"."""
    items = list(items)
    return " and ".join(items) if len(items) < 3 else ", ".join(items[:-1]) + " and " + items[-1]


def dbfs_text(value: float) -> str:
    return "n/a" if not math.isfinite(value) else f"{value:.1f} dBFS"


def meters_text(peak_dbfs: float, clip_fraction: float, clipped: bool) -> str:
    """The meters of an integer sample type in words. ``clip_fraction``
    counts the components that saturated, at or just below full scale as
    well as above it; ``clipped`` (the sink's and the writer's flag) says
    the peak went above full scale, where values were lost, not only
    rounded to the largest integer."""
    text = f"peak {dbfs_text(peak_dbfs)}, clip {100 * clip_fraction:.3f} %"
    if clipped:
        return text + " (CLIPPED: the peak went above full scale)"
    if clip_fraction > 0:
        return text + " (saturated at full scale, none above it)"
    return text


def jsonable(value: Any) -> Any:
    """VALUE with non-finite floats as text, which JSON cannot carry."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    return value


# The years 1 to 9999, which a capture's time stamp (ISO 8601) can hold, in
# nanoseconds since the epoch.
_FIRST_NS, _END_NS = -62_135_596_800 * 10**9, 253_402_300_800 * 10**9


def time_ns(t0_ns: int | None, t0: float | None = None) -> int | None:
    """A start time in nanoseconds (T0_NS, else seconds T0), or None where it
    names no time a capture can hold: not a number, or outside the years 1
    to 9999. One rule for every command, which says when it applies it."""
    if t0_ns is None:
        if t0 is None or not math.isfinite(t0 * 1e9):
            return None
        t0_ns = round(t0 * 1e9)
    return t0_ns if _FIRST_NS <= t0_ns < _END_NS else None


def unnamed_time(what: str) -> str:
    """The warning for a start time WHAT that :func:`time_ns` refuses."""
    return f"the start time {what} is not a time in the years 1 to 9999 that a time stamp can hold: taken as none"


class Summary(Protocol):
    """What a command that writes captures tells when it is done."""

    def as_json(self) -> dict[str, Any]: ...

    def text(self) -> str: ...


def print_summary(command: str, summary: Summary, *, as_json: bool, quiet: bool) -> None:
    """SUMMARY as ``--json`` prints it on stdout, else (unless QUIET) as text
    on stderr after the command's name."""
    if as_json:
        import json

        print(json.dumps(jsonable(summary.as_json()), indent=2))
    elif not quiet:
        print(f"{PROG} {command}: {summary.text()}", file=sys.stderr)


def iso_ns(t0_ns: int) -> str:
    """Nanoseconds since the epoch as UTC, always to the nanosecond, so that
    stamps printed together line up: ``2024-01-01T00:00:09.500000000Z``."""
    from ..sigmf import iso8601_ns

    try:
        return iso8601_ns(t0_ns)
    except (OverflowError, OSError, ValueError):  # beyond the years 1 to 9999
        seconds, ns = divmod(t0_ns, 1_000_000_000)
        return f"{seconds}.{ns:09d} s since 1970-01-01T00:00:00Z"


class Progress:
    """A tqdm bar on a terminal, nothing otherwise (the caller prints a summary).

    The bar appears with the first samples, so that messages printed while
    waiting for them (a recorder's "listening") do not break it. A LIVE bar
    is for a loop that blocks between blocks (a follow read): tqdm redraws
    only when it is updated, at most every tenth of a second, so the last
    blocks of a burst would stay off the bar for as long as the wait that
    follows; a LIVE bar is redrawn in the meantime.
    """

    # How often a live bar catches up with samples it has not shown.
    LIVE_REFRESH_S = 0.5

    def __init__(self, desc: str, total: int | None, enabled: bool, live: bool = False):
        self.bar: Any = None
        self._make: Callable[[], Any] | None = None
        self._live = live
        self._stop = threading.Event()
        self._refresher: threading.Thread | None = None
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
            if self._live:
                self._refresher = threading.Thread(target=self._catch_up, args=(self.bar,), daemon=True,
                                                   name="progress")
                self._refresher.start()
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

    def _catch_up(self, bar: Any) -> None:
        while not self._stop.wait(self.LIVE_REFRESH_S):
            if bar.n != bar.last_print_n:
                bar.refresh()

    def close(self) -> None:
        self._make = None
        self._stop.set()
        if self._refresher is not None:
            self._refresher.join()
            self._refresher = None
        if self.bar is not None:
            self.bar.close()
            self.bar = None
