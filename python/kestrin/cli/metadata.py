"""What a capture's SigMF metadata says about its samples beyond the first
segment, and how it moves with a piece of the capture.

A recording whose tuning changes is one dataset in several capture segments
(``captures``), each from its ``core:sample_start`` on with its own
``core:frequency`` and ``core:datetime``; annotations mark stretches of
samples; ``global`` holds what describes the whole. The reader reports the
first segment as ``fc`` and ``t0`` and hands over the whole document as
``Reader.metadata``: this module reads the rest of it, in the reader's way
(member names compared without regard to letter case, the first of a name
winning, a member of the wrong type counting as absent).

Sample indices count from the dataset's first sample. A document whose
first segment starts at its ``core:offset`` (above 0) counts them from the
larger recording that offset places it in, as SigMF's absolute indices do;
they are taken back to the dataset's own.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import tempfile
from dataclasses import dataclass, field
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Sequence

if TYPE_CHECKING:
    from iqfile import Reader

__all__ = ["FollowedMetadata", "Segment", "block_room", "carried_annotations", "carried_captures", "carried_global",
           "complete_metadata", "datetime_warnings", "fc_at", "index_base", "member", "needs_completing",
           "parse_datetime_ns", "segment_index", "segments", "time_at"]

NS = 1_000_000_000

_START, _FREQUENCY, _DATETIME = "core:sample_start", "core:frequency", "core:datetime"
# Members of a capture object that a copy sets afresh: what this module
# reads, and the layout of the source's dataset.
_READ_HERE = (_START, _FREQUENCY, _DATETIME, "core:header_bytes")
# The members of "global" the capture writer sets from the samples it
# writes: the source's copies would contradict them.
WRITER_OWNED = ("core:datatype", "core:version", "core:sample_rate", "core:sha512", "core:num_channels",
                "core:dataset", "core:trailing_bytes", "core:metadata_only")
# What the writer's annotate() writes; anything else needs the finished
# document completed (complete_metadata).
_ANNOTATION_BASICS = ("core:sample_start", "core:sample_count", "core:comment")


def member(obj: Any, name: str) -> Any:
    """OBJ[NAME] as the reader looks it up: letter case ignored, the first
    member of that name in document order; None when absent."""
    if not isinstance(obj, dict):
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


# --- time stamps ------------------------------------------------------------------------------------------------

_STAMP = re.compile(
    r"([0-9]{4})(-)?([0-9]{2})(?(2)-)([0-9]{2})[Tt ]([0-9]{2})(?(2):)([0-9]{2})(?(2):)([0-9]{2})"
    r"(?:[.,]([0-9]+))?(?:([Zz])|([+-])([0-9]{2}):?([0-9]{2})?)?", re.ASCII)


def _days_from_civil(year: int, month: int, day: int) -> int:
    y = year - 1 if month <= 2 else year
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (month - 3 if month > 2 else month + 9) + 2) // 5 + day - 1
    return era * 146097 + yoe * 365 + yoe // 4 - yoe // 100 + doy - 719468


def _stamp_parts(text: str) -> tuple[int | None, bool]:
    """(nanoseconds since the epoch or None, whether the stamp only lacks a zone)."""
    m = _STAMP.fullmatch(text)
    if m is None:
        return None, False
    year, month, day, hour, minute, second = (int(m[i]) for i in (1, 3, 4, 5, 6, 7))
    zone_minutes = int(m[12] or 0)
    if not (1 <= month <= 12 and 1 <= day <= 31 and hour <= 23 and minute <= 59 and second <= 60) or \
            (m[10] and (int(m[11]) > 23 or zone_minutes > 59)):
        return None, False
    if not m[9] and not m[10]:
        return None, True
    offset = (int(m[11]) * 3600 + zone_minutes * 60) * (1 if m[10] == "+" else -1) if m[10] else 0
    # Beyond nanoseconds the digits are dropped, not rounded, as the reader does.
    ns = int((m[8] or "")[:9].ljust(9, "0"))
    seconds = _days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset
    return seconds * NS + ns, False


def parse_datetime_ns(text: Any) -> int | None:
    """A ``core:datetime`` in nanoseconds since the UNIX epoch, read as the
    reader reads one (ISO 8601, extended or basic form, a zone required);
    None for anything else."""
    return _stamp_parts(text)[0] if isinstance(text, str) else None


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


def _index_base(doc: dict[str, Any], captures: list[Any]) -> int:
    offset = index_base(member(doc, "global"))
    first = _index(member(captures[0], _START)) if captures else None
    return offset if offset > 0 and first == offset else 0


def _captures(doc: Any) -> tuple[list[dict[str, Any]], int]:
    captures = member(doc, "captures")
    if not isinstance(captures, list) or not captures or not all(isinstance(c, dict) for c in captures):
        return [], 0
    return captures, _index_base(doc, captures)


def segments(reader: Reader, doc: Any = None) -> list[Segment]:
    """The capture segments of READER's capture in sample order; one for a
    capture without SigMF metadata. The first is the reader's own (its
    ``fc`` and ``t0_ns``); a later one whose start is not a sample index
    past the first is left out, and of two with the same start the later
    one stands. DOC is the metadata document when it has been read again
    since the reader opened (a recording still being written)."""
    fc = reader.fc if reader.fc_source != "none" else None
    captures, base = _captures(reader.metadata if doc is None else doc)
    first = Segment(0, fc, reader.t0_ns, dict(captures[0]) if captures else {})
    later: dict[int, Segment] = {}
    for cap in captures[1:]:
        at = _index(member(cap, _START))
        if at is None or at - base <= 0:
            continue
        later[at - base] = Segment(at - base, _number(member(cap, _FREQUENCY)),
                                   parse_datetime_ns(member(cap, _DATETIME)), dict(cap))
    return [first] + [later[k] for k in sorted(later)]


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


def datetime_warnings(reader: Reader) -> list[str]:
    """Why a ``core:datetime`` of the metadata gives no start time."""
    captures, _ = _captures(reader.metadata)
    found = []
    for i, cap in enumerate(captures):
        text = member(cap, _DATETIME)
        if text is None or (i == 0 and reader.t0_source != "none") or (i > 0 and parse_datetime_ns(text) is not None):
            continue
        where = "core:datetime" if i == 0 else f"captures[{i}] core:datetime"
        what = "t0 not declared" if i == 0 else "that segment's start time not declared"
        if isinstance(text, str) and _stamp_parts(text)[1]:
            why = "it names no time zone, and a local time is never taken for UTC (end it with Z for UTC)"
        else:
            why = "not an ISO 8601 time with a zone (such as 2024-01-01T00:00:00.5Z)"
        found.append(f"{where} {json.dumps(text)} ignored: {why}; {what}")
    return found


# --- what goes with a piece of the capture ----------------------------------------------------------------------


def carried_global(reader: Reader, start: int) -> dict[str, Any]:
    """The members of the metadata's "global" that a copy of the samples
    from START on keeps: all but those the writer sets from what it writes.
    ``core:offset``, the index of the first sample in a larger recording,
    moves with START."""
    glob = member(reader.metadata, "global")
    if not isinstance(glob, dict):
        return {}
    owned = {name.lower() for name in WRITER_OWNED}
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


def carried_annotations(reader: Reader, start: int, stop: int | None, doc: Any = None) -> list[dict[str, Any]]:
    """The annotations of the metadata (DOC, when read again since the reader
    opened) that mark samples START to STOP (None: to the end), moved to the
    copy's indices and cut to that range, in the order of their starts. One
    without a count marks the sample it starts at."""
    doc = reader.metadata if doc is None else doc
    annotations = member(doc, "annotations")
    if not isinstance(annotations, list):
        return []
    captures, base = _captures(doc)
    out = []
    for a in annotations:
        at = _index(member(a, "core:sample_start")) if isinstance(a, dict) else None
        if at is None:
            continue
        at -= base
        count = _index(member(a, "core:sample_count"))
        end = at + (count if count is not None else 0)
        if stop is not None and at >= stop:
            continue
        if at < start and (count is None or end <= start):
            continue
        obj = dict(a)
        for k in list(obj):
            if k.lower() in ("core:sample_start", "core:sample_count"):
                del obj[k]
        obj = {"core:sample_start": max(at, start) - start, **obj}
        if count is not None:
            obj["core:sample_count"] = (min(end, stop) if stop is not None else end) - max(at, start)
        out.append(obj)
    out.sort(key=lambda o: o["core:sample_start"])
    return out


def index_base(glob: Any) -> int:
    """The ``core:offset`` of a "global" object, when it is a sample index
    above 0: the index a document's sample indices count from."""
    return _index(member(glob, "core:offset")) or 0


