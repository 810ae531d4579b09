"""What goes with a piece of a capture when the command copies it: the
capture segments, annotations and "global" members of its metadata, as the
reader describes them, moved to the copy's sample indices.

The reader tells the capture's segments (``Reader.segments``, each from
its start on with its own centre frequency and start time) and
annotations (``Reader.annotations``) with sample indices counted from the
dataset's first sample; this module plans the copy of samples START to
STOP from them.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from fractions import Fraction
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Sequence

if TYPE_CHECKING:
    from iqfile import Reader

__all__ = ["Segment", "block_room", "carried_annotations", "carried_captures", "carried_global", "fc_at", "member",
           "segment_index", "segments", "time_at"]

NS = 1_000_000_000

_START, _FREQUENCY, _DATETIME = "core:sample_start", "core:frequency", "core:datetime"
# Members of a capture object that a copy sets afresh: what this module
# reads, and the layout of the source's dataset.
_READ_HERE = (_START, _FREQUENCY, _DATETIME, "core:header_bytes")


def member(obj: Any, name: str) -> Any:
    """OBJ[NAME] as the reader looks it up: letter case ignored, the first
    member of that name in document order; None when absent."""
    if not isinstance(obj, Mapping):
        return None
    want = name.lower()
    for key, value in obj.items():
        if isinstance(key, str) and key.lower() == want:
            return value
    return None


def _number(value: Any) -> float | None:
    """A JSON number (not a bool), as float; None for anything else."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def _index(value: Any) -> int | None:
    """A sample index: a whole, non-negative JSON number."""
    v = _number(value)
    return int(v) if v is not None and v >= 0 and v == int(v) else None


# --- capture segments -------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Segment:
    """Samples from ``start`` on, up to the next segment, with the centre
    frequency and start time their capture object declares (None where it
    declares none) and its other members as written."""

    start: int
    fc: float | None
    t0_ns: int | None
    fields: dict[str, Any] = field(default_factory=dict, compare=False)


def segments(reader: Reader) -> list[Segment]:
    """The capture segments of READER's capture in sample order, as the
    reader describes them now (while it follows a capture, with those its
    writer has added since)."""
    return [Segment(seg.start, seg.fc, seg.t0_ns, dict(seg.fields)) for seg in reader.segments]


def segment_index(segs: Sequence[Segment], sample: int) -> int:
    """The index in SEGS of the segment that holds SAMPLE."""
    i = 0
    while i + 1 < len(segs) and segs[i + 1].start <= sample:
        i += 1
    return i


def block_room(segs: Sequence[Segment], sample: int, want: int) -> int:
    """WANT, or fewer so that a block read from SAMPLE ends where the next
    segment begins: a block never holds samples of two segments."""
    nxt = segment_index(segs, sample) + 1
    return min(want, segs[nxt].start - sample) if nxt < len(segs) else want


def fc_at(segs: Sequence[Segment], sample: int) -> float | None:
    """The centre frequency in effect at SAMPLE: its segment's, or the last
    one declared before it (a segment that names no frequency changes none)."""
    for seg in reversed(segs[: segment_index(segs, sample) + 1]):
        if seg.fc is not None:
            return seg.fc
    return None


def time_at(segs: Sequence[Segment], sample: int, fs: float | None) -> int | None:
    """Nanoseconds since the epoch of SAMPLE: the start time of the last
    segment at or before it that declares one, plus the samples since at
    FS, rounded to the nanosecond. None without such a segment, or without
    a rate when SAMPLE is not where that segment starts."""
    for seg in reversed(segs[: segment_index(segs, sample) + 1]):
        if seg.t0_ns is None:
            continue
        if sample == seg.start:
            return seg.t0_ns
        if not fs or not fs > 0 or not math.isfinite(fs):
            return None
        return seg.t0_ns + round(Fraction(sample - seg.start) * NS / Fraction(fs))
    return None


# --- what goes with a piece of the capture ----------------------------------------------------------------------


def carried_global(reader: Reader, start: int) -> dict[str, Any]:
    """The members of the metadata's "global" that a copy of the samples
    from START on keeps: all but those the writer sets from what it writes.
    ``core:offset``, the index of the first sample in a larger recording,
    moves with START."""
    glob = member(reader.metadata, "global")
    if not isinstance(glob, dict):
        return {}
    from iqfile import WRITER_MEMBERS

    # What the writer sets from the samples it writes: the source's copies
    # would contradict them.
    owned = {name.lower() for name in WRITER_MEMBERS}
    kept = {k: v for k, v in glob.items() if not (isinstance(k, str) and k.lower() in owned)}
    for k, v in kept.items():
        if k.lower() == "core:offset" and _index(v) is not None:
            kept[k] = int(v) + start
    return kept


def carried_captures(segs: Sequence[Segment], start: int, stop: int | None, fs: float | None) -> list[Segment]:
    """The capture segments of a copy of samples START to STOP (None: to the
    end), at the copy's indices: the segment holding START begins the copy,
    with the frequency and time in effect there, and each later segment
    before STOP follows at its place. ``fields`` holds the other members of
    each capture object (``core:global_index`` moved with the start), not
    those that place it in the dataset."""
    first = segment_index(segs, start)
    out = []
    for seg in segs[first:]:
        if seg is not segs[first] and stop is not None and seg.start >= stop:
            break
        at = max(seg.start, start)
        extra = {}
        for k, v in seg.fields.items():
            if k.lower() in _READ_HERE:
                continue
            if k.lower() == "core:global_index" and _index(v) is not None:
                v = int(v) + (at - seg.start)
            extra[k] = v
        if seg is segs[first]:
            out.append(Segment(0, fc_at(segs, start), time_at(segs, start, fs), extra))
        else:
            out.append(Segment(seg.start - start, seg.fc, seg.t0_ns, extra))
    return out


def carried_annotations(reader: Reader, start: int, stop: int | None) -> list[dict[str, Any]]:
    """The annotations of the capture that mark samples START to STOP (None:
    to the end), moved to the copy's indices and cut to that range, in the
    order of their starts. One without a count marks the sample it starts at."""
    out = []
    for a in reader.annotations:
        at = a["core:sample_start"]
        count = _index(member(a, "core:sample_count"))
        end = at + (count if count is not None else 0)
        if stop is not None and at >= stop:
            continue
        if at < start and (count is None or end <= start):
            continue
        obj = {k: v for k, v in a.items() if k.lower() not in ("core:sample_start", "core:sample_count")}
        obj = {"core:sample_start": max(at, start) - start, **obj}
        if count is not None:
            obj["core:sample_count"] = (min(end, stop) if stop is not None else end) - max(at, start)
        out.append(obj)
    out.sort(key=lambda o: o["core:sample_start"])
    return out
