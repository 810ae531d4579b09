"""``kestrin plot``: draw a power spectrum, waterfall or I/Q time series of a capture."""

from __future__ import annotations

import argparse
import os
from typing import TYPE_CHECKING, Any

from ..errors import EXIT_OK, CliError
from ..options import (CAPTURE_STREAM_ID_HELP, add_channel, add_fc, add_fs, add_hints, add_quiet, add_recording,
                       add_start, add_stream_id, positive_int)
from ...spectrum import DEFAULT_COUNT
from ..output import eng, note, warn

if TYPE_CHECKING:
    from ...plot import Trace
    from iqfile import Reader

HELP = "draw a spectrum, waterfall or time plot"
DESCRIPTION = ("Draw a labelled picture of a capture: power spectrum (psd), waterfall or I/Q time series. The "
               "frequency axis is in Hz around fc when the capture declares a rate and a centre frequency; power "
               "is in dBFS, where a full-scale complex tone reads 0 dBFS.")

def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("capture", help="the capture to draw")
    p.add_argument("-o", "--output", required=True, metavar="OUT.png", help="picture to write (PNG, SVG or PDF)")
    p.add_argument("--kind", default="psd", choices=("psd", "waterfall", "time"),
                   help="power spectrum (psd, the default), waterfall, or I/Q time series")
    add_start(p, "first sample index, or seconds with an s suffix (0.5s)")
    p.add_argument("--count", type=positive_int, metavar="N",
                   help="samples to use (default: psd %d, waterfall %d, time %d)" % (
                       DEFAULT_COUNT["psd"], DEFAULT_COUNT["waterfall"], DEFAULT_COUNT["time"]))
    p.add_argument("--nfft", type=int, default=1024, metavar="N", help="FFT length, a power of two (default 1024)")
    add_fs(p, "sample rate, overriding the capture's (also for --start in seconds)")
    add_fc(p, "centre frequency, overriding the capture's")
    p.add_argument("--title", help="title instead of the capture's description")
    add_quiet(p, "do not report the file written")
    add_hints(p)
    add_recording(p)
    add_channel(p, "of a recording of several channels, the one to draw (it needs one)")
    add_stream_id(p, CAPTURE_STREAM_ID_HELP)


def load_trace(path: str, *, sample_type: str = "auto", endian: str | None = None, start: str | None = None,
               count: int | None = None, kind: str = "psd", fs: float | None = None,
               fc: float | None = None, recording: str | None = None, channel: int | None = None,
               stream_id: int | None = None) -> tuple[Trace, dict[str, Any]]:
    """The samples to draw from PATH and what the title tells about the capture."""
    import numpy as np

    from ...plot import Trace
    from ..captures import capture_warnings, new_warnings, open_reader, resolve_capture, seek

    r = open_reader(path, sample_type, endian, channel, verb="draw", recording=recording, stream_id=stream_id)
    try:
        told = capture_warnings(r, resolve_capture(path), sample_type, endian, follows=False)
        for w in told:
            warn(w)
        if start:
            seek(r, start, fs)
        meta = {"file_type": r.file_type, "sample_type": r.sample_type, "num_samples": r.num_samples}
        first = r.position
        trace = Trace.of(r, kind=kind, count=count, fs=fs, fc=fc if fc is not None else r.fc_at(first),
                         label=os.path.basename(path))
        if fc is None:
            crossed = tuning_change(r, first, first + len(trace.x))
            if crossed:
                warn(crossed)
        looks_wrong = next(iter(new_warnings(r, told)), None)
        if looks_wrong and not np.isfinite(trace.x.view(np.float32)).all():
            # matplotlib would draw empty axes and call it done.
            raise CliError(f"{path}: nothing drawn: {looks_wrong}")
        if looks_wrong:
            warn(looks_wrong)
        return trace, meta
    finally:
        r.close()


