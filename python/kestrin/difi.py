"""DIFI streams to and from the rest of kestrin: recording one to a capture,
relaying one into a NATS stream, and sending captures and NATS streams out
as DIFI.

The packets themselves are iqcast's (:class:`iqcast.DifiSink`,
:class:`iqcast.DifiSource`); this module decides what a block becomes in a
capture or a frame.

    >>> from kestrin.difi import record
    >>> summary = record("difi://127.0.0.1:50000", "rx", timeout=10)   # doctest: +SKIP
    >>> print(summary.text())                                         # doctest: +SKIP
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Iterator, cast

import numpy as np

from .units import eng, plural

if TYPE_CHECKING:
    from iqcast import DifiBlock, DifiSink, DifiSource, DifiSourceCounts

__all__ = ["DifiCaptureSink", "DifiRecordSummary", "block_frame", "block_marks", "is_difi", "open_sink",
           "open_source", "record", "relay_to_nats"]

SCHEME = "difi://"
# The sender's widths a command offers; the Python API takes 4 to 16.
COMMAND_BITS = (8, 12, 16)
# How long one receive waits before the loop looks at its stop conditions.
POLL_S = 0.2


def is_difi(endpoint: str) -> bool:
    return endpoint.startswith(SCHEME)


def open_source(endpoint: str, stream_id: int | None = None, buffer_bytes: int = 0) -> DifiSource:
    """A receiver on ENDPOINT, or ValueError/OSError in words a person reads."""
    from iqcast import DifiSource

    try:
        return DifiSource(endpoint, stream_id=stream_id, buffer_bytes=buffer_bytes)
    except RuntimeError as exc:
        raise (type(exc.__cause__) if isinstance(exc.__cause__, (ValueError, OSError)) else RuntimeError)(
            f"cannot listen on {endpoint}: {exc.__cause__ or exc}") from exc


def open_sink(endpoint: str, bits: int = 16, mtu: int = 1500, stream_id: int = 0) -> DifiSink:
    from iqcast import DifiSink

    try:
        return DifiSink(endpoint, bits=bits, mtu=mtu, stream_id=stream_id)
    except RuntimeError as exc:
        raise (type(exc.__cause__) if isinstance(exc.__cause__, (ValueError, OSError)) else RuntimeError)(
            f"cannot send to {endpoint}: {exc.__cause__ or exc}") from exc


def wire_of(bits: int) -> str:
    """The narrowest wire type that holds BITS-bit components exactly."""
    return "ci8" if bits <= 8 else "ci16"


def block_frame(block: DifiBlock, seq: int) -> Any:
    """A block as a kestrin frame of the narrowest integer type holding its
    components, exactly (an N-bit component is a multiple of 2^-(N-1))."""
    from .receiver import Frame
    from .wire import FORMAT_BY_NAME

    wire = wire_of(block["bits"])
    scale = 128.0 if wire == "ci8" else 32768.0
    x = block["samples"].view(np.float32) * np.float32(scale)
    ints = x.astype("<i1" if wire == "ci8" else "<i2")
    return Frame(seq=seq, timestamp_ns=block["timestamp_ns"], fs=block["fs"], fc=block["fc"],
                 format=FORMAT_BY_NAME[wire], payload=ints.tobytes())


def context_text(block: DifiBlock) -> str:
    return (f"fs {eng(block['fs'], 'Hz')}, fc {eng(block['fc'], 'Hz')}, bandwidth {eng(block['bandwidth'], 'Hz')}, "
            f"gain {block['gain']:g} dB, reference level {block['reference_level']:g} dBm, {block['bits']} bits")


def block_marks(block: DifiBlock) -> list[str]:
    """What came between the block before and BLOCK, in words: each is marked
    where BLOCK's samples start."""
    marks = []
    if block["lost_packets"]:
        marks.append(f"{plural(block['lost_packets'], 'DIFI packet')} lost "
                     f"({plural(block['lost_samples'], 'sample')})")
    elif block["time_jump"]:
        marks.append("the DIFI time stamps jump" + (f" ({plural(block['lost_samples'], 'sample')} ahead)"
                                                     if block["lost_samples"] else ""))
    if block["context_changed"]:
        marks.append(f"the DIFI context changed: {context_text(block)}")
    if block["over_range"]:
        marks.append("over-range indicated by the DIFI context")
    if block["sample_loss"]:
        marks.append("sample loss indicated by the DIFI context")
    return marks


def _extra(block: DifiBlock) -> dict[str, Any]:
    """What a recording's global metadata says of the stream, from its first block."""
    return {"core:extensions": [{"name": "difi", "version": "1.0.0", "optional": True}],
            "difi:stream_id": block["stream_id"], "difi:bits": block["bits"], "difi:bandwidth": block["bandwidth"],
            "difi:gain": block["gain"], "difi:reference_level": block["reference_level"]}


