"""``kestrin stream``: publish a capture on a NATS stream with StreamSink."""

from __future__ import annotations

import argparse
import math
import sys
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Sequence

from ..errors import EXIT_FAIL, EXIT_INTERRUPTED, EXIT_OK, CliError
from ..options import (
    add_channel,
    add_endpoint,
    add_fc,
    add_follow,
    add_fs,
    add_hints,
    add_quiet,
    add_recording,
    add_start,
    add_store_limits,
    add_stream_id,
    add_wire,
    budget,
    check_endpoint,
    follow_reads,
    positive_int,
    store_limits,
    to_ms,
)
from ..output import PROG, Progress, dbfs_text, eng, meters_text, plural, warn

if TYPE_CHECKING:
    import numpy as np
    from iqcast import StreamSink

    from ...difi import DifiCaptureSink
    from iqfile import Reader

    from ..metadata import Segment

HELP = "publish a capture on a NATS stream"
DESCRIPTION = ("Read a capture and publish it with StreamSink, block by block, then send end-of-stream and drain. "
               "Ctrl-C stops cleanly (end-of-stream is still sent and the connection drained); a second Ctrl-C "
               "aborts.")
EPILOG = ("Exit status: 0 when everything was sent and drained, 1 on any failed send, end-of-stream or drain, 130 "
          "when stopped by Ctrl-C.")

# Give up a stream after this many failed sends in a row: the server is gone
# and the client's reconnect buffer is full, so every further block is lost.
MAX_FAILED_IN_A_ROW = 20


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("capture", help="the capture to send")
    add_endpoint(p)
    add_wire(p, "cf32", "wire sample type: cf32 (default, lossless), cf64, ci32, ci16 or ci8; integer types use "
                        "full scale +-1.0 and report peak and clipping")
    p.add_argument("--block", type=positive_int, default=16384, metavar="N",
                   help="samples per frame (default 16384); frames above the server's max_payload are fragmented")
    p.add_argument("--realtime", action="store_true", help="pace the frames at the sample rate")
    p.add_argument("--now", action="store_true",
                   help="stamp each frame with the clock when it is sent (default: with the capture's own time of "
                        "its first sample, segment by segment; the clock for a capture without a start time)")
    add_follow(p)
    add_start(p, "start at sample index S, or at S seconds with an s suffix (0.5s)")
    add_fs(p, "sample rate to send, and to count --start seconds at (default: the capture's)")
    add_fc(p, "centre frequency to send (default: the capture's, of each capture segment where it changes)")
    p.add_argument("--drain-timeout", type=budget(0x7FFFFFFF), default=5.0, metavar="S",
                   help="how long the final drain may take (default 5 s; 0 also means 5 s)")
    add_quiet(p, "no progress bar, no summary unless something failed")
    p.add_argument("--store", action="store_true",
                   help="have the server keep the stream in its JetStream store (kestrin store), made first if "
                        "missing with the limits below; a durable recorder can then receive all of it later")
    add_store_limits(p)
    add_hints(p)
    add_recording(p)
    add_channel(p, "of a recording of several channels, the one to stream (it needs one)")
    g = p.add_argument_group("DIFI (difi://HOST:PORT as the endpoint, or as CAPTURE to relay)")
    g.add_argument("--bits", type=int, choices=(8, 12, 16), default=16,
                   help="bits per component of the DIFI samples sent (default 16), at full scale +-1.0")
    g.add_argument("--mtu", type=mtu, default=1500, metavar="BYTES",
                   help="the largest IP datagram a DIFI packet may make (default 1500; 9000 for jumbo frames)")
    add_stream_id(g)


