"""Opening the capture a user named, and placing the reader where they asked."""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING

from . import CliError
from .options import parse_count
from .output import eng

if TYPE_CHECKING:
    from iqfile import Reader

__all__ = ["hint_warning", "open_reader", "resolve_capture", "seek"]


def _base(path: str) -> str:
    """The path up to its last '.', as the reader forms companion names."""
    stem, dot, _ = path.rpartition(".")
    return stem if dot and "/" not in path[len(stem):] else path


def resolve_capture(path: str) -> str:
    """The file to open for PATH, accepting the names a SigMF user types.

    The reader knows a SigMF recording only by its ``.sigmf-data`` name; given
    the ``.sigmf-meta`` file, or the base name ``kestrin record`` was given,
    it would read the JSON text (or nothing) as raw samples.
    """
    if path.endswith(".sigmf-meta"):
        data = path[: -len("meta")] + "data"
        if not os.path.isfile(data):
            raise CliError(f"{path}: its data file {data} is missing")
        return data
    if not os.path.exists(path):
        for cand in (path + ".sigmf-data", path[: -len(".sigmf")] + ".sigmf-data" if path.endswith(".sigmf") else ""):
            if cand and os.path.isfile(cand):
                return cand
        raise CliError(f"{path}: no such file")
    if os.path.isdir(path):
        raise CliError(f"{path}: is a directory, not a capture")
    if path.endswith(".sigmf"):
        import tarfile

        if tarfile.is_tarfile(path):
            raise CliError(f"{path}: a SigMF archive; unpack it (tar xf {path}) and give its .sigmf-data file")
    return path


def _open_failure(path: str) -> str:
    """Why the reader refused PATH, where its fixed message cannot say."""
    if path.endswith(".sigmf-data"):
        meta = _base(path) + ".sigmf-meta"
        if not os.path.isfile(meta):
            return f"its metadata file {meta} is missing"
        return f"its metadata {meta} is not usable SigMF (invalid JSON, or no supported core:datatype)"
    if path.endswith(".det"):
        headers = [_base(path) + s for s in (".hdr", ".prm", ".tmp")]
        if not any(os.path.exists(h) for h in headers):
            names = [os.path.basename(h) for h in headers]
            return f"a detached BLUE payload needs its header beside it ({', '.join(names[:2])} or {names[2]})"
        return "its BLUE header is damaged or uses an unsupported format"
    try:
        with open(path, "rb") as f:
            if f.read(4) == b"BLUE":
                return "its BLUE header is truncated or damaged, or uses an unsupported format"
    except OSError as exc:
        return exc.strerror or str(exc)
    return ""


def open_reader(path: str, sample_type: str = "auto", endian: str | None = None) -> Reader:
    """A Reader on the capture PATH names, or a CliError that says why not."""
    from iqfile import Reader

    path = resolve_capture(path)
    try:
        return Reader(path, sample_type, endian or "le")  # type: ignore[arg-type]
    except ValueError as exc:
        why = _open_failure(path)
        raise CliError(f"{path}: {why}" if why else f"{path}: {exc}") from exc


def hint_warning(reader: Reader, sample_type: str, endian: str | None) -> str | None:
    """A BLUE or SigMF capture declares its own encoding and ignores the hints."""
    if reader.file_type not in ("blue", "sigmf"):
        return None
    given = [f"--sample-type {sample_type}" if sample_type not in ("auto", reader.sample_type) else "",
             f"--endian {endian}" if endian is not None and endian != reader.endian else ""]
    given = [g for g in given if g]
    if not given:
        return None
    return (f"{' and '.join(given)} ignored: a {reader.file_type} capture declares its own encoding "
            f"({reader.sample_type}, {reader.endian})")


def seek(reader: Reader, start: str, fs: float | None = None) -> None:
    """Position at START: a sample index, or seconds with an "s" suffix ("0.25s").

    Seconds count at ``fs`` when given (an --fs override), else at the rate
    the capture declares.
    """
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
        raise CliError(f"--start {text}: {exc}") from exc
