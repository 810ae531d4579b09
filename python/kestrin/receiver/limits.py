"""Why a receive ends: the :class:`End` reasons and the :class:`Limits` that decide them.

Pure, like the assembler: the message pump asks the limits after every
message and on every idle poll, so what ends a receive is testable without
a server::

    >>> from kestrin.receiver import End, Limits
    >>> limits = Limits(until_eos=False, max_frames=2)
    >>> limits.after_message(events, stats)       # doctest: +SKIP
    <End.FRAMES: 'frames'>
"""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Sequence

from .frames import AssemblerStats, EndOfStream, Event

__all__ = ["End", "Limits", "end_unseen"]


class End(enum.StrEnum):
    """Why a receive ended.

    The values are stable words (they are what ``kestrin record --json``
    prints as ``end``); :attr:`text` is the phrase the record summary shows
    after "ended by", naming a limit the way the command's options do.
    """

    EOS = "eos"  # the sender's end-of-stream frame
    COUNT = "samples"  # max_samples reached, or a recorder that is full
    FRAMES = "frames"  # max_frames reached
    TIMEOUT = "timeout"  # the overall time limit
    IDLE = "idle"  # no message for idle_timeout seconds, or silence_timeout after the last one
    INTERRUPTED = "interrupted"  # the process-wide stop flag, or should_stop()
    STOPPED = "stopped"  # the event callback returned False
    CLOSED = "closed"  # the connection closed under the receive

    @property
    def text(self) -> str:
        return _TEXT[self]


_TEXT = {
    End.EOS: "end-of-stream",
    End.COUNT: "--count",
    End.FRAMES: "frame limit",
    End.TIMEOUT: "--timeout",
    End.IDLE: "--idle-timeout",
    End.INTERRUPTED: "a stop request",
    End.STOPPED: "the event callback",
    End.CLOSED: "the connection closing",
}


@dataclass(frozen=True)
class Limits:
    """The end conditions of one receive; None means no such limit."""

    until_eos: bool = True
    max_frames: int | None = None
    max_samples: int | None = None
    timeout: float | None = None  # seconds from the start of the receive
    idle_timeout: float | None = None  # seconds without any message, from the start
    # Seconds without a message once one has come: a stream that went
    # silent without its end-of-stream frame (lost with its last frames)
    # ends here, where waiting for the end-of-stream frame would never end.
    silence_timeout: float | None = None

    def after_message(self, events: Sequence[Event], stats: AssemblerStats) -> End | None:
        """The end that the events of one message bring, if any."""
        if self.until_eos and any(isinstance(ev, EndOfStream) for ev in events):
            return End.EOS
        if self.max_frames is not None and stats.frames >= self.max_frames:
            return End.FRAMES
        if self.max_samples is not None and stats.samples >= self.max_samples:
            return End.COUNT
        return None

    def on_clock(self, elapsed: float, idle: float, since_message: float | None = None) -> End | None:
        """The end that ELAPSED seconds in all, the last IDLE of them silent,
        bring, if any; SINCE_MESSAGE is None until a message has come."""
        if self.timeout is not None and elapsed >= self.timeout:
            return End.TIMEOUT
        if self.idle_timeout is not None and idle >= self.idle_timeout:
            return End.IDLE
        if self.silence_timeout is not None and since_message is not None and since_message >= self.silence_timeout:
            return End.IDLE
        return None


# Ends that leave open whether the stream went on: the tail of a stream
# (its last frames and the end-of-stream frame) can be lost without a trace
# before a silence, a closed connection or the overall time limit.
_UNCERTAIN_ENDS = frozenset({End.TIMEOUT, End.IDLE, End.CLOSED})


def end_unseen(end: End, stats: AssemblerStats) -> bool:
    """Whether a receive that saw frames ended without seeing the stream's
    end where it may have lost it: a loss to report, though no gap shows.

    A count reached, a stop request or the callback's choice end a receive
    on purpose and are not counted.
    """
    return stats.frames > 0 and not stats.ended and end in _UNCERTAIN_ENDS
