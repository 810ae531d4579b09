"""``kestrin record``: receive a stream into a SigMF, BLUE or raw capture."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

from .. import EXIT_FAIL, EXIT_OK, CliError
from ..options import (
    add_endpoint,
    add_format,
    add_json,
    add_quiet,
    add_stored_options,
    check_endpoint,
    non_negative_float,
    positive_int,
    stored_deliver,
)
from ..output import PROG, Progress, eng, jsonable, note, scrub

if TYPE_CHECKING:
    from ...receiver import AssemblerStats, End, Event, SigMFRecorder
    from ...receiver.durable import Deliver, StoreStats
    from ...receiver.durable_recording import DurableRecording

HELP = "record a NATS stream to SigMF, BLUE or raw"
DESCRIPTION = ("Receive a stream and write it as a SigMF recording OUT.sigmf-data and OUT.sigmf-meta, or with "
               "--format as a BLUE file OUT.blue or raw samples OUT.raw with their OUT.raw.sigmf-meta. Samples are "
               "written as received (the wire type, little-endian); the sample rate, centre frequency and start "
               "time come from the frame headers. The metadata is written with the first frame and completed at "
               "the end, so a recording cut short by a kill or a full disk still opens. A change of sample rate "
               "goes on in OUT-1, OUT-2, ... (for BLUE, whose header holds one centre frequency, a change of "
               "frequency too). Lost frames, dropped fragments and sender restarts are reported, and marked as "
               "annotations where there is SigMF metadata to hold them; a stream that ends without its "
               "end-of-stream frame is reported as such.")
EPILOG = ("Without --until-eos an end-of-stream frame is noted and recording goes on (until --count, --timeout or "
          "Ctrl-C). An existing recording is refused unless --force is given. Exit status: 0 when a recording "
          "was written, 1 when nothing arrived or a write failed; Ctrl-C ends the recording like --timeout does.")

# How long --until-eos waits after the last message for the end-of-stream
# frame, unless --idle-timeout says otherwise: an end-of-stream frame lost
# with the stream's last frames would otherwise keep it waiting forever.
DEFAULT_IDLE_TIMEOUT_S = 10.0


def add_arguments(p: argparse.ArgumentParser) -> None:
    add_endpoint(p)
    p.add_argument("out", help="output base name (a .sigmf, .sigmf-data or .sigmf-meta suffix is dropped, and "
                               "a .blue or .raw one for those formats)")
    add_format(p, "container to write: sigmf (default), blue or raw")
    p.add_argument("--until-eos", action="store_true", help="stop at the sender's end-of-stream frame")
    p.add_argument("--count", type=positive_int, metavar="N", help="stop after N samples")
    p.add_argument("--timeout", type=non_negative_float, metavar="S", help="stop after S seconds")
    p.add_argument("--idle-timeout", type=non_negative_float, metavar="S",
                   help="stop S seconds after the last message (default %g s with --until-eos, else no limit; "
                        "0 = no limit)" % DEFAULT_IDLE_TIMEOUT_S)
    p.add_argument("--force", action="store_true", help="replace an existing recording of the same name")
    add_stored_options(p)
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
    files: list[str] = field(default_factory=list)  # the data file of each sample rate, in order
    datatype: str | None = None
    frames: int = 0  # frames in the recording
    samples: int = 0  # samples in the recording
    fs: float | None = None
    fc: float | None = None
    skipped_frames: int = 0  # frames of another wire type than the first
    end: End | None = None
    end_unseen: bool = False  # frames came, but not the end-of-stream frame after them
    elapsed_s: float = 0.0
    errors: list[str] = field(default_factory=list)
    stats: AssemblerStats = field(default_factory=_stats)
    store: StoreStats | None = None  # what came out of the store, for --durable, --from-start, --since
    continued: str | None = None  # "same files" or "next file": a durable recording taken up again
    frames_before: int = 0  # frames the recording held when it was taken up

    def as_json(self) -> dict[str, Any]:
        """The summary as ``--json`` prints it: the recording's counts and the
        receive's losses side by side, in one flat object."""
        st = self.stats
        return {
            "data_path": self.data_path, "meta_path": self.meta_path, "endpoint": self.endpoint,
            "written": self.written, "files": self.files, "datatype": self.datatype, "frames": self.frames,
            "fragmented_frames": st.fragmented_frames, "samples": self.samples, "fs": self.fs, "fc": self.fc,
            "gaps": st.gaps, "missing_frames": st.missing_frames, "dropped_frames": st.dropped_frames,
            "malformed": st.malformed, "restarts": st.restarts, "skipped_frames": self.skipped_frames,
            "eos": st.eos, "eos_seen": st.ended, "end_unseen": self.end_unseen,
            "end": self.end.value if self.end is not None else "", "elapsed_s": self.elapsed_s,
            "errors": self.errors, "continued": self.continued, "frames_before": self.frames_before,
            "store": self.store.as_json() if self.store is not None else None,
        }

    def text(self) -> str:
        st = self.stats
        lines = []
        if self.written:
            lines.append(f"wrote {self.data_path}" + (f" and {self.meta_path}" if self.meta_path != self.data_path
                                                      else ""))
            if len(self.files) > 1:
                lines.append(f"  and, after {len(self.files) - 1} change(s) of sample rate or frequency, "
                             + ", ".join(self.files[1:]) + (" with their metadata" if self.meta_path != self.data_path
                                                            else ""))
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
                     + (", end-of-stream not seen (the last frames may be lost)" if self.end_unseen else "")
                     + f"; ended by {ended} after {self.elapsed_s:.2f} s")
        if self.store is not None:
            lines.append(stored_text(self.store, self.continued, self.frames_before, self.files))
        if self.errors:
            lines.append(f"  client errors ({len(self.errors)}): {self.errors[0]}"
                         + (" ..." if len(self.errors) > 1 else ""))
        return "\n".join(lines)