def needs_completing(captures: Sequence[Segment], annotations: Sequence[dict[str, Any]], base: int = 0) -> bool:
    """Whether the segments and annotations hold more than the writer's
    add_capture and annotate write, or must count from BASE."""
    return base > 0 or any(c.fields for c in captures) or any(
        set(a) != set(_ANNOTATION_BASICS) or not isinstance(a["core:comment"], str) for a in annotations)


def complete_metadata(meta_path: str, captures: Sequence[Segment], annotations: Sequence[dict[str, Any]],
                      base: int = 0) -> None:
    """Give the finished metadata document at META_PATH the members of the
    capture objects and the annotations as the source wrote them, where the
    writer's own carry less (members it has no argument for). With a
    ``core:offset`` BASE above 0 the sample indices count from it, as SigMF
    wants them (absolute: the first capture starts at BASE). The document
    is replaced whole, by a rename, so that it is never seen half-written."""
    with open(meta_path, encoding="utf-8") as f:
        doc = json.load(f)
    written = doc.get("captures") or []
    for obj, seg in zip(written, captures):
        obj.update(seg.fields)
    doc["annotations"] = [dict(a) for a in annotations]
    for obj in (*written, *doc["annotations"]):
        obj["core:sample_start"] = obj.get("core:sample_start", 0) + base
    folder = os.path.dirname(meta_path) or "."
    fd, tmp = tempfile.mkstemp(prefix=".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=4)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, os.stat(meta_path).st_mode & 0o7777)
        os.replace(tmp, meta_path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


# --- a recording still being written ----------------------------------------------------------------------------


def _first_of_each_name(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    # The reader keeps the first of two members of one name; json's dict the last.
    obj: dict[str, Any] = {}
    for k, v in pairs:
        obj.setdefault(k, v)
    return obj


class FollowedMetadata:
    """The metadata document of a capture that is followed while its writer
    goes on, read again whenever its file changes.

    The reader takes the metadata in once, at open; a writer that begins a
    capture segment (a retuning) or adds annotations later rewrites the
    file. The package's writer does so before it appends the samples the
    new segment holds, so a document read after some samples describes
    them. A document that does not parse (another writer caught in the
    middle of a rewrite) is tried again, a few times at once and then
    whenever the file changes again; the last one read stands meanwhile.
    """

    # A rewrite that is not a rename takes a moment: the tries at once.
    TRIES = 5
    TRY_PAUSE_S = 0.02

    def __init__(self, path: str | None, doc: Any, reader: Reader | None = None):
        self.path = path
        self.doc = doc
        # Without a file, the reader's own description, which a reader that
        # takes in what its writer adds while it follows keeps up to date.
        self.reader = reader
        self.unreadable: str | None = None  # why the latest change could not be read, while it cannot
        # None: not looked at yet, so that a change made while the reader
        # opened is not missed.
        self._seen: tuple[int, ...] | None = None
        self._bad: tuple[int, ...] | None = None  # a version that failed every try: tried again once changed

    def _signature(self) -> tuple[int, ...] | None:
        try:
            st = os.stat(self.path) if self.path is not None else None
        except OSError:
            return None
        return None if st is None else (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)

    def refresh(self) -> bool:
        """Read the document again if its file changed; True when a new one was read."""
        import time

        if self.path is None:
            doc = self.reader.metadata if self.reader is not None else self.doc
            changed = doc != self.doc
            self.doc = doc
            return changed
        for attempt in range(self.TRIES):
            now = self._signature()
            if now is None or now in (self._seen, self._bad):
                return False
            try:
                with open(self.path, encoding="utf-8") as f:  # type: ignore[arg-type]
                    doc = json.load(f, object_pairs_hook=_first_of_each_name)
                if not isinstance(doc, dict):
                    raise ValueError("not a JSON object")
            except (OSError, ValueError) as exc:
                self.unreadable = str(exc)
                if attempt + 1 < self.TRIES:
                    time.sleep(self.TRY_PAUSE_S)
                else:
                    self._bad = now
                continue
            self._seen, self._bad, self.doc, self.unreadable = now, None, doc, None
            return True
        return False
