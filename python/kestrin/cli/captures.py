"""Opening the capture a user named, placing the reader where they asked, and
telling them when what it decodes looks like the wrong sample type."""

from __future__ import annotations

import math
import os
import shlex
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from .errors import CliError
from .options import parse_count, reader_hints
from .output import eng

if TYPE_CHECKING:
    from iqfile import Reader

__all__ = ["capture_warnings", "container", "empty_copy", "first_block_warning", "hint_warning", "new_warnings", "open_reader",
           "refuse_same_files", "resolve_capture", "seek", "source_files", "unfinished_text", "verify_text"]


def resolve_capture(path: str) -> str:
    """The file to open for PATH: PATH itself, or the recording that the base
    name ``kestrin record`` was given names (``rx`` for ``rx.sigmf-data``)."""
    if not os.path.lexists(path):
        suffixes: tuple[str, ...] = container("sigmf")["suffixes"]  # the dataset, the metadata, the archive
        archive = suffixes[-1]
        base = path[: -len(archive)] if path.endswith(archive) else path
        for suffix in suffixes:
            if os.path.isfile(base + suffix):
                return base + suffix
    return path


def _open_reason(path: str, exc: ValueError) -> str:
    """What the reader said when it refused PATH: the cause it raised its
    fixed message from (the operating system's words, or the content's)."""
    cause = exc.__cause__
    if isinstance(cause, OSError):
        where = cause.filename if cause.filename not in (None, path) else None
        return f"{where}: {cause.strerror}" if where else str(cause.strerror or cause)
    return str(cause) if cause is not None else str(exc)


# How the reader's refusals of the stream_id= and channel= it was given
# begin, and how it names its own keyword where the command has an option.
_NOT_PACKETS = "stream_id is for packet captures"
_CHOOSE_STREAM = "choose one with stream_id="


def open_reader(path: str, sample_type: str = "auto", endian: str | None = None, channel: int | None = None,
                *, any_channel: bool = False, verb: str = "read", recording: str | None = None,
                stream_id: int | None = None, stream_id_of_packets_only: bool = False) -> Reader:
    """A Reader on the capture PATH names, or a CliError that says why not.

    SAMPLE_TYPE may be a reader name or a SigMF datatype (``ci16_le``);
    RECORDING names one recording of a SigMF archive of several. CHANNEL is
    the one read of a recording of several channels; without it such a
    recording is refused, naming --channel (to VERB one), unless
    ANY_CHANNEL, when channel 0 is read. STREAM_ID picks the DIFI stream of
    a packet capture of several; any other capture is refused with it,
    unless STREAM_ID_OF_PACKETS_ONLY (the id then means something else to
    the caller as well, such as the id of the stream sent).
    """
    from iqfile import Reader

    stype, order = reader_hints(sample_type, endian)
    path = resolve_capture(path)

    def opened(stream: int | None) -> Reader:
        return Reader(path, stype, order or "le", channel=0 if channel is None else channel,  # type: ignore[arg-type]
                      recording=recording, stream_id=stream)

    try:
        try:
            reader = opened(stream_id)
        except ValueError as exc:
            if not (stream_id is not None and stream_id_of_packets_only
                    and _open_reason(path, exc).startswith(_NOT_PACKETS)):
                raise
            reader = opened(None)
    except ValueError as exc:
        reason = _open_reason(path, exc)
        if channel is not None and reason.startswith(f"channel {channel} is not a channel"):
            reason = "--" + reason
        if reason.startswith(_NOT_PACKETS):
            reason = "--" + reason.replace("stream_id", "stream-id", 1)
        reason = reason.replace(_CHOOSE_STREAM, "choose one with --stream-id ID")
        raise CliError(reason if path in reason else f"{path}: {reason}") from exc
    if channel is None and not any_channel and reader.num_channels > 1:
        n = reader.num_channels
        reader.close()
        raise CliError(f"{path} holds {n} channels (core:num_channels): give --channel K (0 to {n - 1}) to {verb} "
                       "one of them")
    return reader


def verify_text(verified: bool | None) -> str:
    """What Reader.verify() found, in words."""
    if verified is None:
        return "none declared (no core:sha512 to check)"
    return "matches core:sha512" if verified else "DOES NOT MATCH core:sha512: the dataset is not what was written"


def hint_warning(reader: Reader, sample_type: str, endian: str | None) -> str | None:
    """A capture that declares its own encoding ignores the hints."""
    if reader.sample_type_source != "content":
        return None
    stype, order = reader_hints(sample_type, endian)
    given = [f"--sample-type {sample_type}" if stype not in ("auto", reader.sample_type) else "",
             f"--endian {order}" if order is not None and order != reader.endian else ""]
    given = [g for g in given if g]
    if not given:
        return None
    return (f"{' and '.join(given)} ignored: a {reader.file_type} capture declares its own encoding "
            f"({reader.sample_type}, {reader.endian})")


# --- what the reader finds suspicious -------------------------------------------------------------------------

# How the reader's warning of an unfinished BLUE capture begins; the command
# words the advice for its own options instead.
_UNFINISHED = "data_size is 0:"


def container(name: str) -> Mapping[str, Any]:
    """What the container NAME is and can hold, from the reader's table."""
    from iqfile import CONTAINERS

    return next(c for c in CONTAINERS if c["name"] == name)