def stored_text(store: StoreStats, continued: str | None, frames_before: int, files: list[str]) -> str:
    """The summary's line on the store: where the recording went on, what the store held and did not."""
    if continued == "same files":
        where = f"went on in the same files ({frames_before:,} frames before)"
    elif continued == "next file":
        where = f"went on in {files[0] if files else 'a new file'} beside a recording this consumer did not write"
    else:
        where = "a new recording"
    return (f"  store: consumer {store.consumer}, {'resumed, ' if store.resumed else ''}{where}; "
            f"{store.messages:,} messages delivered, {store.no_longer_held:,} no longer held "
            f"({store.aged_frames:,} frames aged out), {store.unstored_frames:,} frames never stored"
            + (f", {store.redelivered:,} delivered again and skipped" if store.redelivered else "")
            + (f"; {store.pending:,} messages left for later" if store.pending else ""))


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
                  timeout: float | None = None, idle_timeout: float | None = None, force: bool = True,
                  on_ready: Callable[[], object] | None = None, should_stop: Callable[[], bool] | None = None,
                  progress: Progress | None = None, on_message: Callable[[str], object] | None = None,
                  durable: str | None = None, deliver: Deliver | None = None,
                  container: str = "sigmf") -> RecordSummary:
    """Receive a stream into a recording: SigMF OUT.sigmf-data / OUT.sigmf-meta,
    or the BLUE or raw capture ``container`` names.

    ``idle_timeout`` ends the recording that many seconds after the last
    message (None: no limit); ``force`` replaces an existing recording,
    which is otherwise refused with FileExistsError. ``durable`` and
    ``deliver`` receive from the stream's store (see
    :func:`kestrin.receiver.areceive`); a durable recording goes on in the
    files it wrote before (:mod:`kestrin.receiver.durable_recording`).
    """
    from ...endpoint import redact_endpoint
    from ...receiver import End, Frame, SigMFRecorder, receive

    red = redact_endpoint(endpoint)
    # A durable consumer's acknowledgements say the samples are on disk: its
    # writes stay on this thread.
    recorder = SigMFRecorder(out, max_samples=count, description=f"received from {red} by {PROG} record",
                             overwrite=force, container=container, write_behind=durable is None)
    summary = RecordSummary(str(recorder.data_path), str(recorder.meta_path), red)
    say = on_message or (lambda m: None)
    keeper, stored = stored_receive(recorder, endpoint, out, durable, deliver, force)

    def on_event(ev: Event) -> End | None:
        if keeper is not None:
            keeper.seen(ev)
        if isinstance(ev, Frame):
            before, skipped = recorder.samples, recorder.skipped_frames
            recorder.add(ev)
            if progress is not None:
                progress.update(recorder.samples - before)
            if recorder.skipped_frames and not skipped and recorder.format is not None:
                say(f"skipping frames of wire type {ev.format.name}: the recording holds "
                    f"{recorder.format.name}, the type of its first frame")
            return End.COUNT if recorder.full or (keeper is not None and keeper.full) else None
        recorder.note(ev)
        text = _event_text(ev, until_eos)
        if text is not None:
            say(text)
        return None

    # No max_samples for the receiver: it would count frames the recorder
    # skips (another wire type) too; the recorder ends the receive when full.
    try:
        result = receive(endpoint, on_event=on_event, until_eos=until_eos, timeout=timeout,
                         silence_timeout=idle_timeout, on_ready=on_ready, should_stop=should_stop, **stored)
    except BaseException:
        # The first failure (a full disk, say) is the one to report; the
        # metadata written with the first frame still describes the data.
        with contextlib.suppress(Exception):
            recorder.close()
        raise
    summary.written = recorder.close()
    summary.files = [str(files[0]) for files in recorder.paths]
    summary.stats = result.stats
    summary.frames = recorder.frames
    summary.samples = recorder.samples
    summary.datatype = recorder.format.sigmf_datatype if recorder.format else None
    summary.fs = recorder.fs
    summary.fc = recorder.first_fc
    summary.skipped_frames = recorder.skipped_frames
    summary.end = result.end
    summary.end_unseen = result.end_unseen
    summary.elapsed_s = result.elapsed_s
    summary.errors = [scrub(e) for e in result.errors]
    summary.store = result.store
    if keeper is not None:
        summary.continued, summary.frames_before = keeper.continued, keeper.frames_before
        if summary.files:
            first = recorder.paths[0]
            summary.data_path, summary.meta_path = str(first[0]), str(first[-1])
    return summary


