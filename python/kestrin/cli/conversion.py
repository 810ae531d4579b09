"""How ``kestrin convert`` lays a copy of a capture out: the captures it
writes (one, or one per change of tuning in a container of one tuning per
file), the capture segments and annotations each holds, and the writers
that take the samples in source order."""

from __future__ import annotations

import argparse
import dataclasses
import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from .errors import CliError
from .output import plural

if TYPE_CHECKING:
    import numpy as np
    from iqfile import Reader, Writer

    from .metadata import Segment

__all__ = ["Conversion", "Piece", "dropped_by_blue", "open_writer", "piece_files", "piece_name", "plan_pieces",
           "writer_time"]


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
    from ..receiver.recording import numbered_name

    if index == 0:
        return out
    head, tail = os.path.split(out)
    dot = tail.rfind(".")
    stem, suffix = (tail[:dot], tail[dot:]) if dot > 0 else (tail, "")
    return os.path.join(head, numbered_name(stem, index, suffix))


def blue_breaks(segs: list[Segment], start: int, stop: int | None, fs: float | None, fc: float | None) -> list[int]:
    """Where a BLUE copy of samples START to STOP must go on in a new file:
    at each segment whose centre frequency differs from the one before (FC,
    when given, is every segment's), or whose declared start time is not
    where the time of the samples before it runs to."""
    from .metadata import fc_at, time_at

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
    or, in a container of one tuning per file (BLUE), one per change of
    frequency or time."""
    from .captures import container
    from .metadata import carried_captures

    if not container(args.format)["one_tuning_per_file"]:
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
    from .metadata import fc_at, time_at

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

    FOLLOW (a capture followed while it is written): after each read the
    reader's segments are looked at again, so that segments and annotations
    its writer adds later go with the samples they describe."""

    def __init__(self, reader: Reader, args: argparse.Namespace, source: str, wire: str, fs: float | None,
                 segs: list[Segment], start: int, stop: int | None, extras: dict[str, Any],
                 follow: bool = False):
        self.reader, self.args, self.source, self.sample_type = reader, args, source, wire
        self.fs, self.start, self.stop, self.extras, self.follow = fs, start, stop, extras, follow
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
        from .metadata import segments

        if self.follow:
            now = segments(self.reader)
            if now != self.segs:
                self._replan(now)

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
            self.writer.add_capture(fc=seg.fc, t0=writer_time(seg.t0_ns), start=seg.start, **seg.fields)
            self.begun.append(seg)

    def _over(self, piece: Piece) -> bool:
        return piece.stop is not None and self.pos >= piece.stop

    def _open(self, piece: Piece) -> None:
        from .captures import refuse_same_files

        refuse_same_files(self.reader, self.source, list(piece.paths))
        self.writer = open_writer(piece.out, self.args.format, self.sample_type, self.args.out_endian, self.fs,
                                  piece, detached=self.args.detached, force=self.args.force,
                                  metadata=self.extras or None)
        self.writer.track_clipping()
        self.writers.append(self.writer)
        self.begun = piece.segments[:1]
        first = piece.segments[0] if piece.segments else None
        if first is not None and first.fields:
            self.writer.add_capture(fc=first.fc, t0=writer_time(first.t0_ns), start=0, **first.fields)

    def _finish(self) -> None:
        """Close the piece being written, with the annotations of its samples."""
        from .captures import container
        from .metadata import carried_annotations

        w, self.writer = self.writer, None
        if w is None:
            return
        piece = self.pieces[self.index]
        with w:
            if container(self.args.format)["annotations"]:
                for a in carried_annotations(self.reader, piece.start, piece.start + w.samples_written):
                    comment = a.get("core:comment")
                    rest = {k: v for k, v in a.items()
                            if k not in ("core:sample_start", "core:sample_count", "core:comment")}
                    w.annotate(comment if isinstance(comment, str) else None, a.get("core:sample_count"),
                               start=a["core:sample_start"], **rest)

    def _replan(self, segs: list[Segment]) -> None:
        """Take in the segments the reader learnt of since."""
        from .captures import container

        self.segs = segs
        if not container(self.args.format)["one_tuning_per_file"]:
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
    from .metadata import carried_annotations

    notes = len(carried_annotations(reader, start, stop))
    what = [plural(notes, "annotation") if notes else "", ", ".join(extras)]
    what = [w for w in what if w]
    return f"not written, BLUE has no place for them: {' and '.join(what)}" if what else None