@dataclass
class DifiRecordSummary:
    """What a recording of a DIFI stream holds and what the receive saw."""

    endpoint: str
    data_path: str
    meta_path: str
    written: bool = False
    files: list[str] = field(default_factory=list)
    samples: int = 0
    blocks: int = 0
    fs: float | None = None
    fc: float | None = None
    datatype: str | None = None
    stream_id: int | None = None
    elapsed_s: float = 0.0
    ended_by: str = "nothing"
    counts: dict[str, Any] = field(default_factory=dict)  # the receiver's (DifiSource.counts)
    removed: list[str] = field(default_factory=list)

    def as_json(self) -> dict[str, Any]:
        return {"endpoint": self.endpoint, "data_path": self.data_path, "meta_path": self.meta_path,
                "written": self.written, "files": self.files, "samples": self.samples, "blocks": self.blocks,
                "fs": self.fs, "fc": self.fc, "datatype": self.datatype, "stream_id": self.stream_id,
                "elapsed_s": self.elapsed_s, "end": self.ended_by, "removed": self.removed, **self.counts}

    def text(self) -> str:
        c = self.counts
        lines = []
        if self.written:
            files = self.files if len(self.files) > 1 else [self.data_path]
            lines.append(f"wrote {', '.join(files)}" + (f" and {self.meta_path}" if self.meta_path != self.data_path
                                                          and len(self.files) <= 1 else ""))
            lines.append(f"  {self.samples:,} samples of {self.datatype} from DIFI stream {self.stream_id:#010x}"
                         + (f", fs {eng(self.fs, 'Hz')}" if self.fs else "")
                         + (f", fc {eng(self.fc, 'Hz')}" if self.fc is not None else ""))
        else:
            lines.append(f"no DIFI data received on {self.endpoint}; nothing written")
        faults = ", ".join(f"{n} {k}" for k, n in c.get("faults", {}).items())
        lines.append(
            f"  packets: {c.get('data_packets', 0):,} data, {c.get('context_packets', 0):,} context, "
            f"{c.get('version_packets', 0):,} version; lost {plural(c.get('lost_packets', 0), 'packet')} "
            f"({plural(c.get('lost_samples', 0), 'sample')}), late {c.get('late_packets', 0)}, "
            f"malformed {c.get('malformed', 0)}" + (f" ({faults})" if faults else "")
            + (f", time jumps {c['time_jumps']}" if c.get("time_jumps") else "")
            + (f", {plural(c['before_context'], 'data packet')} before any context" if c.get("before_context")
               else "")
            + (f", {plural(c['other_streams'], 'packet')} of other streams "
               f"({', '.join(f'{i:#010x}' for i in c.get('other_stream_ids', []))})" if c.get("other_streams")
               else "")
            + f"; ended by {self.ended_by} after {self.elapsed_s:.2f} s")
        if c.get("over_range_contexts") or c.get("sample_loss_contexts"):
            lines.append(f"  the sender indicated over-range {c.get('over_range_contexts', 0)} and sample loss "
                         f"{c.get('sample_loss_contexts', 0)} times")
        return "\n".join(lines)



def _received(source: DifiSource, summary: Any, start: float, should_stop: Callable[[], bool] | None,
              timeout: float | None, idle_timeout: float | None) -> Iterator[DifiBlock]:
    """The blocks SOURCE receives until a stop request, the timeout (from
    START) or the idle timeout, whichever comes first, named in the summary's
    ended_by. The source is polled in short waits so that a stop is seen."""
    last = start
    while True:
        now = time.monotonic()
        if should_stop is not None and should_stop():
            summary.ended_by = "a stop request"
            return
        if timeout is not None and now - start >= timeout:
            summary.ended_by = "--timeout"
            return
        if idle_timeout is not None and now - last >= idle_timeout:
            summary.ended_by = "--idle-timeout"
            return
        block = source.receive(timeout=POLL_S)
        if block is None:
            continue
        last = time.monotonic()
        yield block