def mtu(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of bytes: {text!r}") from None
    if not 576 <= v <= 65535:
        raise argparse.ArgumentTypeError(f"mtu {v} is not 576 to 65535 bytes")
    return v


@dataclass
class StreamSummary:
    endpoint: str
    wire: str
    samples: int = 0  # in the frames the client took (a send that returned 0)
    frames: int = 0
    failed_samples: int = 0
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

    @property
    def difi(self) -> bool:
        return self.wire.startswith("DIFI")

    def text(self) -> str:
        from ...status import describe
        from ...wire import FORMAT_BY_NAME

        rate = self.samples / self.elapsed_s if self.elapsed_s > 0 else 0.0
        if self.difi:
            # Nothing confirms a UDP datagram: sent is what the system took.
            parts = [f"sent {plural(self.samples, 'sample')} as {self.wire} to {self.endpoint}",
                     f"{eng(self.elapsed_s, 's', 3)}, {eng(rate, 'S/s', 3)}",
                     meters_text(self.peak_dbfs, self.clip_fraction, self.clipped)]
            if self.failed_sends:
                parts.append(f"{plural(self.failed_sends, 'failed send')} of {plural(self.failed_samples, 'sample')}, "
                             f"first: {describe(self.first_failure or 0)}")
            if self.interrupted:
                parts.append("interrupted")
            return ", ".join(parts)
        # A send only hands a frame to the client's buffer; the drain is what
        # confirms the server has it. Without it nothing is known to be sent.
        what = f"{plural(self.samples, 'sample')} in {plural(self.frames, 'frame')} as {self.wire}"
        parts = [f"sent {what} to {self.endpoint}" if self.drained else
                 f"handed {what} to the NATS client for {self.endpoint}, not confirmed: they may be lost",
                 f"{eng(self.elapsed_s, 's', 3)}, {eng(rate, 'S/s', 3)}"]
        if FORMAT_BY_NAME[self.wire].is_integer:
            parts.append(meters_text(self.peak_dbfs, self.clip_fraction, self.clipped))
        parts.append("end-of-stream sent" if self.eos_sent else "NO end-of-stream")
        parts.append("drained" if self.drained else "NOT drained")
        if self.failed_sends:
            parts.append(f"{plural(self.failed_sends, 'failed send')} of {plural(self.failed_samples, 'sample')}, "
                         f"first: {describe(self.first_failure or 0)}")
        if self.interrupted:
            parts.append("interrupted")
        return ", ".join(parts)


def _native_failure(exc: OSError) -> str:
    """A sink OSError in the status table's words."""
    from ...status import describe, status_of

    status = status_of(exc)
    return describe(status) if status is not None else str(exc)


def stream_capture(reader: Reader, sink: StreamSink, *, wire: str, fs: float, fc: float, block: int = 16384,
                   realtime: bool = False, follow: bool = False, endpoint: str = "", drain_timeout_ms: int = 5000,
                   progress: Progress | None = None, segs: Sequence[Segment] = (), retune: bool = True,
                   capture_time: bool = False) -> StreamSummary:
    """Publish a capture block by block, then end the stream and drain.

    With the capture's segments SEGS no frame holds samples of two
    segments; each frame carries the centre frequency of its segment (FC
    where none is declared, or always with RETUNE false) and, with
    CAPTURE_TIME, the capture's own time of its first sample (at the rate
    FS) rather than the clock's. Following a capture while it is written,
    the segments its writer begins later are taken in as the reader learns
    of them. Stops early when the process-wide stop flag is raised; the
    end-of-stream frame is sent and the connection drained in every case.
    """
    from ..metadata import block_room, fc_at, segments, time_at
    from ... import interrupt
    from ...endpoint import redact_endpoint
    from ...status import Status, describe, status_of
    from ...wire import FORMAT_BY_NAME
    from ..signals import sleep_until

    summary = StreamSummary(redact_endpoint(endpoint), wire)
    integer_wire = summary.difi or FORMAT_BY_NAME[wire].is_integer
    if integer_wire:
        sink.track_clipping(True)
    if realtime and not fs > 0:
        raise CliError("--realtime needs a sample rate: the capture declares none, give --fs")
    start = time.monotonic()
    failed_in_a_row = 0
    segs = list(segs)

    def send(blk: np.ndarray, at: int) -> bool:
        """Send one frame of samples from AT on; False when the stream is given up."""
        nonlocal failed_in_a_row
        n = int(blk.size)
        frame_fc = fc_at(segs, at) if segs and retune else None
        stamp = time_at(segs, at, fs) if capture_time and segs else None
        rc = sink.send(blk, fs, fc if frame_fc is None else frame_fc, stamp)
        if rc == 0:
            summary.samples += n
            summary.frames += 1
            failed_in_a_row = 0
        else:
            summary.failed_samples += n
            summary.failed_sends += 1
            failed_in_a_row += 1
            if summary.first_failure is None:
                summary.first_failure = rc
            if failed_in_a_row >= MAX_FAILED_IN_A_ROW:
                summary.errors.append(f"giving up after {failed_in_a_row} failed sends in a row ({describe(rc)})")
                return False
        if progress is not None:
            postfix = (f"peak {dbfs_text(sink.peak_dbfs)}, clip {100 * sink.clip_fraction:.3f}%"
                       if integer_wire else None)
            progress.update(n, postfix)
        return True

    try:
        while True:
            if interrupt.requested():
                summary.interrupted = True
                break
            at = reader.position
            want = block_room(segs, at, block) if segs else block
            blk = reader.read_follow(want) if follow else reader.read(want)
            n = int(blk.size)
            if n == 0:
                if follow:
                    summary.ending = reader.ending
                    summary.interrupted = reader.ending == "interrupted"
                break
            if realtime and not sleep_until(start + (summary.samples + summary.failed_samples + n) / fs):
                summary.interrupted = True
                break
            if segs and follow:
                # The writer of the capture may have begun segments since:
                # no frame holds samples of two, even of one learnt of only now.
                segs = segments(reader)
            k, going = 0, True
            while going and k < n:
                m = block_room(segs, at + k, n - k) if segs else n - k
                going = send(blk[k:k + m], at + k)
                k += m
            if not going:
                break
    finally:
        summary.peak_dbfs = sink.peak_dbfs
        summary.clip_fraction = sink.clip_fraction
        summary.clipped = sink.clipped
        try:
            sink.send_eos()
            summary.eos_sent = True
        except OSError as exc:
            summary.errors.append(f"end-of-stream not sent: {_native_failure(exc)}")
        try:
            sink.drain(drain_timeout_ms)
            summary.drained = True
        except OSError as exc:
            gone = status_of(exc) == Status.KS_ERR_SEND
            summary.errors.append(f"drain failed: {_native_failure(exc)}"
                                  + (" (the connection is gone: what was still buffered is lost)" if gone else ""))
        # Up to the drain: a send only hands a block to the client's buffer,
        # so a rate taken before it would be the rate of memory copies.
        summary.elapsed_s = time.monotonic() - start
    return summary


def open_sink(endpoint: str, wire: str) -> StreamSink:
    from iqcast import StreamSink

    from ...endpoint import redact_endpoint, redact_secrets

    check_endpoint(endpoint)
    try:
        return StreamSink(endpoint, wire)  # type: ignore[arg-type]
    except RuntimeError as exc:
        why = redact_secrets(str(exc.__cause__ or "no reason given"), endpoint)
        from ...endpoint import parse_endpoint
        from ...probe import what_answered

        answered = what_answered(parse_endpoint(endpoint)[0]) if "Timeout" in why else None
        raise CliError(f"cannot open a stream sink on {redact_endpoint(endpoint)}: {exc} ({why})"
                       + (f": {answered}" if answered else "")) from exc


def ensure_store(args: argparse.Namespace) -> None:
    """Make the stream's store if it is missing, before the first frame."""
    from ...receiver.store import create_store
    from ..output import note
    from .store import with_connection

    info, made = with_connection(args.endpoint,
                                 lambda nc, stream: create_store(nc, stream, store_limits(args), if_missing=True))
    note(f"{'made the store' if made else 'storing in'} {info.name} ({plural(info.messages, 'message')} held)",
         args.quiet)


def carries_capture_time(segs: Sequence[Segment], fs: float) -> bool:
    """Whether frames can carry the capture's own times: it has a start
    time, and a rate to place every later sample by."""
    return bool(segs) and segs[0].t0_ns is not None and fs > 0 and math.isfinite(fs)


def open_difi_sink(args: argparse.Namespace) -> DifiCaptureSink:
    from ...difi import DifiCaptureSink, open_sink as open_difi

    try:
        return DifiCaptureSink(open_difi(args.endpoint, args.bits, args.mtu, args.stream_id or 0))
    except (ValueError, OSError) as exc:
        raise CliError(str(exc)) from exc


def run_difi_relay(args: argparse.Namespace) -> int:
    """``kestrin stream difi://HOST:PORT nats://.../STREAM``: a DIFI stream
    relayed into a kestrin stream until Ctrl-C."""
    from ... import interrupt
    from ...difi import is_difi, relay_to_nats
    from ...endpoint import redact_endpoint
    from ..output import note
    from ..signals import StopOnSignal

    if is_difi(args.endpoint):
        raise CliError("a DIFI stream is relayed into a NATS stream (nats://...), not into another DIFI stream")
    check_endpoint(args.endpoint)
    sink = open_sink(args.endpoint, args.wire)
    try:
        with StopOnSignal(args.quiet):
            try:
                summary = relay_to_nats(args.capture, sink, redact_endpoint(args.endpoint),
                                        stream_id=args.stream_id, should_stop=interrupt.requested,
                                        on_ready=lambda port: note(f"listening for DIFI on {args.capture}", args.quiet),
                                        on_message=lambda m: note(m, args.quiet))
            except (ValueError, OSError) as exc:
                raise CliError(str(exc)) from exc
        errors = []
        try:
            sink.send_eos()
            sink.drain(to_ms(args.drain_timeout))
        except OSError as exc:
            errors.append(f"end-of-stream or drain failed: {_native_failure(exc)}")
    finally:
        sink.close()
    if not args.quiet or errors or summary.failed_sends:
        print(f"{PROG} stream: {summary.text()}", file=sys.stderr)
    for e in errors:
        print(f"{PROG}: error: {e}", file=sys.stderr)
    return EXIT_FAIL if errors or summary.failed_sends else EXIT_OK


def run_nats_to_difi(args: argparse.Namespace) -> int:
    """``kestrin stream nats://.../STREAM difi://HOST:PORT``: a kestrin
    stream sent out as DIFI, each frame with its own time stamp, until its
    end-of-stream frame or Ctrl-C."""
    from ... import interrupt
    from ...endpoint import redact_endpoint
    from ...receiver import Frame, receive
    from ..output import note
    from ..signals import StopOnSignal

    _, stream = check_endpoint(args.capture)
    sink = open_difi_sink(args)
    summary = StreamSummary(args.endpoint, f"DIFI {args.bits}-bit")
    sink.track_clipping(True)

    def on_event(ev: object) -> None:
        if isinstance(ev, Frame):
            x = ev.samples()
            rc = sink.send(x, ev.fs, ev.fc, ev.timestamp_ns)
            if rc == 0:
                summary.samples += len(x)
                summary.frames += 1
            else:
                summary.failed_sends += 1
                summary.failed_samples += len(x)
                summary.first_failure = summary.first_failure or rc
        return None

    start = time.monotonic()
    try:
        with StopOnSignal(args.quiet):
            receive(args.capture, on_event=on_event, until_eos=True, should_stop=interrupt.requested,
                    on_ready=lambda: note(f"listening on iq.{stream}.> at {redact_endpoint(args.capture)}, "
                                          f"sending DIFI to {args.endpoint}", args.quiet))
        summary.interrupted = interrupt.requested()
    finally:
        summary.elapsed_s = time.monotonic() - start
        summary.peak_dbfs, summary.clip_fraction, summary.clipped = sink.peak_dbfs, sink.clip_fraction, sink.clipped
        sink.close()
    if not args.quiet or summary.failed_sends:
        print(f"{PROG} stream: {summary.text()}", file=sys.stderr)
    if summary.failed_sends:
        return EXIT_FAIL
    return EXIT_INTERRUPTED if summary.interrupted else EXIT_OK


def unsendable(reader: Reader, fs: float | None, fc: float | None, segs: Sequence[Segment]) -> None:
    """Refuse a rate or a centre frequency the capture declares that no frame
    can carry (not a finite number), naming it, where every send would fail
    with the sink's own "Invalid argument"."""
    if fs is not None and not math.isfinite(fs):
        raise CliError(f"the capture's sample rate ({reader.fs_source} {fs!r}) is not a finite number, which a "
                       "frame cannot carry: give --fs")
    if fc is not None and not math.isfinite(fc):
        raise CliError(f"the capture's centre frequency ({reader.fc_source} {fc!r}) is not a finite number, which "
                       "a frame cannot carry: give --fc")
    bad = next((s for s in segs if s.fc is not None and not math.isfinite(s.fc)), None)
    if bad is not None:
        raise CliError(f"the centre frequency of the capture segment at sample {bad.start:,} ({bad.fc!r}) is not a "
                       "finite number, which a frame cannot carry: give --fc")


def run(args: argparse.Namespace) -> int:
    from ...difi import is_difi
    from ..captures import capture_warnings, empty_copy, new_warnings, open_reader, resolve_capture, seek
    from ..metadata import segments
    from ..signals import StopOnSignal

    if is_difi(args.capture):
        return run_difi_relay(args)
    difi_out = is_difi(args.endpoint)
    if difi_out and args.capture.startswith("nats://"):
        return run_nats_to_difi(args)
    if difi_out and args.store:
        raise CliError("--store keeps a NATS stream; a DIFI stream goes out over UDP")
    if not difi_out:
        check_endpoint(args.endpoint)
    reader = open_reader(args.capture, args.sample_type, args.endian, args.channel, verb="stream",
                         recording=args.recording, stream_id=args.stream_id, stream_id_of_packets_only=difi_out)
    try:
        fs = args.fs if args.fs is not None else reader.fs
        fc = args.fc if args.fc is not None else reader.fc
        segs = segments(reader)
        unsendable(reader, fs if args.fs is None else None, fc if args.fc is None else None,
                   segs if args.fc is None else [])
        warnings: list[str | None] = list(capture_warnings(reader, resolve_capture(args.capture), args.sample_type,
                                                           args.endian, args.follow))
        told = list(reader.warnings)
        if args.fs is None and reader.fs_source == "none":
            warnings.append("the capture declares no sample rate: frames carry fs = 0 (use --fs)")
        if args.realtime and not fs > 0:
            raise CliError("--realtime needs a sample rate: the capture declares none, give --fs")
        if args.start:
            seek(reader, args.start, args.fs)
        path = resolve_capture(args.capture)
        empty = None if args.follow else empty_copy(reader, path, args.start)
        if empty:
            raise CliError(empty)
        if args.follow:
            follow_reads(reader, args)
        if args.store:
            ensure_store(args)
        sink = open_difi_sink(args) if difi_out else open_sink(args.endpoint, args.wire)
        # After the connect, so that a missing server is the one line printed.
        for w in warnings:
            if w:
                warn(w)
        try:
            total = None if args.follow else max(reader.num_samples - reader.position, 0)
            progress = Progress(f"{PROG} stream", total, enabled=not args.quiet, live=args.follow)
            with StopOnSignal(args.quiet):
                try:
                    summary = stream_capture(reader, sink,  # type: ignore[arg-type]
                                             wire=f"DIFI {args.bits}-bit" if difi_out else args.wire,
                                             fs=fs, fc=fc, block=args.block,
                                             realtime=args.realtime, follow=args.follow, endpoint=args.endpoint,
                                             drain_timeout_ms=to_ms(args.drain_timeout), progress=progress,
                                             segs=segs, retune=args.fc is None,
                                             capture_time=not args.now and carries_capture_time(segs, fs))
                finally:
                    progress.close()
            # What the reader found in the first samples read (another type's bits).
            for w in new_warnings(reader, told):
                warn(w)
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
