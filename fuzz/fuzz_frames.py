#!/usr/bin/env python3
"""Atheris target for the frame receiver: messages of one stream, whole frames
and fragments, into a FrameAssembler and into the native assembler of
iqcast.StreamSource.

Each input is read as a list of messages. A message is either bytes as they
come (anything at all), or a frame built from the input and then damaged:
a header field changed, the message cut or lengthened, its fragments
dropped, repeated or reordered. Whatever arrives, the assembler must not
raise, and what it hands out must hold together:

- its counters agree with the events it returned;
- every Frame has whole samples, finite fs and fc, a time stamp that
  converts, and samples that decode to complex64 of its length;
- a frame whose messages all arrived intact and in order comes out with
  exactly the payload that was sent;
- the native assembler gives the same events for every message, and the
  same counts.

    python fuzz/fuzz_frames.py -max_total_time=10 CORPUS_DIR

The checkout's own python/ comes first on sys.path, so what is fuzzed is
the source, not an installed copy.
"""

from __future__ import annotations

import importlib.util
import math
import sys
import sysconfig
from dataclasses import asdict
from pathlib import Path

import atheris


def _installed_stop_flag() -> None:
    """The stop flag is an extension built into the installed package only,
    and iqcast imports it: with the source tree's kestrin first on the path,
    the installed one is loaded under its own name before that import looks."""
    name = "kestrin.interrupt.interrupt"
    found = sorted((Path(sysconfig.get_paths()["platlib"]) / "kestrin" / "interrupt").glob("interrupt.*.so"))
    if not found:
        raise SystemExit("fuzz_frames: kestrin is not installed in this interpreter; run make setup")
    spec = importlib.util.spec_from_file_location(name, found[0])
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)


_installed_stop_flag()
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))


def _native_flag() -> None:
    """The package's stop-flag module, which iqcast binds at import, is built,
    not in the source tree: the installed one stands in under its name."""
    import importlib.machinery
    import importlib.util

    for entry in sys.path[1:]:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            built = Path(entry) / "kestrin" / "interrupt" / f"interrupt{suffix}"
            if built.is_file():
                spec = importlib.util.spec_from_file_location("kestrin.interrupt.interrupt", built)
                assert spec is not None and spec.loader is not None
                module = importlib.util.module_from_spec(spec)
                sys.modules[spec.name] = module
                spec.loader.exec_module(module)
                return


_native_flag()
from iqcast import StreamSource  # noqa: E402 -- native: not instrumented by atheris

with atheris.instrument_imports(include=["kestrin"]):
    from kestrin.receiver.batches import Batch
    from kestrin.receiver.frames import (
        DroppedFrame,
        EndOfStream,
        Frame,
        FrameAssembler,
        Gap,
        Malformed,
        Restart,
    )
    from kestrin.wire import FRAGMENT_TAIL, FRAME_HEADER, WIRE_FORMATS

STREAM = "iq"
# The header fields a damaged frame may have changed, by index into FRAME_HEADER.
FIELDS = ("magic", "byte_order", "format", "kind", "version", "flags", "payload_bytes", "seq", "timestamp_ns", "fs",
          "fc", "num_samples")
SPECIAL_FLOATS = (0.0, -0.0, 1e6, math.nan, math.inf, -math.inf, 5e-324, 1.8e308)


def header(fmt, *, seq, payload_bytes, fs, fc, ts, kind=0, flags=0) -> list:
    code = fmt.code if fmt is not None else b"\0\0"
    nsamp = payload_bytes // fmt.bytes_per_sample if fmt is not None else 0
    return [b"KSSTREAM", b"EEEI", code, kind, 2, flags, payload_bytes, seq, ts, fs, fc, nsamp]


