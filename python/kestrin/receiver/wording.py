"""Counts as the recorder's and the store's messages say them.

    >>> from kestrin.receiver.wording import counted
    >>> counted(1, "frame"), counted(1500, "frame"), counted(0, "stored message")
    ('1 frame', '1,500 frames', '0 stored messages')
"""

from __future__ import annotations

__all__ = ["counted"]


def counted(n: int, noun: str, plural: str | None = None) -> str:
    """N and NOUN, singular for one and PLURAL (NOUN + "s") otherwise."""
    return f"{n:,} {noun if n == 1 else (plural or noun + 's')}"
