"""Writing SigMF recordings: ``BASE.sigmf-data`` as samples arrive, ``BASE.sigmf-meta`` beside it from the first.

The recorder of ``kestrin record`` writes through this class, and so does
anything else in the package that makes a recording::

    >>> import numpy as np, time
    >>> from kestrin.sigmf import SigMFWriter
    >>> x = np.exp(2j * np.pi * 0.1 * np.arange(4096)).astype("<c8")
    >>> with SigMFWriter("tone", datatype="cf32_le", sample_rate=1e6) as w:   # doctest: +SKIP
    ...     w.add_capture(frequency=100e6, datetime_ns=time.time_ns())
    ...     w.write(x)
"""

from __future__ import annotations

import contextlib
import datetime as _dt
import errno
import hashlib
import json
import math
import os
import re
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from . import __version__

__all__ = ["SIGMF_VERSION", "SigMFWriter", "iso8601_ns", "recording_paths"]

SIGMF_VERSION = "1.2.0"

_DATATYPE = re.compile(r"^([cr])([fiu])(8|16|32|64)(_le|_be)?$")


def recording_paths(out: str | os.PathLike[str]) -> tuple[Path, Path]:
    """(data, meta) paths for OUT; a .sigmf, .sigmf-data or .sigmf-meta suffix is dropped."""
    base = str(out)
    for suffix in (".sigmf-data", ".sigmf-meta", ".sigmf"):
        if base.endswith(suffix):
            base = base[: -len(suffix)]
            break
    return Path(base + ".sigmf-data"), Path(base + ".sigmf-meta")


