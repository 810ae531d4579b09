"""Writing received frames to a SigMF recording.

    >>> from kestrin.receiver import SigMFRecorder, receive
    >>> rec = SigMFRecorder("rx", max_samples=1_000_000)
    >>> def on_event(ev):                                  # doctest: +SKIP
    ...     if isinstance(ev, Frame):
    ...         rec.add(ev)
    ...     else:
    ...         rec.note(ev)
    ...     return End.COUNT if rec.full else None
    >>> receive("nats://127.0.0.1:4222/iq", on_event=on_event)   # doctest: +SKIP
    >>> rec.close()                                        # doctest: +SKIP
    True
"""

from __future__ import annotations

import os
from typing import Any

from ..sigmf import SIGMF_VERSION, SigMFWriter, recording_paths
from ..wire import WireFormat
from .frames import DroppedFrame, Frame, Gap, Restart

__all__ = ["SIGMF_VERSION", "SigMFRecorder", "recording_paths"]


class SigMFRecorder:
    """Appends frames to ``OUT.sigmf-data`` and writes ``OUT.sigmf-meta`` on close.

    The samples are written as received (the wire bytes are already
    little-endian), so ``core:datatype`` is the wire type's, such as
    ``ci16_le``. The first frame fixes the datatype and the sample rate and
    creates the files; frames of another wire type are skipped and counted.
    A change of centre frequency opens a new capture segment, and every
    discontinuity (lost frames, a dropped fragmented frame, a restarted
    sender) is marked with an annotation at the sample where it happened.
    """

    def __init__(self, out: str | os.PathLike[str], *, max_samples: int | None = None,
                 description: str | None = None):
        self.out = out
        self.data_path, self.meta_path = recording_paths(out)
        self.max_samples = max_samples
        self.description = description
        self.format: WireFormat | None = None
        self.fs: float | None = None
        self.frames = 0
        self.skipped_frames = 0
        self.fs_changes = 0
        self.writer: SigMFWriter | None = None

    @property
    def samples(self) -> int:
        return self.writer.samples if self.writer is not None else 0

    @property
    def captures(self) -> list[dict[str, Any]]:
        return self.writer.captures if self.writer is not None else []

    @property
    def annotations(self) -> list[dict[str, Any]]:
        return self.writer.annotations if self.writer is not None else []

    @property
    def full(self) -> bool:
        return self.max_samples is not None and self.samples >= self.max_samples

    def add(self, frame: Frame) -> None:
        if self.full:
            return
        if self.writer is None:
            self.format = frame.format
            self.fs = frame.fs
            self.writer = SigMFWriter(self.out, datatype=frame.format.sigmf_datatype, sample_rate=frame.fs or None,
                                      description=self.description)
        elif frame.format is not self.format:
            self.skipped_frames += 1
            return
        w = self.writer
        if frame.fs != self.fs:
            self.fs_changes += 1
            w.annotate(f"sample rate changed from {self.fs} to {frame.fs} Hz; core:sample_rate holds the first")
        if not w.captures or w.captures[-1]["core:frequency"] != frame.fc:
            w.add_capture(frequency=frame.fc, datetime_ns=frame.timestamp_ns)
        payload = frame.payload
        if self.max_samples is not None:
            payload = payload[: (self.max_samples - w.samples) * w.bytes_per_sample]
        w.write(payload)
        self.frames += 1

    def note(self, event: object) -> None:
        """Mark a discontinuity event (Gap, DroppedFrame, Restart) at the current sample."""
        if self.writer is None or self.full:
            return
        if isinstance(event, Gap):
            self.writer.annotate(f"{event.missing} frame(s) lost (seq {event.expected} to {event.received - 1})")
        elif isinstance(event, DroppedFrame):
            self.writer.annotate(f"frame seq {event.seq} dropped: {event.reason} "
                                 f"({event.received_bytes} of {event.total_bytes} bytes)")
        elif isinstance(event, Restart):
            self.writer.annotate(f"sender restarted (seq {event.previous} then {event.seq})")

    def close(self) -> bool:
        """Finish the recording; returns False (and writes nothing) when no frame came."""
        if self.writer is None:
            return False
        self.writer.close()
        return True

