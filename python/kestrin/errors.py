"""The failures that kestrin reports to a person as one line, without a traceback.

Library code raises them like any exception; the ``kestrin`` command maps
every :class:`KestrinError` to one line on stderr and exit status 1.
"""

from __future__ import annotations

__all__ = ["KestrinError", "MissingDependency"]


class KestrinError(Exception):
    """A failure whose message says all a person needs to know."""


class MissingDependency(ImportError, KestrinError):
    """A package that a feature needs cannot be imported; the message is one
    line that says how to install it."""