def damage(fdp: atheris.FuzzedDataProvider, fields: list) -> bool:
    """Maybe change one header field; True when it now differs."""
    if not fdp.ConsumeBool():
        return False
    i = fdp.ConsumeIntInRange(0, len(FIELDS) - 1)
    old = fields[i]
    if isinstance(old, bytes):
        fields[i] = fdp.ConsumeBytes(len(old)).ljust(len(old), b"\0")
    elif isinstance(old, float):
        fields[i] = fdp.PickValueInList(list(SPECIAL_FLOATS)) if fdp.ConsumeBool() else fdp.ConsumeRegularFloat()
    elif FIELDS[i] == "timestamp_ns":
        fields[i] = fdp.ConsumeIntInRange(-(1 << 63), (1 << 63) - 1)
    else:
        width = {"kind": 16, "version": 16, "flags": 16, "payload_bytes": 32}.get(FIELDS[i], 64)
        fields[i] = fdp.ConsumeIntInRange(0, (1 << width) - 1)
    return bool(fields[i] != old)


def build_frame(fdp: atheris.FuzzedDataProvider, seq: int) -> tuple[list[bytes], bytes | None]:
    """The messages of one frame, and its payload when they are intact."""
    if fdp.ConsumeIntInRange(0, 7) == 0:  # an end-of-stream frame
        fields = header(None, seq=seq, payload_bytes=0, fs=0.0, fc=0.0, ts=fdp.ConsumeIntInRange(0, 1 << 62), kind=2)
        damage(fdp, fields)
        return [FRAME_HEADER.pack(*fields)], None
    fmt = fdp.PickValueInList(list(WIRE_FORMATS))
    bps = fmt.bytes_per_sample
    nsamp = fdp.ConsumeIntInRange(1, 64)
    payload = fdp.ConsumeBytes(nsamp * bps).ljust(nsamp * bps, b"\0")
    fs = fdp.PickValueInList([1e6, 2.4e6, 48e3])
    fc = fdp.PickValueInList([0.0, 915e6, -1e3])
    ts = fdp.ConsumeIntInRange(0, 1 << 62)
    if not fdp.ConsumeBool():  # whole
        fields = header(fmt, seq=seq, payload_bytes=len(payload), fs=fs, fc=fc, ts=ts)
        intact = not damage(fdp, fields)
        return [FRAME_HEADER.pack(*fields) + payload], payload if intact else None
    chunk = bps * fdp.ConsumeIntInRange(1, nsamp)
    count = -(-len(payload) // chunk)
    msgs = []
    intact = True
    for i in range(count):
        piece = payload[i * chunk:(i + 1) * chunk]
        fields = header(fmt, seq=seq, payload_bytes=len(piece), fs=fs, fc=fc, ts=ts, flags=1)
        tail = [i, count, len(payload), i * chunk]
        if damage(fdp, fields):
            intact = False
        if fdp.ConsumeIntInRange(0, 15) == 0:
            tail[fdp.ConsumeIntInRange(0, 3)] = fdp.ConsumeIntInRange(0, (1 << 32) - 1)
            intact = False
        msgs.append(FRAME_HEADER.pack(*fields) + FRAGMENT_TAIL.pack(*tail) + piece)
    if count > 1 and fdp.ConsumeIntInRange(0, 7) == 0:  # lose, repeat or reorder a fragment
        i, j = fdp.ConsumeIntInRange(0, count - 1), fdp.ConsumeIntInRange(0, count - 1)
        how = fdp.ConsumeIntInRange(0, 2)
        if how == 0:
            del msgs[i]
        elif how == 1:
            msgs.insert(j, msgs[i])
        else:
            msgs[i], msgs[j] = msgs[j], msgs[i]
        intact = intact and how == 2 and i == j
    return msgs, payload if intact else None


def messages(fdp: atheris.FuzzedDataProvider):
    """(subject, messages, seq, payload) for each frame of the input; the
    payload is what was sent when every message of the frame is intact."""
    seq = fdp.ConsumeIntInRange(0, 3)
    for _ in range(fdp.ConsumeIntInRange(0, 24)):
        kind = fdp.ConsumeIntInRange(0, 9)
        if kind == 0:  # bytes as they come
            yield f"iq.{STREAM}.CI16", [fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 200))], seq, None
            continue
        if kind == 1:  # a sender restarting, or frames lost
            seq = fdp.ConsumeIntInRange(0, seq + 3)
        msgs, payload = build_frame(fdp, seq)
        suffix = _suffix(msgs[0])
        if fdp.ConsumeIntInRange(0, 15) == 0:
            suffix, payload = fdp.PickValueInList(["CF32", "EOS", "CI8", "x.CI16", ""]), None
        for k, m in enumerate(msgs):
            if fdp.ConsumeIntInRange(0, 31) == 0:  # cut short or lengthened on the way
                msgs[k] = m[: fdp.ConsumeIntInRange(0, len(m))] if fdp.ConsumeBool() else m + b"\0"
                payload = None
        yield f"iq.{STREAM}.{suffix}", msgs, seq, payload
        seq += 1


