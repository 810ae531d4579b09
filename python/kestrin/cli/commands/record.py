"""``kestrin record``: receive a stream into a SigMF recording."""

from __future__ import annotations

import argparse
import json
import os
import sys
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable

from .. import EXIT_FAIL, EXIT_OK, CliError
from ..options import add_endpoint, add_json, add_quiet, check_endpoint, non_negative_float, positive_int
from ..output import PROG, Progress, eng, jsonable, note, scrub

if TYPE_CHECKING:
    from ...receiver import AssemblerStats, End, Event

HELP = "record a NATS stream to SigMF"
DESCRIPTION = ("Receive a stream and write it as a SigMF recording OUT.sigmf-data and OUT.sigmf-meta. Samples are "
               "written as received (core:datatype from the wire type, little-endian); core:sample_rate, "
               "core:frequency and core:datetime come from the frame headers. Lost frames, dropped fragments and "
               "sender restarts are reported and marked as annotations in the recording.")
EPILOG = ("Without --until-eos an end-of-stream frame is noted and recording goes on (until --count, --timeout or "
          "Ctrl-C). Exit status: 0 when a recording was written, 1 when nothing arrived; Ctrl-C ends the recording "
          "like --timeout does.")


def add_arguments(p: argparse.ArgumentParser) -> None:
    add_endpoint(p)
    p.add_argument("out", help="output base name (a .sigmf, .sigmf-data or .sigmf-meta suffix is dropped)")
    p.add_argument("--until-eos", action="store_true", help="stop at the sender's end-of-stream frame")
    p.add_argument("--count", type=positive_int, metavar="N", help="stop after N samples")
    p.add_argument("--timeout", type=non_negative_float, metavar="S", help="stop after S seconds")
    add_json(p, "print the summary as JSON on stdout")
    add_quiet(p, "no progress bar and no summary")


def _stats() -> AssemblerStats:
    from ...receiver import AssemblerStats

    return AssemblerStats()


@dataclass
class RecordSummary:
    """What a recording holds (its own counts) and what the receive saw (``stats``)."""

    data_path: str
    meta_path: str
    endpoint: str
    written: bool = False
    datatype: str | None = None
    frames: int = 0  # frames in the recording
    samples: int = 0  # samples in the recording
    fs: float | None = None
    fc: float | None = None
    skipped_frames: int = 0  # frames of another wire type than the first
    end: End | None = None
    elapsed_s: float = 0.0
    errors: list[str] = field(default_factory=list)
    stats: AssemblerStats = field(default_factory=_stats)

    def as_json(self) -> dict[str, Any]:
        """The summary as ``--json`` prints it: the recording's counts and the
        receive's losses side by side, in one flat object."""
        st = self.stats
        return {
            "data_path": self.data_path, "meta_path": self.meta_path, "endpoint": self.endpoint,
            "written": self.written, "datatype": self.datatype, "frames": self.frames,
            "fragmented_frames": st.fragmented_frames, "samples": self.samples, "fs": self.fs, "fc": self.fc,
            "gaps": st.gaps, "missing_frames": st.missing_frames, "dropped_frames": st.dropped_frames,
            "malformed": st.malformed, "restarts": st.restarts, "skipped_frames": self.skipped_frames,
            "eos": st.eos, "end": self.end.value if self.end is not None else "", "elapsed_s": self.elapsed_s,
            "errors": self.errors,
        }

    def text(self) -> str:
        st = self.stats
        lines = []
        if self.written:
            lines.append(f"wrote {self.data_path} and {self.meta_path}")
            lines.append(f"  {self.samples:,} samples of {self.datatype} in {self.frames:,} frames "
                         f"({st.fragmented_frames} reassembled from fragments)"
                         + (f", fs {eng(self.fs, 'Hz')}" if self.fs else ", no sample rate")
                         + (f", fc {eng(self.fc, 'Hz')}" if self.fc is not None else ""))
        else:
            lines.append(f"no frames received from {self.endpoint}; nothing written")
        ended = self.end.text if self.end is not None else "nothing"
        lines.append(f"  gaps {st.gaps} ({st.missing_frames} frames missing), dropped {st.dropped_frames}, "
                     f"malformed {st.malformed}, restarts {st.restarts}"
                     + (f", skipped {self.skipped_frames} of another wire type" if self.skipped_frames else "")
                     + f"; ended by {ended} after {self.elapsed_s:.2f} s")
        if self.errors:
            lines.append(f"  client errors ({len(self.errors)}): {self.errors[0]}"
                         + (" ..." if len(self.errors) > 1 else ""))
        return "\n".join(lines)


