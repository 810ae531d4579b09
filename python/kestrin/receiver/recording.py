"""Writing received frames to a SigMF recording."""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path

from .. import __version__
from .frames import DroppedFrame, Frame, Gap, Restart, WireFormat, iso8601_ns

SIGMF_VERSION = "1.2.0"


def recording_paths(out: str | os.PathLike) -> tuple[Path, Path]:
    """(data, meta) paths for OUT; a .sigmf, .sigmf-data or .sigmf-meta suffix is dropped."""
    base = str(out)
    for suffix in (".sigmf-data", ".sigmf-meta", ".sigmf"):
        if base.endswith(suffix):
            base = base[: -len(suffix)]
            break
    return Path(base + ".sigmf-data"), Path(base + ".sigmf-meta")


class SigMFRecorder:
    """Appends frames to ``OUT.sigmf-data`` and writes ``OUT.sigmf-meta`` on close.

    The samples are written as received (the wire bytes are already
    little-endian), so ``core:datatype`` is the wire type's, such as
    ``ci16_le``. The first frame fixes the datatype and the sample rate;
    frames of another wire type are skipped and counted. A change of centre
    frequency opens a new capture segment, and every discontinuity (lost
    frames, a dropped fragmented frame, a restarted sender) is marked with an
    annotation at the sample where it happened.
    """

    def __init__(self, out: str | os.PathLike, *, max_samples: int | None = None, description: str | None = None):
        self.data_path, self.meta_path = recording_paths(out)
        self.max_samples = max_samples
        self.description = description
        self.format: WireFormat | None = None
        self.fs: float | None = None
        self.samples = 0
        self.frames = 0
        self.skipped_frames = 0
        self.fs_changes = 0
        self.captures: list[dict] = []
        self.annotations: list[dict] = []
        self._sha = hashlib.sha512()
        self._file = None

    @property
    def full(self) -> bool:
        return self.max_samples is not None and self.samples >= self.max_samples

    def add(self, frame: Frame) -> None:
        if self.full:
            return
        if self.format is None:
            self.format = frame.format
            self.fs = frame.fs
            self.data_path.parent.mkdir(parents=True, exist_ok=True)
            self._file = open(self.data_path, "wb")
        elif frame.format is not self.format:
            self.skipped_frames += 1
            return
        if frame.fs != self.fs:
            self.fs_changes += 1
            self._annotate(f"sample rate changed from {self.fs} to {frame.fs} Hz; "
                           "core:sample_rate holds the first")
        if not self.captures or self.captures[-1]["core:frequency"] != frame.fc:
            self.captures.append({
                "core:sample_start": self.samples,
                "core:frequency": frame.fc,
                "core:datetime": iso8601_ns(frame.timestamp_ns),
            })
        payload = frame.payload
        if self.max_samples is not None:
            room = (self.max_samples - self.samples) * self.format.bytes_per_sample
            payload = payload[:room]
        assert self._file is not None
        self._file.write(payload)
        self._sha.update(payload)
        self.samples += len(payload) // self.format.bytes_per_sample
        self.frames += 1

    def note(self, event: object) -> None:
        """Mark a discontinuity event (Gap, DroppedFrame, Restart) at the current sample."""
        if self.format is None or self.full:
            return
        if isinstance(event, Gap):
            self._annotate(f"{event.missing} frame(s) lost (seq {event.expected} to {event.received - 1})")
        elif isinstance(event, DroppedFrame):
            self._annotate(f"frame seq {event.seq} dropped: {event.reason} "
                           f"({event.received_bytes} of {event.total_bytes} bytes)")
        elif isinstance(event, Restart):
            self._annotate(f"sender restarted (seq {event.previous} then {event.seq})")

    def _annotate(self, comment: str) -> None:
        self.annotations.append({"core:sample_start": self.samples, "core:sample_count": 0,
                                 "core:comment": comment})

    def close(self) -> bool:
        """Finish the recording; returns False (and writes nothing) when no frame came."""
        if self._file is None:
            return False
        self._file.close()
        self._file = None
        assert self.format is not None
        glob: dict = {
            "core:datatype": self.format.sigmf_datatype,
            "core:version": SIGMF_VERSION,
            "core:num_channels": 1,
            "core:recorder": f"kestrin {__version__}",
            "core:sha512": self._sha.hexdigest(),
        }
        if self.fs:
            glob["core:sample_rate"] = self.fs
        if self.description:
            glob["core:description"] = self.description
        meta = {"global": glob, "captures": self.captures, "annotations": self.annotations}
        tmp = self.meta_path.with_name(self.meta_path.name + ".tmp")
        tmp.write_text(json.dumps(meta, indent=2) + "\n")
        os.replace(tmp, self.meta_path)
        return True