def capture_warnings(reader: Reader, path: str, sample_type: str, endian: str | None,
                     follow: bool = False, follows: bool = True) -> list[str]:
    """What the command tells about a capture it has just opened: the hints
    it ignores and what the reader found (to read it with FOLLOW: as still
    being written; FOLLOWS: whether the command has a --follow at all)."""
    reader.num_samples  # a CSV capture is counted here, which may find it holds no row
    found = [hint_warning(reader, sample_type, endian)]
    for w in reader.warnings:
        if not w.startswith(_UNFINISHED):
            found.append(w)
        elif not follow:
            found.append(unfinished_text(reader.unfinished_bytes, None if follows else path))
    return [w for w in found if w]


def new_warnings(reader: Reader, seen: list[str]) -> list[str]:
    """The reader's warnings that are not among SEEN (those it found on the
    first read: the samples look like another type's bits)."""
    return [w for w in reader.warnings if not w.startswith(_UNFINISHED) and w not in seen]


def first_block_warning(reader: Reader, count: int = 65536) -> str | None:
    """Whether the first COUNT samples look like another type's bits (what
    the reader says of its first read); the position is kept."""
    before = list(reader.warnings)
    start = reader.position
    try:
        reader.reset()
        reader.read(count)
    finally:
        reader.seek(start)
    found = new_warnings(reader, before)
    return found[0] if found else None


# --- the files of a capture ------------------------------------------------------------------------------------

# What a file holds for the capture, by the roles the reader reads it in.
_HOLDS = {("data",): "the samples", ("header",): "the header", ("data", "header"): "the header and samples",
          ("metadata",): "the metadata", ("sidecar",): "the sidecar",
          ("archive",): "the recording (samples and metadata)"}


def source_files(reader: Reader) -> dict[str, str]:
    """The files the reader reads, each with what it holds ("the samples",
    "the metadata", "the header", "the sidecar", ...)."""
    roles: dict[str, set[str]] = {}
    for f in reader.files:
        roles.setdefault(f.path, set()).add(f.role)
    return {f: _HOLDS.get(tuple(sorted(r)), "part of the capture") for f, r in roles.items() if os.path.exists(f)}


def refuse_same_files(reader: Reader, path: str, outputs: list[str]) -> None:
    """Refuse outputs that are files the capture is read from, under any name
    (the same path, a symbolic or a hard link): writing one would destroy
    what the capture holds before it is read."""
    read: dict[tuple[int, int], tuple[str, str]] = {}
    for f, what in source_files(reader).items():
        st = os.stat(f)
        read.setdefault((st.st_dev, st.st_ino), (f, what))
    for out in outputs:
        try:
            st = os.stat(out)
        except OSError:
            continue  # not there yet (or not reachable): not one of the capture's files
        same = read.get((st.st_dev, st.st_ino))
        if same is not None:
            f, what = same
            which = f"{what} of the capture being read"
            how = which if os.path.abspath(out) == os.path.abspath(f) else f"the same file as {f}, {which}"
            raise CliError(f"{out} is {how}: writing it would destroy {what}; give another name")


def unfinished_text(n: int, path: str | None = None) -> str:
    """What is said of a BLUE capture that is still being written, with N
    bytes of payload so far: by a command that can follow it (--follow), or,
    given the capture's PATH, by one that cannot."""
    how = "read it with --follow" if path is None else \
        f"only a follow read reaches its samples (kestrin convert --follow {shlex.quote(path)} OUT)"
    return (f"data_size is 0: the capture is still being written or was cut short; {n:,} bytes of payload follow; "
            + how)


def empty_copy(reader: Reader, path: str, start: str | None = None) -> str | None:
    """Why a copy of the capture from the reader's position on would hold no
    sample (START: the --start given), or None. A command that copies
    refuses such a copy rather than write or send nothing and call it done,
    unless it follows the capture, for which samples may yet come."""
    if not reader.finished:
        return unfinished_text(reader.unfinished_bytes)
    total = reader.num_samples
    if total == 0:
        return next((w for w in reader.warnings if "no sample reads from it" in w), f"{path} holds no samples")
    if reader.position >= total:
        return f"--start {start}: the end of the capture ({total:,} samples): no samples follow"
    return None


# --- where to start --------------------------------------------------------------------------------------------


def seek(reader: Reader, start: str, fs: float | None = None) -> None:
    """Position at START: a sample index, or seconds with an "s" suffix ("0.25s").

    Seconds count at ``fs`` when given (an --fs override), else at the rate
    the capture declares.
    """
    from ..status import status_of

    text = str(start).strip()
    if text.endswith("s"):
        try:
            seconds = float(text[:-1])
        except ValueError:
            seconds = math.nan
        if not math.isfinite(seconds):
            raise CliError(f"--start {text}: not a time in seconds (example: 0.25s)")
        if fs is None:
            if reader.fs_source == "none" or not reader.fs > 0:
                raise CliError(f"--start {text}: the capture declares no sample rate; give --fs, "
                               "or a sample index instead")
            fs = reader.fs
        index = math.floor(seconds * fs + 0.5)
    else:
        parsed = parse_count(text)
        if parsed is None:
            raise CliError(f"--start {text}: not a sample index or a time (examples: 4096, 1e6, 0.25s)")
        index = parsed
    if index < 0:
        raise CliError(f"--start {text}: before the first sample")
    total = reader.num_samples
    if index > total:
        length = f"{total:,} samples" + (f", {eng(total / fs, 's')}" if fs else "")
        raise CliError(f"--start {text}: past the end of the capture ({length})")
    try:
        reader.seek(index)
    except ValueError as exc:
        if status_of(exc) is None:  # not the reader refusing the index
            raise
        raise CliError(f"--start {text}: {exc}") from exc
