"""``kestrin convert``: write a capture in another container or sample type."""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable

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
from ..output import PROG, Progress, dbfs_text, eng, jsonable, meters_text, plural, series, warn

if TYPE_CHECKING:
    import numpy as np
    from iqfile import Reader, Writer

    from ..metadata import FollowedMetadata, Segment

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
                    "one as its complex counterpart with imaginary parts 0, an unsigned one as the signed type of its "
                    "width: cu8 as ci8); integer types use full scale +-1.0")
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
                 + series(self.paths),
                 f"{eng(self.elapsed_s, 's', 3)}, {eng(rate, 'S/s', 3)}"]
        if FORMAT_BY_NAME[self.wire].is_integer:
            parts.append(meters_text(self.peak_dbfs, self.clip_fraction, self.clipped))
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
    itself for a complex one, "ci16" for "i16" and so on; for an unsigned one
    ("cu8", "ru16") the signed type of its width, which the writer writes and
    which holds every one of its values."""
    kind = sample_type.removeprefix("c").removeprefix("r")
    return "c" + ("i" + kind[1:] if kind.startswith("u") else kind)


def convert_capture(reader: Reader, writer: Any, *, block: int = DEFAULT_BLOCK, count: int | None = None,
                    progress: Progress | None = None, follow: bool = False,
                    room: Callable[[int], int] | None = None,
                    after_read: Callable[[], None] | None = None) -> tuple[int, bool]:
    """Copy samples from the reader's position to WRITER (a Writer, or a
    :class:`Conversion`), block by block, until the capture ends, COUNT
    samples are written or a stop is requested. Returns (samples,
    interrupted).

    FOLLOW reads a capture still being written (Reader.read_follow). ROOM
    cuts a block short where the next boundary (a new capture segment)
    lies; AFTER_READ runs after each read, before its samples are written
    (to learn of segments the writer of a followed capture began).
    """
    import numpy as np

    from ... import interrupt
    from ...wire import FORMAT_BY_NAME

    integer_wire = FORMAT_BY_NAME[writer.sample_type].is_integer
    buf = np.empty(block, np.complex64)
    done = 0
    while count is None or done < count:
        if interrupt.requested():
            return done, True
        want = block if count is None else min(block, count - done)
        if room is not None:
            want = room(want)
        got = reader.read_follow(want, out=buf) if follow else reader.read(want, out=buf)
        if got.size == 0:
            return done, follow and reader.ending == "interrupted"
        if after_read is not None:
            after_read()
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
    from ..metadata import carried_captures

    if args.format != "blue":
        carried = carried_captures(segs, start, stop, fs)
        if args.fc is not None:
            carried = [dataclasses.replace(c, fc=args.fc) for c in carried]
        return [Piece(args.out, piece_files(args, args.out), start, stop, carried[0].fc, carried[0].t0_ns, carried)]
    return blue_pieces(args, segs, [start, *blue_breaks(segs, start, stop, fs, args.fc)], stop, fs)


def piece_files(args: argparse.Namespace, out: str) -> tuple[str, ...]:
    from iqfile import capture_files

    return tuple(capture_files(out, args.format, detached=args.detached))


def blue_pieces(args: argparse.Namespace, segs: list[Segment], edges: list[int], stop: int | None,
                fs: float | None, first: int = 0) -> list[Piece]:
    """The BLUE files that begin at EDGES (source indices, the last ending
    at STOP), numbered from FIRST on."""
    from ..metadata import fc_at, time_at

    pieces = []
    for i, (a, b) in enumerate(zip(edges, [*edges[1:], stop]), first):
        name = piece_name(args.out, i)
        pieces.append(Piece(name, piece_files(args, name), a, b, args.fc if args.fc is not None else fc_at(segs, a),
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


class Conversion:
    """The captures a conversion writes, as one destination for the samples:
    :meth:`write` takes the samples in source order from the first piece's
    start on, begins each capture segment at its sample and goes on in the
    next BLUE file where the piece before ends. Each piece's writer opens
    with its first samples (so that nothing is written for a piece never
    reached) and is finished, annotations and all, when the next begins or
    at :meth:`close`.

    With WATCH (a capture followed while it is written), the metadata is
    read again after each read, so that segments and annotations its writer
    adds later go with the samples they describe."""

    def __init__(self, reader: Reader, args: argparse.Namespace, source: str, wire: str, fs: float | None,
                 segs: list[Segment], start: int, stop: int | None, extras: dict[str, Any],
                 watch: FollowedMetadata | None = None):
        self.reader, self.args, self.source, self.sample_type = reader, args, source, wire
        self.fs, self.start, self.stop, self.extras, self.watch = fs, start, stop, extras, watch
        self.segs = segs
        self.pieces = plan_pieces(reader, args, segs, start, stop, fs)
        self.pos = start  # the source index of the next sample written
        self.index = -1  # the piece being written
        self.writer: Writer | None = None
        self.begun: list[Segment] = []  # the segments begun in the piece being written
        self.writers: list[Writer] = []
        self.late: list[str] = []  # segments learnt of only after samples they hold were written

    # --- what convert_capture and the summary ask of a writer

    @property
    def peak_dbfs(self) -> float:
        return max((w.peak_dbfs for w in self.writers), default=float("-inf"))

    @property
    def clip_fraction(self) -> float:
        w = self.writer
        return w.clip_fraction if w is not None else 0.0

    @property
    def paths(self) -> list[str]:
        return [p for w in self.writers for p in w.paths]

    def room(self, want: int) -> int:
        """WANT, or fewer so that a block ends at the next boundary."""
        nxt = self._next_boundary(self.pos)
        return want if nxt is None else max(1, min(want, nxt - self.pos))

    def after_read(self) -> None:
        if self.watch is not None and self.watch.refresh():
            self._replan()

    def write(self, x: np.ndarray) -> None:
        k = 0
        while k < x.size:
            self._enter()
            nxt = self._next_boundary(self.pos)
            n = x.size - k if nxt is None else min(x.size - k, nxt - self.pos)
            assert self.writer is not None
            self.writer.write(x[k:k + n])
            k += n
            self.pos += n

    def open(self) -> None:
        """Open the first piece: a conversion stopped before its first sample
        still leaves a capture, an empty one."""
        self._enter()

    def close(self) -> None:
        self._finish()

    # --- the pieces

    def _next_boundary(self, pos: int) -> int | None:
        piece = self.pieces[max(self.index, 0)]
        ends = [piece.start + seg.start for seg in piece.segments[len(self.begun):]]
        if piece.stop is not None:
            ends.append(piece.stop)
        later = [e for e in ends if e > pos]
        return min(later) if later else None

    def _enter(self) -> None:
        """Open the piece the next sample belongs to, and begin the segments
        that start at it."""
        while self.writer is None or self._over(self.pieces[self.index]):
            self._finish()
            self.index += 1
            self._open(self.pieces[self.index])
        piece = self.pieces[self.index]
        for seg in piece.segments[len(self.begun):]:
            at = piece.start + seg.start
            if at > self.pos:
                break
            assert self.writer is not None
            if at < self.pos:  # a writer that wrote the samples before their segment
                self.late.append(f"the capture segment from sample {at:,} was described only after its samples "
                                 "were read: it is written where it starts all the same")
            self.writer.add_capture(fc=seg.fc, t0=writer_time(seg.t0_ns), start=seg.start)
            self.begun.append(seg)

    def _over(self, piece: Piece) -> bool:
        return piece.stop is not None and self.pos >= piece.stop

    def _open(self, piece: Piece) -> None:
        from ..captures import refuse_same_files

        refuse_same_files(self.reader, self.source, list(piece.paths))
        self.writer = open_writer(piece.out, self.args.format, self.sample_type, self.args.out_endian, self.fs,
                                  piece, detached=self.args.detached, force=self.args.force,
                                  metadata=self.extras or None)
        self.writer.track_clipping()
        self.writers.append(self.writer)
        self.begun = piece.segments[:1]

    def _finish(self) -> None:
        """Close the piece being written, with the annotations of its samples."""
        from ..metadata import carried_annotations, complete_metadata, index_base, needs_completing

        w, self.writer = self.writer, None
        if w is None:
            return
        piece = self.pieces[self.index]
        notes = []
        with w:
            if self.args.format != "blue":
                doc = self.watch.doc if self.watch is not None else None
                notes = carried_annotations(self.reader, piece.start, piece.start + w.samples_written, doc)
                for a in notes:
                    comment = a.get("core:comment")
                    w.annotate(comment if isinstance(comment, str) else "", a.get("core:sample_count", 0),
                               start=a["core:sample_start"])
        base = index_base(self.extras)
        if needs_completing(self.begun, notes, base):
            complete_metadata(w.paths[-1], self.begun, notes, base)

    def _replan(self) -> None:
        """Take in the segments of a metadata document read again."""
        from ..metadata import segments

        assert self.watch is not None
        self.segs = segments(self.reader, self.watch.doc)
        if self.args.format != "blue":
            self.pieces[0].segments = plan_pieces(self.reader, self.args, self.segs, self.start, self.stop,
                                                  self.fs)[0].segments
            return
        cur = max(self.index, 0)
        edges = [e for e in blue_breaks(self.segs, self.start, self.stop, self.fs, self.args.fc)
                 if e > self.pieces[cur].start]
        if edges and edges[0] < self.pos:
            self.late.append(f"a change of tuning at sample {edges[0]:,} was described only after its samples "
                             f"were read: {piece_name(self.args.out, cur + 1)} begins at sample {self.pos:,}")
            edges = sorted({max(e, self.pos) for e in edges})
        current = self.pieces[cur]
        current.stop = edges[0] if edges else self.stop
        self.pieces[cur + 1:] = blue_pieces(self.args, self.segs, edges, self.stop, self.fs, cur + 1)


def dropped_by_blue(reader: Reader, extras: dict[str, Any], start: int, stop: int | None) -> str | None:
    """What of the source's SigMF metadata about samples START to STOP a BLUE
    header has no place for."""
    from ..metadata import carried_annotations

    notes = len(carried_annotations(reader, start, stop))
    what = [plural(notes, "annotation") if notes else "", ", ".join(extras)]
    what = [w for w in what if w]
    return f"not written, BLUE has no place for them: {' and '.join(what)}" if what else None


def earlier_files(args: argparse.Namespace) -> list[str]:
    """The files OUT-1, OUT-2, ... that an earlier conversion or recording of
    the name OUT went on in, where OUT's files are named as ``kestrin
    record`` names those of a recording (the same naming finds them)."""
    from iqfile import capture_files

    from ...receiver import recording_files, segment_path

    first = capture_files(segment_path(args.out, 0, args.format), args.format)
    if tuple(first) != piece_files(args, args.out):
        return []
    return [str(p) for index, paths in recording_files(args.out, args.format).items() if index for p in paths]


def check_outputs(reader: Reader, source: str, args: argparse.Namespace, outputs: list[str]) -> list[str]:
    """Refuse outputs that are files of the capture read, or that exist
    without --force (with the files an earlier capture of the name went on
    in); returns those later files, which --force removes."""
    from ..captures import refuse_same_files
    from ..output import plural

    later = [p for p in earlier_files(args) if p not in outputs]
    refuse_same_files(reader, source, outputs + later)
    found = [p for p in outputs + later if os.path.lexists(p)]
    if found and not args.force:
        more = f" (and {plural(len(found) - 1, 'more file')} of it)" if len(found) > 1 else ""
        raise CliError(f"{found[0]}{more} exists: give --force to replace it, or another name")
    return later


def remove_earlier(later: list[str], out: str, quiet: bool) -> None:
    from ..output import note, series

    gone = [p for p in later if os.path.lexists(p)]
    for p in gone:
        os.unlink(p)
    if gone:
        note(f"removed the rest of an earlier capture {out}: {series([os.path.basename(p) for p in gone])}", quiet)


def written_t0_ns(writers: list[Writer], fmt: str, planned: int | None) -> int | None:
    """The start time the first capture written holds: a BLUE timecode keeps
    it as float64 seconds, about a quarter of a microsecond at present-day
    times, so it is read back; the others keep the nanoseconds planned."""
    from iqfile import Reader

    if fmt != "blue" or not writers or planned is None:
        return planned
    with Reader(writers[0].paths[0]) as back:
        return back.t0_ns if back.t0_source != "none" else None


def run(args: argparse.Namespace) -> int:
    from ..captures import capture_warnings, empty_copy, metadata_file, open_reader, resolve_capture, seek
    from ..metadata import FollowedMetadata, carried_global, segments
    from ..signals import StopOnSignal

    if args.detached and args.format != "blue":
        raise CliError("--detached is for --format blue")
    reader = open_reader(args.capture, args.sample_type, args.endian)
    try:
        path = resolve_capture(args.capture)
        warnings = capture_warnings(reader, path, args.sample_type, args.endian, args.follow)
        if reader.trailing_bytes:
            warnings.append(f"{plural(reader.trailing_bytes, 'trailing byte')} not converted: is the "
                            "--sample-type hint right?")
        wire = args.wire or complex_type(reader.sample_type)
        if reader.mode == "scalar":
            warnings.append(f"a real capture ({reader.sample_type}) is written as {wire} with imaginary parts 0")
        if args.start:
            seek(reader, args.start, args.fs)
        start = reader.position
        if not args.follow:
            empty = empty_copy(reader, path, args.start)
            if empty:
                raise CliError(empty)
        if args.follow:
            follow_reads(reader, args)
            stop = start + args.count if args.count else None
        else:
            stop = start + min(max(reader.num_samples - start, 0), args.count or reader.num_samples)
        meta = declared(reader, args.fs, args.fc, warnings)
        segs = segments(reader)
        extras = carried_global(reader, start)
        watch = FollowedMetadata(metadata_file(reader, path), reader.metadata) if args.follow else None
        conversion = Conversion(reader, args, path, wire, meta["fs"], segs, start, stop,
                                extras if args.format != "blue" else {}, watch)
        pieces = conversion.pieces
        if segs[0].t0_ns is not None and pieces[0].t0_ns is None:
            warnings.append(f"no start time written: the time of sample {start:,} needs a sample rate, which the "
                            "capture does not declare (give --fs)")
        if args.format == "blue":
            dropped = dropped_by_blue(reader, extras, start, stop)
            if dropped:
                warnings.append(dropped)
        later = check_outputs(reader, path, args, [p for piece in pieces for p in piece.paths])
        for w in warnings:
            warn(w)
        remove_earlier(later, args.out, args.quiet)
        summary = ConvertSummary(path, [], args.format, wire, args.out_endian, fs=meta["fs"], fc=pieces[0].fc,
                                 t0_ns=pieces[0].t0_ns, warnings=warnings)
        total = None if stop is None else stop - start
        progress = Progress(f"{PROG} convert", total or None, enabled=not args.quiet, live=args.follow)
        began = time.monotonic()
        with StopOnSignal(args.quiet):
            try:
                conversion.open()
                _, summary.interrupted = convert_capture(reader, conversion, block=args.block, count=total,
                                                         progress=progress, follow=args.follow,
                                                         room=conversion.room, after_read=conversion.after_read)
                # The annotations a writer adds as it finishes.
                conversion.after_read()
            finally:
                progress.close()
                conversion.close()
        for w in conversion.late:
            progress.say(w)
            summary.warnings.append(w)
        for writer in conversion.writers:
            summary.add_meters(writer)
        summary.paths = conversion.paths
        summary.t0_ns = written_t0_ns(conversion.writers, args.format, summary.t0_ns)
        summary.elapsed_s = time.monotonic() - began
    finally:
        reader.close()
    if args.json:
        print(json.dumps(jsonable(summary.as_json()), indent=2))
    elif not args.quiet:
        print(f"{PROG} convert: {summary.text()}", file=sys.stderr)
    return EXIT_INTERRUPTED if summary.interrupted else EXIT_OK
