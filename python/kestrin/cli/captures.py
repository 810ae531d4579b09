"""Opening the capture a user named, placing the reader where they asked, and
telling them when what it decodes looks like the wrong sample type."""

from __future__ import annotations

import math
import os
import shlex
import struct
from typing import TYPE_CHECKING, Any

from . import CliError
from .options import parse_count, reader_hints
from .output import eng, plural

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    from iqfile import Reader

__all__ = ["block_warning", "capture_warnings", "companion", "empty_copy", "hint_warning", "metadata_file",
           "open_reader", "refuse_same_files", "resolve_capture", "seek", "source_files", "suggested_type",
           "unfinished_bytes", "unfinished_text", "wave_layout"]


def resolve_capture(path: str) -> str:
    """The file to open for PATH: PATH itself, or the recording that the base
    name ``kestrin record`` was given names (``rx`` for ``rx.sigmf-data``)."""
    if not os.path.lexists(path):
        base = path[: -len(".sigmf")] if path.endswith(".sigmf") else path
        for suffix in (".sigmf-data", ".sigmf-meta", ".sigmf"):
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


def open_reader(path: str, sample_type: str = "auto", endian: str | None = None) -> Reader:
    """A Reader on the capture PATH names, or a CliError that says why not.

    SAMPLE_TYPE may be a reader name or a SigMF datatype (``ci16_le``).
    """
    from iqfile import Reader

    stype, order = reader_hints(sample_type, endian)
    path = resolve_capture(path)
    try:
        return Reader(path, stype, order or "le")  # type: ignore[arg-type]
    except ValueError as exc:
        reason = _open_reason(path, exc)
        raise CliError(reason if path in reason else f"{path}: {reason}") from exc


def hint_warning(reader: Reader, sample_type: str, endian: str | None) -> str | None:
    """A BLUE or SigMF capture declares its own encoding and ignores the hints."""
    if reader.file_type not in ("blue", "sigmf"):
        return None
    stype, order = reader_hints(sample_type, endian)
    given = [f"--sample-type {sample_type}" if stype not in ("auto", reader.sample_type) else "",
             f"--endian {order}" if order is not None and order != reader.endian else ""]
    given = [g for g in given if g]
    if not given:
        return None
    return (f"{' and '.join(given)} ignored: a {reader.file_type} capture declares its own encoding "
            f"({reader.sample_type}, {reader.endian})")


# --- does it look like the right sample type? ---------------------------------------------------------------

# The sample type a file name suggests by the common naming habit of radio
# tools (.u8 and .cu8: RTL-SDR's unsigned 8-bit I/Q).
NAME_SUGGESTS: dict[str, str] = {
    ".cs16": "ci16", ".sc16": "ci16", ".c16": "ci16",
    ".cs8": "ci8", ".c8": "ci8",
    ".cf32": "cf32", ".fc32": "cf32", ".cfile": "cf32",
    ".cf64": "cf64",
    ".cs32": "ci32",
    ".cu8": "cu8", ".u8": "cu8",
    ".cu16": "cu16",
}

# Decoded samples at unit scale: integer types reach 1.0, floats seldom far
# beyond it. A million times full scale is no signal, but the bits of
# another type read as floats.
FAR_ABOVE_FULL_SCALE = 1e6


def suggested_type(path: str) -> tuple[str, str] | None:
    """(suffix, sample type) that PATH's name suggests, None when it says nothing."""
    suffix = os.path.splitext(path)[1].lower()
    return (suffix, NAME_SUGGESTS[suffix]) if suffix in NAME_SUGGESTS else None


def block_warning(reader: Reader, x: npt.NDArray[np.complex64], path: str) -> str | None:
    """Why the first decoded block X suggests the sample type is wrong, or None.

    Non-finite values or magnitudes far above full scale are what the bits of
    an integer capture read as floats (or of any type read as another) look
    like; the warning names the type the file name suggests, if any.
    """
    import numpy as np

    comps = x.view(np.float32)
    bad = int(np.count_nonzero(~np.isfinite(comps)))
    peak = float(np.max(np.abs(comps[np.isfinite(comps)]), initial=0.0))
    if bad:
        what = f"{bad:,} of the first {comps.size:,} values are not finite numbers"
    elif peak > FAR_ABOVE_FULL_SCALE:
        what = f"the first {x.size:,} samples reach {peak:.3g} times full scale"
    else:
        return None
    advice = "give --sample-type"
    suggested = suggested_type(path)
    if suggested is not None:
        suffix, name = suggested
        if name != reader.sample_type:
            advice = f"the name ({suffix}) suggests {name}: give --sample-type {name}"
    return f"{what}: the sample type is probably wrong (read as {reader.sample_type}; {advice})"


