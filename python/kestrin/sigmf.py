"""SigMF names and datatypes, and the files of a recording made of samples already encoded.

Captures are written by the package's capture writer, ``iqfile.Writer``
(:class:`kestrin.wfm.Writer`). :class:`RecordingFile` is a small layer over
it for samples that arrive encoded (a stream frame's payload) and are named
by their SigMF datatype, in any of its containers, keeping what the file's
metadata says so that a recording can be taken up again later;
:class:`SigMFWriter` is the same for a SigMF recording::

    >>> import numpy as np, time
    >>> from kestrin.sigmf import SigMFWriter
    >>> x = np.exp(2j * np.pi * 0.1 * np.arange(4096)).astype("<c8")
    >>> with SigMFWriter("tone", datatype="cf32_le", sample_rate=1e6) as w:   # doctest: +SKIP
    ...     w.add_capture(frequency=100e6, datetime_ns=time.time_ns())
    ...     w.write(x)
"""

from __future__ import annotations

import datetime as _dt
import errno
import functools
import math
import os
import re
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import __version__

if TYPE_CHECKING:
    from iqfile import Writer

__all__ = ["SIGMF_VERSION", "RecordingFile", "SigMFWriter", "iso8601_ns", "recording_paths"]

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


def _finite(name: str, value: float | None) -> None:
    # JSON has no NaN or Infinity, and no reader could open metadata with them.
    if value is not None and not math.isfinite(value):
        raise ValueError(f"{name} {value} is not a finite number")


@functools.cache
def _written_types() -> tuple[str, ...]:
    # The complex rows of the native table without an offset: unsigned
    # samples are read, not written.
    from iqfile import SAMPLE_TYPES

    return tuple(name for name, _, _, _, is_complex, offset in SAMPLE_TYPES if is_complex and offset == 0.0)


def writer_type(datatype: str) -> tuple[str, str]:
    """(sample_type, endian) of the capture writer for a SigMF datatype:
    ("ci16", "le") for ``ci16_le``. The writer writes complex samples of
    signed and float components; other datatypes are refused."""
    m = _DATATYPE.match(datatype)
    name = f"c{m.group(2)}{m.group(3)}" if m is not None and m.group(1) == "c" else ""
    written = _written_types()
    if name not in written:
        raise ValueError(f"{datatype}: the capture writer writes {', '.join(written[:-1])} and {written[-1]} "
                         "recordings")
    return name, "be" if m is not None and m.group(4) == "_be" else "le"


def _datetime64(stamp: str | None) -> np.datetime64 | None:
    """A core:datetime as written ("...Z", UTC) as the writer takes it back."""
    return np.datetime64(stamp[:-1] if stamp.endswith(("Z", "z")) else stamp, "ns") if stamp else None


