"""``kestrin record``: receive a stream into a SigMF, BLUE or raw capture."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Sequence

from ..errors import EXIT_FAIL, EXIT_OK, CliError
from ..options import (
    add_endpoint,
    add_format,
    add_json,
    add_quiet,
    add_stored_options,
    add_stream_id,
    check_endpoint,
    non_negative_float,
    positive_int,
    stored_deliver,
)
from ..output import PROG, Progress, eng, note, print_summary, scrub

if TYPE_CHECKING:
    import numpy.typing as npt

    from ...receiver import AssemblerStats, End, Event, SigMFRecorder
    from ...receiver.durable import Deliver, StoreStats
    from ...receiver.durable_recording import DurableRecording

HELP = "record a NATS stream to SigMF, BLUE or raw"
DESCRIPTION = ("Receive a stream and write it as a SigMF recording OUT.sigmf-data and OUT.sigmf-meta, or with "
               "--format as a BLUE file OUT.blue or raw samples OUT.raw with their OUT.raw.sigmf-meta. Samples are "
               "written as received (the wire type, little-endian); the sample rate, centre frequency and start "
               "time come from the frame headers. The metadata is written with the first frame and completed at "
               "the end, so a recording cut short by a kill or a full disk still opens. A change of sample rate or "
               "of wire type goes on in OUT-1, OUT-2, ... (for BLUE, whose header holds one centre frequency, a "
               "change of frequency too, and a loss or a sender restart, since it holds one start time). Lost "
               "frames, dropped fragments and sender restarts are reported, and marked as annotations where there "
               "is SigMF metadata to hold them, where a capture segment with the next frame's time stamp begins; a "
               "stream that ends without its end-of-stream frame is reported as such.")
EPILOG = ("Without --until-eos an end-of-stream frame is noted and recording goes on (until --count, --timeout or "
          "Ctrl-C). An existing recording (OUT or any OUT-N of it) is refused unless --force is given, which "
          "replaces all of it. A missing folder of OUT is created. Exit status: 0 when a recording "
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
    add_stream_id(p)
    add_json(p, "print the summary as JSON on stdout")
    add_quiet(p, "no progress bar and no summary")


def _stats() -> AssemblerStats:
    from ...receiver import AssemblerStats

    return AssemblerStats()


@dataclass
class Segment:
    """One file of a recording: what it holds, with the rate and the
    frequencies that belong to its samples."""

    data_path: str
    datatype: str
    samples: int
    fs: float | None
    fc: list[float | None]  # the centre frequency of each capture segment, in order

    def text(self, frames: str = "") -> str:
        """What it holds, FRAMES (the frames they came in) after the samples."""
        return (f"{self.samples:,} samples of {self.datatype}{frames}"
                + (f", fs {eng(self.fs, 'Hz')}" if self.fs else ", no sample rate")
                + frequencies_text(self.fc))


def frequencies_text(fcs: list[float | None]) -> str:
    """The centre frequencies of a file's capture segments, in order (the
    first and last of a long list)."""
    known: list[str] = []
    for f in fcs:
        # A segment begun after a loss or a restart may keep the frequency: said once.
        if f is not None and (not known or known[-1] != eng(f, "Hz")):
            known.append(eng(f, "Hz"))
    if len(known) > 3:
        known = [known[0], f"{len(known) - 2} others", known[-1]]
    return f", fc {' then '.join(known)}" if known else ""


@dataclass
class RecordSummary:
    """What a recording holds (its own counts) and what the receive saw (``stats``)."""

    data_path: str
    meta_path: str
    endpoint: str
    written: bool = False
    files: list[str] = field(default_factory=list)  # the data file of each sample rate and wire type, in order
    segments: list[Segment] = field(default_factory=list)  # what each of those files holds
    datatype: str | None = None  # of the first file, as are fs and fc
    frames: int = 0  # frames in the recording
    samples: int = 0  # samples in the recording
    fs: float | None = None
    fc: float | None = None
    removed: list[str] = field(default_factory=list)  # files of an earlier recording of the name, removed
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
            "written": self.written, "files": self.files, "segments": [asdict(seg) for seg in self.segments],
            "datatype": self.datatype, "frames": self.frames,
            "fragmented_frames": st.fragmented_frames, "samples": self.samples, "fs": self.fs, "fc": self.fc,
            "gaps": st.gaps, "missing_frames": st.missing_frames, "dropped_frames": st.dropped_frames,
            "malformed": st.malformed, "restarts": st.restarts, "removed": self.removed,
            "eos": st.eos, "eos_seen": st.ended, "end_unseen": self.end_unseen,
            "end": self.end.value if self.end is not None else "", "elapsed_s": self.elapsed_s,
            "errors": self.errors, "continued": self.continued, "frames_before": self.frames_before,
            "store": self.store.as_json() if self.store is not None else None,
        }

    def text(self) -> str:
        from ...units import plural

        st = self.stats
        lines = []
        with_meta = self.meta_path != self.data_path
        # A recording taken up again holds what the runs before wrote; the
        # receive's own counts are this run's.
        resumed = self.continued == "same files"
        counts = (plural(self.frames, "frame")
                  + (f" in all, {self.frames - self.frames_before:,} this run" if resumed else "")
                  + f" ({st.fragmented_frames} {'of them ' if resumed else ''}reassembled from fragments)")
        if self.written and len(self.segments) > 1:
            lines.append(f"wrote {len(self.segments)} files" + (" with their metadata" if with_meta else "")
                         + ", a new one at each change of sample rate or wire type"
                         + (" (or frequency, and after a loss or a restart: a BLUE header holds one frequency and one "
                            "start time)" if not with_meta else "") + ":")
            lines += [f"  {seg.data_path}: {seg.text()}" for seg in self.segments]
            lines.append(f"  {self.samples:,} samples in {counts}")
        elif self.written:
            lines.append(f"wrote {self.data_path}" + (f" and {self.meta_path}" if with_meta else ""))
            lines.append(f"  {self.segments[0].text(f' in {counts}')}" if self.segments
                         else f"  {self.samples:,} samples in {counts}")
        else:
            lines.append(f"no frames received from {self.endpoint}; nothing written")
        ended = self.end.text if self.end is not None else "nothing"
        lines.append(f"  {'this run: ' if resumed else ''}gaps {st.gaps} ({plural(st.missing_frames, 'frame')} "
                     f"missing), dropped {st.dropped_frames}, "
                     f"malformed {st.malformed}, restarts {st.restarts}"
                     + (", end-of-stream not seen (the last frames may be lost)" if self.end_unseen else "")
                     + f"; ended by {ended} after {self.elapsed_s:.2f} s")
        if self.store is not None:
            lines.append(stored_text(self.store, self.continued, self.frames_before, self.files))
        if self.errors:
            lines.append(f"  client errors ({len(self.errors)}): {self.errors[0]}"
                         + (" ..." if len(self.errors) > 1 else ""))
        return "\n".join(lines)


def stored_text(store: StoreStats, continued: str | None, frames_before: int, files: list[str]) -> str:
    """The summary's line on the store: where the recording went on, what
    came out of the store, and which frames are missing from the recording
    because of it (aged out before they were delivered, or never stored)."""
    from ...units import plural

    if continued == "same files":
        where = f"went on in the same files ({plural(frames_before, 'frame')} before this run)"
    elif continued == "next file":
        where = (f"went on in {files[0] if files else 'a new file'} beside an earlier recording of that name "
                 "that has no place of this consumer's")
    else:
        where = "a new recording"
    if store.from_oldest and store.first_stream_seq is not None:
        where += f", from the oldest message the store held (stream sequence {store.first_stream_seq:,})"
    missing = []
    if store.no_longer_held:
        missing.append(f"{plural(store.aged_frames, 'frame')} that aged out of the store before they were "
                       f"delivered ({plural(store.no_longer_held, 'stored message')} no longer held)")
    if store.unstored_frames:
        # The sink publishes as plain NATS: what the store could not take
        # (no leader for a moment, a message over its size limit) still went
        # out live, but no consumer of the store can have it.
        missing.append(f"{plural(store.unstored_frames, 'frame')} the store never held (sent live, so a live "
                       "subscriber may have them, but never stored)")
    return (f"  store: consumer {store.consumer}, {'resumed, ' if store.resumed else ''}{where}; "
            f"{plural(store.messages, 'message')} delivered"
            + (f", {store.redelivered:,} delivered again and skipped" if store.redelivered else "")
            + (f"; missing from the recording: {' and '.join(missing)}" if missing else "")
            + (f"; {plural(store.pending, 'message')} left for later" if store.pending else ""))


def _event_text(ev: Event, until_eos: bool) -> str | None:
    """What the command says about an event other than a frame, if anything."""
    from ...receiver import DroppedFrame, EndOfStream, Gap, Malformed, Restart
    from ...units import plural

    if isinstance(ev, Gap):
        return f"gap: {plural(ev.missing, 'frame')} lost before seq {ev.received}"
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
    from ...receiver.batches import Batch, Run

    red = redact_endpoint(endpoint)
    # A durable consumer's acknowledgements say the samples are in the files:
    # its commits wait for the appends before them.
    recorder = SigMFRecorder(out, max_samples=count, description=f"received from {red} by {PROG} record",
                             overwrite=force, container=container, write_behind=True)
    summary = RecordSummary(str(recorder.data_path), str(recorder.meta_path), red)
    say = on_message or (lambda m: None)
    keeper, stored = stored_receive(recorder, endpoint, out, durable, deliver, force)

    def add(first: Frame, payload: memoryview, frame_bytes: Sequence[int] | npt.NDArray[Any]) -> End | None:
        before, files = recorder.samples, len(recorder.files)
        recorder.add_run(first, payload, frame_bytes)
        if progress is not None:
            progress.update(recorder.samples - before)
        if not files and recorder.removed:
            say(f"removed the rest of an earlier recording {summary.data_path}: "
                + ", ".join(p.name for p in recorder.removed))
        if files and len(recorder.files) > files and recorder.change is not None:
            say(f"{recorder.change}: going on in {recorder.files[-1].data_path}")
        return End.COUNT if recorder.full or (keeper is not None and keeper.full) else None

    def on_event(ev: Event) -> End | None:
        if keeper is not None:
            keeper.seen(ev)
        if isinstance(ev, Frame):
            return add(ev, memoryview(ev.payload), (len(ev.payload),))
        recorder.note(ev)
        text = _event_text(ev, until_eos)
        if text is not None:
            say(text)
        return None

    def on_batch(batch: Batch) -> End | None:
        # The stream comes in batches: a run of frames is one write.
        end: End | None = None
        for piece in batch.pieces():
            if isinstance(piece, Run):
                if keeper is not None:
                    keeper.seen_seq(piece.last_seq)
                said = add(piece.first, piece.payload, piece.frame_bytes)
            else:
                said = on_event(piece)
            end = end or said
        return end

    def room() -> int | None:
        if keeper is not None:
            return keeper.room()
        return None if count is None else count - recorder.samples

    # No max_samples for the receiver: it counts whole frames, while the
    # recorder cuts the last one to the count and ends the receive when full.
    idle_from_start = None
    if until_eos and keeper is not None and keeper.ended_at is not None:
        # Nothing of that stream comes after its end: only a stream stored
        # after it can, so the idle clock runs from the start, where it
        # would otherwise wait for a first message for ever.
        idle_from_start = idle_timeout
        say(f"the end-of-stream (seq {keeper.ended_at}) was recorded by an earlier run: "
            + (f"waiting at most {idle_timeout:g} s for a stream stored after it" if idle_timeout else
               "waiting for a stream stored after it (--idle-timeout 0: for ever)"))
    try:
        result = receive(endpoint, on_batch=on_batch, room=room, until_eos=until_eos, timeout=timeout,
                         idle_timeout=idle_from_start, silence_timeout=idle_timeout, on_ready=on_ready,
                         should_stop=should_stop, **stored)
    except BaseException:
        # The first failure (a full disk, say) is the one to report; the
        # metadata written with the first frame still describes the data.
        with contextlib.suppress(Exception):
            recorder.close()
        raise
    summary.written = recorder.close()
    summary.files = [str(files[0]) for files in recorder.paths]
    summary.segments = [Segment(str(w.data_path), w.datatype, w.samples, w.sample_rate,
                                [c.get("core:frequency") for c in w.captures]) for w in recorder.files]
    summary.removed = [str(p) for p in recorder.removed]
    summary.stats = result.stats
    summary.frames = recorder.frames
    summary.samples = recorder.samples
    if summary.segments:  # the values that belong together: those of the first file's first samples
        opening = summary.segments[0]
        summary.datatype, summary.fs = opening.datatype, opening.fs
        summary.fc = next((fc for fc in opening.fc if fc is not None), None)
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
    file, then those of the files it went on in (OUT-1, ...)."""
    from ...receiver import recording_files

    return [str(p) for paths in recording_files(out, container).values() for p in paths]