def wave_layout(path: str) -> dict[str, Any] | None:
    """What a RIFF/WAVE file holds, from its "fmt " and "data" chunks:
    channels, bits, format (1 PCM, 3 float), rate and the offset of the
    samples; None for anything else."""
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
    except OSError:
        return None
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        return None
    layout: dict[str, Any] = {}
    at = 12
    while at + 8 <= len(head):
        chunk, size = head[at:at + 4], struct.unpack_from("<I", head, at + 4)[0]
        if chunk == b"fmt " and size >= 16 and at + 24 <= len(head):
            fmt, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", head, at + 8)
            if fmt == 0xFFFE and size >= 40 and at + 34 <= len(head):  # WAVE_FORMAT_EXTENSIBLE: the subformat says
                fmt = struct.unpack_from("<H", head, at + 32)[0]
            layout.update(format=fmt, channels=channels, rate=rate, bits=bits)
        elif chunk == b"data":
            layout["offset"] = at + 8
            break
        at += 8 + size + (size & 1)  # chunks are padded to an even length
    return layout if "offset" in layout else None


def _wave_datatype(layout: dict[str, Any]) -> str | None:
    """The SigMF datatype of a WAVE file's samples (two channels are I and Q)."""
    mode = {2: "c", 1: "r"}.get(layout.get("channels", 0))
    kind = {1: "i", 3: "f"}.get(layout.get("format", 0))
    # 8-bit WAVE samples are unsigned, and 24-bit ones have no reader type.
    if mode is None or kind is None or layout.get("bits") not in ((16, 32) if kind == "i" else (32, 64)):
        return None
    return f"{mode}{kind}{layout['bits']}_le"


def wave_warning(reader: Reader, path: str) -> str | None:
    """A RIFF/WAVE file read as headerless samples: its header is being read
    as samples. Says what it is and how to read it."""
    import json

    if reader.file_type != "raw":
        return None
    layout = wave_layout(path)
    if layout is None:
        return None
    captures = reader.metadata.get("captures") or [{}]
    if captures[0].get("core:header_bytes") == layout["offset"]:
        return None
    channels = layout.get("channels")
    what = (f"{plural(channels, 'channel') if isinstance(channels, int) else '? channels'} of "
            f"{layout.get('bits', '?')}-bit "
            f"{'float' if layout.get('format') == 3 else 'PCM'} at {eng(layout.get('rate', 0), 'Hz')}")
    datatype = _wave_datatype(layout)
    if datatype is None:
        return (f"{path} is a RIFF/WAVE file ({what}), a sample layout the reader cannot read; its "
                f"{layout['offset']}-byte header is being read as samples")
    glob: dict[str, Any] = {"core:datatype": datatype, "core:version": "1.2.0"}
    if layout.get("rate"):
        glob["core:sample_rate"] = layout["rate"]
    sidecar = {"global": glob, "captures": [{"core:sample_start": 0, "core:header_bytes": layout["offset"]}],
               "annotations": []}
    return (f"{path} is a RIFF/WAVE file ({what}): its {layout['offset']}-byte header is being read as samples. "
            f"To read it, write {os.path.basename(path)}.sigmf-meta beside it holding {json.dumps(sidecar)}")


def capture_warnings(reader: Reader, path: str, sample_type: str, endian: str | None,
                     follow: bool = False, follows: bool = True) -> list[str]:
    """What the command tells about a capture it has just opened (to read it
    with FOLLOW: as still being written; FOLLOWS: whether the command has a
    --follow at all)."""
    from .metadata import datetime_warnings

    found = [hint_warning(reader, sample_type, endian), wave_warning(reader, path),
             None if follow else unfinished_warning(reader, path, follows), csv_warning(reader, path),
             *datetime_warnings(reader)]
    return [w for w in found if w]


# --- the files of a capture ------------------------------------------------------------------------------------


def companion(path: str, suffix: str) -> str:
    """PATH with its extension (after the last "." of the last part) replaced
    by SUFFIX, as the reader and the writer name companion files."""
    head, tail = os.path.split(path)
    root = tail[: tail.rfind(".")] if "." in tail else tail
    return os.path.join(head, root + suffix) if head else root + suffix


def source_files(reader: Reader, path: str) -> dict[str, str]:
    """The files the reader reads for the capture PATH that exist, each with
    what it holds ("the samples", "the metadata", "the header", "the
    sidecar"; an archive holds both samples and metadata)."""
    from .metadata import member

    files = {path: "the samples"}
    if reader.file_type in ("raw", "csv"):
        files[path + ".sigmf-meta"] = "the sidecar"
    elif reader.file_type == "sigmf" and not path.endswith(".sigmf"):
        meta = companion(path, ".sigmf-meta")
        dataset = member(member(reader.metadata, "global"), "core:dataset")
        data = os.path.join(os.path.dirname(meta), dataset) if isinstance(dataset, str) else \
            companion(path, ".sigmf-data")
        files = {meta: "the metadata", data: "the samples"}
    elif reader.file_type == "sigmf":
        files[path] = "the recording (samples and metadata)"
    elif reader.file_type == "blue":
        payload = blue_payload(reader, path)[0]
        files = {path: "the header and samples"} if payload == path else {path: "the header", payload: "the samples"}
        if path.endswith(".det"):
            for h in (companion(path, s) for s in (".hdr", ".prm", ".tmp")):
                if os.path.exists(h):
                    files[h] = "the header"
                    break
    return {f: what for f, what in files.items() if os.path.exists(f)}


