"""``kestrin convert``: write a capture in another container or sample type."""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Mapping

from .. import EXIT_INTERRUPTED, EXIT_OK, CliError
from ..options import (
    add_fc,
    add_format,
    add_follow,
    add_fs,
    add_hints,
    add_json,
    add_quiet,
    add_start,
    add_wire,
    follow_reads,
    positive_int,
)
from ..output import PROG, Progress, dbfs_text, eng, jsonable, warn

if TYPE_CHECKING:
    import numpy as np
    from iqfile import Reader, Writer

    from ..metadata import Segment

HELP = "write a capture in another format or sample type"
DESCRIPTION = ("Read any capture the reader opens (raw, CSV, BLUE, SigMF) and write it as a SigMF recording, a BLUE "
               "file or raw samples with a SigMF sidecar, converting to the --wire sample type on the way. The "
               "sample rate, centre frequency and start time go with the samples (those of --start when given), "
               "and so do the capture segments, annotations and other global members of SigMF metadata. Integer "
               "wire types report the peak level and the clipped fraction. Ctrl-C stops, and what was converted so "
               "far is a finished capture.")
EPILOG = ("OUT is a SigMF base name (OUT.sigmf-data and OUT.sigmf-meta), the BLUE file (with --detached, OUT's "
          "suffix becomes .hdr and .det) or the raw file (with OUT.sigmf-meta beside it). A BLUE header holds one "
          "centre frequency and one start time: a recording whose frequency or time changes goes on in OUT-1, "
          "OUT-2, ... (before OUT's suffix: out-1.blue), one file per change. An existing capture is refused "
          "unless --force is given, and a file the capture is read from always is. Exit status: 0 when "
          "everything was written, 1 on a failure, 130 when stopped by Ctrl-C.")

DEFAULT_BLOCK = 65536


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("capture", help="the capture to read")
    p.add_argument("out", help="the capture to write (see below for the names)")
    add_format(p, "container to write: sigmf (default), blue or raw")
    add_wire(p, "", "sample type to write: cf32, cf64, ci32, ci16 or ci8 (default: the capture's own, a real "
                    "one as its complex counterpart with imaginary parts 0); integer types use full scale +-1.0")
    p.add_argument("--out-endian", choices=("le", "be"), default="le", help="byte order to write (default le)")
    p.add_argument("--detached", action="store_true", help="with --format blue: the header in a file of its own")
    p.add_argument("--force", action="store_true", help="replace an existing capture of the same name")
    p.add_argument("--block", type=positive_int, default=DEFAULT_BLOCK, metavar="N",
                   help=f"samples per read and write (default {DEFAULT_BLOCK})")
    add_start(p, "start at sample index S, or at S seconds with an s suffix (0.5s)")
    p.add_argument("--count", type=positive_int, metavar="N", help="convert at most N samples")
    add_fs(p, "sample rate to declare, and to count --start seconds at (default: the capture's)")
    add_fc(p, "centre frequency to declare, of every capture segment (default: the capture's)")
    add_follow(p)
    add_json(p, "print the summary as JSON on stdout")
    add_quiet(p, "no progress bar and no summary")
    add_hints(p)


@dataclass
class ConvertSummary:
    source: str
    paths: list[str]
    format: str
    wire: str
    endian: str
    samples: int = 0
    fs: float | None = None
    fc: float | None = None
    t0_ns: int | None = None
    peak_dbfs: float = float("-inf")
    clip_fraction: float = 0.0
    clipped: bool = False
    interrupted: bool = False
    elapsed_s: float = 0.0
    warnings: list[str] = field(default_factory=list)

    @property
    def t0(self) -> float | None:
        return self.t0_ns / 1e9 if self.t0_ns is not None else None

    def as_json(self) -> dict[str, Any]:
        return {"source": self.source, "paths": self.paths, "format": self.format, "wire": self.wire,
                "endian": self.endian, "samples": self.samples, "fs": self.fs, "fc": self.fc, "t0": self.t0,
                "t0_ns": self.t0_ns, "peak_dbfs": self.peak_dbfs, "clip_fraction": self.clip_fraction,
                "clipped": self.clipped, "interrupted": self.interrupted, "elapsed_s": self.elapsed_s,
                "warnings": self.warnings}

    def text(self) -> str:
        from ...wire import FORMAT_BY_NAME

        rate = self.samples / self.elapsed_s if self.elapsed_s > 0 else 0.0
        parts = [f"wrote {self.samples:,} samples of {self.source} as {self.wire} {self.endian} ({self.format}) to "
                 + " and ".join(self.paths),
                 f"{eng(self.elapsed_s, 's', 3)}, {eng(rate, 'S/s', 3)}"]
        if FORMAT_BY_NAME[self.wire].is_integer:
            parts.append(f"peak {dbfs_text(self.peak_dbfs)}, clip {100 * self.clip_fraction:.3f} %"
                         + (" (CLIPPED)" if self.clipped else ""))
        if self.interrupted:
            parts.append("interrupted")
        return ", ".join(parts)

    def add_meters(self, writer: Writer) -> None:
        """Take in the meters of one written file, over all files so far."""
        n = writer.samples_written
        total = self.samples + n
        if total:
            self.clip_fraction = (self.clip_fraction * self.samples + writer.clip_fraction * n) / total
        self.peak_dbfs = max(self.peak_dbfs, writer.peak_dbfs)
        self.clipped = self.clipped or writer.clipped
        self.samples = total