def make_folder(out: str, container: str = "sigmf") -> Path | None:
    """Create the folder OUT is to be written in, if it is missing (a
    recorder should not lose a stream for want of it); returns it if it
    was made."""
    from ...receiver import segment_path

    folder = Path(segment_path(out, 0, container)).parent
    if folder.is_dir():
        return None
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise CliError(f"{out}: cannot create {folder}: {exc.strerror}") from exc
    return folder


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
        from ...units import plural

        more = f" (and {plural(len(found) - 1, 'more file')} of it)" if len(found) > 1 else ""
        raise CliError(f"{found[0]}{more} exists: give --force to replace the recording, or another name")


def check_durable_output(out: str, stream: str, consumer: str, container: str = "sigmf") -> None:
    """Refuse, before subscribing, to go on in another durable recorder's recording."""
    from ...receiver import SigMFRecorder
    from ...receiver.durable_recording import DurableRecording

    taken = DurableRecording(SigMFRecorder(out, container=container), out, stream=stream, consumer=consumer).taken()
    if taken is not None:
        raise CliError(f"{taken[0]}: {taken[1]}: give --force to replace the recording, or another name")


def run_difi(args: argparse.Namespace) -> int:
    """``kestrin record difi://HOST:PORT OUT``: a DIFI stream to a capture."""
    from ... import difi, interrupt
    from ..signals import StopOnSignal

    if args.durable is not None or stored_deliver(args) is not None:
        raise CliError("--durable, --from-start and --since receive from a NATS stream's store; a DIFI stream has none")
    if args.until_eos:
        raise CliError("--until-eos waits for a NATS stream's end-of-stream frame; a DIFI stream has none "
                       "(use --count, --timeout or --idle-timeout)")
    check_output(args.out, args.force, args.format)
    made = make_folder(args.out, args.format)
    if made is not None:
        note(f"created directory {made}", args.quiet)
    progress = Progress(f"{PROG} record", args.count, enabled=not args.quiet)

    def ready(port: int) -> None:
        note(f"listening for DIFI on {args.endpoint}" + (f" (port {port})" if args.endpoint.endswith(":0") else ""),
             args.quiet)
        sys.stderr.flush()

    with StopOnSignal(args.quiet):
        try:
            summary = difi.record(args.endpoint, args.out, stream_id=args.stream_id, count=args.count,
                                  timeout=args.timeout, idle_timeout=args.idle_timeout or None, force=args.force,
                                  container=args.format, on_ready=ready, should_stop=interrupt.requested,
                                  on_samples=progress.update, on_message=progress.say)
        except (ValueError, OSError) as exc:
            raise CliError(str(exc)) from exc
        finally:
            progress.close()
    print_summary("record", summary, as_json=args.json, quiet=args.quiet)
    return EXIT_OK if summary.written else EXIT_FAIL


def run(args: argparse.Namespace) -> int:
    from ...difi import is_difi
    from ...endpoint import redact_endpoint
    from ..signals import StopOnSignal

    if is_difi(args.endpoint):
        return run_difi(args)
    if args.stream_id is not None:
        raise CliError("--stream-id picks a DIFI stream; give a difi://HOST:PORT endpoint")
    _, stream = check_endpoint(args.endpoint)
    # A durable recording goes on in its own files, or beside others: it never replaces one unasked.
    check_output(args.out, args.force or args.durable is not None, args.format)
    if args.durable is not None and not args.force:
        check_durable_output(args.out, stream, args.durable, args.format)
    made = make_folder(args.out, args.format)
    if made is not None:
        note(f"created directory {made}", args.quiet)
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
    print_summary("record", summary, as_json=args.json, quiet=args.quiet)
    return EXIT_OK if summary.written else EXIT_FAIL