def _event_text(ev: Event, until_eos: bool) -> str | None:
    """What the command says about an event other than a frame, if anything."""
    from ...receiver import DroppedFrame, EndOfStream, Gap, Malformed, Restart

    if isinstance(ev, Gap):
        return f"gap: {ev.missing} frame(s) lost before seq {ev.received}"
    if isinstance(ev, DroppedFrame):
        return f"dropped frame seq {ev.seq}: {ev.reason}"
    if isinstance(ev, Restart):
        return f"sender restarted: seq {ev.previous} then {ev.seq}"
    if isinstance(ev, Malformed):
        return f"malformed message on {ev.subject} ({ev.size} bytes): {ev.reason}"
    if isinstance(ev, EndOfStream) and not until_eos:
        return f"end-of-stream at seq {ev.seq}; still recording"
    return None


def record_stream(endpoint: str, out: str, *, until_eos: bool = True, count: int | None = None,
                  timeout: float | None = None, on_ready: Callable[[], object] | None = None,
                  should_stop: Callable[[], bool] | None = None, progress: Progress | None = None,
                  on_message: Callable[[str], object] | None = None) -> RecordSummary:
    """Receive a stream into a SigMF recording OUT.sigmf-data / OUT.sigmf-meta."""
    from ...endpoint import redact_endpoint
    from ...receiver import End, Frame, SigMFRecorder, receive

    red = redact_endpoint(endpoint)
    recorder = SigMFRecorder(out, max_samples=count, description=f"received from {red} by {PROG} record")
    summary = RecordSummary(str(recorder.data_path), str(recorder.meta_path), red)
    say = on_message or (lambda m: None)

    def on_event(ev: Event) -> End | None:
        if isinstance(ev, Frame):
            before, skipped = recorder.samples, recorder.skipped_frames
            recorder.add(ev)
            if progress is not None:
                progress.update(recorder.samples - before)
            if recorder.skipped_frames and not skipped and recorder.format is not None:
                say(f"skipping frames of wire type {ev.format.name}: the recording holds "
                    f"{recorder.format.name}, the type of its first frame")
            return End.COUNT if recorder.full else None
        recorder.note(ev)
        text = _event_text(ev, until_eos)
        if text is not None:
            say(text)
        return None

    # No max_samples for the receiver: it would count frames the recorder
    # skips (another wire type) too; the recorder ends the receive when full.
    try:
        result = receive(endpoint, on_event=on_event, until_eos=until_eos, timeout=timeout,
                         on_ready=on_ready, should_stop=should_stop)
    finally:
        summary.written = recorder.close()
    summary.stats = result.stats
    summary.frames = recorder.frames
    summary.samples = recorder.samples
    summary.datatype = recorder.format.sigmf_datatype if recorder.format else None
    summary.fs = recorder.fs
    summary.fc = recorder.captures[0]["core:frequency"] if recorder.captures else None
    summary.skipped_frames = recorder.skipped_frames
    summary.end = result.end
    summary.elapsed_s = result.elapsed_s
    summary.errors = [scrub(e) for e in result.errors]
    return summary


def check_output(out: str) -> None:
    """Refuse, before subscribing, an OUT that no recording could be written to.

    Otherwise the failure would come only with the first frame, after the
    sender has started.
    """
    from ...sigmf import recording_paths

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


def run(args: argparse.Namespace) -> int:
    from ...endpoint import redact_endpoint
    from ..signals import StopOnSignal

    _, stream = check_endpoint(args.endpoint)
    check_output(args.out)
    progress = Progress(f"{PROG} record", args.count, enabled=not args.quiet)

    def ready() -> None:
        note(f"listening on iq.{stream}.> at {redact_endpoint(args.endpoint)}", args.quiet)
        sys.stderr.flush()

    with StopOnSignal(args.quiet):
        try:
            summary = record_stream(args.endpoint, args.out, until_eos=args.until_eos, count=args.count,
                                    timeout=args.timeout, on_ready=ready, progress=progress, on_message=progress.say)
        finally:
            progress.close()
    if args.json:
        print(json.dumps(jsonable(summary.as_json()), indent=2))
    elif not args.quiet:
        print(f"{PROG} record: {summary.text()}", file=sys.stderr)
    return EXIT_OK if summary.written else EXIT_FAIL
