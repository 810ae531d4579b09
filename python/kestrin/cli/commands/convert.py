"""``kestrin convert``: write a capture in another container or sample type."""

from __future__ import annotations

import argparse
import json
import sys
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from .. import EXIT_INTERRUPTED, EXIT_OK, CliError
from ..options import (
    add_fc,
    add_format,
    add_fs,
    add_hints,
    add_json,
    add_quiet,
    add_start,
    add_wire,
    positive_int,
)
from ..output import PROG, Progress, dbfs_text, eng, jsonable, warn

if TYPE_CHECKING:
    from iqfile import Reader, Writer

HELP = "write a capture in another format or sample type"
DESCRIPTION = ("Read any capture the reader opens (raw, CSV, BLUE, SigMF) and write it as a SigMF recording, a BLUE "
               "file or raw samples with a SigMF sidecar, converting to the --wire sample type on the way. The "
               "sample rate, centre frequency and start time go with the samples. Integer wire types report the "
               "peak level and the clipped fraction. Ctrl-C stops, and what was converted so far is a finished "
               "capture.")
EPILOG = ("OUT is a SigMF base name (OUT.sigmf-data and OUT.sigmf-meta), the BLUE file (with --detached, OUT's "
          "suffix becomes .hdr and .det) or the raw file (with OUT.sigmf-meta beside it). An existing capture is "
          "refused unless --force is given. Exit status: 0 when everything was written, 1 on a failure, 130 when "
          "stopped by Ctrl-C.")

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
    add_fc(p, "centre frequency to declare (default: the capture's)")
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
    t0: float | None = None
    peak_dbfs: float = float("-inf")
    clip_fraction: float = 0.0
    clipped: bool = False
    interrupted: bool = False
    elapsed_s: float = 0.0
    warnings: list[str] = field(default_factory=list)

    def as_json(self) -> dict[str, Any]:
        return {"source": self.source, "paths": self.paths, "format": self.format, "wire": self.wire,
                "endian": self.endian, "samples": self.samples, "fs": self.fs, "fc": self.fc, "t0": self.t0,
                "peak_dbfs": self.peak_dbfs, "clip_fraction": self.clip_fraction, "clipped": self.clipped,
                "interrupted": self.interrupted, "elapsed_s": self.elapsed_s, "warnings": self.warnings}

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


def complex_type(sample_type: str) -> str:
    """The complex wire type with the components of a reader's sample type:
    itself for a complex one, "ci16" for "i16" and so on."""
    return sample_type if sample_type.startswith("c") else "c" + sample_type


def convert_capture(reader: Reader, writer: Writer, *, block: int = DEFAULT_BLOCK, count: int | None = None,
                    progress: Progress | None = None) -> tuple[int, bool]:
    """Copy samples from the reader's position to the writer, block by block,
    until the capture ends, COUNT samples are written or a stop is
    requested. Returns (samples, interrupted)."""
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
        got = reader.read(want, out=buf)
        if got.size == 0:
            break
        writer.write(got)
        done += got.size
        if progress is not None:
            postfix = (f"peak {dbfs_text(writer.peak_dbfs)}, clip {100 * writer.clip_fraction:.3f}%"
                       if integer_wire else None)
            progress.update(got.size, postfix)
    return done, False


def declared(reader: Reader, fs: float | None, fc: float | None, warnings: list[str]) -> dict[str, Any]:
    """The rate, centre frequency and start time to write: the options', else
    what the capture declares, where a writer can declare it."""
    if fs is None and reader.fs_source != "none":
        if reader.fs > 0:
            fs = reader.fs
        else:
            warnings.append(f"the capture declares a sample rate of {reader.fs} Hz, which is not written")
    if fc is None and reader.fc_source != "none":
        fc = reader.fc
    t0 = reader.t0 if reader.t0_source != "none" else None
    return {"fs": fs, "fc": fc, "t0": t0}


def open_writer(out: str, fmt: str, wire: str, endian: str, declared: dict[str, Any], *, detached: bool,
                force: bool) -> Writer:
    from iqfile import Writer

    try:
        return Writer(out, fmt, wire, endian, declared["fs"], declared["fc"], declared["t0"],  # type: ignore[arg-type]
                      detached=detached, overwrite=force)
    except FileExistsError as exc:
        raise CliError(f"{exc.filename} exists: give --force to replace it, or another name") from exc
    except ValueError as exc:
        raise CliError(f"{out}: {exc}") from exc


def run(args: argparse.Namespace) -> int:
    from ..captures import capture_warnings, open_reader, resolve_capture, seek
    from ..signals import StopOnSignal

    if args.detached and args.format != "blue":
        raise CliError("--detached is for --format blue")
    reader = open_reader(args.capture, args.sample_type, args.endian)
    try:
        warnings = capture_warnings(reader, resolve_capture(args.capture), args.sample_type, args.endian)
        if reader.trailing_bytes:
            warnings.append(f"{reader.trailing_bytes} trailing byte(s) not converted: is the --sample-type hint "
                            "right?")
        wire = args.wire or complex_type(reader.sample_type)
        if reader.mode == "scalar":
            warnings.append(f"a real capture ({reader.sample_type}) is written as {wire} with imaginary parts 0")
        if args.start:
            seek(reader, args.start, args.fs)
        meta = declared(reader, args.fs, args.fc, warnings)
        writer = open_writer(args.out, args.format, wire, args.out_endian, meta, detached=args.detached,
                             force=args.force)
        for w in warnings:
            warn(w)
        summary = ConvertSummary(resolve_capture(args.capture), list(writer.paths), args.format, wire,
                                 args.out_endian, fs=meta["fs"], fc=meta["fc"], t0=meta["t0"], warnings=warnings)
        total = max(reader.num_samples - reader.position, 0)
        total = min(total, args.count) if args.count else total
        progress = Progress(f"{PROG} convert", total or None, enabled=not args.quiet)
        start = time.monotonic()
        with writer, StopOnSignal(args.quiet):
            writer.track_clipping()
            try:
                summary.samples, summary.interrupted = convert_capture(reader, writer, block=args.block,
                                                                       count=args.count, progress=progress)
            finally:
                progress.close()
        summary.elapsed_s = time.monotonic() - start
        summary.peak_dbfs, summary.clip_fraction, summary.clipped = (writer.peak_dbfs, writer.clip_fraction,
                                                                     writer.clipped)
    finally:
        reader.close()
    if args.json:
        print(json.dumps(jsonable(summary.as_json()), indent=2))
    elif not args.quiet:
        print(f"{PROG} convert: {summary.text()}", file=sys.stderr)
    return EXIT_INTERRUPTED if summary.interrupted else EXIT_OK