def stored_receive(recorder: SigMFRecorder, endpoint: str, out: str, durable: str | None,
                   deliver: Deliver | None, force: bool) -> tuple[DurableRecording | None, dict[str, Any]]:
    """The receive's options for a stored stream, and the keeper of a
    durable recording's place (taken up again when its files say so)."""
    if durable is None and deliver is None:
        return None, {}
    options: dict[str, Any] = {"durable": durable, "deliver": deliver}
    if durable is None:
        return None, options
    from ...endpoint import parse_endpoint
    from ...receiver.durable_recording import DurableRecording

    keeper = DurableRecording(recorder, out, stream=parse_endpoint(endpoint)[1], consumer=durable)
    keeper.take_up(replace=force)
    options.update(resume=keeper.resume, on_commit=keeper.commit)
    return keeper, options


def existing_files(out: str, container: str = "sigmf") -> list[str]:
    """The files of a recording OUT already on disk: those of its first
    capture, and those of the captures a change of sample rate starts
    (OUT-1, ...)."""
    import glob

    from iqfile import capture_files

    from ...receiver import recording_base, segment_path

    first = capture_files(segment_path(out, 0, container), container)  # type: ignore[arg-type]
    base = recording_base(out, container)
    found = [p for p in first if os.path.lexists(p)]
    for name in first:
        tail = name[len(base):]
        found += sorted(p for p in glob.glob(f"{glob.escape(base)}-*{glob.escape(tail)}")
                        if p[len(base) + 1: -len(tail)].isdigit())
    return found


def check_output(out: str, force: bool = False, container: str = "sigmf") -> None:
    """Refuse, before subscribing, an OUT that no recording could be written
    to, or that would replace a recording without ``force``.

    Otherwise the failure would come only with the first frame, after the
    sender has started.
    """
    from ...receiver import recording_base, segment_path

    base = recording_base(out, container)
    if not base or base.endswith("/") or os.path.basename(base) in (".", ".."):
        raise CliError(f"{out}: give a base name for the recording, such as {os.path.join(out, 'capture')}")
    parent = Path(segment_path(out, 0, container)).parent
    while not parent.exists() and parent != parent.parent:
        parent = parent.parent
    if not parent.is_dir():
        raise CliError(f"{out}: {parent} is not a directory")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise CliError(f"{out}: cannot write in {parent}")
    found = [] if force else existing_files(out, container)
    if found:
        more = f" (and {len(found) - 1} more file(s) of it)" if len(found) > 1 else ""
        raise CliError(f"{found[0]}{more} exists: give --force to replace the recording, or another name")


def run(args: argparse.Namespace) -> int:
    from ...endpoint import redact_endpoint
    from ..signals import StopOnSignal

    _, stream = check_endpoint(args.endpoint)
    # A durable recording goes on in its own files, or beside others: it never replaces one unasked.
    check_output(args.out, args.force or args.durable is not None, args.format)
    idle = args.idle_timeout if args.idle_timeout is not None else (
        DEFAULT_IDLE_TIMEOUT_S if args.until_eos else 0.0)
    progress = Progress(f"{PROG} record", args.count, enabled=not args.quiet)

    def ready() -> None:
        note(f"listening on iq.{stream}.> at {redact_endpoint(args.endpoint)}", args.quiet)
        sys.stderr.flush()

    with StopOnSignal(args.quiet):
        try:
            summary = record_stream(args.endpoint, args.out, until_eos=args.until_eos, count=args.count,
                                    timeout=args.timeout, idle_timeout=idle or None, force=args.force,
                                    on_ready=ready, progress=progress, on_message=progress.say,
                                    durable=args.durable, deliver=stored_deliver(args), container=args.format)
        finally:
            progress.close()
    if args.json:
        print(json.dumps(jsonable(summary.as_json()), indent=2))
    elif not args.quiet:
        print(f"{PROG} record: {summary.text()}", file=sys.stderr)
    return EXIT_OK if summary.written else EXIT_FAIL