def tuning_change(r: Reader, first: int, end: int) -> str | None:
    """Why samples FIRST to END cannot share one frequency axis: the first
    change of centre frequency among them, or None."""
    for seg in r.segments:
        if first < seg.start < end and r.fc_at(seg.start) != r.fc_at(first):
            was, now = (eng(f, "Hz") if f is not None else "none" for f in (r.fc_at(first), r.fc_at(seg.start)))
            return (f"samples {first:,} to {end:,} cross a change of centre frequency at sample {seg.start:,} "
                    f"({was} to {now}): the frequency axis is that of sample {first:,}; give --count "
                    f"{seg.start - first} or --start {seg.start} to draw one segment")
    return None


def _title(t: Trace, meta: dict[str, Any]) -> str:
    bits = [f"{t.label}: {meta['file_type']} {meta['sample_type']}",
            f"fs {eng(t.fs, 'Hz')}" if t.fs > 0 else "fs unknown",
            f"fc {eng(t.fc, 'Hz')}" if t.fc is not None else "fc unknown",
            f"samples {t.start:,} to {t.start + len(t.x):,} of {meta['num_samples']:,}"]
    return ", ".join(bits)


def check_picture_name(out: str) -> None:
    """Refuse, before any reading, a picture name matplotlib cannot write.

    Without a suffix matplotlib would add ".png" itself and write a file of
    another name than the one given.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    ext = os.path.splitext(out)[1][1:].lower()
    kinds = FigureCanvasAgg.get_supported_filetypes()
    if ext not in kinds:
        what = f"unsupported picture type .{ext}" if ext else "no picture type suffix"
        raise CliError(f"{out}: {what}; use .png, .svg or .pdf (or one of {', '.join(sorted(kinds))})")
    parent = os.path.dirname(out) or "."
    if not os.path.isdir(parent):
        raise CliError(f"{out}: no directory {parent}")


def plot_capture(path: str, out: str, *, kind: str = "psd", start: str | None = None, count: int | None = None,
                 nfft: int = 1024, sample_type: str = "auto", endian: str | None = None, fs: float | None = None,
                 fc: float | None = None, title: str | None = None, dpi: int = 110, recording: str | None = None,
                 channel: int | None = None, stream_id: int | None = None) -> Trace:
    """Draw KIND of the capture PATH into the picture OUT."""
    from ... import plot
    from ...spectrum import TooFewSamples

    t, meta = load_trace(path, sample_type=sample_type, endian=endian, start=start, count=count, kind=kind,
                         fs=fs, fc=fc, recording=recording, channel=channel, stream_id=stream_id)
    if len(t.x) == 0:
        raise CliError(f"{path}: no samples to plot from sample {t.start}")
    title = title or _title(t, meta)
    try:
        if kind == "psd":
            fig = plot.plot_psd([t], nfft=nfft, title=title)
        elif kind == "waterfall":
            fig = plot.plot_waterfall(t, nfft=nfft, title=title)
        else:
            fig = plot.plot_time(t, title=title)
    except TooFewSamples as exc:
        raise CliError(str(exc)) from exc
    fig.savefig(out, dpi=dpi)
    return t


def run(args: argparse.Namespace) -> int:
    from ..._deps import require

    require("matplotlib", feature="kestrin plot", install="kestrin[plot]")
    check_picture_name(args.output)
    if args.nfft < 16 or args.nfft & (args.nfft - 1):
        raise CliError("--nfft must be a power of two of at least 16")
    if args.count is not None and args.count < 1:
        raise CliError("--count must be at least 1")
    t = plot_capture(args.capture, args.output, kind=args.kind, start=args.start, count=args.count, nfft=args.nfft,
                     sample_type=args.sample_type, endian=args.endian, fs=args.fs, fc=args.fc, title=args.title,
                     recording=args.recording, channel=args.channel, stream_id=args.stream_id)
    note(f"wrote {args.output} ({args.kind}, {len(t.x):,} samples)", args.quiet)
    return EXIT_OK