def iso8601_ns(timestamp_ns: int) -> str:
    """UTC time stamp with nanoseconds, ``2024-01-01T00:00:00.123456789Z``."""
    secs, ns = divmod(int(timestamp_ns), 1_000_000_000)
    base = _dt.datetime.fromtimestamp(secs, _dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return f"{base}.{ns:09d}Z"


def sample_bytes(datatype: str) -> int:
    """Bytes of one sample of a SigMF ``core:datatype`` such as ``ci16_le`` (4)."""
    m = _DATATYPE.match(datatype)
    if m is None:
        raise ValueError(f"not a SigMF core:datatype: {datatype!r}")
    return (2 if m.group(1) == "c" else 1) * int(m.group(3)) // 8


def _named(exc: OSError, path: Path) -> OSError:
    """EXC as an error of the same kind that names PATH: a write to a full
    disk says "No space left on device" and nothing about which file."""
    if exc.filename is not None:
        return exc
    named = type(exc)(exc.errno, exc.strerror or str(exc), str(path))
    named.__cause__ = exc
    return named


def _finite(name: str, value: float | None) -> None:
    # JSON has no NaN or Infinity: json.dumps would write them anyway, and
    # no reader could open the metadata.
    if value is not None and not math.isfinite(value):
        raise ValueError(f"{name} {value} is not a finite number")


class SigMFWriter:
    """One SigMF recording, written as it goes, readable at every moment.

    Starting a recording removes any metadata file of its name first, so
    that the new samples are never read with an old recording's type, and
    replaces the data file (``overwrite=False`` refuses an existing
    recording instead). The data file takes the bytes given to
    :meth:`write` as they stand (the caller's bytes are already in
    ``datatype``), unbuffered, so that every sample written is on disk if
    the process dies. The metadata file is written before the first sample
    and again when a capture segment starts, without the checksum, so the
    data file can be opened whatever happens next; :meth:`close` writes it
    with the checksum. Every metadata write is atomic (the file is
    replaced, never seen half-written), and every failed write names its
    file.
    """

    def __init__(self, out: str | os.PathLike[str], *, datatype: str, sample_rate: float | None = None,
                 description: str | None = None, extra: dict[str, Any] | None = None, overwrite: bool = True):
        _finite("sample_rate", sample_rate)
        self.data_path, self.meta_path = recording_paths(out)
        self.datatype = datatype
        self.bytes_per_sample = sample_bytes(datatype)
        self.sample_rate = sample_rate
        self.description = description
        self.extra = dict(extra or {})
        self.samples = 0
        self.captures: list[dict[str, Any]] = []
        self.annotations: list[dict[str, Any]] = []
        self.failed: OSError | None = None  # the write that failed, after which the checksum is unknown
        self._sha = hashlib.sha512()
        self._meta_written = False
        self.data_path.parent.mkdir(parents=True, exist_ok=True)
        if not overwrite:
            for path in (self.data_path, self.meta_path):
                if os.path.lexists(path):
                    raise FileExistsError(errno.EEXIST, "a recording of this name exists", str(path))
        try:
            self.meta_path.unlink(missing_ok=True)
        except OSError as exc:
            raise _named(exc, self.meta_path) from None
        self._file: IO[bytes] | None = open(self.data_path, "wb" if overwrite else "xb", buffering=0)

    @classmethod
    def reopen(cls, out: str | os.PathLike[str], *, datatype: str, samples: int, sample_rate: float | None = None,
               description: str | None = None, captures: list[dict[str, Any]] | None = None,
               annotations: list[dict[str, Any]] | None = None, finished: bool = False) -> SigMFWriter:
        """A recording written before, taken up where it held SAMPLES samples.

        The data file is cut back to them (whatever was written after is
        about to be written again), the checksum is taken over what stays,
        and writing goes on at its end; the metadata is rewritten to match.
        A FINISHED file is only described, not opened: a recording that
        went on in a later file keeps its own, final metadata.
        """
        self = cls.__new__(cls)
        self.data_path, self.meta_path = recording_paths(out)
        self.datatype = datatype
        self.bytes_per_sample = sample_bytes(datatype)
        self.sample_rate = sample_rate
        self.description = description
        self.extra = {}
        self.samples = samples
        self.captures = [dict(c) for c in captures or []]
        self.annotations = [dict(a) for a in annotations or []]
        self.failed = None
        self._sha = hashlib.sha512()
        self._meta_written = True
        self._file = None
        if finished:
            return self
        keep = samples * self.bytes_per_sample
        try:
            file = open(self.data_path, "r+b", buffering=0)
        except OSError as exc:
            raise _named(exc, self.data_path) from None
        try:
            if os.fstat(file.fileno()).st_size < keep:
                raise OSError(errno.EINVAL, f"holds fewer than the {samples} samples recorded")
            file.truncate(keep)
            while chunk := file.read(min(keep - file.tell(), 1 << 24)):
                self._sha.update(chunk)
            file.seek(keep)
        except OSError as exc:
            file.close()
            raise _named(exc, self.data_path) from None
        self._file = file
        self.write_meta(final=False)
        return self

    @property
    def closed(self) -> bool:
        return self._file is None

    def add_capture(self, *, frequency: float | None = None, datetime_ns: int | None = None) -> None:
        """Start a capture segment at the current sample."""
        _finite("frequency", frequency)
        seg: dict[str, Any] = {"core:sample_start": self.samples}
        if frequency is not None:
            seg["core:frequency"] = frequency
        if datetime_ns is not None:
            seg["core:datetime"] = iso8601_ns(datetime_ns)
        self.captures.append(seg)
        if self._meta_written:
            self.write_meta(final=False)

    def annotate(self, comment: str, count: int = 0) -> None:
        """Mark COUNT samples from the current one with COMMENT."""
        self.annotations.append({"core:sample_start": self.samples, "core:sample_count": count,
                                 "core:comment": comment})

    def write(self, data: bytes | bytearray | memoryview | npt.NDArray[Any]) -> int:
        """Append whole samples; returns how many were written.

        A failed write raises the OSError with the data file's name; the
        samples that reached the file before it stay counted, and the
        recording takes no more.
        """
        if self._file is None:
            raise ValueError(f"{self.data_path}: the recording is closed")
        if self.failed is not None:
            raise ValueError(f"{self.data_path}: an earlier write failed ({self.failed.strerror})")
        buf = memoryview(np.ascontiguousarray(data) if isinstance(data, np.ndarray) else data).cast("B")
        if len(buf) % self.bytes_per_sample:
            raise ValueError(f"{len(buf)} bytes are not a whole number of {self.datatype} samples")
        if not self._meta_written:
            self.write_meta(final=False)
        done = 0
        try:
            while done < len(buf):
                # An unbuffered file may take less than it was given (a
                # nearly full disk); the next write then says why.
                took = self._file.write(buf[done:])
                if not took:
                    raise OSError(errno.EIO, "the file took no bytes")
                done += took
        except OSError as exc:
            self.failed = _named(exc, self.data_path)
            raise self.failed from None
        finally:
            self._sha.update(buf[:done])
            self.samples += done // self.bytes_per_sample
        return len(buf) // self.bytes_per_sample

    def metadata(self, final: bool = True) -> dict[str, Any]:
        """The metadata document; the checksum only when FINAL and every write succeeded."""
        glob: dict[str, Any] = {
            "core:datatype": self.datatype,
            "core:version": SIGMF_VERSION,
            "core:num_channels": 1,
            "core:recorder": f"kestrin {__version__}",
        }
        if final and self.failed is None:
            glob["core:sha512"] = self._sha.hexdigest()
        if self.sample_rate:
            glob["core:sample_rate"] = self.sample_rate
        if self.description:
            glob["core:description"] = self.description
        glob.update(self.extra)
        return {"global": glob, "captures": self.captures, "annotations": self.annotations}

    def write_meta(self, final: bool = True) -> None:
        """Write the metadata file atomically; a failure leaves the previous one in place."""
        text = json.dumps(self.metadata(final), indent=2, allow_nan=False) + "\n"
        tmp = self.meta_path.with_name(self.meta_path.name + ".tmp")
        try:
            tmp.write_text(text)
            os.replace(tmp, self.meta_path)
        except OSError as exc:
            with contextlib.suppress(OSError):
                tmp.unlink()
            raise _named(exc, self.meta_path) from None
        self._meta_written = True

    def close(self) -> None:
        """Finish the data file and write the final metadata; closing again does nothing."""
        if self._file is None:
            return
        file, self._file = self._file, None
        file.close()  # unbuffered: nothing is left to write
        self.write_meta(final=True)

    def __enter__(self) -> SigMFWriter:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
