"""``kestrin convert``: write a capture in another container or sample type."""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable

from ..errors import EXIT_INTERRUPTED, EXIT_OK, CliError
from ..options import (
    CAPTURE_STREAM_ID_HELP,
    add_channel,
    add_fc,
    add_format,
    add_follow,
    add_fs,
    add_hints,
    add_json,
    add_quiet,
    add_recording,
    add_start,
    add_stream_id,
    add_verify,
    add_wire,
    follow_reads,
    positive_int,
)
from ..conversion import Conversion, dropped_by_blue, piece_files
from ..output import (
    PROG,
    Progress,
    dbfs_text,
    eng,
    meters_text,
    plural,
    print_summary,
    series,
    time_ns,
    unnamed_time,
    warn,
)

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
    add_channel(p, "of a recording of several channels, the one to convert (it needs one)")
    add_verify(p, "check the capture against the core:sha512 its metadata declares before converting, and convert "
                  "nothing when it does not match")
    add_json(p, "print the summary as JSON on stdout")
    add_quiet(p, "no progress bar and no summary")
    add_hints(p)
    add_recording(p)
    add_stream_id(p, CAPTURE_STREAM_ID_HELP)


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
    # With --verify: True (it matches core:sha512) or None (none declared).
    verified: bool | None = None
    checked: bool = False

    @property
    def t0(self) -> float | None:
        return self.t0_ns / 1e9 if self.t0_ns is not None else None

    def as_json(self) -> dict[str, Any]:
        return {"source": self.source, "paths": self.paths, "format": self.format, "wire": self.wire,
                "endian": self.endian, "samples": self.samples, "fs": self.fs, "fc": self.fc, "t0": self.t0,
                # A number, or null where there is none: a float wire is not
                # metered, and silence has no level in dB.
                "t0_ns": self.t0_ns, "peak_dbfs": self.peak_dbfs if math.isfinite(self.peak_dbfs) else None,
                "clip_fraction": self.clip_fraction,
                "clipped": self.clipped, "interrupted": self.interrupted, "elapsed_s": self.elapsed_s,
                "warnings": self.warnings, **({"verified": self.verified} if self.checked else {})}

    def text(self) -> str:
        from ...wire import FORMAT_BY_NAME

        rate = self.samples / self.elapsed_s if self.elapsed_s > 0 else 0.0
        parts = [f"wrote {self.samples:,} samples of {self.source} as {self.wire} {self.endian} ({self.format}) to "
                 + series(self.paths),
                 f"{eng(self.elapsed_s, 's', 3)}, {eng(rate, 'S/s', 3)}"]
        if FORMAT_BY_NAME[self.wire].is_integer:
            parts.append(meters_text(self.peak_dbfs, self.clip_fraction, self.clipped))
        if self.checked:
            from ..captures import verify_text

            parts.append(f"checksum {verify_text(self.verified)}")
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


def check_output_base(out: str) -> None:
    """Refuse an OUT that names no capture: nothing, a folder ("adir/", "/",
    "." or ".."), whose files would be hidden names inside it, or a device,
    beside which the capture's files would be created."""
    import stat

    name = os.path.basename(out)
    if name in ("", ".", ".."):
        raise CliError(f"{out!r} names no capture: give a base name for it, such as "
                       f"{os.path.join(out, 'capture') if out else 'capture'}")
    try:
        mode = os.stat(out).st_mode
    except OSError:
        return
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        raise CliError(f"{out} is a device or another special file: give the base name of a capture to write")


def nameable_times(reader: Reader, segs: list[Segment], warnings: list[str]) -> list[Segment]:
    """SEGS with every start time that names no time a capture can hold
    (see :func:`~kestrin.cli.output.time_ns`) taken as none, and said in
    WARNINGS, whichever container is written."""
    from .info import declared_time

    kept = []
    told = False
    for seg in segs:
        declared = seg.t0_ns is not None or (seg is segs[0] and reader.t0_source != "none")
        if declared and time_ns(seg.t0_ns, None if seg.t0_ns is not None else reader.t0) is None:
            if not told:
                warnings.append(unnamed_time(declared_time(reader) if seg is segs[0] else
                                             f"of the segment at sample {seg.start:,}"))
                told = True
            seg = dataclasses.replace(seg, t0_ns=None)
        kept.append(seg)
    return kept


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


def written_t0_ns(writers: list[Writer], planned: int | None) -> int | None:
    """The start time the first capture written holds, as read back: a
    container may keep less of it than was planned (a BLUE timecode is
    float64 seconds, about a quarter of a microsecond at present-day
    times)."""
    from iqfile import Reader

    if not writers or planned is None:
        return planned
    with Reader(writers[0].paths[0]) as back:
        return back.t0_ns if back.t0_source != "none" else None


def run(args: argparse.Namespace) -> int:
    from ..captures import capture_warnings, container, empty_copy, new_warnings, open_reader, resolve_capture, seek
    from ..metadata import carried_global, segments
    from ..signals import StopOnSignal

    out = container(args.format)
    if args.detached and "header" not in out["roles"]:
        raise CliError("--detached is for --format blue")
    if args.verify and args.follow:
        raise CliError("--verify checks a finished capture, whose checksum is written when it ends: not with --follow")
    check_output_base(args.out)
    reader = open_reader(args.capture, args.sample_type, args.endian, args.channel, verb="convert",
                         recording=args.recording, stream_id=args.stream_id)
    try:
        path = resolve_capture(args.capture)
        verified = reader.verify() if args.verify else None
        if verified is False:
            raise CliError(f"{path} does not match its core:sha512: the dataset has changed since it was written; "
                           "nothing converted")
        warnings = capture_warnings(reader, path, args.sample_type, args.endian, args.follow)
        if args.verify and verified is None:
            warnings.append("--verify: the capture declares no core:sha512, so nothing was checked")
        told = list(reader.warnings)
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
        segs = nameable_times(reader, segments(reader), warnings)
        extras = carried_global(reader, start)
        conversion = Conversion(reader, args, path, wire, meta["fs"], segs, start, stop,
                                extras if out["metadata"] else {}, args.follow)
        pieces = conversion.pieces
        if segs[0].t0_ns is not None and pieces[0].t0_ns is None:
            warnings.append(f"no start time written: the time of sample {start:,} needs a sample rate, which the "
                            "capture does not declare (give --fs)")
        if not out["metadata"]:
            dropped = dropped_by_blue(reader, extras, start, stop)
            if dropped:
                warnings.append(dropped)
        later = check_outputs(reader, path, args, [p for piece in pieces for p in piece.paths])
        for w in warnings:
            warn(w)
        remove_earlier(later, args.out, args.quiet)
        summary = ConvertSummary(path, [], args.format, wire, args.out_endian, fs=meta["fs"], fc=pieces[0].fc,
                                 t0_ns=pieces[0].t0_ns, warnings=warnings, verified=verified, checked=args.verify)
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
        # What the reader found in the first samples read (another type's bits).
        for w in conversion.late + new_warnings(reader, told):
            progress.say(w)
            summary.warnings.append(w)
        for writer in conversion.writers:
            summary.add_meters(writer)
        summary.paths = conversion.paths
        summary.t0_ns = written_t0_ns(conversion.writers, summary.t0_ns)
        summary.elapsed_s = time.monotonic() - began
    finally:
        reader.close()
    print_summary("convert", summary, as_json=args.json, quiet=args.quiet)
    return EXIT_INTERRUPTED if summary.interrupted else EXIT_OK