def complex_type(sample_type: str) -> str:
    """The complex wire type with the components of a reader's sample type:
    itself for a complex one, "ci16" for "i16" and so on."""
    return sample_type if sample_type.startswith("c") else "c" + sample_type


def convert_capture(reader: Reader, writer: Writer, *, block: int = DEFAULT_BLOCK, count: int | None = None,
                    progress: Progress | None = None, follow: bool = False,
                    boundaries: Mapping[int, Callable[[], None]] | None = None) -> tuple[int, bool]:
    """Copy samples from the reader's position to the writer, block by block,
    until the capture ends, COUNT samples are written or a stop is
    requested. Returns (samples, interrupted).

    FOLLOW reads a capture still being written (Reader.read_follow).
    BOUNDARIES maps reader positions to what is done when the copy gets
    there (a new capture segment), before the samples from there on; no
    block crosses one.
    """
    import numpy as np

    from ... import interrupt
    from ...wire import FORMAT_BY_NAME

    integer_wire = FORMAT_BY_NAME[writer.sample_type].is_integer
    marks = dict(boundaries or {})
    buf = np.empty(block, np.complex64)
    done = 0
    while count is None or done < count:
        if interrupt.requested():
            return done, True
        at = reader.position
        if at in marks:
            marks.pop(at)()
        want = block if count is None else min(block, count - done)
        later = [m - at for m in marks if m > at]
        want = min([want, *later])
        got = reader.read_follow(want, out=buf) if follow else reader.read(want, out=buf)
        if got.size == 0:
            return done, follow and reader.ending == "interrupted"
        writer.write(got)
        done += got.size
        if progress is not None:
            postfix = (f"peak {dbfs_text(writer.peak_dbfs)}, clip {100 * writer.clip_fraction:.3f}%"
                       if integer_wire else None)
            progress.update(got.size, postfix)
    return done, False


def declared(reader: Reader, fs: float | None, fc: float | None, warnings: list[str]) -> dict[str, Any]:
    """The rate and centre frequency to write: the options', else what the
    capture declares, where a writer can declare it."""
    if fs is None and reader.fs_source != "none":
        if reader.fs > 0:
            fs = reader.fs
        else:
            warnings.append(f"the capture declares a sample rate of {reader.fs} Hz, which is not written")
    return {"fs": fs, "fc": fc}


@dataclass
class Piece:
    """One capture that the conversion writes: the source's samples from
    ``start`` up to ``stop`` (None: as far as the source goes), with the
    centre frequency and start time of its first sample, and, for SigMF
    metadata, its capture segments at its own indices (the first at 0)."""

    out: str
    paths: tuple[str, ...]
    start: int
    stop: int | None
    fc: float | None
    t0_ns: int | None
    segments: list[Segment] = field(default_factory=list)


def piece_name(out: str, index: int) -> str:
    """OUT for the first piece, then OUT-1, OUT-2, ... before OUT's suffix
    (out-1.blue), so that each keeps the name of its container."""
    if index == 0:
        return out
    head, tail = os.path.split(out)
    dot = tail.rfind(".")
    tail = f"{tail[:dot]}-{index}{tail[dot:]}" if dot > 0 else f"{tail}-{index}"
    return os.path.join(head, tail)


