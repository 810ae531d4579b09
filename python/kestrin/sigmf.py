"""Writing SigMF recordings: ``BASE.sigmf-data`` as samples arrive, ``BASE.sigmf-meta`` at the end.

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

import datetime as _dt
import hashlib
import json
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


class SigMFWriter:
    """One SigMF recording, written as it goes.

    The data file is created at once and takes the bytes given to
    :meth:`write` as they stand (the caller's bytes are already in
    ``datatype``); :meth:`add_capture` and :meth:`annotate` mark the current
    sample. :meth:`write_meta` writes the metadata file atomically (it is
    replaced, never seen half-written) and may be called at any time;
    :meth:`close` calls it with the final length and checksum.
    """

    def __init__(self, out: str | os.PathLike[str], *, datatype: str, sample_rate: float | None = None,
                 description: str | None = None, extra: dict[str, Any] | None = None):
        self.data_path, self.meta_path = recording_paths(out)
        self.datatype = datatype
        self.bytes_per_sample = sample_bytes(datatype)
        self.sample_rate = sample_rate
        self.description = description
        self.extra = dict(extra or {})
        self.samples = 0
        self.captures: list[dict[str, Any]] = []
        self.annotations: list[dict[str, Any]] = []
        self._sha = hashlib.sha512()
        self.data_path.parent.mkdir(parents=True, exist_ok=True)
        self._file: IO[bytes] | None = open(self.data_path, "wb")

    @property
    def closed(self) -> bool:
        return self._file is None

    def add_capture(self, *, frequency: float | None = None, datetime_ns: int | None = None) -> None:
        """Start a capture segment at the current sample."""
        seg: dict[str, Any] = {"core:sample_start": self.samples}
        if frequency is not None:
            seg["core:frequency"] = frequency
        if datetime_ns is not None:
            seg["core:datetime"] = iso8601_ns(datetime_ns)
        self.captures.append(seg)

    def annotate(self, comment: str, count: int = 0) -> None:
        """Mark COUNT samples from the current one with COMMENT."""
        self.annotations.append({"core:sample_start": self.samples, "core:sample_count": count,
                                 "core:comment": comment})

    def write(self, data: bytes | bytearray | memoryview | npt.NDArray[Any]) -> int:
        """Append whole samples; returns how many were written."""
        if self._file is None:
            raise ValueError(f"{self.data_path}: the recording is closed")
        buf = memoryview(np.ascontiguousarray(data)).cast("B") if isinstance(data, np.ndarray) else data
        if len(buf) % self.bytes_per_sample:
            raise ValueError(f"{len(buf)} bytes are not a whole number of {self.datatype} samples")
        self._file.write(buf)
        self._sha.update(buf)
        n = len(buf) // self.bytes_per_sample
        self.samples += n
        return n

    def metadata(self) -> dict[str, Any]:
        glob: dict[str, Any] = {
            "core:datatype": self.datatype,
            "core:version": SIGMF_VERSION,
            "core:num_channels": 1,
            "core:recorder": f"kestrin {__version__}",
            "core:sha512": self._sha.hexdigest(),
        }
        if self.sample_rate:
            glob["core:sample_rate"] = self.sample_rate
        if self.description:
            glob["core:description"] = self.description
        glob.update(self.extra)
        return {"global": glob, "captures": self.captures, "annotations": self.annotations}

    def write_meta(self) -> None:
        tmp = self.meta_path.with_name(self.meta_path.name + ".tmp")
        tmp.write_text(json.dumps(self.metadata(), indent=2) + "\n")
        os.replace(tmp, self.meta_path)

    def close(self) -> None:
        """Finish the data file and write the metadata; closing again does nothing."""
        if self._file is None:
            return
        self._file.close()
        self._file = None
        self.write_meta()

    def __enter__(self) -> SigMFWriter:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
