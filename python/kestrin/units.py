"""Numbers as people read them: engineering prefixes, UTC times and counts.

    >>> from kestrin.units import eng, iso_utc, plural
    >>> eng(2.4e6, "Hz"), eng(0.00025, "s", 3)
    ('2.4 MHz', '250 us')
    >>> iso_utc(1704067200.5)
    '2024-01-01T00:00:00.500000Z'
    >>> plural(1, "frame"), plural(1500, "frame")
    ('1 frame', '1,500 frames')
"""

from __future__ import annotations

import datetime as _dt
import math

__all__ = ["eng", "iso_utc", "plural"]

_PREFIXES = ((1e12, "T"), (1e9, "G"), (1e6, "M"), (1e3, "k"))
# "u" rather than the micro sign: this text may meet an ASCII terminal.
_SMALL = ((1e-3, "m"), (1e-6, "u"), (1e-9, "n"))


def eng(value: float | None, unit: str, digits: int = 6) -> str:
    """``eng(2.4e6, "Hz")`` -> ``"2.4 MHz"`` (up to ``digits`` significant digits)."""
    if value is None or not math.isfinite(value):
        return f"{value} {unit}"
    # The prefix is chosen for the value as it will be shown: 999950 at three
    # digits is "1 M", not "1e+03 k".
    mag = abs(float(f"{value:.{digits}g}"))
    for scale, prefix in _PREFIXES:
        if mag >= scale:
            return f"{value / scale:.{digits}g} {prefix}{unit}"
    if mag and mag < 1:
        for scale, prefix in _SMALL:
            if mag >= scale:
                return f"{value / scale:.{digits}g} {prefix}{unit}"
    return f"{value:.{digits}g} {unit}"


def iso_utc(t: float) -> str:
    """POSIX seconds as ``2024-01-01T00:00:00.500000Z``."""
    return _dt.datetime.fromtimestamp(t, _dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def plural(n: int, word: str, words: str | None = None) -> str:
    """N and WORD, or WORDS (WORD + "s" unless given) for any N but 1:
    "1 frame", "1,200 frames"."""
    return f"{n:,} {word if n == 1 else words or word + 's'}"
