"""Appends on a thread of the recording file's own: the same files, every
sample on disk at close, a failure raised to the caller."""

from __future__ import annotations

import errno
import hashlib
import json
import os
import signal
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from kestrin.receiver import Gap, SigMFRecorder
from kestrin.receiver.write_behind import WRITE_BEHIND_DEPTH, WriteBehind, WriteBehindFile
from test_receiver_frames import whole
from test_receiver_recording import frames, record


def write_behind_threads() -> list[threading.Thread]:
    """The threads of the files written behind: the appends' and the checksum's."""
    return [t for t in threading.enumerate() if t.name in ("kestrin-write-behind", "kestrin-checksum")]


def sha512_in_meta(f: WriteBehindFile) -> str:
    return json.loads(f.meta_path.read_text())["global"]["core:sha512"]


def stream_events():
    """Frames of every kind the recorder handles: more than the queue holds at
    one rate, a change of frequency, a lost frame, another wire type, then a
    new rate; the last frame is cut by max_samples."""
    rng = np.random.default_rng(8)

    def comps(n):
        return tuple(rng.integers(-2**15, 2**15, 2 * n))

    msgs = [whole(i, comps=comps(512)) for i in range(3 * WRITE_BEHIND_DEPTH)]
    msgs += [whole(24, comps=comps(300), fc=2e8), whole(26, comps=comps(64), fc=2e8),
             whole(27, "ci8", comps=(7, 8)), whole(28, comps=comps(100), fs=2e6, fc=2e8),
             whole(29, comps=comps(100), fs=2e6, fc=3e8)]
    return frames(*msgs)


@pytest.mark.parametrize("container", ["sigmf", "blue", "raw"])
def test_a_recording_written_behind_is_byte_identical(tmp_path, container):
    events = stream_events()
    got = {}
    for behind in (False, True):
        rec = record(SigMFRecorder(tmp_path / str(behind) / "rx", max_samples=24 * 512 + 364 + 150,
                                   description="d", container=container, write_behind=behind), events)
        assert rec.close()
        got[behind] = ((rec.frames, rec.samples, rec.format_changes, rec.fs_changes, rec.captures, rec.annotations),
                       [[Path(p).read_bytes() for p in files] for files in rec.paths])
    assert got[True] == got[False]
    assert got[True][0][:4] == (29, 24 * 512 + 364 + 150, 2, 1)  # the ci8 frame goes to a file of its own
    assert not write_behind_threads()


def test_close_leaves_every_append_on_disk_even_from_a_buffer_reused_at_once(tmp_path):
    buf = bytearray(64 << 10)
    expected = hashlib.sha512()
    with WriteBehindFile(tmp_path / "rx", datatype="ci16_le") as f:
        for i in range(100):
            buf[:] = bytes([i]) * len(buf)
            expected.update(buf)
            assert f.write(buf) == len(buf) // 4
        assert f.samples == 100 * len(buf) // 4
        assert write_behind_threads()
    assert not write_behind_threads()
    data = f.data_path.read_bytes()
    assert [data[i * len(buf)] for i in range(100)] == list(range(100))
    assert hashlib.sha512(data).hexdigest() == expected.hexdigest() == sha512_in_meta(f)


def test_each_file_of_a_recording_has_the_checksum_of_its_data(tmp_path):
    """The checksum is taken on a thread beside the appends: each file's
    core:sha512 is still that of its own data, over several turns of the
    buffer the two threads share, and past a change of rate."""
    rng = np.random.default_rng(9)
    msgs = [whole(i, comps=tuple(rng.integers(-2**15, 2**15, 2 * (64 << 10))), fs=1e6 if i < 60 else 2e6)
            for i in range(100)]
    rec = record(SigMFRecorder(tmp_path / "rx", write_behind=True), frames(*msgs))
    assert rec.close()
    assert len(rec.paths) == 2
    for data, meta in rec.paths:
        stored = json.loads(Path(meta).read_text())["global"]["core:sha512"]
        assert stored == hashlib.sha512(Path(data).read_bytes()).hexdigest()
    assert [Path(data).stat().st_size for data, _ in rec.paths] == [60 << 18, 40 << 18]
    assert not write_behind_threads()


@pytest.mark.parametrize("raised_by", ["write", "close"])
def test_a_failed_append_is_raised_by_the_next_call_or_by_close(tmp_path, raised_by):
    f = WriteBehindFile(tmp_path / "rx", datatype="ci16_le")
    f.data_path.symlink_to("/dev/full")  # every write fails as on a full disk
    f.write(bytes(4096))
    with pytest.raises(OSError) as failure:
        if raised_by == "write":
            for _ in range(100):  # the thread takes its time, but not this long
                f.write(bytes(4096))
                time.sleep(0.05)
        else:
            f.close()
    assert (failure.value.errno, failure.value.filename) == (errno.ENOSPC, str(f.data_path))
    assert f.samples == 0
    if raised_by == "write":
        with pytest.raises(ValueError, match="an earlier write failed"):
            f.write(bytes(4))
    f.close()  # raised once: closing (again) says nothing more
    assert not write_behind_threads()


def test_a_recording_closed_after_its_failed_append_still_ends_its_threads(tmp_path):
    """A loss noted after the failure was raised gets marked at close, which
    raises the failure again: the file is still closed, its threads end."""
    (tmp_path / "rx.sigmf-data").symlink_to("/dev/full")
    rec = SigMFRecorder(tmp_path / "rx", write_behind=True)
    with pytest.raises(OSError) as failure:
        for ev in frames(*[whole(i, comps=(1, 2) * 256) for i in range(200)]):
            rec.add(ev)
            time.sleep(0.01)  # the thread takes its time, but not this long
    assert failure.value.errno == errno.ENOSPC
    rec.note(Gap(300, 305))
    with pytest.raises(OSError):
        rec.close()
    assert rec.writer is not None and rec.writer.closed
    assert not write_behind_threads()


# Blocks queued at close: a full queue, where close waits to hand over its
# stop, and a half-full one, where it waits for the thread to finish.
@pytest.mark.skipif(sys.platform == "win32", reason="needs SIGINT sent to this process")
@pytest.mark.parametrize("blocks", [WRITE_BEHIND_DEPTH + 1, WRITE_BEHIND_DEPTH // 2])
def test_ctrl_c_while_closing_still_writes_everything_then_is_raised(tmp_path, blocks):
    """A KeyboardInterrupt that arrives while close waits for the thread
    neither loses nor cuts an append: it is raised once the file is whole."""
    main = threading.main_thread().ident
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job ignores it
    block = np.random.default_rng(3).integers(0, 256, 16 << 20, dtype=np.uint8).tobytes()
    try:
        f = WriteBehindFile(tmp_path / "rx", datatype="ci8")
        for _ in range(blocks):
            f.write(block)

        def closing() -> bool:
            frame = sys._current_frames().get(main)
            while frame is not None and frame.f_code is not WriteBehind.close.__code__:
                frame = frame.f_back
            return frame is not None

        def interrupt_the_close() -> None:
            deadline = time.monotonic() + 10
            while not closing() and time.monotonic() < deadline:
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=interrupt_the_close)
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            f.close()
            sender.join()
            time.sleep(1)  # a signal sent just as close returned lands here
        sender.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    deadline = time.monotonic() + 10  # an interrupted join may leave it listed for a moment
    while write_behind_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not write_behind_threads()
    assert f.data_path.stat().st_size == blocks * len(block)
    assert sha512_in_meta(f) == hashlib.sha512(block * blocks).hexdigest()
