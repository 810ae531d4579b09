"""Type stubs for the iqfile extension module (capture reader and writer)."""

import datetime
import os
from types import TracebackType
from collections.abc import Iterator, Mapping
from typing import Any, Literal, final

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

# A SigMF collection's recordings, each a Reader under its stream name
# (kept in Python, in kestrin.collection).
from kestrin.collection import Collection as Collection

_SampleTypeHint = Literal[
    "auto", "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8",
    "cu32", "cu16", "cu8", "ru32", "ru16", "ru8",
]
_SampleType = Literal[
    "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8",
    "cu32", "cu16", "cu8", "ru32", "ru16", "ru8",
]
_Complex64Array = npt.NDArray[np.complex64]
_HeaderValue = str | int | float | list[int] | list[float]

# One row per sample type, in the order of their numbers 0 to 15:
# (name, format_code, component_bytes, full_scale, is_complex, offset), for
# example ("ci16", "CI", 2, 32768.0, True, 0.0) or ("cu8", "CO", 1, 128.0,
# True, 128.0). format_code is the two letters of the BLUE format and the
# stream frame header (mode C or S, then the component F, D, L, I, B, or
# the unsigned V, U, O); a component is its integer value less offset (half
# an unsigned type's range, else 0), divided by full_scale (1.0 for the
# float types); a sample is component_bytes times 2 (complex) or 1 (real)
# bytes.
SAMPLE_TYPES: tuple[tuple[_SampleType, str, int, float, bool, float], ...]

# One read-only mapping per container, in the order of the numbers the
# reader and the writer give them (raw 0, csv 1, blue 2, sigmf 3): "number",
# "name" (as Reader.file_type and Writer(format=) name it), "title" (as a
# sentence does: "SigMF"), "suffixes" and "roles" (tuples of str: the
# suffixes its files are known by, the roles of Reader.files), and the
# capabilities as bools: "readable", "writable", "declares_encoding",
# "metadata" (a SigMF document, its own or a sidecar), "segments", "annotations", "one_tuning_per_file", "followable",
# "end_marker", "text".
CONTAINERS: tuple[Mapping[str, Any], ...]

# The members of SigMF's "global" that the Writer sets itself from what it
# writes ("core:datatype", "core:sha512", ...); metadata= naming one is refused.
WRITER_MEMBERS: tuple[str, ...]

class CaptureWarning(UserWarning):
    """What is suspicious about a capture a Reader opened or read (the texts
    of Reader.warnings, each issued once)."""

# (suffix, sample type) for each file name suffix that suggests a sample
# type, such as (".cs16", "ci16"). A raw capture opened with "auto" reads
# as its name says.
FILE_NAME_TYPES: tuple[tuple[str, _SampleType], ...]

@final
class Segment(tuple[int, float | None, int | None, Mapping[str, Any]]):
    """A capture segment: samples from `start` (counted from the dataset's
    first sample) up to the next segment's start."""

    @property
    def start(self) -> int: ...
    @property
    def fc(self) -> float | None: ...
    @property
    def t0_ns(self) -> int | None: ...
    @property
    def fields(self) -> Mapping[str, Any]: ...

_Role = Literal["data", "metadata", "header", "sidecar", "archive"]

@final
class CaptureFile(tuple[str, _Role, int | None]):
    """A file a capture is read from; offset: where the samples start in a
    data file or an archive, None for the other roles."""

    @property
    def path(self) -> str: ...
    @property
    def role(self) -> _Role: ...
    @property
    def offset(self) -> int | None: ...