def _suffix(msg: bytes) -> str:
    code = msg[12:14]
    for f in WIRE_FORMATS:
        if f.code == code:
            return f.suffix
    return "EOS"


def check_frame(ev: Frame) -> None:
    bps = ev.format.bytes_per_sample
    if len(ev.payload) == 0 or len(ev.payload) % bps or not (math.isfinite(ev.fs) and math.isfinite(ev.fc)):
        raise AssertionError(f"frame seq {ev.seq}: {len(ev.payload)} payload bytes, fs {ev.fs}, fc {ev.fc}")
    x = ev.samples()
    if x.dtype != "complex64" or x.shape != (ev.num_samples,) or ev.wire().shape != (ev.num_samples, 2):
        raise AssertionError(f"frame seq {ev.seq} decodes to {x.dtype} {x.shape}")
    ev.time  # noqa: B018 -- the time stamp must convert, whatever it holds


def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    asm = FrameAssembler(STREAM)
    native = StreamSource(None, stream=STREAM)
    events = []
    for subject, msgs, seq, payload in messages(fdp):
        # A fragment of the sequence number just completed, or of a frame
        # still waiting, is taken for part of that frame: only a frame of a
        # new number is sure to come out as it was sent.
        fresh = asm.stats.last_seq != seq and asm.pending_seq != seq
        out = []
        for m in msgs:
            got = asm.feed(subject, m)
            if Batch(native.feed(subject, m)).events() != got:
                raise AssertionError(f"the native assembler differs on a message of seq {seq}")
            out += got
        events += out
        if payload is not None and fresh:
            frames = [ev for ev in out if isinstance(ev, Frame)]
            if [f.payload for f in frames] != [payload]:
                raise AssertionError(f"an intact frame of seq {seq} came out as {[len(f.payload) for f in frames]} "
                                     "bytes")
    finished = asm.finish()
    if Batch(native.finish()).events() != finished:
        raise AssertionError("the native assembler differs at the end")
    events += finished
    st = asm.stats
    if native.stats != asdict(st):
        raise AssertionError(f"the native assembler counts {native.stats}, not {asdict(st)}")
    counted = {Frame: st.frames, EndOfStream: st.eos, Gap: st.gaps, Restart: st.restarts,
               DroppedFrame: st.dropped_frames, Malformed: st.malformed}
    for kind, n in counted.items():
        if sum(isinstance(ev, kind) for ev in events) != n:
            raise AssertionError(f"{kind.__name__}: stats say {n}")
    frames = [ev for ev in events if isinstance(ev, Frame)]
    if sum(f.num_samples for f in frames) != st.samples:
        raise AssertionError(f"stats say {st.samples} samples")
    if sum(ev.missing for ev in events if isinstance(ev, Gap)) != st.missing_frames:
        raise AssertionError(f"stats say {st.missing_frames} missing frames")
    for ev in frames:
        check_frame(ev)


def main() -> None:
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