def blue_breaks(segs: list[Segment], start: int, stop: int | None, fs: float | None, fc: float | None) -> list[int]:
    """Where a BLUE copy of samples START to STOP must go on in a new file:
    at each segment whose centre frequency differs from the one before (FC,
    when given, is every segment's), or whose declared start time is not
    where the time of the samples before it runs to."""
    from ..metadata import fc_at, time_at

    breaks = []
    for seg in segs:
        if not start < seg.start or (stop is not None and seg.start >= stop):
            continue
        retuned = fc is None and fc_at(segs, seg.start) != fc_at(segs, seg.start - 1)
        ran_to = time_at(segs[: segs.index(seg)], seg.start, fs)
        jumped = seg.t0_ns is not None and (ran_to is None or abs(seg.t0_ns - ran_to) > 1)
        if retuned or jumped:
            breaks.append(seg.start)
    return breaks


def plan_pieces(reader: Reader, args: argparse.Namespace, segs: list[Segment], start: int, stop: int | None,
                fs: float | None) -> list[Piece]:
    """The captures the conversion of samples START to STOP writes: one,
    or for BLUE one per change of frequency or time."""
    from iqfile import capture_files

    from ..metadata import carried_captures, fc_at, time_at

    def files(out: str) -> tuple[str, ...]:
        return tuple(capture_files(out, args.format, detached=args.detached))  # type: ignore[arg-type]

    if args.format != "blue":
        carried = carried_captures(segs, start, stop, fs)
        if args.fc is not None:
            carried = [dataclasses.replace(c, fc=args.fc) for c in carried]
        return [Piece(args.out, files(args.out), start, stop, carried[0].fc, carried[0].t0_ns, carried)]
    edges = [start, *blue_breaks(segs, start, stop, fs, args.fc), stop]
    pieces = []
    for i, (a, b) in enumerate(zip(edges, edges[1:])):
        name = piece_name(args.out, i)
        pieces.append(Piece(name, files(name), a, b, args.fc if args.fc is not None else fc_at(segs, a),
                            time_at(segs, a, fs)))
    return pieces


def writer_time(t0_ns: int | None) -> np.datetime64 | float | None:
    """A start time as the writer takes it, to the nanosecond where numpy's
    datetime64 reaches (the years 1678 to 2262)."""
    import numpy as np

    if t0_ns is None:
        return None
    if -(2**63) < t0_ns < 2**63:
        return np.datetime64(t0_ns, "ns")
    return t0_ns / 1e9


def open_writer(out: str, fmt: str, wire: str, endian: str, fs: float | None, piece: Piece, *, detached: bool,
                force: bool, metadata: dict[str, Any] | None = None) -> Writer:
    from iqfile import Writer

    try:
        return Writer(out, fmt, wire, endian, fs, piece.fc, writer_time(piece.t0_ns),  # type: ignore[arg-type]
                      detached=detached, overwrite=force, metadata=metadata or None)
    except FileExistsError as exc:
        raise CliError(f"{exc.filename} exists: give --force to replace it, or another name") from exc
    except ValueError as exc:
        raise CliError(f"{out}: {exc}") from exc


def write_piece(reader: Reader, writer: Writer, piece: Piece, *, block: int, progress: Progress, follow: bool,
                annotate: bool, base: int = 0) -> tuple[int, bool]:
    """Copy a piece into WRITER (open, and closed here), its capture segments
    begun where they start and the annotations of what was written added,
    their sample indices counted from BASE (the core:offset written).
    Returns (samples, interrupted)."""
    from ..metadata import carried_annotations, complete_metadata, needs_completing

    begun = piece.segments[:1]

    def begins(seg: Segment) -> Callable[[], None]:
        def begin() -> None:
            writer.add_capture(fc=seg.fc, t0=writer_time(seg.t0_ns))
            begun.append(seg)

        return begin

    boundaries = {piece.start + seg.start: begins(seg) for seg in piece.segments[1:]}
    count = None if piece.stop is None else piece.stop - piece.start
    with writer:
        writer.track_clipping()
        done, interrupted = convert_capture(reader, writer, block=block, count=count, progress=progress,
                                            follow=follow, boundaries=boundaries)
        notes = carried_annotations(reader, piece.start, piece.start + done) if annotate else []
        for a in notes:
            comment = a.get("core:comment")
            writer.annotate(comment if isinstance(comment, str) else "", a.get("core:sample_count", 0),
                            start=a["core:sample_start"])
    if needs_completing(begun, notes, base):
        complete_metadata(writer.paths[-1], begun, notes, base)
    return done, interrupted


