"""A recording that a durable recorder takes up again where it stopped.

A durable consumer keeps the recorder's place in the store; the recording
keeps its own beside its files, in ``OUT.kestrin-place``: the stream
sequence up to which every frame is in the files, the seq of that frame,
and each file's length, captures and annotations. The place is written
(atomically) before the store is told that those messages are done, so
whatever a kill interrupts is either in the place or delivered again::

    >>> from kestrin.receiver import SigMFRecorder
    >>> from kestrin.receiver.durable_recording import DurableRecording
    >>> rec = SigMFRecorder("rx")
    >>> durable = DurableRecording(rec, "rx", stream="iq", consumer="rx1")
    >>> durable.take_up()                   # doctest: +SKIP
    >>> receive(..., durable="rx1", resume=durable.resume, on_commit=durable.commit)   # doctest: +SKIP

A recorder started again with the same consumer and OUT goes on in the same
files: they are cut back to the place (frames written after it come again)
and appended to. A recording whose place names another consumer or another
store is another recorder's: it is refused (``FileExistsError``) unless
replaced. A recording of that name without a place (a plain recording, or a
durable one killed before its first frame was committed) is never
overwritten: the recording goes on in the next free file (``OUT-1``, ...).
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import tempfile
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

from ..sigmf import RecordingFile
from ..wire import FORMAT_BY_NAME
from .durable import Resume
from .frames import EndOfStream, Event, Frame
from .recording import PLACE_SUFFIX, SigMFRecorder, place_path, recording_files
from .store import store_name

__all__ = ["PLACE_SUFFIX", "DurableRecording", "Place", "place_path"]

SAME_FILES = "same files"


def _umask() -> int:
    """The process's file-creation mask, read without changing it where Linux tells."""
    with contextlib.suppress(OSError, ValueError):
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    return 0o022
NEXT_FILE = "next file"


@dataclass
class Place:
    """Where a durable recording stands: what its files hold, up to which message."""

    store: str
    consumer: str
    stream_seq: int
    frame_seq: int | None
    format: str | None
    fs: float | None
    first_fc: float | None
    frames: int
    fs_changes: int
    first_index: int
    files: list[dict[str, Any]] = field(default_factory=list)
    format_changes: int = 0
    # The seq of the end-of-stream frame, when that is the last message the
    # files are up to: nothing of that stream comes after it.
    eos_seq: int | None = None

    def save(self, path: Path) -> None:
        # A fresh name nobody could have put a link at, created exclusively:
        # a fixed one would let a planted link aim the write at any file.
        fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(json.dumps(asdict(self), allow_nan=False) + "\n")
            os.chmod(tmp, 0o666 & ~_umask())
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise

    @classmethod
    def load(cls, path: Path) -> Place | None:
        """The place written there, or None when there is none (or none that reads)."""
        try:
            doc = json.loads(path.read_text())
            # A place written before a field was dropped still reads.
            return cls(**{k: v for k, v in doc.items() if k in cls.__dataclass_fields__})
        except (OSError, ValueError, TypeError, AttributeError):
            return None


