"""Follow mode: the behaviour every container shares, as one table over raw, BLUE,
CSV and SigMF captures; then stop requests and signals. What is particular to
one container (the BLUE end marker, CSV text rows) is in test_blue_follow.py
and test_csv_follow.py; captures whose changes no notification reports are in
test_follow_unnotified.py."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import textwrap
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np
import pytest

import bluefile as bf
from iqfile import Reader
from kestrin import interrupt

pytestmark = pytest.mark.timeout(60)


@pytest.fixture(autouse=True)
def lowered_flag():
    interrupt.clear()
    yield
    interrupt.clear()


def pairs(n: int, start: int = 0) -> np.ndarray:
    """N ci16 samples as (I, Q) integer pairs: k, -k from START."""
    k = np.arange(start, start + n, dtype=np.int16)
    return np.stack([k, -k], axis=1)


def ci16_bytes(n: int, start: int = 0) -> bytes:
    return pairs(n, start).astype("<i2").tobytes()


def unit(p: np.ndarray) -> np.ndarray:
    """The complex64 samples the reader returns for ci16 pairs."""
    comps = (p.astype(np.float32) * np.float32(2**-15)).astype(np.float32)
    return comps.reshape(-1).view(np.complex64)


@dataclass(frozen=True)
class Container:
    """A capture as its writer starts it (``begin``) and grows it (``encode``)."""

    name: str  # the reader's file_type
    file: str
    hint: str
    begin: Callable[[Path], None]
    encode: Callable[[np.ndarray], bytes]

    def create(self, tmp_path: Path, first: bytes = b"") -> Path:
        path = tmp_path / self.file
        self.begin(path)
        append(path, first)
        return path

    def open(self, path: Path) -> Reader:
        r = Reader(path, sample_type=self.hint)
        assert r.file_type == self.name
        return r


def append(path: Path, data: bytes) -> None:
    with open(path, "ab") as f:
        f.write(data)


def begin_sigmf(path: Path) -> None:
    path.write_bytes(b"")
    meta = {"global": {"core:datatype": "ci16_le", "core:version": "1.0.0"}, "captures": [], "annotations": []}
    path.with_suffix(".sigmf-meta").write_text(json.dumps(meta))


CONTAINERS = [
    Container("raw", "live.ci16", "ci16", lambda p: p.write_bytes(b""), lambda ps: ps.astype("<i2").tobytes()),
    # A BLUE writer's header with the placeholder data_size 0: the capture is still being written.
    Container("blue", "live.blue", "auto", lambda p: bf.write_attached(p, b"", data_size=0.0),
              lambda ps: ps.astype("<i2").tobytes()),
    Container("csv", "live.csv", "ci16", lambda p: p.write_text(""),
              lambda ps: "".join(f"{i},{q}\n" for i, q in ps).encode()),
    Container("sigmf", "live.sigmf-data", "auto", begin_sigmf, lambda ps: ps.astype("<i2").tobytes()),
]
by_container = pytest.mark.parametrize("box", CONTAINERS, ids=[c.name for c in CONTAINERS])
BLUE = CONTAINERS[1]
# The containers whose writers mark no end: an unbounded grace has nothing to wait for.
WITHOUT_END_MARKER = [c for c in CONTAINERS if c is not BLUE]


def appender(path, data: bytes, pieces: list[int], pause: float = 0.01):
    """Appends `data` in pieces of the given sizes (cycled), flushing each."""

    def run():
        with open(path, "ab", buffering=0) as f:
            i = 0
            pos = 0
            while pos < len(data):
                size = pieces[i % len(pieces)]
                f.write(data[pos : pos + size])
                pos += size
                i += 1
                time.sleep(pause)

    t = threading.Thread(target=run)
    t.start()
    return t


# --- what every container does ---------------------------------------------------------


@by_container
def test_every_sample_arrives_exactly_once(tmp_path, box):
    path = box.create(tmp_path)
    want = pairs(3000)
    with box.open(path) as r:
        r.follow_timeout_ms = 600
        # Pieces that cut samples (and CSV rows) anywhere.
        writer = appender(path, box.encode(want), pieces=[3, 7, 1, 4093, 2, 511])
        blocks = []
        while len(block := r.read_follow(700)):
            assert len(block) <= 700
            blocks.append(block)
            assert r.ending == "none"
        writer.join()
        assert r.ending == "timeout"
        got = np.concatenate(blocks)
        assert r.position == len(got) == 3000
    np.testing.assert_array_equal(got, unit(want))


@by_container
def test_an_incomplete_sample_waits_for_its_rest(tmp_path, box):
    first, second, third = box.encode(pairs(1, 7)), box.encode(pairs(1, 1234)), box.encode(pairs(1, 99))
    cut = len(second) // 2
    path = box.create(tmp_path, first + second[:cut])
    with box.open(path) as r:
        r.follow_timeout_ms = 150
        np.testing.assert_array_equal(r.read_follow(10), unit(pairs(1, 7)))
        assert r.read_follow(10).size == 0 and (r.ending, r.position) == ("timeout", 1)
        append(path, second[cut:] + third)
        np.testing.assert_array_equal(r.read_follow(10), unit(np.concatenate([pairs(1, 1234), pairs(1, 99)])))
        assert (r.ending, r.position) == ("none", 3)


@by_container
@pytest.mark.parametrize("budget, content", [(30, "part of a sample"), (250, "part of a sample"), (150, "nothing")])
def test_timeout_spends_its_budget(tmp_path, box, budget, content):
    path = box.create(tmp_path, box.encode(pairs(1, 5))[:1] if content != "nothing" else b"")
    with box.open(path) as r:
        r.follow_timeout_ms = budget
        t = time.monotonic()
        assert len(r.read_follow(8)) == 0
        elapsed = time.monotonic() - t
        assert r.ending == "timeout" and r.position == 0
        assert elapsed >= budget / 1000 * 0.9


@by_container
def test_follow_into_out_by_count_and_count_zero(tmp_path, box):
    path = box.create(tmp_path, box.encode(pairs(10)))
    out = np.zeros(32, np.complex64)
    with box.open(path) as r:
        view = r.read_follow(4, out=out)
        assert len(view) == 4 and view.base is out and r.position == 4
        view = r.read_follow(32, out=out)
        assert len(view) == 6 and r.position == 10
        np.testing.assert_array_equal(out[:6], unit(pairs(10))[4:])
        r.follow_timeout_ms = 100
        assert len(r.read_follow(1)) == 0 and r.ending == "timeout"
        got = r.read_follow(0)
        assert got.shape == (0,) and got.dtype == np.complex64 and r.ending == "none"


@by_container
def test_follow_picks_up_where_a_plain_read_met_the_end(tmp_path, box):
    path = box.create(tmp_path, box.encode(pairs(1, 3)))
    with box.open(path) as r:
        plain = r.read(5)  # a BLUE capture still being written declares no samples yet
        assert r.read(5).size == 0  # the stream has met its end once
        full_scale = np.array([[16384, -32768]])  # reads as 0.5 - 1j
        append(path, box.encode(full_scale))
        followed = r.read_follow(5)
        np.testing.assert_array_equal(np.concatenate([plain, followed]),
                                      unit(np.concatenate([pairs(1, 3), full_scale])))
        assert r.position == 2


# --- waking on a change, and a capture that shrinks --------------------------------------

@by_container
def test_an_append_wakes_a_waiting_follow_read(tmp_path, box):
    # A budget of one poll or less is spent in one sleep, after which the read
    # ends without looking again: only a change notification can hand it an
    # append made during that sleep.
    path = box.create(tmp_path)
    with box.open(path) as r:
        r.follow_timeout_ms = 100
        for k in range(3):
            timer = threading.Timer(0.03, append, (path, box.encode(pairs(1, k))))
            timer.start()
            got = r.read_follow(8)
            timer.join()
            if len(got):
                np.testing.assert_array_equal(got, unit(pairs(1, k)))
                assert (r.ending, r.position) == ("none", k + 1)
                break
            # The append came after the sleep (a loaded machine): take it and try again.
            assert r.ending == "timeout" and len(r.read_follow(8)) == 1
        else:
            pytest.fail("no append made during the wait woke the follow read")


@by_container
def test_a_capture_that_shrinks_under_the_reader_fails_the_follow_read(tmp_path, box):
    path = box.create(tmp_path, box.encode(pairs(50)))
    with box.open(path) as r:
        assert len(r.read_follow(50)) == 50
        r.follow_timeout_ms = 5000

        def rotate():
            # Started again from the start, then written past the old read
            # position: reading on from there would skip 50 new samples.
            box.begin(path)
            time.sleep(0.4)
            append(path, box.encode(pairs(80, 1000)))

        rotation = threading.Timer(0.2, rotate)
        rotation.start()
        try:
            with pytest.raises(OSError, match="shrank under the reader: it ends at byte"):
                r.read_follow(100)
        finally:
            rotation.join()
        assert r.position == 50
        # The reader stays where it was and keeps saying so.
        box.begin(path)
        with pytest.raises(OSError, match="before the read position"):
            r.read_follow(100)


# --- stop requests ------------------------------------------------------------------------

def follow_in_thread(r: Reader, path: Path, box: Container) -> tuple[np.ndarray | None, float]:
    """A follow read on another thread: its result and how long it took, or
    None if it is still waiting after 5 s (it is then ended by an append)."""
    result: dict = {}

    def run():
        t = time.monotonic()
        result["block"] = r.read_follow(8)
        result["seconds"] = time.monotonic() - t

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(5)
    if thread.is_alive():
        append(path, box.encode(pairs(1)))
        thread.join(5)
        return None, float("inf")
    return result["block"], result["seconds"]


@pytest.mark.parametrize("box", WITHOUT_END_MARKER, ids=[c.name for c in WITHOUT_END_MARKER])
def test_a_stop_with_unbounded_grace_ends_the_wait_at_once_without_an_end_marker(tmp_path, box):
    path = box.create(tmp_path)
    with box.open(path) as r:
        assert r.follow_grace_ms == 0  # no marker will come, so an unbounded grace would never end
        threading.Timer(0.2, interrupt.request).start()
        block, seconds = follow_in_thread(r, path, box)
        assert block is not None, "the stop did not end the wait"
        assert len(block) == 0 and r.ending == "interrupted" and r.position == 0
        assert seconds < 2.0


# A writer that puts down its last samples a while after the stop was requested.
LAST_WRITER = textwrap.dedent(
    """
    import sys, time
    time.sleep(float(sys.argv[3]))
    with open(sys.argv[1], "ab", buffering=0) as f, open(sys.argv[2], "rb") as last:
        data = last.read()
        f.write(data[:3])  # cut inside a sample: the rest follows
        time.sleep(0.05)
        f.write(data[3:])
    """
)


@by_container
def test_a_finite_grace_waits_for_the_writers_last_samples(tmp_path, box):
    path = box.create(tmp_path, box.encode(pairs(4)))
    last = tmp_path / "last.bin"
    last.write_bytes(box.encode(pairs(6, 100)))
    script = tmp_path / "writer.py"
    script.write_text(LAST_WRITER)
    with box.open(path) as r:
        r.follow_grace_ms = 5000
        np.testing.assert_array_equal(r.read_follow(16), unit(pairs(4)))
        writer = subprocess.Popen([sys.executable, str(script), str(path), str(last), "0.6"])
        try:
            threading.Timer(0.2, interrupt.request).start()
            got = [r.read_follow(16)]
            while sum(map(len, got)) < 6 and len(got[-1]):
                got.append(r.read_follow(16))
            assert writer.wait(10) == 0
        finally:
            writer.kill()
        assert interrupt.requested()
        np.testing.assert_array_equal(np.concatenate(got), unit(pairs(6, 100)))
        assert (r.ending, r.position) == ("none", 10)
        # Nothing more comes: the grace runs out and the stop ends the read.
        r.follow_grace_ms = 300
        t = time.monotonic()
        assert len(r.read_follow(16)) == 0
        assert r.ending == "interrupted" and r.position == 10
        assert time.monotonic() - t >= 0.27


def test_a_stop_gives_blue_its_grace_for_the_end_marker(tmp_path):
    path = BLUE.create(tmp_path)
    with BLUE.open(path) as r:
        r.follow_grace_ms = 300  # timeout 0: only the stop can end the wait
        threading.Timer(0.2, interrupt.request).start()
        t = time.monotonic()
        assert len(r.read_follow(8)) == 0
        assert r.ending == "interrupted"
        assert time.monotonic() - t >= 0.45


@pytest.mark.parametrize("box", CONTAINERS, ids=[c.name for c in CONTAINERS])
def test_stop_never_withholds_samples(tmp_path, box):
    path = box.create(tmp_path, box.encode(pairs(5)))
    interrupt.request()
    with box.open(path) as r:
        r.follow_grace_ms = 100
        assert len(r.read_follow(8)) == 5 and r.ending == "none"
        assert len(r.read_follow(8)) == 0 and r.ending == "interrupted"


def test_unbounded_grace_keeps_a_blue_capture_waiting_for_data(tmp_path):
    path = BLUE.create(tmp_path)
    interrupt.request()
    with BLUE.open(path) as r:
        # Both budgets 0: a stop alone never ends the wait for the marker; data does.
        threading.Timer(0.4, append, (path, BLUE.encode(pairs(2)))).start()
        t = time.monotonic()
        got = r.read_follow(8)
        assert len(got) == 2 and r.ending == "none"
        assert time.monotonic() - t >= 0.35


def test_flag_values_read_by_the_frame(tmp_path):
    """Any non-zero value in the process-wide flag is a stop request."""
    import ctypes

    from kestrin.interrupt import interrupt as module

    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    flag = ctypes.c_int32.from_address(
        get_pointer(module._qv_pg_ks_interrupt_guard, b"kestrin.ks_interrupt_guard._qv_procglobal")
    )
    path = tmp_path / "idle.ci16"
    path.write_bytes(b"")
    with Reader(path, sample_type="ci16") as r:
        r.follow_timeout_ms = 250
        r.follow_grace_ms = 1
        for value, ending in [(7, "interrupted"), (-1, "interrupted"), (0, "timeout"), (1, "interrupted")]:
            flag.value = value
            assert len(r.read_follow(1)) == 0
            assert r.ending == ending, value
    assert interrupt.requested()


def test_other_calls_are_refused_while_a_follow_read_waits(tmp_path):
    path = tmp_path / "cap.ci16"
    path.write_bytes(b"")
    r = Reader(path, sample_type="ci16")
    r.follow_timeout_ms = 5000
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("block", r.read_follow(4)))
    t.start()
    while t.is_alive():  # until the follow read waits, and refuses
        try:
            r.position
        except RuntimeError:
            break
    for use in (r.close, lambda: r.read(1), lambda: r.read(1 << 20), lambda: r.seek(0), lambda: r.__init__(path),
                lambda: r.position):
        with pytest.raises(RuntimeError, match="read_follow"):
            use()
    with open(path, "ab") as f:
        f.write(ci16_bytes(3))
    t.join(5)
    assert not t.is_alive() and len(result["block"]) == 3
    r.close()


# --- Ctrl-C ---------------------------------------------------------------------------------

# The child holds 3 samples, reads them, then blocks in a follow read until
# SIGINT. It sets SIGINT's disposition itself: started from a background job
# it inherits SIGINT ignored, and Python then installs no handler of its own.
CHILD = textwrap.dedent(
    """
    import json, signal, sys
    import numpy as np
    from iqfile import Reader
    from kestrin import interrupt
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if sys.argv[2] == "installed":
        interrupt.install_signal_handlers()
    r = Reader(sys.argv[1], sample_type="ci16")
    r.follow_grace_ms = 200
    assert len(r.read(8)) == 3
    print("ready", flush=True)
    try:
        r.read_follow(16)
        print(json.dumps({"returned": r.ending}), flush=True)
    except KeyboardInterrupt:
        seen = {"ending": r.ending, "requested": interrupt.requested(), "position": r.position}
        # Nothing was consumed: the next sample written is the next one read.
        with open(sys.argv[1], "ab") as f:
            f.write(np.array([16384, -16384], "<i2").tobytes())
        seen["next"] = [[float(z.real), float(z.imag)] for z in r.read_follow(16)]
        print(json.dumps(seen), flush=True)
    """
)


@pytest.mark.parametrize("handlers", ["installed", "none"])
def test_sigint_ends_a_blocked_follow_read_in_a_child(tmp_path, handlers):
    path = tmp_path / "idle.ci16"
    path.write_bytes(ci16_bytes(3))
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen(
        [sys.executable, str(script), str(path), handlers], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
    assert child.returncode == 0, err
    # With the handlers the stop flag is raised too; without, the signal alone ends the wait.
    assert json.loads(out) == {"ending": "interrupted", "requested": handlers == "installed", "position": 3,
                               "next": [[0.5, -0.5]]}


BLUE_CHILD = textwrap.dedent(
    """
    import json, signal, sys
    from iqfile import Reader
    from kestrin import interrupt
    signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupt.install_signal_handlers()
    r = Reader(sys.argv[1])
    r.follow_grace_ms = 5000
    print("ready", flush=True)
    try:
        r.read_follow(16)
    except KeyboardInterrupt:
        pass
    print(json.dumps({"ending": r.ending, "requested": interrupt.requested()}), flush=True)
    """
)


def test_ctrl_c_with_the_handlers_leaves_blue_its_grace(tmp_path):
    # The handlers pass Ctrl-C on to Python as well; that must not end the
    # wait that the stop request has given to the writer's end marker.
    path = BLUE.create(tmp_path)
    script = tmp_path / "child.py"
    script.write_text(BLUE_CHILD)
    child = subprocess.Popen([sys.executable, str(script), str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        time.sleep(0.3)
        with open(path, "r+b") as f:
            bf.patch_data_size(f, 4.0)  # the writer closes: one ci16 sample declared, none written
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert json.loads(out) == {"ending": "eof", "requested": True}


def test_sigterm_with_default_disposition_still_terminates(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(
        "import signal, time\nfrom kestrin import interrupt\nsignal.signal(signal.SIGTERM, signal.SIG_DFL)\n"
        "interrupt.install_signal_handlers()\ninterrupt.install_signal_handlers()\n"
        "print('ready', flush=True)\ntime.sleep(30)\n"
    )
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        child.send_signal(signal.SIGTERM)
        assert child.wait(10) == -signal.SIGTERM
    finally:
        child.kill()