@final
class Reader:
    """Open a capture, auto-detecting its file type from its content."""

    def __init__(
        self,
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        sample_type: _SampleTypeHint = "auto",
        endian: Literal["le", "be"] = "le",
        channel: int | None = None,
        *,
        recording: str | None = None,
        stream_id: int | None = None,
    ) -> None: ...
    def reset(self) -> None: ...
    def read(self, count: int = 1, out: npt.NDArray[Any] | None = None) -> _Complex64Array: ...
    def read_max_out(self, n: int, /) -> int: ...
    def read_follow(self, count: int = 1, out: npt.NDArray[Any] | None = None) -> _Complex64Array: ...
    def read_follow_max_out(self, n: int, /) -> int: ...
    # Every channel of each sample: shape (samples, num_channels).
    def read_channels(self, count: int = 1, out: npt.NDArray[Any] | None = None) -> _Complex64Array: ...
    def close(self) -> None: ...
    def destroy(self) -> None: ...
    def help_reads(self) -> bool:
        """Lend this thread to the Reader's large reads while another one reads.

        Meant for a thread of its own, started beside the reading one: until
        the Reader is closed (close(), destroy(), a new __init__), large reads
        of decoded types run in pieces on both threads, with the same samples.
        Runs without the interpreter lock; returns True once the Reader is
        closed, False at once when it is closed already, when another thread
        serves it, or in a process forked from one in which a thread served it.
        The one call that may run while another thread uses the Reader.
        """
        ...
    def __enter__(self) -> "Reader": ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> None: ...
    def seek(self, index: int) -> None: ...
    def seek_time(self, seconds: float) -> None: ...
    def fc_at(self, index: int, /) -> float | None: ...
    def time_ns_at(self, index: int, /) -> int | None: ...
    # Samples per channel (num_samples); a slice is a fresh array that
    # leaves position as it was; blocks() reads on to the end.
    def __len__(self) -> int: ...
    def __getitem__(self, samples: slice, /) -> _Complex64Array: ...
    def __bool__(self) -> Literal[True]: ...
    def blocks(self, count: int) -> Iterator[_Complex64Array]: ...
    # core:sha512 against the dataset on disk; None when none is declared.
    def verify(self) -> bool | None: ...
    follow_timeout_ms: int
    follow_grace_ms: int
    @property
    def reads_helped(self) -> bool: ...
    @property
    def ending(self) -> Literal["none", "eof", "timeout", "interrupted"]: ...
    @property
    def file_type(self) -> Literal["raw", "csv", "blue", "sigmf", "gnuradio", "pcap"]: ...
    @property
    def sample_type(self) -> _SampleType: ...
    @property
    def sample_type_source(self) -> Literal["hint", "file name", "content", "default"]: ...
    @property
    def mode(self) -> Literal["complex", "scalar"]: ...
    @property
    def endian(self) -> Literal["le", "be"]: ...
    @property
    def fs(self) -> float: ...
    @property
    def fc(self) -> float: ...
    @property
    def fs_source(self) -> Literal["none", "xdelta", "core:sample_rate", "rx_rate", "difi"]: ...
    @property
    def t0(self) -> float: ...
    @property
    def t0_source(self) -> Literal["none", "timecode", "sigmf", "rx_time", "difi"]: ...
    @property
    def t0_ns(self) -> int | None: ...
    @property
    def num_samples(self) -> int: ...
    @property
    def fc_source(
        self,
    ) -> Literal["none", "FREQ", "RF_FREQ", "CENTER_FREQ", "F_C", "core:frequency", "rx_freq", "difi"]: ...
    @property
    def trailing_bytes(self) -> int: ...
    @property
    def declared_samples(self) -> int: ...
    @property
    def malformed_line(self) -> int: ...
    @property
    def keywords(self) -> dict[str, _HeaderValue]: ...
    @property
    def header(self) -> dict[str, _HeaderValue]: ...
    @property
    def metadata(self) -> dict[str, Any]: ...
    @property
    def position(self) -> int: ...
    @property
    def segments(self) -> tuple[Segment, ...]: ...
    @property
    def annotations(self) -> tuple[Mapping[str, Any], ...]: ...
    @property
    def files(self) -> tuple[CaptureFile, ...]: ...
    @property
    def finished(self) -> bool: ...
    @property
    def unfinished_bytes(self) -> int: ...
    @property
    def warnings(self) -> tuple[str, ...]: ...
    @property
    def num_channels(self) -> int: ...
    @property
    def channel(self) -> int: ...

_WriteType = Literal["cf32", "cf64", "ci32", "ci16", "ci8"]
_Format = Literal["sigmf", "blue", "raw"]
# UNIX seconds, or a time stamp (a datetime needs its time zone).
_Time = float | int | np.datetime64 | datetime.datetime
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

@final
class Writer:
    """Create a capture that Reader opens, and write complex64 blocks to it."""

    def __init__(
        self,
        path: _Path,
        format: _Format = "sigmf",
        # "cf32" and "le" for a new capture; a resume takes the capture's own
        sample_type: _WriteType = ...,
        endian: Literal["le", "be"] = ...,
        fs: float | None = None,
        fc: float | None = None,
        t0: _Time | None = None,
        detached: bool = False,
        metadata: dict[str, Any] | None = None,
        overwrite: bool = False,
        sidecar: bool = True,
        resume: int | None = None,
        # several channels: write() takes (n, channels) blocks
        channels: int | None = None,
    ) -> None: ...
    # write and write_encoded convert, append and checksum on the calling
    # thread without the interpreter lock: meanwhile the Writer must not be
    # closed or used from another thread (such a call raises RuntimeError).
    def write(self, iq: npt.ArrayLike) -> int: ...
    def write_encoded(self, data: Buffer) -> int: ...
    # Further keywords are further members of the segment or annotation,
    # as JSON values: **{"ext:gain": 30}.
    def add_capture(self, fc: float | None = None, t0: _Time | None = None, start: int | None = None,
                    **fields: Any) -> None: ...
    def add_segment(self, fc: float | None = None, t0: _Time | None = None, start: int | None = None,
                    **fields: Any) -> None: ...
    def annotate(self, comment: str | None, count: int | None = 0, start: int | None = None, **fields: Any) -> None: ...
    def flush(self) -> None: ...
    def take_checksum(self) -> bool: ...
    def track_clipping(self, on: int = 1) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Writer": ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> None: ...
    @property
    def samples_written(self) -> int: ...
    @property
    def peak_dbfs(self) -> float: ...
    @property
    def clip_fraction(self) -> float: ...
    @property
    def clipped(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    @property
    def format(self) -> _Format: ...
    @property
    def sample_type(self) -> _WriteType: ...
    @property
    def channels(self) -> int: ...
    @property
    def endian(self) -> Literal["le", "be"]: ...
    @property
    def paths(self) -> tuple[str, ...]: ...

def capture_files(path: _Path, format: _Format = "sigmf", *, detached: bool = False,
                  sidecar: bool = True) -> tuple[str, ...]: ...