class DurableRecording:
    """Keeps a :class:`SigMFRecorder`'s place beside its files, and takes a
    recording up again from it."""

    def __init__(self, recorder: SigMFRecorder, out: str | os.PathLike[str], *, stream: str, consumer: str):
        self.recorder = recorder
        self.out = out
        self.container = recorder.container
        self.path = place_path(out, self.container)
        self.store = store_name(stream)
        self.consumer = consumer
        self.resume: Resume | None = None  # where the receive goes on from, when the files say
        self.continued: str | None = None  # SAME_FILES or NEXT_FILE when an earlier recording is there
        self.frames_before = 0  # frames the recording held when it was taken up
        # The seq of the end-of-stream frame the recording was taken up
        # after, when an earlier run recorded it last.
        self.ended_at: int | None = None
        self._last_seq: int | None = None
        self._eos_seq: int | None = None
        # A count ends the run after the frame that reaches it, never inside
        # one: the rest of a cut frame would be lost to the next run, which
        # goes on after it.
        self._count, recorder.max_samples = recorder.max_samples, None
        self._samples_before = 0

    def take_up(self, replace: bool = False) -> None:
        """Go on in the files the place describes; else, unless REPLACE, in
        the first file index that no recording of this name uses."""
        place = Place.load(self.path)
        if not replace:
            taken = self.taken(place)
            if taken is not None:
                raise FileExistsError(errno.EEXIST, taken[1], str(taken[0]))
        if (place is not None and place.store == self.store and place.consumer == self.consumer and place.files
                and all(f.get("container", "sigmf") == self.container for f in place.files) and not replace):
            self._restore(place)
            return
        used = [] if replace else list(recording_files(self.out, self.container))
        if used:
            self.recorder.first_index = used[-1] + 1
            self.continued = NEXT_FILE
        with contextlib.suppress(FileNotFoundError):
            self.path.unlink()

    def taken(self, place: Place | None = None) -> tuple[Path, str] | None:
        """(a file, why) when the recording at OUT is another durable
        recorder's: its place names another consumer or another store. Going
        on in it would mix two recordings, and take its place away."""
        if place is None:
            place = Place.load(self.path)
        if place is None or (place.store, place.consumer) == (self.store, self.consumer):
            return None
        found = recording_files(self.out, self.container)
        if not found:
            return None
        return next(iter(found.values()))[0], (f"a durable recording of consumer {place.consumer!r} on store "
                                              f"{place.store} is there")

    def _restore(self, place: Place) -> None:
        rec = self.recorder
        last = len(place.files) - 1
        # Files after the place's last were started by a run that was killed
        # before it got to say so: they hold only frames that come again.
        for index, paths in recording_files(self.out, self.container).items():
            if index > place.first_index + last:
                for path in paths:
                    path.unlink(missing_ok=True)
        rec.files = [RecordingFile.reopen(f["data"], datatype=f["datatype"], samples=int(f["samples"]),
                                          container=f.get("container", "sigmf"), sample_rate=f.get("sample_rate"),
                                          description=f.get("description"), captures=f.get("captures"),
                                          annotations=f.get("annotations"), finished=i < last)
                     for i, f in enumerate(place.files)]
        rec.writer = rec.files[-1]
        rec.first_index = place.first_index
        rec.format = FORMAT_BY_NAME[place.format] if place.format else None
        rec.fs = place.fs
        rec.first_fc = place.first_fc
        rec.frames = self.frames_before = place.frames
        rec.fs_changes = place.fs_changes
        rec.format_changes = place.format_changes
        self.resume = Resume(place.stream_seq, place.frame_seq)
        self._last_seq = place.frame_seq
        self.ended_at = self._eos_seq = place.eos_seq
        self.continued = SAME_FILES
        self._samples_before = rec.samples

    @property
    def full(self) -> bool:
        """The run has added the samples it was asked for (whole frames)."""
        return self._count is not None and self.recorder.samples - self._samples_before >= self._count

    def room(self) -> int | None:
        """The samples the run still takes before it is full (None: no limit)."""
        if self._count is None:
            return None
        return max(0, self._count - (self.recorder.samples - self._samples_before))

    def seen_seq(self, seq: int) -> None:
        """Note the seq of the last of a run of frames delivered."""
        self._last_seq = seq

    def seen(self, event: Event) -> None:
        """Note the seq of every frame and end-of-stream frame delivered."""
        if isinstance(event, (Frame, EndOfStream)):
            self._last_seq = event.seq
            self._eos_seq = event.seq if isinstance(event, EndOfStream) else None

    def commit(self, stream_seq: int) -> None:
        """Everything up to STREAM_SEQ is in the files: say so beside them.
        (The data file is unbuffered: what was written is already there.)"""
        rec = self.recorder
        if not rec.files:
            return
        # Appends still on their way to the files would be claimed by the place.
        rec.settle()
        Place(
            store=self.store, consumer=self.consumer, stream_seq=stream_seq, frame_seq=self._last_seq,
            format=rec.format.name if rec.format else None, fs=rec.fs, first_fc=rec.first_fc, frames=rec.frames,
            fs_changes=rec.fs_changes, format_changes=rec.format_changes, first_index=rec.first_index,
            files=[{"data": str(w.data_path), "container": w.container, "datatype": w.datatype, "samples": w.samples,
                    "sample_rate": w.sample_rate, "description": w.description, "captures": w.captures,
                    "annotations": w.annotations} for w in rec.files],
            eos_seq=self._eos_seq,
        ).save(self.path)