class RecordingFile:
    """One file of a recording: samples already in ``datatype``, appended
    through ``iqfile.Writer`` to a ``container`` ("sigmf", "blue", "raw").

    The file is opened with the first sample, capture segment or annotation
    (or at close, for an empty one): until then nothing of it exists, and
    starting it has removed any metadata file of its name, so that an old
    recording's description never meets the new samples. From then on the
    metadata is valid on disk (a SigMF one replaced whole at every capture
    segment, with the checksum at close) and every sample written is in the
    file. ``overwrite=False`` refuses an existing file instead. A failed
    write raises the OSError with the file's name, and the file takes no
    more. ``captures`` and ``annotations`` hold what its metadata says, as
    SigMF writes them, for :meth:`reopen`.
    """

    def __init__(self, out: str | os.PathLike[str], *, datatype: str, container: str = "sigmf",
                 sample_rate: float | None = None, description: str | None = None,
                 extra: dict[str, Any] | None = None, overwrite: bool = True):
        self._setup(out, datatype, container, sample_rate, description, extra, overwrite)
        if not overwrite:
            for path in self.paths:
                if os.path.lexists(path):
                    raise FileExistsError(errno.EEXIST, "a recording of this name exists", str(path))
        elif container != "blue":
            for path in self.paths[1:]:
                try:
                    path.unlink(missing_ok=True)
                except OSError as exc:
                    raise type(exc)(exc.errno, exc.strerror, str(path)) from None
        self.data_path.parent.mkdir(parents=True, exist_ok=True)

    def _setup(self, out: str | os.PathLike[str], datatype: str, container: str, sample_rate: float | None,
               description: str | None, extra: dict[str, Any] | None, overwrite: bool) -> None:
        from iqfile import capture_files

        _finite("sample_rate", sample_rate)
        self.container = container
        self.paths = tuple(Path(p) for p in capture_files(os.fspath(out), container))  # type: ignore[arg-type]
        self.data_path, self.meta_path = self.paths[0], self.paths[-1]
        self.datatype = datatype
        self.bytes_per_sample = sample_bytes(datatype)
        self._sample_type, self._endian = writer_type(datatype)
        self.sample_rate = sample_rate
        self.description = description
        self.extra = dict(extra or {})
        self.overwrite = overwrite
        self.captures: list[dict[str, Any]] = []
        self.annotations: list[dict[str, Any]] = []
        self.failed: OSError | None = None  # the write that failed
        self._writer: Writer | None = None
        self._samples = 0  # of a file only described (finished before it was taken up)
        self._closed = False

    @classmethod
    def reopen(cls, out: str | os.PathLike[str], *, datatype: str, samples: int, container: str = "sigmf",
               sample_rate: float | None = None, description: str | None = None,
               captures: list[dict[str, Any]] | None = None, annotations: list[dict[str, Any]] | None = None,
               finished: bool = False) -> RecordingFile:
        """A file written before, taken up where it held SAMPLES samples.

        What it holds after them is cut off (it is about to be written
        again), the checksum is taken over what stays, its metadata is
        written again with CAPTURES and ANNOTATIONS, and writing goes on at
        its end. A FINISHED file is only described, not opened: a recording
        that went on in a later file keeps its own, final metadata.
        """
        self = cls.__new__(cls)
        self._setup(out, datatype, container, sample_rate, description, None, True)
        self.captures = [dict(c) for c in captures or []]
        self.annotations = [dict(a) for a in annotations or []]
        if finished:
            self._samples = samples
            self._closed = True
            return self
        first = self.captures[0] if self.captures else {}
        w = self._open(first.get("core:frequency"), _datetime64(first.get("core:datetime")), resume=samples)
        for c in self.captures[1:]:
            w.add_capture(fc=c.get("core:frequency"), t0=_datetime64(c.get("core:datetime")),
                          start=c["core:sample_start"])
        for a in self.annotations:
            w.annotate(a.get("core:comment", ""), a.get("core:sample_count", 0), start=a["core:sample_start"])
        if self.annotations:
            w.flush()
        return self

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def samples(self) -> int:
        return self._writer.samples_written if self._writer is not None else self._samples

    def _open(self, fc: float | None = None, t0: np.datetime64 | None = None, resume: int | None = None) -> Writer:
        from iqfile import Writer

        metadata: dict[str, Any] | None = None
        if self.container != "blue":  # a BLUE header's few keywords are the frequency's
            metadata = {"core:recorder": f"kestrin {__version__}"}
            if self.description:
                metadata["core:description"] = self.description
            metadata.update(self.extra)
        self._writer = Writer(self.data_path, self.container, self._sample_type, self._endian,  # type: ignore[arg-type]
                              fs=self.sample_rate if self.sample_rate and self.sample_rate > 0 else None, fc=fc,
                              t0=t0, metadata=metadata, overwrite=self.overwrite, resume=resume)
        return self._writer

    def _opened(self) -> Writer:
        if self._closed:
            raise ValueError(f"{self.data_path}: the recording is closed")
        return self._writer if self._writer is not None else self._open()

    def add_capture(self, *, frequency: float | None = None, datetime_ns: int | None = None) -> None:
        """Start a capture segment at the current sample (for BLUE, only the
        first one: its header holds one frequency and one start time)."""
        _finite("frequency", frequency)
        t0 = np.datetime64(int(datetime_ns), "ns") if datetime_ns is not None else None
        if self._writer is None and not self._closed:
            self._open(frequency, t0)
        else:
            self._opened().add_capture(fc=frequency, t0=t0)
        seg: dict[str, Any] = {"core:sample_start": self.samples}
        if frequency is not None:
            seg["core:frequency"] = frequency
        if datetime_ns is not None:
            seg["core:datetime"] = iso8601_ns(datetime_ns)
        # As in the metadata: a segment begun where the last one begins replaces it.
        if self.captures and self.captures[-1]["core:sample_start"] == seg["core:sample_start"]:
            self.captures[-1] = seg
        else:
            self.captures.append(seg)

    def annotate(self, comment: str, count: int = 0) -> None:
        """Mark COUNT samples from the current one with COMMENT (SigMF metadata only)."""
        self._opened().annotate(comment, count)
        self.annotations.append({"core:sample_start": self.samples, "core:sample_count": count,
                                 "core:comment": comment})

    def write(self, data: bytes | bytearray | memoryview | npt.NDArray[Any]) -> int:
        """Append whole samples; returns how many were written.

        A failed write raises the OSError with the file's name; the samples
        that reached the file before it stay counted, and the file takes no
        more.
        """
        if self._closed:
            raise ValueError(f"{self.data_path}: the recording is closed")
        if self.failed is not None:
            raise ValueError(f"{self.data_path}: an earlier write failed ({self.failed.strerror})")
        buf = memoryview(np.ascontiguousarray(data) if isinstance(data, np.ndarray) else data).cast("B")
        if len(buf) % self.bytes_per_sample:
            raise ValueError(f"{len(buf)} bytes are not a whole number of {self.datatype} samples")
        w = self._opened()
        try:
            return w.write_encoded(buf)
        except OSError as exc:
            self.failed = exc
            raise

    def close(self) -> None:
        """Finish the file (the checksum, the BLUE end marker); closing again does nothing."""
        if self._closed:
            return
        w = self._opened()
        self._closed = True
        w.close()

    def __enter__(self) -> RecordingFile:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class SigMFWriter(RecordingFile):
    """A :class:`RecordingFile` that is a SigMF recording: ``OUT.sigmf-data``
    and ``OUT.sigmf-meta`` (a .sigmf, .sigmf-data or .sigmf-meta suffix of
    OUT is dropped)."""

    def __init__(self, out: str | os.PathLike[str], *, datatype: str, sample_rate: float | None = None,
                 description: str | None = None, extra: dict[str, Any] | None = None, overwrite: bool = True):
        super().__init__(out, datatype=datatype, container="sigmf", sample_rate=sample_rate,
                         description=description, extra=extra, overwrite=overwrite)
