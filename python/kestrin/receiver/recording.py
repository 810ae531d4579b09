"""Writing received frames to a capture: SigMF, BLUE or raw.

    >>> from kestrin.receiver import End, Frame, SigMFRecorder, receive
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
from pathlib import Path
from typing import Any

from ..sigmf import SIGMF_VERSION, RecordingFile, recording_paths
from ..units import eng
from ..wire import WireFormat
from .frames import DroppedFrame, Frame, Gap, Restart
from .write_behind import WriteBehindFile

__all__ = ["RECORDING_SUFFIXES", "SIGMF_VERSION", "SigMFRecorder", "recording_base", "recording_paths",
           "segment_path", "segment_paths"]

# What the recorder names a file of each container with: SigMF is a base
# name, to which the writer adds .sigmf-data and .sigmf-meta.
RECORDING_SUFFIXES = {"sigmf": "", "blue": ".blue", "raw": ".raw"}


def recording_base(out: str | os.PathLike[str], container: str = "sigmf") -> str:
    """OUT without the suffix its container gives it, if it has that suffix."""
    if container == "sigmf":
        data, _ = recording_paths(out)
        return str(data)[: -len(".sigmf-data")]
    suffix = RECORDING_SUFFIXES[container]
    text = str(out)
    return text[: -len(suffix)] if text.endswith(suffix) else text


def segment_path(out: str | os.PathLike[str], index: int, container: str = "sigmf") -> str:
    """The path the INDEX-th file of a recording is written at: OUT itself for
    0, then ``OUT-1``, ``OUT-2``, ... (after each change of sample rate, and
    for BLUE of centre frequency), each with its container's suffix."""
    base = recording_base(out, container)
    return (base if index == 0 else f"{base}-{index}") + RECORDING_SUFFIXES[container]


def segment_paths(out: str | os.PathLike[str], index: int) -> tuple[Path, Path]:
    """(data, meta) paths of the INDEX-th file of a SigMF recording."""
    return recording_paths(segment_path(out, index))


class SigMFRecorder:
    """Appends frames to a capture whose metadata is valid from the first
    frame on: ``OUT.sigmf-data`` beside ``OUT.sigmf-meta`` (SigMF, the
    default), ``OUT.blue`` (BLUE) or ``OUT.raw`` beside its
    ``OUT.raw.sigmf-meta`` sidecar (raw).

    The samples are written as received (the wire bytes are already
    little-endian), so ``core:datatype`` is the wire type's, such as
    ``ci16_le``. The first frame fixes the datatype and creates the files;
    frames of another wire type are skipped and counted. A capture has one
    sample rate: a change of rate closes the file and goes on in the next,
    ``OUT-1``, ``OUT-2``, ... A change of centre frequency opens a new
    capture segment (a new file for BLUE, whose header holds one), and
    every discontinuity (lost frames, a dropped fragmented frame, a
    restarted sender) is marked with one annotation at the sample where it
    happened (where there is SigMF metadata to hold it: BLUE has none).

    ``overwrite=False`` refuses to replace an existing file of the
    recording (``FileExistsError``). The files are written by the package's
    capture writer, through :class:`~kestrin.sigmf.RecordingFile`; the
    decisions (which frames go where, what is marked) are this class's.
    With ``write_behind`` the samples are appended on a thread of each
    file's own (:mod:`kestrin.receiver.write_behind`): a failed write is
    raised one frame later, or by :meth:`close`.
    """

    def __init__(self, out: str | os.PathLike[str], *, max_samples: int | None = None,
                 description: str | None = None, overwrite: bool = True, container: str = "sigmf",
                 write_behind: bool = False):
        from iqfile import capture_files

        self.out = out
        self.container = container
        first = [Path(p) for p in capture_files(segment_path(out, 0, container), container)]  # type: ignore[arg-type]
        self.data_path, self.meta_path = first[0], first[-1]
        self.max_samples = max_samples
        self.description = description
        self.overwrite = overwrite
        self.file_type = WriteBehindFile if write_behind else RecordingFile
        self.format: WireFormat | None = None
        self.fs: float | None = None  # the rate of the file being written
        self.first_fc: float | None = None
        self.frames = 0
        self.skipped_frames = 0
        self.fs_changes = 0
        self.writer: RecordingFile | None = None
        self.files: list[RecordingFile] = []  # every file started, the current one last
        self.first_index = 0  # the segment index of files[0] (a recording that goes on beside an old one)

    @property
    def samples(self) -> int:
        return sum(w.samples for w in self.files)

    @property
    def paths(self) -> list[tuple[Path, ...]]:
        """The files of each capture of the recording, in order: (data, meta)
        for SigMF and raw, (file,) for BLUE."""
        return [w.paths for w in self.files]

    @property
    def captures(self) -> list[dict[str, Any]]:
        return self.writer.captures if self.writer is not None else []

    @property
    def annotations(self) -> list[dict[str, Any]]:
        return self.writer.annotations if self.writer is not None else []

    @property
    def full(self) -> bool:
        return self.max_samples is not None and self.samples >= self.max_samples

    @property
    def annotates(self) -> bool:
        """Whether the container has SigMF metadata to hold annotations and
        capture segments."""
        return self.container != "blue"

    def _start_file(self, frame: Frame) -> RecordingFile:
        path = segment_path(self.out, self.first_index + len(self.files), self.container)
        writer = self.file_type(path, datatype=frame.format.sigmf_datatype, container=self.container,
                               sample_rate=frame.fs if frame.fs > 0 else None, description=self.description,
                               overwrite=self.overwrite)
        if self.files and self.annotates:
            previous = self.files[-1]
            writer.annotate(f"continues {previous.data_path.name}: the sample rate changed from "
                            f"{eng(previous.sample_rate or 0.0, 'Hz')} to {eng(frame.fs, 'Hz')}")
        self.files.append(writer)
        self.writer = writer
        self.fs = frame.fs
        return writer

    def _needs_new_file(self, w: RecordingFile, frame: Frame) -> bool:
        """A change of rate, or for BLUE of centre frequency, which a file cannot hold."""
        new_fc = bool(w.captures) and w.captures[-1].get("core:frequency") != frame.fc
        return frame.fs != self.fs or (new_fc and not self.annotates)

    def add(self, frame: Frame) -> None:
        if self.full:
            return
        w = self.writer
        if w is None:
            self.format = frame.format
            self.first_fc = frame.fc
            w = self._start_file(frame)
        elif frame.format is not self.format:
            self.skipped_frames += 1
            return
        elif self._needs_new_file(w, frame):
            self.fs_changes += int(frame.fs != self.fs)
            w.close()
            w = self._start_file(frame)
        if not w.captures or w.captures[-1].get("core:frequency") != frame.fc:
            w.add_capture(frequency=frame.fc, datetime_ns=frame.timestamp_ns)
        payload = frame.payload
        if self.max_samples is not None:
            payload = payload[: (self.max_samples - self.samples) * w.bytes_per_sample]
        w.write(payload)
        self.frames += 1

    def note(self, event: object) -> None:
        """Mark a discontinuity event (Gap, DroppedFrame, Restart) at the current sample."""
        if self.writer is None or self.full or not self.annotates:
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
