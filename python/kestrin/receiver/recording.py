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

import errno
import os
import re
from pathlib import Path
from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

from ..sigmf import SIGMF_VERSION, RecordingFile, recording_paths
from ..units import eng
from ..wire import WireFormat
from .frames import DroppedFrame, Frame, Gap, Restart
from ..units import plural
from .write_behind import WriteBehindFile

__all__ = ["PLACE_SUFFIX", "RECORDING_SUFFIXES", "SIGMF_VERSION", "SigMFRecorder", "numbered_name", "place_path",
           "recording_base", "recording_files", "recording_paths", "segment_path", "segment_paths"]

# What the recorder names a file of each container with: SigMF is a base
# name, to which the writer adds .sigmf-data and .sigmf-meta.
RECORDING_SUFFIXES = {"sigmf": "", "blue": ".blue", "raw": ".raw"}
# Beside a durable recording's files: where it stands (kestrin.receiver.durable_recording).
PLACE_SUFFIX = ".kestrin-place"
# The "-N" a later file of a recording carries, exactly as numbered_name writes it.
_SEGMENT_INDEX = re.compile(r"-([1-9][0-9]*)", re.ASCII)


def numbered_name(stem: str, index: int, suffix: str = "") -> str:
    """The name of the INDEX-th file of a capture that goes on in several:
    STEM itself for 0, then ``STEM-1``, ``STEM-2``, ..., each followed by
    SUFFIX. A recording and a conversion name their later files so."""
    return (stem if index == 0 else f"{stem}-{index}") + suffix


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
    return numbered_name(recording_base(out, container), index, RECORDING_SUFFIXES[container])


def segment_paths(out: str | os.PathLike[str], index: int) -> tuple[Path, Path]:
    """(data, meta) paths of the INDEX-th file of a SigMF recording."""
    return recording_paths(segment_path(out, index))


def place_path(out: str | os.PathLike[str], container: str = "sigmf") -> Path:
    """Where a durable recording OUT keeps its place."""
    return Path(recording_base(out, container) + PLACE_SUFFIX)


def recording_files(out: str | os.PathLike[str], container: str = "sigmf") -> dict[int, list[Path]]:
    """The files of recording OUT on disk, by segment index (0 for OUT's own,
    N for those of OUT-N), data and metadata alike, in index order. Only
    names the recorder itself would write count: ``rx-2.sigmf-meta`` is of
    recording ``rx``, ``rx-02.sigmf-meta`` or ``rx-b.sigmf-meta`` are not."""
    from iqfile import capture_files

    base = Path(recording_base(out, container))
    # What follows the base in the names of a file's parts (".sigmf-data", ".raw.sigmf-meta", ...).
    first = capture_files(segment_path(out, 0, container), container)  # type: ignore[arg-type]
    tails = [Path(p).name[len(base.name):] for p in first]
    try:
        names = sorted(os.listdir(base.parent))
    except OSError:  # no folder yet: no files
        return {}
    found: dict[int, list[Path]] = {}
    for name in names:
        if not name.startswith(base.name):
            continue
        rest = name[len(base.name):]
        for tail in tails:
            if not rest.endswith(tail):
                continue
            stem = rest[: len(rest) - len(tail)]
            m = _SEGMENT_INDEX.fullmatch(stem)
            if stem == "" or m is not None:
                found.setdefault(int(m.group(1)) if m else 0, []).append(base.parent / name)
                break
    return dict(sorted(found.items()))