def refuse_same_files(reader: Reader, path: str, outputs: list[str]) -> None:
    """Refuse outputs that are files the capture is read from, under any name
    (the same path, a symbolic or a hard link): writing one would destroy
    what the capture holds before it is read."""
    read: dict[tuple[int, int], tuple[str, str]] = {}
    for f, what in source_files(reader, path).items():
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


def blue_payload(reader: Reader, path: str) -> tuple[str, int]:
    """(file, byte offset) of a BLUE capture's first sample."""
    h = reader.header
    if path.endswith(".det"):
        return path, 0
    if h.get("detached"):
        return companion(path, ".det"), 0
    start = h.get("data_start", 0.0)
    return path, int(start) if isinstance(start, float) and math.isfinite(start) and start > 0 else 0


def unfinished_bytes(reader: Reader, path: str) -> int:
    """Bytes of payload that follow the header of a BLUE capture whose
    data_size is 0 (its writer has not finished, or never will): the reader
    reads them only as a capture still being written. 0 for any other."""
    if reader.file_type != "blue" or reader.header.get("data_size") != 0.0:
        return 0
    payload, start = blue_payload(reader, path)
    try:
        end = os.path.getsize(payload)
    except OSError:
        return 0
    ext_start = reader.header.get("ext_start")
    if payload == path and isinstance(ext_start, int) and ext_start > 0:
        end = min(end, 512 * ext_start)  # an extended header after the samples is not payload
    return max(end - start, 0)


def unfinished_text(n: int, path: str | None = None) -> str:
    """What is said of a BLUE capture that is still being written, with N
    bytes of payload so far: by a command that can follow it (--follow), or,
    given the capture's PATH, by one that cannot."""
    how = "read it with --follow" if path is None else \
        f"only a follow read reaches its samples (kestrin convert --follow {shlex.quote(path)} OUT)"
    return (f"data_size is 0: the capture is still being written or was cut short; {n:,} bytes of payload follow; "
            + how)


def unfinished_warning(reader: Reader, path: str, follows: bool = True) -> str | None:
    n = unfinished_bytes(reader, path)
    return unfinished_text(n, None if follows else path) if n else None


def empty_copy(reader: Reader, path: str, start: str | None = None) -> str | None:
    """Why a copy of the capture from the reader's position on would hold no
    sample (START: the --start given), or None. A command that copies
    refuses such a copy rather than write or send nothing and call it done,
    unless it follows the capture, for which samples may yet come."""
    n = unfinished_bytes(reader, path)
    if n:
        return unfinished_text(n)
    total = reader.num_samples
    if total == 0:
        return csv_warning(reader, path) or f"{path} holds no samples"
    if reader.position >= total:
        return f"--start {start}: the end of the capture ({total:,} samples): no samples follow"
    return None


def metadata_file(reader: Reader, path: str) -> str | None:
    """The file that holds the metadata of the capture PATH, which its writer
    rewrites while it goes on (a SigMF recording's, a raw or CSV capture's
    sidecar); None for a capture without one, or inside an archive."""
    if reader.file_type in ("raw", "csv"):
        return path + ".sigmf-meta"
    if reader.file_type == "sigmf" and not path.endswith(".sigmf"):
        return companion(path, ".sigmf-meta")
    return None


def csv_warning(reader: Reader, path: str) -> str | None:
    """A CSV capture that holds text but no sample the reader can read."""
    if reader.file_type != "csv" or reader.num_samples:
        return None
    try:
        with open(path, "rb") as f:
            text = f.read(1 << 16)
    except OSError:
        return None
    if not text.strip():
        return None
    return (f"{path} holds text but no sample reads from it: a CSV capture has one sample per line, I and Q as two "
            "numbers separated by a comma (0.5,-0.25), or one number per line for a real capture (--sample-type "
            "f32, i16, ...); numbers separated only by spaces or tabs are not read")


def first_block_warning(reader: Reader, path: str, count: int = 65536) -> str | None:
    """:func:`block_warning` of the first COUNT samples; the position is kept."""
    start = reader.position
    try:
        reader.reset()
        x = reader.read(count)
    finally:
        reader.seek(start)
    return block_warning(reader, x, path)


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