def record(endpoint: str, out: str, *, stream_id: int | None = None, count: int | None = None,
           timeout: float | None = None, idle_timeout: float | None = None, force: bool = True,
           container: str = "sigmf", buffer_bytes: int = 0, on_ready: Callable[[int], object] | None = None,
           should_stop: Callable[[], bool] | None = None, on_samples: Callable[[int], object] | None = None,
           on_message: Callable[[str], object] | None = None) -> DifiRecordSummary:
    """Record the DIFI stream arriving at ENDPOINT to a capture OUT, as
    :class:`kestrin.receiver.SigMFRecorder` records a NATS stream: fs, fc
    and the start time from the context and data packets, a capture
    segment with its own time at every loss, time jump or context change,
    each marked with an annotation, as are the context's over-range and
    sample-loss indicators. ON_READY gets the port listened on."""
    from .receiver import SigMFRecorder

    source = open_source(endpoint, stream_id, buffer_bytes)
    recorder: SigMFRecorder | None = None
    summary = DifiRecordSummary(endpoint, "", "")
    say = on_message or (lambda m: None)
    start = time.monotonic()
    try:
        if on_ready is not None:
            on_ready(source.port)
        for block in _received(source, summary, start, should_stop, timeout, idle_timeout):
            if recorder is None:
                # The files are appended on threads of their own, so that
                # the socket is emptied while a write waits for the disk.
                recorder = SigMFRecorder(out, max_samples=count, overwrite=force, container=container,
                                         description=f"received from {endpoint} by kestrin record",
                                         extra=_extra(block), write_behind=True)
                summary.stream_id = block["stream_id"]
            for text in block_marks(block):
                recorder.mark(text)
                say(text)
            before = recorder.samples
            recorder.add(block_frame(block, summary.blocks))
            summary.blocks += 1
            if on_samples is not None:
                on_samples(recorder.samples - before)
            if recorder.full:
                summary.ended_by = "--count"
                break
    except BaseException:
        if recorder is not None:
            try:
                recorder.close()
            except Exception:
                pass
        raise
    finally:
        summary.counts = dict(source.counts)
        source.close()
    summary.elapsed_s = time.monotonic() - start
    if recorder is not None:
        summary.written = recorder.close()
        summary.data_path, summary.meta_path = str(recorder.data_path), str(recorder.meta_path)
        summary.files = [str(p[0]) for p in recorder.paths]
        summary.samples = recorder.samples
        summary.removed = [str(p) for p in recorder.removed]
        first = recorder.files[0] if recorder.files else None
        if first is not None:
            summary.datatype, summary.fs = first.datatype, first.sample_rate
            summary.fc = next((c.get("core:frequency") for c in first.captures
                               if c.get("core:frequency") is not None), None)
    return summary


@dataclass
class RelaySummary:
    endpoint: str
    target: str
    blocks: int = 0
    samples: int = 0
    failed_sends: int = 0
    elapsed_s: float = 0.0
    ended_by: str = "nothing"
    counts: dict[str, Any] = field(default_factory=dict)

    def text(self) -> str:
        c = self.counts
        return (f"relayed {plural(self.samples, 'sample')} in {plural(self.blocks, 'block')} from {self.endpoint} "
                f"to {self.target}" + (f", {plural(self.failed_sends, 'failed send')}" if self.failed_sends else "")
                + f"; lost {plural(c.get('lost_packets', 0), 'DIFI packet')}, late {c.get('late_packets', 0)}, "
                f"malformed {c.get('malformed', 0)}; ended by {self.ended_by} after {self.elapsed_s:.2f} s")


def relay_to_nats(endpoint: str, sink: Any, target: str, *, stream_id: int | None = None,
                  timeout: float | None = None, idle_timeout: float | None = None, count: int | None = None,
                  should_stop: Callable[[], bool] | None = None, on_ready: Callable[[int], object] | None = None,
                  on_message: Callable[[str], object] | None = None) -> RelaySummary:
    """Relay the DIFI stream at ENDPOINT into a StreamSink: each block a
    frame with its fs, fc and (where the sink takes one) its time stamp."""
    source = open_source(endpoint, stream_id)
    summary = RelaySummary(endpoint, target)
    say = on_message or (lambda m: None)
    stamped = True
    start = time.monotonic()
    try:
        if on_ready is not None:
            on_ready(source.port)
        for block in _received(source, summary, start, should_stop, timeout, idle_timeout):
            for text in block_marks(block):
                say(text)
            x = block["samples"]
            if count is not None:
                x = x[: count - summary.samples]
            rc = None
            if stamped:
                try:
                    rc = sink.send(x, block["fs"], block["fc"], timestamp_ns=block["timestamp_ns"])
                except TypeError:
                    stamped = False  # a sink that stamps its frames with the clock
            if rc is None:
                rc = sink.send(x, block["fs"], block["fc"])
            summary.blocks += 1
            if rc == 0:
                summary.samples += len(x)
            else:
                summary.failed_sends += 1
            if count is not None and summary.samples >= count:
                summary.ended_by = "--count"
                break
    finally:
        summary.counts = dict(source.counts)
        source.close()
        summary.elapsed_s = time.monotonic() - start
    return summary


class DifiCaptureSink:
    """A DifiSink in the shape of a StreamSink for the stream command: the
    blocks go out as DIFI packets stamped with the time given (the
    capture's), or without one following the block before (the clock's for
    the first)."""

    def __init__(self, sink: DifiSink):
        self._sink = sink

    def send(self, iq: Any, fs: float, fc: float, timestamp_ns: int | None = None) -> int:
        return self._sink.send(iq, fs, fc, timestamp_ns)

    def track_clipping(self, on: bool = True) -> None:
        self._sink.track_clipping(on)

    # DIFI has no end-of-stream, and every packet is with the system once
    # send returns: there is nothing to drain.
    def send_eos(self) -> None:
        pass

    def drain(self, timeout_ms: int = 0) -> None:
        pass

    def close(self) -> None:
        self._sink.close()

    @property
    def peak_dbfs(self) -> float:
        return self._sink.peak_dbfs

    @property
    def clip_fraction(self) -> float:
        return self._sink.clip_fraction

    @property
    def clipped(self) -> bool:
        return self._sink.clipped

    @property
    def counts(self) -> dict[str, int]:
        return cast("dict[str, int]", self._sink.counts.copy())  # every count is an int