class SigMFRecorder:
    """Appends frames to a capture whose metadata is valid from the first
    frame on: ``OUT.sigmf-data`` beside ``OUT.sigmf-meta`` (SigMF, the
    default), ``OUT.blue`` (BLUE) or ``OUT.raw`` beside its
    ``OUT.raw.sigmf-meta`` sidecar (raw).

    The samples are written as received (the wire bytes are already
    little-endian), so ``core:datatype`` is the wire type's, such as
    ``ci16_le``. The first frame fixes the datatype and creates the files.
    A capture has one sample rate and one datatype: a change of rate or of
    wire type (a sender restarted with another type) closes the file and
    goes on in the next, ``OUT-1``, ``OUT-2``, ..., whose first annotation
    says what changed. A change of centre frequency opens a new capture
    segment (a new file for BLUE, whose header holds one), and every
    discontinuity (lost frames, a dropped fragmented frame, a restarted
    sender) is marked with one annotation at the first sample after it
    (where there is SigMF metadata to hold it: BLUE has none). The samples
    after a discontinuity were not sent right after those before it, so
    they start a capture segment of their own with their frame's time
    stamp; BLUE, whose header holds one start time, goes on in the next
    file instead, as at a change of frequency.

    The first file replaces the whole of an earlier recording of the name:
    its later files (``OUT-1``, ... that the earlier one went on in) and a
    durable recording's place are removed then, and listed in ``removed``.
    ``overwrite=False`` refuses instead (``FileExistsError``) when any file
    of the recording exists. The files are written by the package's capture
    writer, through :class:`~kestrin.sigmf.RecordingFile`; the decisions
    (which frames go where, what is marked) are this class's.
    With ``write_behind`` the samples are appended on a thread of each
    file's own (:mod:`kestrin.receiver.write_behind`): a failed write is
    raised one frame later, or by :meth:`close`.
    """

    def __init__(self, out: str | os.PathLike[str], *, max_samples: int | None = None,
                 description: str | None = None, overwrite: bool = True, container: str = "sigmf",
                 write_behind: bool = False, extra: dict[str, Any] | None = None):
        from iqfile import capture_files

        self.out = out
        self.container = container
        first = [Path(p) for p in capture_files(segment_path(out, 0, container), container)]  # type: ignore[arg-type]
        self.data_path, self.meta_path = first[0], first[-1]
        self.max_samples = max_samples
        self.description = description
        self.extra = extra  # members of each file's "global" beside the writer's own
        self.overwrite = overwrite
        self.file_type = WriteBehindFile if write_behind else RecordingFile
        self.format: WireFormat | None = None  # the wire type of the file being written
        self.fs: float | None = None  # the rate of the file being written
        self.first_fc: float | None = None
        self.frames = 0
        self.fs_changes = 0
        self.format_changes = 0
        self.change: str | None = None  # why the file being written was started, when it is not the first
        self.removed: list[Path] = []  # files of an earlier recording of the name, removed by the first file
        self.writer: RecordingFile | None = None
        self.files: list[RecordingFile] = []  # every file started, the current one last
        self.first_index = 0  # the segment index of files[0] (a recording that goes on beside an old one)
        # Discontinuities noted since the last frame: marked, and a new
        # capture segment begun, where the next frame's samples start.
        self._breaks: list[str] = []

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

    def _start_file(self, frame: Frame, change: str | None = None) -> RecordingFile:
        index = self.first_index + len(self.files)
        if index == 0:
            self._replace_earlier()
        path = segment_path(self.out, index, self.container)
        writer = self.file_type(path, datatype=frame.format.sigmf_datatype, container=self.container,
                               sample_rate=frame.fs if frame.fs > 0 else None, description=self.description,
                               extra=self.extra, overwrite=self.overwrite)
        if self.files and change and self.annotates:
            writer.annotate(f"continues {self.files[-1].data_path.name}: {change}")
        self.files.append(writer)
        self.writer = writer
        self.fs = frame.fs
        self.format = frame.format
        self.change = change
        return writer

    def _replace_earlier(self) -> None:
        """Remove what an earlier recording of this name left beyond its first
        file (which the new first file replaces), or refuse to."""
        found = recording_files(self.out, self.container)
        if found and not self.overwrite:
            raise FileExistsError(errno.EEXIST, "a recording of this name exists", str(next(iter(found.values()))[0]))
        later = [p for index, paths in found.items() if index for p in paths]
        # A place describes files that are about to be written anew: kept, it
        # would have a durable recorder cut the new recording back to it.
        place = place_path(self.out, self.container)
        if os.path.lexists(place):
            later.append(place)
        for path in later:
            try:
                path.unlink(missing_ok=True)
            except OSError as exc:
                raise type(exc)(exc.errno, exc.strerror, str(path)) from None
            self.removed.append(path)

    def _change(self, w: RecordingFile, frame: Frame) -> str | None:
        """What makes FRAME need a new file: a change of rate or wire type, or
        for BLUE of centre frequency, which one file cannot hold. None when it
        fits the file being written."""
        assert self.format is not None
        changes = []
        if frame.fs != self.fs:
            changes.append(f"the sample rate changed from {eng(self.fs or 0.0, 'Hz')} to {eng(frame.fs, 'Hz')}")
        if frame.format is not self.format:
            changes.append(f"the wire type changed from {self.format.name} to {frame.format.name}")
        fc = w.captures[-1].get("core:frequency") if w.captures else frame.fc
        if fc != frame.fc and not self.annotates:
            changes.append(f"the centre frequency changed from {eng(fc or 0.0, 'Hz')} to {eng(frame.fc, 'Hz')}")
        if self._breaks and not self.annotates:
            changes += self._breaks
        return " and ".join(changes) or None

    def add(self, frame: Frame) -> None:
        self.add_run(frame, memoryview(frame.payload), (len(frame.payload),))

    def add_run(self, first: Frame, payload: memoryview, frame_bytes: Sequence[int] | npt.NDArray[Any]) -> None:
        """Appends frames whose payloads (of FRAME_BYTES each) lie one after
        the other in PAYLOAD and that share FIRST's wire type, rate and
        frequency, with nothing lost between them: as one add() for each
        would, with one write. A run that fills the recording counts the
        frames written from, the last perhaps in part."""
        if self.full:
            return
        frame = first
        w = self.writer
        if w is None:
            self.first_fc = frame.fc
            w = self._start_file(frame)
        elif (change := self._change(w, frame)) is not None:
            self.fs_changes += int(frame.fs != self.fs)
            self.format_changes += int(frame.format is not self.format)
            w.close()
            w = self._start_file(frame, change)
        breaks, self._breaks = self._breaks, []
        self._mark(w, breaks)
        if breaks or not w.captures or w.captures[-1].get("core:frequency") != frame.fc:
            w.add_capture(frequency=frame.fc, datetime_ns=frame.timestamp_ns)
        frames = len(frame_bytes)
        if self.max_samples is not None:
            left = (self.max_samples - self.samples) * w.bytes_per_sample
            if left < len(payload):
                starts = np.cumsum(frame_bytes) - np.asarray(frame_bytes)
                frames = int(np.count_nonzero(starts < left))
                payload = payload[:left]
        w.write(payload)
        self.frames += frames

    def settle(self) -> None:
        """Waits until every sample added is in the files (with
        ``write_behind`` the appends run on threads of their own); a failed
        append is raised."""
        for w in self.files:
            settle = getattr(w, "settle", None)
            if settle is not None and not w.closed:
                settle()

    def note(self, event: object) -> None:
        """Note a discontinuity event (Gap, DroppedFrame, Restart): it is
        marked where the next frame's samples start, or at the end."""
        if self.full:
            return
        if isinstance(event, Gap):
            self._breaks.append(f"{plural(event.missing, 'frame')} lost "
                                f"(seq {event.expected} to {event.received - 1})")
        elif isinstance(event, DroppedFrame):
            self._breaks.append(f"frame seq {event.seq} dropped: {event.reason} "
                                f"({event.received_bytes} of {event.total_bytes} bytes)")
        elif isinstance(event, Restart):
            self._breaks.append(f"sender restarted (seq {event.previous} then {event.seq})")

    def mark(self, text: str) -> None:
        """Note a discontinuity in the source's own words: marked, with a
        capture segment of its own, where the next frame's samples start."""
        if not self.full:
            self._breaks.append(text)

    def _mark(self, w: RecordingFile, breaks: list[str]) -> None:
        if self.annotates:
            for text in breaks:
                w.annotate(text)

    def close(self) -> bool:
        """Finish the recording; returns False (and writes nothing) when no frame came."""
        if self.writer is None:
            return False
        # Losses after the last frame (its fragments, say) have no later sample to mark.
        breaks, self._breaks = self._breaks, []
        try:
            if not self.writer.closed:
                self._mark(self.writer, breaks)
        finally:
            # Even when a failed append is raised again by the last marks:
            # the file is finished and its threads end.
            self.writer.close()
        return True
