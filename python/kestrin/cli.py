"""The ``kestrin`` command: inspect, plot, stream and record I/Q captures.

    kestrin info CAPTURE              what a capture holds and where each value came from
    kestrin plot CAPTURE -o OUT.png   spectrum, waterfall or time plot
    kestrin stream CAPTURE ENDPOINT   publish a capture on NATS with StreamSink
    kestrin record ENDPOINT OUT       receive a stream into a SigMF recording
    kestrin demo                      all of the above against a local nats-server
"""

from __future__ import annotations

import argparse
import contextlib
import datetime as _dt
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator, Sequence

import numpy as np

from . import __version__
from .receiver.frames import FORMAT_BY_NAME, WIRE_FORMATS, parse_endpoint, redact_endpoint

PROG = "kestrin"
READER_SAMPLE_TYPES = ("auto", "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8")
WIRE_TYPES = tuple(f.name for f in WIRE_FORMATS)

# Shared status texts of the native layers, keyed by return code.
STATUS_TEXT = {
    0: "Success",
    -1: "Initialization error",
    -2: "Send error",
    -3: "Receive error",
    -4: "Invalid argument",
    -5: "Timeout",
    -6: "Memory allocation error",
    -7: "Frame exceeds transport max_payload",
    -8: "Interrupted by ks_stream_interrupt",
    -9: "Context is draining or closed",
    -10: "End of stream: the sender has finished",
}

EXIT_OK = 0
EXIT_FAIL = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class CliError(Exception):
    """A failure reported as one line on stderr and exit status 1."""


_CREDENTIALS = re.compile(r"(\w+://)[^/\s]*@")


def scrub(text: str) -> str:
    """Credentials in any URL of TEXT replaced by ``***``: error texts from
    other layers are printed as they come."""
    return _CREDENTIALS.sub(r"\1***@", text)


def status_text(rc: int) -> str:
    return f"{STATUS_TEXT.get(rc, 'unknown status')} (rc={rc})"


def native_failure(exc: Exception) -> str:
    """A sink OSError ("ks_wfm_stream_sink_drain failed (rc=-2)") in the status table's words."""
    m = re.search(r"\(rc=(-?\d+)\)$", str(exc))
    return status_text(int(m.group(1))) if m else str(exc)


def warn(msg: str) -> None:
    print(f"{PROG}: warning: {scrub(msg)}", file=sys.stderr)


def note(msg: str, quiet: bool = False) -> None:
    if not quiet:
        print(f"{PROG}: {scrub(msg)}", file=sys.stderr)


# --- number formatting -------------------------------------------------------

_PREFIXES = ((1e12, "T"), (1e9, "G"), (1e6, "M"), (1e3, "k"))


def eng(value: float, unit: str, digits: int = 6) -> str:
    """``eng(2.4e6, "Hz")`` -> ``"2.4 MHz"`` (up to ``digits`` significant digits)."""
    if value is None or not math.isfinite(value):
        return f"{value} {unit}"
    mag = abs(value)
    for scale, prefix in _PREFIXES:
        if mag >= scale:
            return f"{value / scale:.{digits}g} {prefix}{unit}"
    if mag and mag < 1:
        # "u" rather than the micro sign: this text may meet an ASCII terminal.
        for scale, prefix in ((1e-3, "m"), (1e-6, "u"), (1e-9, "n")):
            if mag >= scale:
                return f"{value / scale:.{digits}g} {prefix}{unit}"
    return f"{value:.{digits}g} {unit}"