def dropped_by_blue(reader: Reader, extras: dict[str, Any], start: int, stop: int | None) -> str | None:
    """What of the source's SigMF metadata about samples START to STOP a BLUE
    header has no place for."""
    from ..metadata import carried_annotations

    notes = len(carried_annotations(reader, start, stop))
    what = [f"{notes} annotation(s)" if notes else "", ", ".join(extras)]
    what = [w for w in what if w]
    return f"not written, BLUE has no place for them: {' and '.join(what)}" if what else None


def run(args: argparse.Namespace) -> int:
    from ..captures import (
        capture_warnings,
        open_reader,
        refuse_same_files,
        resolve_capture,
        seek,
        unfinished_bytes,
        unfinished_text,
    )
    from ..metadata import carried_global, index_base, segments
    from ..signals import StopOnSignal

    if args.detached and args.format != "blue":
        raise CliError("--detached is for --format blue")
    reader = open_reader(args.capture, args.sample_type, args.endian)
    try:
        path = resolve_capture(args.capture)
        warnings = capture_warnings(reader, path, args.sample_type, args.endian, args.follow)
        if reader.trailing_bytes:
            warnings.append(f"{reader.trailing_bytes} trailing byte(s) not converted: is the --sample-type hint "
                            "right?")
        wire = args.wire or complex_type(reader.sample_type)
        if reader.mode == "scalar":
            warnings.append(f"a real capture ({reader.sample_type}) is written as {wire} with imaginary parts 0")
        if args.start:
            seek(reader, args.start, args.fs)
        start = reader.position
        unfinished = unfinished_bytes(reader, path)
        if unfinished and not args.follow:
            # What it would write is an empty capture, and call it done.
            raise CliError(unfinished_text(unfinished))
        if args.follow:
            follow_reads(reader, args)
            stop = start + args.count if args.count else None
        else:
            stop = start + min(max(reader.num_samples - start, 0), args.count or reader.num_samples)
        meta = declared(reader, args.fs, args.fc, warnings)
        segs = segments(reader)
        extras = carried_global(reader, start)
        pieces = plan_pieces(reader, args, segs, start, stop, meta["fs"])
        if segs[0].t0_ns is not None and pieces[0].t0_ns is None:
            warnings.append(f"no start time written: the time of sample {start:,} needs a sample rate, which the "
                            "capture does not declare (give --fs)")
        if args.format == "blue":
            dropped = dropped_by_blue(reader, extras, start, stop)
            if dropped:
                warnings.append(dropped)
            extras = {}
        outputs = [p for piece in pieces for p in piece.paths]
        refuse_same_files(reader, path, outputs)
        if not args.force:
            for p in outputs:
                if os.path.lexists(p):
                    raise CliError(f"{p} exists: give --force to replace it, or another name")
        for w in warnings:
            warn(w)
        summary = ConvertSummary(path, outputs, args.format, wire, args.out_endian, fs=meta["fs"], fc=pieces[0].fc,
                                 t0_ns=pieces[0].t0_ns, warnings=warnings)
        total = None if stop is None else stop - start
        progress = Progress(f"{PROG} convert", total or None, enabled=not args.quiet, live=args.follow)
        began = time.monotonic()
        with StopOnSignal(args.quiet):
            try:
                for piece in pieces:
                    writer = open_writer(piece.out, args.format, wire, args.out_endian, meta["fs"], piece,
                                         detached=args.detached, force=args.force, metadata=extras)
                    _, summary.interrupted = write_piece(reader, writer, piece, block=args.block, progress=progress,
                                                         follow=args.follow, annotate=args.format != "blue",
                                                         base=index_base(extras))
                    summary.add_meters(writer)
                    if summary.interrupted:
                        break
            finally:
                progress.close()
        summary.elapsed_s = time.monotonic() - began
    finally:
        reader.close()
    if args.json:
        print(json.dumps(jsonable(summary.as_json()), indent=2))
    elif not args.quiet:
        print(f"{PROG} convert: {summary.text()}", file=sys.stderr)
    return EXIT_INTERRUPTED if summary.interrupted else EXIT_OK