def iso_utc(t: float) -> str:
    return _dt.datetime.fromtimestamp(t, _dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def dbfs_text(value: float) -> str:
    return "n/a" if not math.isfinite(value) else f"{value:.1f} dBFS"


# --- stop handling -----------------------------------------------------------


class StopOnSignal:
    """Turn Ctrl-C and SIGTERM into the process-wide stop flag.

    The first signal raises the flag and lets the running loop wind down
    (end-of-stream, drain, metadata); a second one aborts with
    KeyboardInterrupt. The C-level handler of :mod:`kestrin.interrupt` is
    put in front so that a native wait (Reader.read_follow) sees the flag at
    once, and it chains to the Python handler installed here.
    """

    def __init__(self, quiet: bool = False):
        self.quiet = quiet
        self.signals = 0
        self._previous: dict[int, object] = {}
        self._active = False

    def __enter__(self) -> "StopOnSignal":
        from . import interrupt

        interrupt.clear()
        if threading.current_thread() is not threading.main_thread():
            return self
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._previous[sig] = signal.signal(sig, self._handler)
        interrupt.install_signal_handlers()
        self._active = True
        return self

    def _handler(self, signum, frame) -> None:
        from . import interrupt

        self.signals += 1
        interrupt.request()
        if self.signals > 1:
            raise KeyboardInterrupt
        if not self.quiet:
            print(f"\n{PROG}: stopping (press Ctrl-C again to abort)", file=sys.stderr)

    def __exit__(self, *exc) -> None:
        if not self._active:
            return
        from . import interrupt

        interrupt.restore_signal_handlers()
        for sig, prev in self._previous.items():
            signal.signal(sig, prev)  # type: ignore[arg-type]
        self._active = False


def _sleep_until(deadline: float) -> bool:
    """Sleep until ``deadline`` (monotonic); False when a stop came first."""
    from . import interrupt

    while True:
        left = deadline - time.monotonic()
        if interrupt.requested():
            return False
        if left <= 0:
            return True
        time.sleep(min(left, 0.05))


# --- progress ----------------------------------------------------------------


class Progress:
    """A tqdm bar on a terminal, nothing otherwise (the caller prints a summary).

    The bar appears with the first samples, so that messages printed while
    waiting for them (a recorder's "listening") do not break it.
    """

    def __init__(self, desc: str, total: int | None, enabled: bool):
        self.bar = None
        self._make = None
        if enabled and sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self._make = lambda: tqdm(total=total or None, desc=desc, unit="S", unit_scale=True,
                                      dynamic_ncols=True, file=sys.stderr, leave=True)

    def update(self, n: int, postfix: str | None = None) -> None:
        if self.bar is None and self._make is not None:
            self.bar = self._make()
        if self.bar is not None:
            if postfix is not None:
                self.bar.set_postfix_str(postfix, refresh=False)
            self.bar.update(n)

    def close(self) -> None:
        self._make = None
        if self.bar is not None:
            self.bar.close()
            self.bar = None


# --- captures ----------------------------------------------------------------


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


def open_reader(path: str, sample_type: str = "auto", endian: str | None = None):
    from iqfile import Reader

    path = resolve_capture(path)
    try:
        return Reader(path, sample_type, endian or "le")
    except ValueError as exc:
        why = _open_failure(path)
        raise CliError(f"{path}: {why}" if why else f"{path}: {exc}") from exc


def hint_warning(reader, sample_type: str, endian: str | None) -> str | None:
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


def _jsonable(value):
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, dict):
        return {k: _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    return value


def describe_capture(path: str, sample_type: str = "auto", endian: str | None = None) -> dict:
    """Everything ``kestrin info`` reports, as a plain dict."""
    r = open_reader(path, sample_type, endian)
    try:
        warnings: list[str] = []
        hint = hint_warning(r, sample_type, endian)
        if hint:
            warnings.append(hint)
        info: dict = {
            "path": resolve_capture(path),
            "file_type": r.file_type,
            "sample_type": r.sample_type,
            "mode": r.mode,
            "endian": r.endian,
            "num_samples": r.num_samples,
            "fs": r.fs,
            "fs_source": r.fs_source,
            "fc": r.fc,
            "fc_source": r.fc_source,
            "t0": r.t0,
            "t0_source": r.t0_source,
            "t0_iso": iso_utc(r.t0) if r.t0_source != "none" else None,
            "trailing_bytes": r.trailing_bytes,
        }
        info["duration_s"] = r.num_samples / r.fs if r.fs > 0 else None
        if r.trailing_bytes:
            warnings.append(
                f"{r.trailing_bytes} trailing byte(s) after the last whole sample: this usually means a "
                f"wrong --sample-type or --endian hint (read as {r.sample_type}, {r.endian})")
        if r.fs < 0:
            warnings.append(f"negative sample rate {r.fs} Hz declared; time-based seeking is refused")
        header: dict = {}
        keywords: dict = {}
        if r.file_type == "blue":
            header = r.header
            try:
                keywords = r.keywords
            except (UnicodeDecodeError, ValueError) as exc:
                warnings.append(f"keywords could not be decoded: {exc}")
        info["header"] = header
        info["keywords"] = keywords
        info["warnings"] = warnings
        return info
    finally:
        r.close()


def _source(src: str) -> str:
    return "not declared" if src == "none" else f"from {src}"


def format_info(info: dict) -> str:
    endian = {"le": "little-endian", "be": "big-endian"}.get(info["endian"], info["endian"])
    lines = [info["path"]]

    def row(label: str, value: str) -> None:
        lines.append(f"  {label:<15}{value}")

    row("file type", info["file_type"])
    row("sample type", f"{info['sample_type']} ({info['mode']})")
    row("byte order", endian if info["file_type"] != "csv" else f"{endian} (not used by text)")
    row("samples", f"{info['num_samples']:,}")
    dur = info["duration_s"]
    row("duration", eng(dur, "s") if dur is not None else "unknown (no sample rate)")
    row("fs", f"{eng(info['fs'], 'Hz')}   ({_source(info['fs_source'])})" if info["fs_source"] != "none"
        else "not declared")
    row("fc", f"{eng(info['fc'], 'Hz')}   ({_source(info['fc_source'])})" if info["fc_source"] != "none"
        else "not declared")
    row("t0", f"{info['t0_iso']}   ({_source(info['t0_source'])})" if info["t0_source"] != "none"
        else "not declared")
    row("trailing bytes", str(info["trailing_bytes"]))
    if info["header"]:
        lines.append("  BLUE header:")
        for k, v in info["header"].items():
            lines.append(f"    {k:<12}{v!r}")
    if info["file_type"] == "blue":
        lines.append("  BLUE keywords:" if info["keywords"] else "  BLUE keywords: none")
        for k, v in info["keywords"].items():
            lines.append(f"    {k} = {v!r}")
    return "\n".join(lines)


def cmd_info(args) -> int:
    info = describe_capture(args.capture, args.sample_type, args.endian)
    if args.json:
        print(json.dumps(_jsonable(info), indent=2))
    else:
        print(format_info(info))
    for w in info["warnings"]:
        warn(w)
    return EXIT_OK


# --- stream ------------------------------------------------------------------


@dataclass
class StreamSummary:
    endpoint: str
    wire: str
    samples: int = 0
    frames: int = 0
    failed_sends: int = 0
    first_failure: int | None = None
    elapsed_s: float = 0.0
    peak_dbfs: float = float("-inf")
    clip_fraction: float = 0.0
    clipped: bool = False
    eos_sent: bool = False
    drained: bool = False
    interrupted: bool = False
    ending: str | None = None
    errors: list[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return self.failed_sends == 0 and self.eos_sent and self.drained and not self.errors

    def text(self) -> str:
        rate = self.samples / self.elapsed_s if self.elapsed_s > 0 else 0.0
        parts = [f"sent {self.samples:,} samples in {self.frames:,} frames as {self.wire} to {self.endpoint}",
                 f"{eng(self.elapsed_s, 's', 3)}, {eng(rate, 'S/s', 3)}"]
        if FORMAT_BY_NAME[self.wire].is_integer:
            parts.append(f"peak {dbfs_text(self.peak_dbfs)}, clip {100 * self.clip_fraction:.3f} %"
                         + (" (CLIPPED)" if self.clipped else ""))
        parts.append("end-of-stream sent" if self.eos_sent else "NO end-of-stream")
        parts.append("drained" if self.drained else "NOT drained")
        if self.failed_sends:
            parts.append(f"{self.failed_sends} failed send(s), first: {status_text(self.first_failure or 0)}")
        if self.interrupted:
            parts.append("interrupted")
        return ", ".join(parts)


# Give up a stream after this many failed sends in a row: the server is gone
# and the client's reconnect buffer is full, so every further block is lost.
MAX_FAILED_IN_A_ROW = 20


def stream_capture(reader, sink, *, wire: str, fs: float, fc: float, block: int = 16384, realtime: bool = False,
                   follow: bool = False, endpoint: str = "", drain_timeout_ms: int = 5000,
                   progress: Progress | None = None) -> StreamSummary:
    """Publish a capture block by block, then end the stream and drain.

    Stops early when the process-wide stop flag is raised; the end-of-stream
    frame is sent and the connection drained in every case.
    """
    from . import interrupt

    summary = StreamSummary(redact_endpoint(endpoint), wire)
    integer_wire = FORMAT_BY_NAME[wire].is_integer
    if integer_wire:
        sink.track_clipping(True)
    if realtime and not fs > 0:
        raise CliError("--realtime needs a sample rate: the capture declares none, give --fs")
    start = time.monotonic()
    failed_in_a_row = 0
    try:
        while True:
            if interrupt.requested():
                summary.interrupted = True
                break
            blk = reader.read_follow(block) if follow else reader.read(block)
            n = int(blk.size)
            if n == 0:
                if follow:
                    summary.ending = reader.ending
                    summary.interrupted = reader.ending == "interrupted"
                break
            if realtime and not _sleep_until(start + (summary.samples + n) / fs):
                summary.interrupted = True
                break
            rc = sink.send(blk, fs, fc)
            summary.samples += n
            if rc == 0:
                summary.frames += 1
                failed_in_a_row = 0
            else:
                summary.failed_sends += 1
                failed_in_a_row += 1
                if summary.first_failure is None:
                    summary.first_failure = rc
                if failed_in_a_row >= MAX_FAILED_IN_A_ROW:
                    summary.errors.append(f"giving up after {failed_in_a_row} failed sends in a row "
                                          f"({status_text(rc)})")
                    break
            if progress is not None:
                postfix = (f"peak {dbfs_text(sink.peak_dbfs)}, clip {100 * sink.clip_fraction:.3f}%"
                           if integer_wire else None)
                progress.update(n, postfix)
    finally:
        summary.peak_dbfs = sink.peak_dbfs
        summary.clip_fraction = sink.clip_fraction
        summary.clipped = sink.clipped
        try:
            sink.send_eos()
            summary.eos_sent = True
        except OSError as exc:
            summary.errors.append(f"end-of-stream not sent: {native_failure(exc)}")
        try:
            sink.drain(drain_timeout_ms)
            summary.drained = True
        except OSError as exc:
            summary.errors.append(f"drain failed: {native_failure(exc)}"
                                  + (" (the connection is gone: what was still buffered is lost)"
                                     if "rc=-2)" in str(exc) else ""))
        # Up to the drain: a send only hands a block to the client's buffer,
        # so a rate taken before it would be the rate of memory copies.
        summary.elapsed_s = time.monotonic() - start
    return summary


def check_endpoint(endpoint: str) -> tuple[str, str]:
    """(server, stream) of ENDPOINT, refusing a stream name that no subject can carry.

    The sink takes the stream name verbatim into its subjects: a space
    splits the publish line (the frames land on another subject, or the
    server drops them), and a wildcard or an empty token makes a subject no
    recorder can subscribe to exactly. Both would fail without a word.
    """
    try:
        server, stream = parse_endpoint(endpoint)
    except ValueError as exc:
        raise CliError(str(exc)) from exc
    bad = ""
    if any(c.isspace() or not c.isprintable() for c in stream):
        bad = "holds white space or a control character"
    elif "*" in stream or ">" in stream:
        bad = "holds a NATS wildcard (* or >)"
    elif "" in stream.split("."):
        bad = "has an empty part between dots"
    if bad:
        raise CliError(f"stream name {stream!r} in {redact_endpoint(endpoint)} {bad}")
    return server, stream


def open_sink(endpoint: str, wire: str):
    from iqcast import StreamSink

    check_endpoint(endpoint)
    try:
        return StreamSink(endpoint, wire)
    except RuntimeError as exc:
        raise CliError(f"cannot open a stream sink on {redact_endpoint(endpoint)}: {exc} "
                       "(is a NATS server listening there?)") from exc


def cmd_stream(args) -> int:
    check_endpoint(args.endpoint)
    reader = open_reader(args.capture, args.sample_type, args.endian)
    try:
        fs = args.fs if args.fs is not None else reader.fs
        fc = args.fc if args.fc is not None else reader.fc
        warnings = [hint_warning(reader, args.sample_type, args.endian)]
        if args.fs is None and reader.fs_source == "none":
            warnings.append("the capture declares no sample rate: frames carry fs = 0 (use --fs)")
        if reader.trailing_bytes:
            warnings.append(f"{reader.trailing_bytes} trailing byte(s): is the --sample-type hint right?")
        if args.realtime and not fs > 0:
            raise CliError("--realtime needs a sample rate: the capture declares none, give --fs")
        if args.start:
            seek(reader, args.start, args.fs)
        if args.follow:
            reader.follow_timeout_ms = to_ms(args.follow_timeout)
            reader.follow_grace_ms = 1000
        sink = open_sink(args.endpoint, args.wire)
        # After the connect, so that a missing server is the one line printed.
        for w in warnings:
            if w:
                warn(w)
        try:
            total = None if args.follow else max(reader.num_samples - reader.position, 0)
            progress = Progress(f"{PROG} stream", total, enabled=not args.quiet)
            with StopOnSignal(args.quiet):
                try:
                    summary = stream_capture(reader, sink, wire=args.wire, fs=fs, fc=fc, block=args.block,
                                             realtime=args.realtime, follow=args.follow, endpoint=args.endpoint,
                                             drain_timeout_ms=to_ms(args.drain_timeout), progress=progress)
                finally:
                    progress.close()
        finally:
            sink.close()
    finally:
        reader.close()
    if not args.quiet or not summary.ok:
        print(f"{PROG} stream: {summary.text()}", file=sys.stderr)
    for e in summary.errors:
        print(f"{PROG}: error: {e}", file=sys.stderr)
    if not summary.ok:
        return EXIT_FAIL
    return EXIT_INTERRUPTED if summary.interrupted else EXIT_OK


# --- record ------------------------------------------------------------------


@dataclass
class RecordSummary:
    data_path: str
    meta_path: str
    endpoint: str
    written: bool = False
    datatype: str | None = None
    frames: int = 0
    fragmented_frames: int = 0
    samples: int = 0
    fs: float | None = None
    fc: float | None = None
    gaps: int = 0
    missing_frames: int = 0
    dropped_frames: int = 0
    malformed: int = 0
    restarts: int = 0
    skipped_frames: int = 0
    eos: int = 0
    end: str = ""
    elapsed_s: float = 0.0
    errors: list[str] = field(default_factory=list)

    def text(self) -> str:
        lines = []
        if self.written:
            lines.append(f"wrote {self.data_path} and {self.meta_path}")
            lines.append(f"  {self.samples:,} samples of {self.datatype} in {self.frames:,} frames "
                         f"({self.fragmented_frames} reassembled from fragments)"
                         + (f", fs {eng(self.fs, 'Hz')}" if self.fs else ", no sample rate")
                         + (f", fc {eng(self.fc, 'Hz')}" if self.fc is not None else ""))
        else:
            lines.append(f"no frames received from {self.endpoint}; nothing written")
        lines.append(f"  gaps {self.gaps} ({self.missing_frames} frames missing), dropped {self.dropped_frames}, "
                     f"malformed {self.malformed}, restarts {self.restarts}"
                     + (f", skipped {self.skipped_frames} of another wire type" if self.skipped_frames else "")
                     + f"; ended by {END_TEXT.get(self.end, self.end)} after {self.elapsed_s:.2f} s")
        if self.errors:
            lines.append(f"  client errors ({len(self.errors)}): {self.errors[0]}"
                         + (" ..." if len(self.errors) > 1 else ""))
        return "\n".join(lines)


END_TEXT = {
    "eos": "end-of-stream",
    "samples": "--count",
    "frames": "frame limit",
    "timeout": "--timeout",
    "idle": "idle timeout",
    "interrupted": "a stop request",
    "stopped": "--count",
    "closed": "the connection closing",
}


def record_stream(endpoint: str, out: str, *, until_eos: bool = True, count: int | None = None,
                  timeout: float | None = None, on_ready: Callable[[], object] | None = None,
                  should_stop: Callable[[], bool] | None = None, progress: Progress | None = None,
                  on_message: Callable[[str], object] | None = None) -> RecordSummary:
    """Receive a stream into a SigMF recording OUT.sigmf-data / OUT.sigmf-meta."""
    from .receiver import DroppedFrame, EndOfStream, Frame, Gap, Malformed, Restart, SigMFRecorder, receive

    red = redact_endpoint(endpoint)
    recorder = SigMFRecorder(out, max_samples=count, description=f"received from {red} by {PROG} record")
    summary = RecordSummary(str(recorder.data_path), str(recorder.meta_path), red)
    say = on_message or (lambda m: None)

    def on_event(ev) -> bool:
        if isinstance(ev, Frame):
            before, skipped = recorder.samples, recorder.skipped_frames
            recorder.add(ev)
            if progress is not None:
                progress.update(recorder.samples - before)
            if recorder.skipped_frames and not skipped and recorder.format is not None:
                say(f"skipping frames of wire type {ev.format.name}: the recording holds "
                    f"{recorder.format.name}, the type of its first frame")
            return not recorder.full
        if isinstance(ev, (Gap, DroppedFrame, Restart)):
            recorder.note(ev)
            if isinstance(ev, Gap):
                say(f"gap: {ev.missing} frame(s) lost before seq {ev.received}")
            elif isinstance(ev, DroppedFrame):
                say(f"dropped frame seq {ev.seq}: {ev.reason}")
            else:
                say(f"sender restarted: seq {ev.previous} then {ev.seq}")
        elif isinstance(ev, Malformed):
            say(f"malformed message on {ev.subject} ({ev.size} bytes): {ev.reason}")
        elif isinstance(ev, EndOfStream) and not until_eos:
            say(f"end-of-stream at seq {ev.seq}; still recording")
        return True

    # No max_samples for the receiver: it would count frames the recorder
    # skips (another wire type) too; the recorder ends the receive when full.
    try:
        result = receive(endpoint, on_event=on_event, until_eos=until_eos, timeout=timeout,
                         on_ready=on_ready, should_stop=should_stop)
    finally:
        summary.written = recorder.close()
    st = result.stats
    summary.frames = recorder.frames
    summary.samples = recorder.samples
    summary.fragmented_frames = st.fragmented_frames
    summary.datatype = recorder.format.sigmf_datatype if recorder.format else None
    summary.fs = recorder.fs
    summary.fc = recorder.captures[0]["core:frequency"] if recorder.captures else None
    summary.gaps, summary.missing_frames = st.gaps, st.missing_frames
    summary.dropped_frames, summary.malformed, summary.restarts = st.dropped_frames, st.malformed, st.restarts
    summary.skipped_frames = recorder.skipped_frames
    summary.eos = st.eos
    summary.end = "samples" if result.end == "stopped" and recorder.full else result.end
    summary.elapsed_s = result.elapsed_s
    summary.errors = [scrub(e) for e in result.errors]
    return summary


def check_output(out: str) -> None:
    """Refuse, before subscribing, an OUT that no recording could be written to.

    Otherwise the failure would come only with the first frame, after the
    sender has started.
    """
    from .receiver import recording_paths

    data, _ = recording_paths(out)
    base = str(data)[: -len(".sigmf-data")]
    if not base or base.endswith("/") or os.path.basename(base) in (".", ".."):
        raise CliError(f"{out}: give a base name for the recording, such as {os.path.join(out, 'capture')}")
    parent = data.parent
    while not parent.exists() and parent != parent.parent:
        parent = parent.parent
    if not parent.is_dir():
        raise CliError(f"{out}: {parent} is not a directory")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise CliError(f"{out}: cannot write in {parent}")


def cmd_record(args) -> int:
    from .receiver import ReceiveError

    _, stream = check_endpoint(args.endpoint)
    check_output(args.out)
    progress = Progress(f"{PROG} record", args.count, enabled=not args.quiet)

    def ready() -> None:
        note(f"listening on iq.{stream}.> at {redact_endpoint(args.endpoint)}", args.quiet)
        sys.stderr.flush()

    def say(msg: str) -> None:
        if progress.bar is not None:
            progress.bar.write(f"{PROG}: {msg}", file=sys.stderr)
        else:
            warn(msg)

    try:
        with StopOnSignal(args.quiet):
            try:
                summary = record_stream(args.endpoint, args.out, until_eos=args.until_eos, count=args.count,
                                        timeout=args.timeout, on_ready=ready, progress=progress, on_message=say)
            finally:
                progress.close()
    except ReceiveError as exc:
        raise CliError(str(exc)) from exc
    if args.json:
        print(json.dumps(_jsonable(summary.__dict__), indent=2))
    elif not args.quiet:
        print(f"{PROG} record: {summary.text()}", file=sys.stderr)
    return EXIT_OK if summary.written else EXIT_FAIL


# --- plot --------------------------------------------------------------------

DEFAULT_COUNT = {"psd": 1 << 18, "waterfall": 1 << 20, "time": 512}


def parse_count(text: str) -> int | None:
    """A sample count or index as people write it: 4096, 0x1000, 1_000, 1e6; None if it is none."""
    t = str(text).strip()
    for parse in (lambda v: int(v, 0), int):
        try:
            return parse(t)
        except ValueError:
            pass
    try:
        value = float(t)
    except ValueError:
        return None
    return int(value) if math.isfinite(value) and value == int(value) else None


def seek(reader, start: str, fs: float | None = None) -> None:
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
        index = parse_count(text)
        if index is None:
            raise CliError(f"--start {text}: not a sample index or a time (examples: 4096, 1e6, 0.25s)")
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


def _segments(x: np.ndarray, nfft: int, hop: int) -> np.ndarray:
    count = 1 + (len(x) - nfft) // hop
    return np.lib.stride_tricks.as_strided(x, shape=(count, nfft), strides=(x.strides[0] * hop, x.strides[0]))


def power_spectra(x: np.ndarray, nfft: int, hop: int) -> np.ndarray:
    """|FFT|² of Hann-windowed segments, scaled so that a full-scale complex
    tone reads 0 dBFS (the window's coherent gain is divided out)."""
    w = np.hanning(nfft).astype(np.float32)
    segs = _segments(np.ascontiguousarray(x, dtype=np.complex64), nfft, hop)
    spec = np.fft.fftshift(np.fft.fft(segs * w, axis=1), axes=1)
    return (np.abs(spec) ** 2) / float(w.sum()) ** 2


def _db(p: np.ndarray) -> np.ndarray:
    return 10.0 * np.log10(np.maximum(p, 1e-30))


def _fit_nfft(nfft: int, n: int) -> int:
    if n < 16:
        raise CliError(f"only {n} sample(s) to plot; a spectrum needs at least 16")
    while nfft > n:
        nfft //= 2
    return nfft


@dataclass
class PlotInput:
    x: np.ndarray
    fs: float  # 0.0 when unknown
    fc: float
    fc_known: bool
    start: int
    label: str


def freq_axis(nfft: int, p: PlotInput) -> tuple[np.ndarray, str, bool]:
    """(frequencies, axis label, in Hz) for an fftshifted spectrum."""
    if p.fs > 0:
        f = np.fft.fftshift(np.fft.fftfreq(nfft, 1.0 / p.fs))
        if p.fc_known:
            return f + p.fc, "frequency", True
        return f, "frequency offset from baseband centre", True
    return np.fft.fftshift(np.fft.fftfreq(nfft)), "normalised frequency [cycles/sample]", False


def _hz_axis(ax, which: str = "x") -> None:
    from matplotlib.ticker import EngFormatter

    getattr(ax, f"{which}axis").set_major_formatter(EngFormatter(unit="Hz"))


def draw_psd(ax, inputs: Sequence[PlotInput], nfft: int) -> None:
    for p in inputs:
        n = _fit_nfft(nfft, len(p.x))
        psd = power_spectra(p.x, n, n // 2).mean(axis=0)
        f, label, hz = freq_axis(n, p)
        ax.plot(f, _db(psd), lw=0.8, label=p.label)
    p0 = inputs[0]
    n0 = _fit_nfft(nfft, len(p0.x))
    f, label, hz = freq_axis(n0, p0)
    ax.set_xlabel(label)
    if hz:
        _hz_axis(ax)
    ax.set_ylabel("power [dBFS]")
    ax.set_xlim(f[0], f[-1])
    ax.grid(True, alpha=0.3)
    rbw = 1.5 * p0.fs / n0 if p0.fs > 0 else 1.5 / n0
    ax.set_title(f"power spectrum, {n0}-point Hann, RBW {eng(rbw, 'Hz', 3) if p0.fs > 0 else f'{rbw:.3g} cycles'}"
                 ", full-scale tone = 0 dBFS", fontsize=9)
    if len(inputs) > 1:
        ax.legend(loc="upper right", fontsize=8)


def draw_waterfall(fig, ax, p: PlotInput, nfft: int, max_rows: int = 600) -> None:
    n = _fit_nfft(nfft, len(p.x))
    spectra = power_spectra(p.x, n, n)
    rows = spectra.shape[0]
    group = max(1, math.ceil(rows / max_rows))
    if group > 1:
        keep = (rows // group) * group
        spectra = spectra[:keep].reshape(-1, group, n).mean(axis=1)
    db = _db(spectra)
    f, flabel, hz = freq_axis(n, p)
    duration = (rows * n) / p.fs if p.fs > 0 else rows * n
    t0 = p.start / p.fs if p.fs > 0 else p.start
    lo, hi = np.percentile(db, [5, 99.9])
    im = ax.imshow(db, aspect="auto", origin="upper", interpolation="nearest", cmap="viridis",
                   extent=(f[0], f[-1], t0 + duration, t0), vmin=lo, vmax=max(hi, lo + 1))
    ax.set_xlabel(flabel)
    if hz:
        _hz_axis(ax)
    if p.fs > 0:
        from matplotlib.ticker import EngFormatter

        ax.yaxis.set_major_formatter(EngFormatter(unit="s"))
        ax.set_ylabel("time from capture start")
    else:
        ax.set_ylabel("sample index")
    ax.set_title(f"waterfall, {n}-point Hann" + (f", {group} spectra averaged per row" if group > 1 else ""),
                 fontsize=9)
    fig.colorbar(im, ax=ax, label="power [dBFS]")


def draw_time(ax, p: PlotInput) -> None:
    n = len(p.x)
    idx = np.arange(p.start, p.start + n)
    if p.fs > 0:
        from matplotlib.ticker import EngFormatter

        t = idx / p.fs
        ax.xaxis.set_major_formatter(EngFormatter(unit="s"))
        ax.set_xlabel("time from capture start")
    else:
        t = idx
        ax.set_xlabel("sample index")
    ax.plot(t, p.x.real, lw=0.8, label="I")
    ax.plot(t, p.x.imag, lw=0.8, label="Q")
    ax.plot(t, np.abs(p.x), lw=0.6, color="0.5", alpha=0.6, label="|x|")
    ax.set_ylabel("amplitude [full scale]")
    ax.set_xlim(t[0], t[-1] if n > 1 else t[0] + 1)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", fontsize=8)
    peak = float(np.max(np.abs(np.concatenate([p.x.real, p.x.imag])))) if n else 0.0
    ax.set_title(f"time series, {n} samples, peak component {20 * math.log10(peak) if peak > 0 else -math.inf:.1f} "
                 "dBFS", fontsize=9)


def load_for_plot(path: str, *, sample_type="auto", endian=None, start: str | None = None, count: int | None = None,
                  kind: str = "psd", fs: float | None = None, fc: float | None = None) -> tuple[PlotInput, dict]:
    r = open_reader(path, sample_type, endian)
    try:
        hint = hint_warning(r, sample_type, endian)
        if hint:
            warn(hint)
        if start:
            seek(r, start, fs)
        first = r.position
        want = count if count is not None else DEFAULT_COUNT[kind]
        # A read allocates what it is asked for: "--count 1e12" means "all of it".
        x = r.read(max(min(want, r.num_samples - first), 0))
        meta = {"file_type": r.file_type, "sample_type": r.sample_type, "num_samples": r.num_samples}
        p = PlotInput(x, fs if fs is not None else max(r.fs, 0.0), fc if fc is not None else r.fc,
                      fc is not None or r.fc_source != "none", first, os.path.basename(path))
        return p, meta
    finally:
        r.close()


def _figure(nrows: int = 1, height: float = 4.2):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(nrows, 1, figsize=(10, height * nrows), squeeze=False)
    return plt, fig, [a[0] for a in axes]


def _suptitle(fig, p: PlotInput, meta: dict, title: str | None) -> None:
    if title:
        fig.suptitle(title, fontsize=11)
        return
    bits = [f"{p.label}: {meta['file_type']} {meta['sample_type']}",
            f"fs {eng(p.fs, 'Hz')}" if p.fs > 0 else "fs unknown",
            f"fc {eng(p.fc, 'Hz')}" if p.fc_known else "fc unknown",
            f"samples {p.start:,} to {p.start + len(p.x):,} of {meta['num_samples']:,}"]
    fig.suptitle(", ".join(bits), fontsize=11)


def plot_capture(path: str, out: str, *, kind: str = "psd", start: str | None = None, count: int | None = None,
                 nfft: int = 1024, sample_type: str = "auto", endian: str | None = None, fs: float | None = None,
                 fc: float | None = None, title: str | None = None, dpi: int = 110) -> PlotInput:
    p, meta = load_for_plot(path, sample_type=sample_type, endian=endian, start=start, count=count, kind=kind,
                            fs=fs, fc=fc)
    if len(p.x) == 0:
        raise CliError(f"{path}: no samples to plot from sample {p.start}")
    plt, fig, (ax,) = _figure(1, 5.0 if kind == "waterfall" else 4.2)
    try:
        if kind == "psd":
            draw_psd(ax, [p], nfft)
        elif kind == "waterfall":
            draw_waterfall(fig, ax, p, nfft)
        else:
            draw_time(ax, p)
        _suptitle(fig, p, meta, title)
        fig.tight_layout()
        fig.savefig(out, dpi=dpi)
    finally:
        plt.close(fig)
    return p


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


def cmd_plot(args) -> int:
    check_picture_name(args.output)
    if args.nfft < 16 or args.nfft & (args.nfft - 1):
        raise CliError("--nfft must be a power of two of at least 16")
    if args.count is not None and args.count < 1:
        raise CliError("--count must be at least 1")
    p = plot_capture(args.capture, args.output, kind=args.kind, start=args.start, count=args.count, nfft=args.nfft,
                     sample_type=args.sample_type, endian=args.endian, fs=args.fs, fc=args.fc, title=args.title)
    note(f"wrote {args.output} ({args.kind}, {len(p.x):,} samples)", args.quiet)
    return EXIT_OK


# --- demo --------------------------------------------------------------------


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_nats_server() -> str | None:
    for cand in (shutil.which("nats-server"), "/usr/bin/nats-server", "/usr/sbin/nats-server"):
        if cand and os.access(cand, os.X_OK):
            return cand
    return None


@contextlib.contextmanager
def local_nats_server(workdir: Path) -> Iterator[str]:
    """A nats-server on a free 127.0.0.1 port for the duration of the block."""
    binary = find_nats_server()
    if binary is None:
        raise CliError("nats-server not found (Debian: apt-get install nats-server), or pass --server URL")
    port = free_port()
    conf = workdir / "nats-server.conf"
    conf.write_text(f"listen: 127.0.0.1:{port}\n")
    log = open(workdir / "nats-server.log", "wb")
    proc = subprocess.Popen([binary, "-c", str(conf)], stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while True:
            if proc.poll() is not None:
                raise CliError(f"nats-server exited with status {proc.returncode} (see {workdir}/nats-server.log)")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
                    if s.recv(4) == b"INFO":
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise CliError("nats-server did not start within 10 s")
            time.sleep(0.05)
        yield f"nats://127.0.0.1:{port}"
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()


def demo_signal(n: int, fs: float, seed: int = 1) -> np.ndarray:
    """A tone at +fs/8, a chirp sweeping -0.4 fs to +0.4 fs, and complex noise."""
    t = np.arange(n) / fs
    tone = 0.5 * np.exp(2j * np.pi * (fs / 8) * t)
    f0, f1 = -0.4 * fs, 0.4 * fs
    dur = n / fs
    chirp = 0.25 * np.exp(2j * np.pi * (f0 * t + 0.5 * (f1 - f0) / dur * t * t))
    rng = np.random.default_rng(seed)
    noise = 0.01 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return (tone + chirp + noise).astype(np.complex64)


def write_sigmf(base: Path, x: np.ndarray, fs: float, fc: float, t0_ns: int, description: str) -> Path:
    """A cf32_le SigMF recording BASE.sigmf-data / BASE.sigmf-meta."""
    from .receiver.frames import iso8601_ns
    from .receiver.recording import SIGMF_VERSION

    data = base.with_name(base.name + ".sigmf-data")
    meta = base.with_name(base.name + ".sigmf-meta")
    np.ascontiguousarray(x, dtype="<c8").tofile(data)
    meta.write_text(json.dumps({
        "global": {"core:datatype": "cf32_le", "core:version": SIGMF_VERSION, "core:sample_rate": fs,
                   "core:num_channels": 1, "core:description": description, "core:recorder": f"{PROG} {__version__}"},
        "captures": [{"core:sample_start": 0, "core:frequency": fc, "core:datetime": iso8601_ns(t0_ns)}],
        "annotations": [],
    }, indent=2) + "\n")
    return data


def cmd_demo(args) -> int:
    wire = FORMAT_BY_NAME[args.wire]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    fs, fc, n = 1.0e6, 100.0e6, args.samples
    say = (lambda m: None) if args.quiet else (lambda m: print(m, flush=True))
    say(f"{PROG} demo: tone + chirp in noise, {n:,} samples at {eng(fs, 'Hz')} around {eng(fc, 'Hz')}, "
        f"streamed as {wire.name}")
    tx_base = out / "demo-tx"
    tx_path = write_sigmf(tx_base, demo_signal(n, fs), fs, fc, time.time_ns(), f"{PROG} demo test signal")
    say(f"  capture     {tx_path}")
    rx_base = out / "demo-rx"

    with contextlib.ExitStack() as stack:
        if args.server:
            server = args.server
            say(f"  server      {redact_endpoint(server)} (existing)")
        else:
            workdir = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="kestrin-demo-")))
            server = stack.enter_context(local_nats_server(workdir))
            say(f"  server      {server} (nats-server started for the demo)")
        endpoint = f"{server.rstrip('/')}/kestrin-demo-{os.getpid()}"
        say(f"  endpoint    {redact_endpoint(endpoint)}")

        ready = threading.Event()
        box: dict = {}

        def run_recorder() -> None:
            try:
                box["summary"] = record_stream(endpoint, str(rx_base), until_eos=True, timeout=60.0,
                                               on_ready=ready.set, should_stop=lambda: box.get("stop", False))
            except BaseException as exc:  # reported by the main thread
                box["error"] = exc
                ready.set()

        thread = threading.Thread(target=run_recorder, name="kestrin-demo-recorder", daemon=True)
        thread.start()
        if not ready.wait(15) or "error" in box:
            box["stop"] = True
            raise CliError(f"the recorder could not subscribe: {box.get('error', 'timed out')}")

        reader = open_reader(str(tx_path))
        try:
            sink = open_sink(endpoint, wire.name)
            try:
                ssum = stream_capture(reader, sink, wire=wire.name, fs=reader.fs, fc=reader.fc, block=args.block,
                                      endpoint=endpoint)
            finally:
                sink.close()
        finally:
            reader.close()
        thread.join(30)
        if thread.is_alive():
            box["stop"] = True
            thread.join(5)
        if "error" in box:
            raise CliError(f"recording failed: {box['error']}")
        rsum: RecordSummary = box["summary"]
    say(f"  stream      {ssum.text()}")
    say(f"  record      {rsum.text().replace(chr(10) + '  ', chr(10) + '              ')}")

    # The check: what came back is what was sent, to within one step of the wire type.
    problems: list[str] = []
    if not ssum.ok:
        problems.append("the stream did not finish cleanly")
    if not rsum.written:
        problems.append("nothing was recorded")
    tx = open_reader(str(tx_path))
    sent = tx.read(tx.num_samples)
    tx.close()
    got = np.zeros(0, np.complex64)
    if rsum.written:
        rx = open_reader(rsum.data_path)
        try:
            got = rx.read(rx.num_samples)
            if rx.fs != fs or rx.fc != fc:
                problems.append(f"metadata came back as fs {rx.fs}, fc {rx.fc}")
            if rx.sample_type != wire.name:
                problems.append(f"recording reads as {rx.sample_type}, not {wire.name}")
        finally:
            rx.close()
    for name, value in (("gaps", rsum.gaps), ("dropped frames", rsum.dropped_frames),
                        ("malformed messages", rsum.malformed)):
        if value:
            problems.append(f"{value} {name}")
    if rsum.eos != 1:
        problems.append("no end-of-stream frame arrived")
    worst = math.inf
    if len(got) != len(sent):
        problems.append(f"{len(got)} samples came back, {len(sent)} were sent")
    else:
        diff = np.concatenate([np.abs(got.real.astype(np.float64) - sent.real),
                               np.abs(got.imag.astype(np.float64) - sent.imag)])
        worst = float(diff.max()) if len(diff) else 0.0
        if worst > wire.step:
            problems.append(f"largest error {worst:.3g} exceeds one {wire.name} step ({wire.step:.3g})")

    png = out / "demo-spectrum.png"
    if len(got):
        plt, fig, (ax1, ax2) = _figure(2, 4.0)
        try:
            tx_in = PlotInput(sent, fs, fc, True, 0, f"sent ({tx_path.name}, cf32)")
            rx_in = PlotInput(got, fs, fc, True, 0, f"received ({Path(rsum.data_path).name}, {wire.name})")
            err_in = PlotInput((got - sent).astype(np.complex64), fs, fc, True, 0,
                               "received - sent (quantisation error)")
            draw_psd(ax1, [tx_in, rx_in, err_in] if wire.is_integer else [tx_in, rx_in], 1024)
            draw_waterfall(fig, ax2, rx_in, 512, max_rows=256)
            fig.suptitle(f"{PROG} demo: tone + chirp in noise at {eng(fc, 'Hz')}, {eng(fs, 'S/s')}, "
                         f"streamed as {wire.name} over NATS and recorded to SigMF", fontsize=11)
            fig.tight_layout()
            fig.savefig(png, dpi=100)
        finally:
            plt.close(fig)
        say(f"  picture     {png}")
    if problems:
        print(f"{PROG} demo: FAILED: " + "; ".join(problems), file=sys.stderr)
        return EXIT_FAIL
    step = f"one {wire.name} step is {wire.step:.3g}" if wire.step else "the wire type is lossless"
    say(f"  check       {len(got):,} samples back, largest error {worst:.3g} ({step}): OK")
    return EXIT_OK


# --- argument parsing --------------------------------------------------------


def _positive_int(text: str) -> int:
    value = parse_count(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def _non_negative_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value >= 0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0: {text!r}")
    return value


# The demo's picture draws a 1024-point spectrum of what came back.
DEMO_MIN_SAMPLES = 1024


def _demo_samples(text: str) -> int:
    value = _positive_int(text)
    if value < DEMO_MIN_SAMPLES:
        raise argparse.ArgumentTypeError(f"must be at least {DEMO_MIN_SAMPLES}: {text!r}")
    return value


def _budget(limit_ms: int):
    """Seconds for a native budget held in milliseconds, at most LIMIT_MS.

    The reader stores its follow budgets modulo 2**32 and the sink takes a
    signed 32-bit drain budget: an unchecked large value would wrap, possibly
    to 0, which means "wait forever" for a follow read.
    """

    def parse(text: str) -> float:
        value = _non_negative_float(text)
        if value * 1000 > limit_ms:
            raise argparse.ArgumentTypeError(f"at most {limit_ms // 1000:,} s: {text!r}")
        return value

    return parse


def to_ms(seconds: float) -> int:
    """Whole milliseconds, rounded up so that a small positive budget stays positive."""
    return math.ceil(seconds * 1000 - 1e-9) if seconds > 0 else 0


def _freq(text: str) -> float:
    """A frequency, optionally with a k/M/G suffix: 2.4M, 915e6, 100k."""
    t = text.strip()
    scale = 1.0
    if t and t[-1] in "kKMG":
        scale = {"k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9}[t[-1]]
        t = t[:-1]
    try:
        value = float(t) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a frequency: {text!r} (examples: 2.4M, 915e6)") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite frequency: {text!r}")
    return value


def _rate(text: str) -> float:
    value = _freq(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"a sample rate must be above 0: {text!r}")
    return value


def _hint_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--sample-type", default="auto", choices=READER_SAMPLE_TYPES, metavar="T",
                   help="sample type of a headerless (raw, CSV) capture: " + ", ".join(READER_SAMPLE_TYPES)
                   + " (default: auto = a <capture>.sigmf-meta sidecar, else cf32)")
    p.add_argument("--endian", choices=("le", "be"), metavar="E",
                   help="byte order of a raw capture: le or be (default: le)")


class _HelpFormatter(argparse.HelpFormatter):
    """Wraps to the terminal, but never inside "end-of-stream" or "--follow-timeout"."""

    def _fill_text(self, text, width, indent):
        return textwrap.fill(" ".join(text.split()), width, initial_indent=indent, subsequent_indent=indent,
                             break_on_hyphens=False)

    def _split_lines(self, text, width):
        return textwrap.wrap(" ".join(text.split()), width, break_on_hyphens=False)


def build_parser() -> argparse.ArgumentParser:
    fmt = _HelpFormatter
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=fmt,
        description="Inspect, plot, stream and record complex-baseband (I/Q) captures.",
        epilog="Endpoints have the form nats://HOST[:PORT][/STREAM] (stream \"default\" when absent); "
               "frames travel on the subjects iq.STREAM.<TYPE>. Run 'kestrin COMMAND --help' for details.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("info", formatter_class=fmt, help="describe a capture",
                       description="Describe a capture: file type, sample encoding, length, and the sample rate, "
                                   "centre frequency and start time with the metadata each came from. BLUE files "
                                   "also show their header fields and keywords.")
    p.add_argument("capture", help="raw, CSV, BLUE (.blue/.tmp/.prm/.hdr or .det) or SigMF (.sigmf-data, "
                   ".sigmf-meta or the recording's base name) file")
    _hint_args(p)
    p.add_argument("--json", action="store_true", help="print one JSON object instead of text")
    p.set_defaults(func=cmd_info)

    p = sub.add_parser("stream", formatter_class=fmt, help="publish a capture on a NATS stream",
                       description="Read a capture and publish it with StreamSink, block by block, then send "
                                   "end-of-stream and drain. Ctrl-C stops cleanly (end-of-stream is still sent "
                                   "and the connection drained); a second Ctrl-C aborts.",
                       epilog="Exit status: 0 when everything was sent and drained, 1 on any failed send, "
                              "end-of-stream or drain, 130 when stopped by Ctrl-C.")
    p.add_argument("capture", help="the capture to send")
    p.add_argument("endpoint", help="nats://HOST[:PORT][/STREAM]")
    p.add_argument("--wire", default="cf32", choices=WIRE_TYPES,
                   help="wire sample type: cf32 (default, lossless), cf64, ci32, ci16 or ci8; integer types "
                        "use full scale +-1.0 and report peak and clipping")
    p.add_argument("--block", type=_positive_int, default=16384, metavar="N",
                   help="samples per frame (default 16384); frames above the server's max_payload are fragmented")
    p.add_argument("--realtime", action="store_true", help="pace the frames at the sample rate")
    p.add_argument("--follow", action="store_true",
                   help="keep reading a capture that is still being written: a BLUE capture ends when its writer "
                        "puts the final length in the header; raw, CSV and SigMF captures have no such marker and "
                        "end only with --follow-timeout or Ctrl-C")
    p.add_argument("--follow-timeout", type=_budget(0xFFFFFFFF), default=0.0, metavar="S",
                   help="with --follow: stop after S seconds without new samples (default 0 = no limit)")
    p.add_argument("--start", metavar="S", help="start at sample index S, or at S seconds with an s suffix (0.5s)")
    p.add_argument("--fs", type=_rate, metavar="HZ",
                   help="sample rate to send, and to count --start seconds at (default: the capture's)")
    p.add_argument("--fc", type=_freq, metavar="HZ", help="centre frequency to send (default: the capture's)")
    p.add_argument("--drain-timeout", type=_budget(0x7FFFFFFF), default=5.0, metavar="S",
                   help="how long the final drain may take (default 5 s; 0 also means 5 s)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary unless something failed")
    _hint_args(p)
    p.set_defaults(func=cmd_stream)

    p = sub.add_parser("record", formatter_class=fmt, help="record a NATS stream to SigMF",
                       description="Receive a stream and write it as a SigMF recording OUT.sigmf-data and "
                                   "OUT.sigmf-meta. Samples are written as received (core:datatype from the wire "
                                   "type, little-endian); core:sample_rate, core:frequency and core:datetime come "
                                   "from the frame headers. Lost frames, dropped fragments and sender restarts are "
                                   "reported and marked as annotations in the recording.",
                       epilog="Without --until-eos an end-of-stream frame is noted and recording goes on (until "
                              "--count, --timeout or Ctrl-C). Exit status: 0 when a recording was written, 1 when "
                              "nothing arrived; Ctrl-C ends the recording like --timeout does.")
    p.add_argument("endpoint", help="nats://HOST[:PORT][/STREAM]")
    p.add_argument("out", help="output base name (a .sigmf, .sigmf-data or .sigmf-meta suffix is dropped)")
    p.add_argument("--until-eos", action="store_true", help="stop at the sender's end-of-stream frame")
    p.add_argument("--count", type=_positive_int, metavar="N", help="stop after N samples")
    p.add_argument("--timeout", type=_non_negative_float, metavar="S", help="stop after S seconds")
    p.add_argument("--json", action="store_true", help="print the summary as JSON on stdout")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    p.set_defaults(func=cmd_record)

    p = sub.add_parser("plot", formatter_class=fmt, help="draw a spectrum, waterfall or time plot",
                       description="Draw a labelled picture of a capture: power spectrum (psd), waterfall or I/Q "
                                   "time series. The frequency axis is in Hz around fc when the capture declares a "
                                   "rate and a centre frequency; power is in dBFS, where a full-scale complex tone "
                                   "reads 0 dBFS.")
    p.add_argument("capture", help="the capture to draw")
    p.add_argument("-o", "--output", required=True, metavar="OUT.png", help="picture to write (PNG, SVG or PDF)")
    p.add_argument("--kind", default="psd", choices=("psd", "waterfall", "time"),
                   help="power spectrum (psd, the default), waterfall, or I/Q time series")
    p.add_argument("--start", metavar="S", help="first sample index, or seconds with an s suffix (0.5s)")
    p.add_argument("--count", type=_positive_int, metavar="N",
                   help="samples to use (default: psd %d, waterfall %d, time %d)" % (
                       DEFAULT_COUNT["psd"], DEFAULT_COUNT["waterfall"], DEFAULT_COUNT["time"]))
    p.add_argument("--nfft", type=int, default=1024, metavar="N", help="FFT length, a power of two (default 1024)")
    p.add_argument("--fs", type=_rate, metavar="HZ",
                   help="sample rate, overriding the capture's (also for --start in seconds)")
    p.add_argument("--fc", type=_freq, metavar="HZ", help="centre frequency, overriding the capture's")
    p.add_argument("--title", help="title instead of the capture's description")
    p.add_argument("-q", "--quiet", action="store_true", help="do not report the file written")
    _hint_args(p)
    p.set_defaults(func=cmd_plot)

    p = sub.add_parser("demo", formatter_class=fmt, help="stream a test signal through NATS and check it",
                       description="Start a nats-server on a free 127.0.0.1 port (or use --server), write a test "
                                   "capture (a tone and a chirp in noise), stream it, record it back to SigMF, "
                                   "check that the samples came back within one quantisation step, and draw the "
                                   "spectrum. Exit status 0 when the check passes.")
    p.add_argument("--server", metavar="URL", help="use this NATS server (nats://HOST:PORT) instead of starting one")
    p.add_argument("--out", default="kestrin-demo", metavar="DIR",
                   help="where the capture, the recording and the picture go (default ./kestrin-demo)")
    p.add_argument("--wire", default="ci16", choices=WIRE_TYPES, help="wire sample type (default ci16)")
    p.add_argument("--samples", type=_demo_samples, default=1 << 18, metavar="N",
                   help="length of the test signal, at least %d (default 262144)" % DEMO_MIN_SAMPLES)
    p.add_argument("--block", type=_positive_int, default=8192, metavar="N", help="samples per frame (default 8192)")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing unless the check fails")
    p.set_defaults(func=cmd_demo)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return int(args.func(args))
    except CliError as exc:
        print(f"{PROG}: error: {scrub(str(exc))}", file=sys.stderr)
        return EXIT_FAIL
    except KeyboardInterrupt:
        print(f"{PROG}: aborted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # `kestrin info x | head`: the reader went away, which is not an error.
        with contextlib.suppress(OSError):
            sys.stdout = open(os.devnull, "w")
        return EXIT_OK
    except OSError as exc:
        # A file the command had to write or read (full disk, no permission):
        # the system's own words say it best, without a traceback.
        where = f"{exc.filename}: " if exc.filename else ""
        print(f"{PROG}: error: {scrub(f'{where}{exc.strerror or exc}')}", file=sys.stderr)
        return EXIT_FAIL
    except MemoryError:
        print(f"{PROG}: error: out of memory (is --block or --count too large?)", file=sys.stderr)
        return EXIT_FAIL


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
