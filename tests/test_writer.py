"""The capture writer, through the reader that has to open what it writes:
every container, sample type and byte order; the bytes and meters the
sink's conversion gives; what the files hold while the capture grows, when
the disk fills up, when the writer is dropped, and when a capture is
already there."""

from __future__ import annotations

import datetime as dt
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import iqfile
from kestrin.wfm import Writer
from sinkframes import clipped_components, edge_block, expected_payload

TYPES = ["cf32", "cf64", "ci32", "ci16", "ci8"]
STRIDE = {"cf32": 8, "cf64": 16, "ci32": 8, "ci16": 4, "ci8": 2}
STEP = {"cf32": 0.0, "cf64": 0.0, "ci32": 2.0**-31, "ci16": 2.0**-15, "ci8": 2.0**-7}
COMPONENT = {"cf32": "f4", "cf64": "f8", "ci32": "i4", "ci16": "i2", "ci8": "i1"}

# Each container as the writer is asked for it, and the provenance the
# reader reports for what it declares.
CONTAINERS = {
    "sigmf": (dict(format="sigmf"), ("core:sample_rate", "core:frequency", "sigmf")),
    "blue": (dict(format="blue"), ("xdelta", "FREQ", "timecode")),
    "blue-detached": (dict(format="blue", detached=True), ("xdelta", "FREQ", "timecode")),
    "raw": (dict(format="raw"), ("core:sample_rate", "core:frequency", "sigmf")),
}
T0 = 1700000000.25  # exact in binary64, also as a BLUE timecode


def name_for(tmp_path: Path, container: str) -> Path:
    return tmp_path / ("cap.blue" if container.startswith("blue") else "cap")


def payload_of(w: Writer) -> bytes:
    """The sample bytes of a finished capture, read straight from its files."""
    if w.format == "blue":
        return Path(w.paths[1]).read_bytes() if len(w.paths) == 2 else Path(w.paths[0]).read_bytes()[512:]
    return Path(w.paths[0]).read_bytes()


def wire_bytes(x: np.ndarray, stype: str, endian: str) -> bytes:
    """What the sink puts on the wire for x, in the byte order asked for."""
    le = expected_payload(x, stype)
    if endian == "le" or stype == "ci8":
        return le
    return np.frombuffer(le, "<" + COMPONENT[stype]).astype(">" + COMPONENT[stype]).tobytes()


def uneven_blocks(x: np.ndarray) -> list[np.ndarray]:
    cuts = np.cumsum([1, 7, 64, 333, 1000, 2])
    return np.split(x, cuts[cuts < len(x)])


def finite_peak(x: np.ndarray) -> float:
    comps = np.abs(x.view(np.float32))
    return float(comps[~np.isnan(comps)].max())


def run_python(code: str, *args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], cwd=cwd, capture_output=True,
                          text=True, timeout=60)


# --- round trips ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("stype", TYPES)
@pytest.mark.parametrize("container", list(CONTAINERS))
def test_round_trip_through_the_reader(tmp_path, container, stype, endian):
    options, sources = CONTAINERS[container]
    x = edge_block()
    with Writer(name_for(tmp_path, container), sample_type=stype, endian=endian, fs=2.4e6, fc=915.125e6, t0=T0,
                **options) as w:
        w.track_clipping()
        for block in uneven_blocks(x):
            assert w.write(block) == len(block)
        meters = (w.peak_dbfs, w.clip_fraction, w.clipped)
    assert w.closed and w.samples_written == len(x)
    assert payload_of(w) == wire_bytes(x, stype, endian)
    if STEP[stype]:
        peak = finite_peak(x)
        assert meters == (20 * math.log10(peak), clipped_components(x, stype) / (2 * len(x)), peak > 1.0)
    else:
        assert meters == (-math.inf, 0.0, False)

    with iqfile.Reader(w.paths[0]) as r:
        assert (r.file_type, r.sample_type, r.num_samples, r.trailing_bytes) == (w.format, stype, len(x), 0)
        # SigMF names byte-wide types without a byte order.
        assert r.endian == ("le" if stype == "ci8" and container in ("sigmf", "raw") else endian)
        assert (r.fs, r.fc, r.t0) == (2.4e6, 915.125e6, T0)
        assert (r.fs_source, r.fc_source, r.t0_source) == sources
        got = r.read(len(x) + 1)
    comps, back = x.view(np.float32), got.view(np.float32)
    usable = np.isfinite(comps) & (np.abs(comps) < 1.0)
    assert np.all(np.abs(back[usable] - comps[usable]) <= STEP[stype])


def kernel_sets(select, needs: str):
    """A fixture that runs a test with each kernel set SELECT can choose."""

    @pytest.fixture(params=["baseline", "avx2"])
    def fixture(request):
        before = select()
        try:
            select(request.param)
        except ValueError:
            pytest.skip(f"this CPU lacks {needs}")
        yield request.param
        select(before)

    return fixture


kernels = kernel_sets(iqfile._convert_kernels, "AVX2")
checksum_kernels = kernel_sets(iqfile._checksum_kernels, "AVX2 or BMI2")


@pytest.mark.parametrize("stype", TYPES[1:])
def test_every_kernel_set_writes_the_sinks_bytes(tmp_path, kernels, stype):
    # Block lengths that end inside and on the vector widths, and more than
    # one conversion pass (a pass is 512 KiB of output).
    rng = np.random.default_rng(11)
    blocks = [(rng.uniform(-1.1, 1.1, 2 * n).astype(np.float32)).view(np.complex64)
              for n in (1, 3, 8, 15, 16, 17, 33, 100, 70001)]
    blocks.append(edge_block())
    for endian in ("le", "be"):
        with Writer(tmp_path / f"k-{endian}", "raw", stype, endian, sidecar=False) as w:
            for b in blocks:
                w.write(b)
        assert payload_of(w) == b"".join(wire_bytes(b, stype, endian) for b in blocks)


# --- what the files say ----------------------------------------------------------------------------------------


def test_sigmf_package_opens_and_validates_what_is_written(tmp_path):
    import sigmf

    x = edge_block()[:3000]
    x = np.where(np.isfinite(x), x, 0).astype(np.complex64)
    with Writer(tmp_path / "rec", "sigmf", "ci16", fs=1e6, fc=100e6, t0=np.datetime64("2024-05-06T07:08:09.123456789"),
                metadata={"core:description": "a tone", "core:author": "kestrin tests"}) as w:
        w.write(x[:1000])
        w.annotate("a gap", 10)
        w.add_capture(fc=101e6)
        w.write(x[1000:])
    rec = sigmf.sigmffile.fromfile(str(tmp_path / "rec.sigmf-meta"))  # checks core:sha512 against the data
    rec.validate()
    assert rec.get_global_field("core:description") == "a tone"
    assert [c["core:sample_start"] for c in rec.get_captures()] == [0, 1000]
    assert rec.get_captures()[0]["core:datetime"] == "2024-05-06T07:08:09.123456789Z"
    assert rec.get_annotations()[0]["core:comment"] == "a gap"
    with iqfile.Reader(w.paths[0]) as r:
        np.testing.assert_array_equal(rec.read_samples().astype(np.complex64), r.read(len(x)))


def test_sigmf_metadata_is_valid_before_the_first_sample_and_gains_its_checksum_at_close(tmp_path):
    w = Writer(tmp_path / "live", "sigmf", "ci8", fs=48e3)
    meta = Path(w.paths[1])
    first = json.loads(meta.read_text())
    assert first["global"]["core:datatype"] == "ci8" and "core:sha512" not in first["global"]
    w.write(np.full(100, 0.5 + 0.5j, np.complex64))
    w.add_capture(fc=433.92e6)
    assert json.loads(meta.read_text())["captures"][-1] == {"core:sample_start": 100, "core:frequency": 433.92e6}
    w.close()
    digest = json.loads(meta.read_text())["global"]["core:sha512"]
    assert digest == hashlib.sha512(Path(w.paths[0]).read_bytes()).hexdigest()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["live.sigmf-data", "live.sigmf-meta"]


def sha512_in_meta(w: Writer) -> str:
    return json.loads(Path(w.paths[1]).read_text())["global"]["core:sha512"]


# 394 and 650 bytes hand the kernel an odd number of whole blocks above one
# (3 and 5), where the two-block kernel ends on a lone block.
@pytest.mark.parametrize("total", [0, 2, 110, 112, 126, 128, 130, 238, 240, 256, 394, 650, 4098])
def test_checksum_matches_hashlib_at_every_padding_boundary(tmp_path, checksum_kernels, total):
    data = np.random.default_rng(total).integers(-128, 128, total, dtype=np.int8).tobytes()
    with Writer(tmp_path / "h", "sigmf", "ci8") as w:
        for start in range(0, total, 54):  # pieces that straddle the 128-byte blocks
            w.write_encoded(data[start:start + 54])
    assert sha512_in_meta(w) == hashlib.sha512(data).hexdigest()


# ci8 writes (2 bytes a sample) that leave a partial 128-byte block
# pending, fill it, and hand the kernel long runs of whole blocks, even and
# odd in number.
LONG_WRITES = [2, 126, 130, (512 << 10) - 260, 2, (512 << 10) + 2, (3 << 20) + 6] + [256 << 10] * 20


def test_checksum_of_a_long_payload_in_uneven_writes(tmp_path, checksum_kernels):
    data = np.random.default_rng(5).integers(-128, 128, sum(LONG_WRITES), dtype=np.int8).tobytes()
    with Writer(tmp_path / "long", "sigmf", "ci8") as w:
        start = 0
        for n in LONG_WRITES:
            w.write_encoded(data[start:start + n])
            start += n
    assert sha512_in_meta(w) == hashlib.sha512(data).hexdigest()
    # Taken up again: the kept samples are read back and hashed the same way.
    keep = len(data) // 2 - 3
    with Writer(tmp_path / "long", "sigmf", "ci8", resume=keep) as w:
        w.write_encoded(b"\x01\x02")
    assert sha512_in_meta(w) == hashlib.sha512(data[:2 * keep] + b"\x01\x02").hexdigest()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count threads")
def test_writes_and_their_checksum_run_on_the_callers_thread(tmp_path):
    def new_threads() -> set[str]:
        return set(os.listdir("/proc/self/task")) - before

    before = set(os.listdir("/proc/self/task"))
    data = bytes(range(256)) * (16 << 10)  # 4 MiB, many times any buffer the hash keeps
    with Writer(tmp_path / "t", "sigmf", "ci8") as w:
        w.write_encoded(data)
        w.write(np.zeros(1 << 20, np.complex64))
        assert not new_threads()
    assert not new_threads()
    assert sha512_in_meta(w) == hashlib.sha512(data + bytes(2 << 20)).hexdigest()


def test_checksum_taken_by_a_lent_thread_is_that_of_the_data(tmp_path, checksum_kernels):
    """Writes that straddle blocks and pieces, over more than one turn of
    the buffer the two threads share, hashed beside the writes: the same
    digest, and the thread back once the capture is closed."""
    sizes = LONG_WRITES * 2
    data = np.random.default_rng(6).integers(-128, 128, sum(sizes), dtype=np.int8).tobytes()
    w = Writer(tmp_path / "lent", "sigmf", "ci8")
    taken: list[bool] = []
    helper = threading.Thread(target=lambda: taken.append(w.take_checksum()))
    helper.start()
    start = 0
    for n in sizes:
        w.write_encoded(data[start:start + n])
        start += n
    w.close()
    helper.join()
    assert taken == [True]
    assert sha512_in_meta(w) == hashlib.sha512(data).hexdigest()


@pytest.mark.parametrize("container", ["blue", "raw", "closed sigmf"])
def test_take_checksum_returns_at_once_where_there_is_none_to_take(tmp_path, container):
    w = Writer(tmp_path / "none", container.split()[-1], "ci16")
    w.write_encoded(bytes(400))
    if container.startswith("closed"):
        w.close()
    assert w.take_checksum() is False
    w.close()


@pytest.mark.parametrize("t0, stamp, seconds", [
    pytest.param(T0, "2023-11-14T22:13:20.250000000Z", T0, id="float"),
    pytest.param(86400, "1970-01-02T00:00:00.000000000Z", 86400.0, id="int"),
    pytest.param(-0.5, "1969-12-31T23:59:59.500000000Z", -0.5, id="before-1970"),
    pytest.param(np.datetime64("2024-01-01T00:00:00.000000001"), "2024-01-01T00:00:00.000000001Z",
                 1704067200.000000001, id="datetime64-ns"),
    pytest.param(dt.datetime(2024, 2, 29, 12, 0, 0, 250000, tzinfo=dt.timezone(dt.timedelta(hours=2))),
                 "2024-02-29T10:00:00.250000000Z", 1709200800.25, id="aware-datetime"),
])
def test_start_time_forms(tmp_path, t0, stamp, seconds):
    with Writer(tmp_path / "t", "sigmf", t0=t0) as w:
        pass
    assert json.loads(Path(w.paths[1]).read_text())["captures"][0]["core:datetime"] == stamp
    with iqfile.Reader(w.paths[0]) as r:
        assert (r.t0, r.t0_source) == (seconds, "sigmf")


BLUE_EPOCH = -631152000  # 1950-01-01T00:00:00Z, a BLUE timecode's 0


@pytest.mark.parametrize("t0", [
    pytest.param(BLUE_EPOCH, id="the-epoch"),
    pytest.param(BLUE_EPOCH - 1, id="a-second-before"),
    pytest.param(dt.datetime(1900, 1, 1, tzinfo=dt.timezone.utc), id="1900"),
])
def test_a_start_time_a_blue_timecode_cannot_hold_is_refused_for_blue_only(tmp_path, t0):
    with pytest.raises(ValueError, match=r"is not after 1950-01-01T00:00:00Z, where a BLUE timecode starts"):
        Writer(tmp_path / "cap.blue", "blue", t0=t0)
    assert list(tmp_path.iterdir()) == []
    with Writer(tmp_path / "cap", "sigmf", t0=t0) as w:
        pass
    with iqfile.Reader(w.paths[0]) as r:
        assert r.t0_source == "sigmf" and r.t0 <= BLUE_EPOCH


@pytest.mark.parametrize("t0, after", [(BLUE_EPOCH + 1, 1.0), (np.datetime64("1950-01-01T00:00:00.000001"), 1e-6)],
                         ids=["a-second-after", "a-microsecond-after"])
def test_a_start_time_just_after_the_blue_epoch_is_kept(tmp_path, t0, after):
    with Writer(tmp_path / "cap.blue", "blue", t0=t0) as w:
        pass
    with iqfile.Reader(w.paths[0]) as r:
        assert r.t0_source == "timecode" and r.t0 == pytest.approx(BLUE_EPOCH + after, rel=0, abs=1e-7)


def test_metadata_joins_global_and_becomes_blue_keywords(tmp_path):
    extra = {"core:hw": "a radio", "acme:gain_db": 12.5, "acme:antenna": 2}
    with Writer(tmp_path / "m", "sigmf", metadata=extra) as w:
        pass
    meta = json.loads(Path(w.paths[1]).read_text())["global"]
    assert {k: meta[k] for k in extra} == extra
    with Writer(tmp_path / "m.blue", "blue", fc=1.5e9, metadata={"GAIN": 12.5, "SITE": "roof"}) as w:
        pass
    with iqfile.Reader(w.paths[0]) as r:
        assert r.keywords == {"FREQ": "1500000000", "GAIN": "12.5", "SITE": "roof"}
        assert (r.fc, r.fc_source) == (1.5e9, "FREQ")


def test_capture_segments_and_annotations_only_where_sigmf_metadata_is(tmp_path):
    with Writer(tmp_path / "r.raw", "raw", "ci16", fs=1e6) as w:
        w.write(np.zeros(10, np.complex64))
        w.annotate("overflow", 3)
        w.flush()  # the annotation is in the metadata before the end
        assert json.loads(Path(w.paths[1]).read_text())["annotations"][0]["core:comment"] == "overflow"
        w.add_capture(fc=2e9, t0=5)
    sidecar = json.loads(Path(w.paths[1]).read_text())
    assert sidecar["global"]["core:dataset"] == "r.raw"
    assert sidecar["captures"][1] == {"core:sample_start": 10, "core:frequency": 2e9,
                                      "core:datetime": "1970-01-01T00:00:05.000000000Z"}
    assert sidecar["annotations"] == [{"core:sample_start": 10, "core:sample_count": 3, "core:comment": "overflow"}]
    for options in (dict(format="blue"), dict(format="raw", sidecar=False)):
        with Writer(tmp_path / "x", overwrite=True, **options) as w:
            with pytest.raises(ValueError, match="SigMF metadata|BLUE header"):
                w.add_capture(fc=1e6)
            with pytest.raises(ValueError, match="SigMF metadata|BLUE header"):
                w.annotate("nothing to hold it")


def test_encoded_samples_are_stored_as_they_are_and_unmetered(tmp_path):
    ints = np.array([32767, -32768, 1, -1, 0, 5], "<i2")
    with Writer(tmp_path / "e", "raw", "ci16", sidecar=False) as w:
        w.track_clipping()
        assert w.write_encoded(ints.tobytes()) == 3
        assert w.write_encoded(memoryview(ints[:2])) == 1
        with pytest.raises(ValueError, match="^6 bytes are not a whole number of ci16 samples of 4 bytes$"):
            w.write_encoded(bytes(6))
        assert (w.samples_written, w.peak_dbfs, w.clip_fraction) == (4, -math.inf, 0.0)
    assert payload_of(w) == ints.tobytes() + ints[:2].tobytes()


# --- a capture that grows ------------------------------------------------------------------------------------------


@pytest.mark.timeout(60)
@pytest.mark.parametrize("container, ending", [("sigmf", "timeout"), ("blue", "eof"), ("blue-detached", "eof"),
                                               ("raw", "timeout")])
def test_a_follower_gets_every_sample_once_then_the_end(tmp_path, container, ending):
    import threading
    import time

    options, _ = CONTAINERS[container]
    x = (np.random.default_rng(3).uniform(-0.9, 0.9, 2 * 20000).astype(np.float32)).view(np.complex64)
    w = Writer(name_for(tmp_path, container), sample_type="ci16", fs=1e6, **options)
    failures: list[BaseException] = []

    sizes = np.random.default_rng(4).integers(1, 3000, 40)
    blocks = np.split(x, np.cumsum(sizes)[np.cumsum(sizes) < len(x)])

    def produce():
        try:
            for block in blocks:
                w.write(block)
                time.sleep(0.005)
            w.close()
        except BaseException as exc:  # reported by the test
            failures.append(exc)

    # The follower opens before any sample exists, as a live consumer does.
    r = iqfile.Reader(w.paths[0])
    r.follow_timeout_ms = 1500 if ending == "timeout" else 20000
    thread = threading.Thread(target=produce)
    thread.start()
    parts = []
    while len(part := r.read_follow(777)):
        parts.append(part)
    thread.join()
    assert not failures
    got = np.concatenate(parts)
    assert r.ending == ending and len(got) == len(x)
    with iqfile.Reader(w.paths[0]) as closed:
        np.testing.assert_array_equal(got, closed.read(len(x)))
    r.close()


# --- failures ----------------------------------------------------------------------------------------------------


@pytest.fixture
def full_disk(tmp_path):
    """(directory, kind): a 64 KiB tmpfs where the machine lets the tests
    mount one ("tmpfs"), else a directory in which the capture's sample file
    is a link to /dev/full ("dev-full"), where every write fails as on a full
    disk."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mnt)],
                             capture_output=True).returncode == 0
    yield mnt, "tmpfs" if mounted else "dev-full"
    if mounted:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


@pytest.mark.parametrize("container", ["sigmf", "blue-detached", "raw"])
def test_a_full_disk_names_the_file_and_leaves_metadata_for_what_is_on_disk(full_disk, container):
    folder, kind = full_disk
    options, _ = CONTAINERS[container]
    base = folder / "cap"
    data_name = {"sigmf": "cap.sigmf-data", "blue-detached": "cap.det", "raw": "cap"}[container]
    if kind == "dev-full":
        (folder / data_name).symlink_to("/dev/full")
    w = Writer(base, sample_type="ci16", fs=1e6, overwrite=True, **options)
    block = np.full(4096, 0.25 - 0.25j, np.complex64)
    with pytest.raises(OSError) as failed:
        for _ in range(64):  # 1 MiB, far more than the disk holds
            w.write(block)
    err = failed.value
    assert (err.errno, err.filename) == (28, str(folder / data_name)), err
    assert w.closed
    with pytest.raises(OSError, match="No space left on device"):
        w.write(block)
    w.close()  # the capture was finished when the write failed

    kept = w.samples_written
    with iqfile.Reader(w.paths[0]) as r:
        assert (r.sample_type, r.fs) == ("ci16", 1e6)
        if kind == "tmpfs":
            assert kept > 0 and (folder / data_name).stat().st_size == kept * 4
            assert r.num_samples == kept and np.all(r.read(kept + 1) == block[0])
    if container == "sigmf":
        # The metadata of the open stands; the final one, with the checksum,
        # replaces it where the disk still has room for it.
        meta = json.loads(Path(w.paths[1]).read_text())["global"]
        on_disk = Path(w.paths[0]).read_bytes() if kind == "tmpfs" else b""
        assert meta["core:datatype"] == "ci16_le"
        assert meta.get("core:sha512", "room" if kind == "tmpfs" else None) in (
            "room", hashlib.sha512(on_disk).hexdigest())


# A process whose files may not grow beyond a limit that ends inside a
# sample: the write stops there, as on a disk that fills mid-block.
SIZE_LIMITED = """
import resource, signal, sys
import numpy as np
from kestrin.wfm import Writer
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path, fmt, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
w = Writer(path, fmt, "ci16", fs=1e6)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    w.write(np.full(1000, 0.5 + 0.25j, np.complex64))
except OSError as exc:
    print(exc.errno, exc.filename, w.samples_written, w.closed)
"""


@pytest.mark.parametrize("fmt, limit, kept", [("sigmf", 1002, 250), ("blue", 512 + 1002, 250), ("raw", 1003, 250)])
def test_a_write_that_stops_inside_a_sample_keeps_whole_samples(tmp_path, fmt, limit, kept):
    done = run_python(SIZE_LIMITED, str(tmp_path / "cap"), fmt, str(limit), cwd=tmp_path)
    errno_, filename, written, closed = done.stdout.split()
    assert (int(errno_), int(written), closed) == (27, kept, "True"), done.stderr  # EFBIG
    data = Path(filename)
    assert data.stat().st_size == (512 if fmt == "blue" else 0) + 4 * kept
    with iqfile.Reader(data) as r:
        assert (r.num_samples, r.trailing_bytes) == (kept, 0)
        assert np.all(r.read(kept) == np.complex64(0.5 + 0.25j))
    if fmt == "sigmf":
        meta = json.loads(data.with_suffix(".sigmf-meta").read_text())
        assert meta["global"]["core:sha512"] == hashlib.sha512(data.read_bytes()).hexdigest()


DROPPED = """
import gc, os, sys
import numpy as np
from kestrin.wfm import Writer
path, fmt, how = sys.argv[1], sys.argv[2], sys.argv[3]
w = Writer(path, fmt, "ci16", fs=1e6)
for _ in range(3):
    w.write(np.full(1000, 0.5j, np.complex64))
if how == "killed":
    os._exit(0)  # no close, no collection: as when the process is killed
del w
gc.collect()
print("collected", flush=True)
"""


@pytest.mark.parametrize("how", ["killed", "collected"])
@pytest.mark.parametrize("fmt", ["sigmf", "blue", "raw"])
def test_a_writer_dropped_without_close_leaves_a_capture_that_opens(tmp_path, fmt, how):
    path = tmp_path / ("cap.blue" if fmt == "blue" else "cap")
    done = run_python(DROPPED, str(path), fmt, how, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    first = {"sigmf": tmp_path / "cap.sigmf-data"}.get(fmt, path)
    with iqfile.Reader(first) as r:
        assert (r.sample_type, r.fs) == ("ci16", 1e6)
        if fmt == "blue" and how == "killed":
            # data_size still 0: a capture being written, which follows.
            assert r.num_samples == 0
            r.follow_timeout_ms = 200
            got = r.read_follow(10000)
            assert len(got) == 3000 and len(r.read_follow(1)) == 0 and r.ending == "timeout"
        else:
            assert r.num_samples == 3000 and np.all(r.read(3000) == np.complex64(0.5j))
    if fmt == "sigmf":
        meta = json.loads((tmp_path / "cap.sigmf-meta").read_text())
        assert ("core:sha512" in meta["global"]) == (how == "collected")


# --- a capture taken up again ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("container", list(CONTAINERS))
def test_a_capture_is_taken_up_after_the_samples_it_keeps(tmp_path, container):
    options, _ = CONTAINERS[container]
    path = name_for(tmp_path, container)
    first = np.full(100, 0.25 + 0.5j, np.complex64)
    with Writer(path, sample_type="ci16", fs=1e6, fc=2e6, **options) as w:
        w.write(first)
    later = np.full(30, -0.5j, np.complex64)
    w = Writer(path, sample_type="ci16", fs=1e6, fc=2e6, resume=60, **options)
    assert w.samples_written == 60
    if container.startswith("blue"):  # being written again: no end marker until close
        with iqfile.Reader(w.paths[0]) as r:
            assert r.num_samples == 0
    w.write(later)
    w.close()
    with iqfile.Reader(w.paths[0]) as r:
        assert (r.num_samples, r.fs, r.fc) == (90, 1e6, 2e6)
        np.testing.assert_array_equal(r.read(90), np.concatenate([first[:60], later]))
    if container == "sigmf":
        meta = json.loads(Path(w.paths[1]).read_text())
        assert meta["global"]["core:sha512"] == hashlib.sha512(Path(w.paths[0]).read_bytes()).hexdigest()


def test_taking_up_a_capture_that_is_not_there_or_too_short_is_refused(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        Writer(tmp_path / "none", "sigmf", resume=0)
    assert missing.value.filename == str(tmp_path / "none.sigmf-data") and list(tmp_path.iterdir()) == []
    with Writer(tmp_path / "short", "blue", "ci8") as w:
        w.write(np.zeros(5, np.complex64))
    before = Path(w.paths[0]).read_bytes()
    with pytest.raises(OSError, match="holds fewer than the 6 samples to keep") as short:
        Writer(tmp_path / "short", "blue", "ci8", resume=6)
    assert short.value.filename == w.paths[0] and Path(w.paths[0]).read_bytes() == before


def first_capture(tmp_path: Path, container: str) -> tuple[Path, dict, np.ndarray]:
    """A ci16 capture of 100 samples at 1 MHz, 2 MHz and T0 (with metadata
    where SigMF keeps it), its container's options and its samples."""
    options, _ = CONTAINERS[container]
    path = name_for(tmp_path, container)
    first = (np.arange(100) / 128 * (1 - 1j)).astype(np.complex64)
    metadata = None if container.startswith("blue") else {"core:author": "first"}
    with Writer(path, sample_type="ci16", fs=1e6, fc=2e6, t0=T0, metadata=metadata, **options) as w:
        w.write(first)
    return path, options, first


def files_in(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


# an option a resume gives unlike the capture, and the refusal's words
CHANGED = {
    "sample type": (dict(sample_type="ci8"), "sample_type ci8 is not the capture's ci16"),
    "byte order": (dict(endian="be"), "endian be is not the capture's le"),
    "rate": (dict(fs=2e6), "fs 2000000 is not the capture's 1000000"),
    "frequency": (dict(fc=5e9), "fc 5000000000 is not the capture's 2000000"),
    "start time": (dict(t0=T0 + 1),
                   "t0 2023-11-14T22:13:21.250000000Z is not the capture's 2023-11-14T22:13:20.250000000Z"),
}


@pytest.mark.parametrize("change, said", CHANGED.values(), ids=CHANGED.keys())
@pytest.mark.parametrize("container", list(CONTAINERS))
def test_a_resume_that_would_reinterpret_the_kept_samples_is_refused(tmp_path, container, change, said):
    path, options, _ = first_capture(tmp_path, container)
    before = files_in(tmp_path)
    with pytest.raises(ValueError, match=f"^resume: {said} "):
        Writer(path, resume=60, **options, **change)
    assert files_in(tmp_path) == before


@pytest.mark.parametrize("given", ["left out", "alike"])
@pytest.mark.parametrize("container", list(CONTAINERS))
def test_a_resume_keeps_what_the_capture_says(tmp_path, container, given):
    path, options, first = first_capture(tmp_path, container)
    alike = dict(sample_type="ci16", endian="le", fs=1e6, fc=2e6, t0=T0) if given == "alike" else {}
    later = np.full(10, 0.5j, np.complex64)
    with Writer(path, resume=60, **options, **alike) as w:
        assert (w.sample_type, w.endian) == ("ci16", "le")
        w.write(later)
    with iqfile.Reader(w.paths[0]) as r:
        assert (r.sample_type, r.num_samples, r.fs, r.fc, r.t0) == ("ci16", 70, 1e6, 2e6, T0)
        np.testing.assert_array_equal(r.read(70), np.concatenate([first[:60], later]))
        if not container.startswith("blue"):
            assert r.metadata["global"]["core:author"] == "first"


def test_a_resume_of_samples_nothing_describes_needs_their_type(tmp_path):
    path = tmp_path / "bare"
    with Writer(path, "raw", "ci16", sidecar=False) as w:
        w.write(np.full(100, 0.25, np.complex64))
    with pytest.raises(ValueError, match=r"has no description of its samples .*: give sample_type"):
        Writer(path, "raw", sidecar=False, resume=60)
    with Writer(path, "raw", "ci16", sidecar=False, resume=60) as w:
        w.write(np.full(10, 0.5, np.complex64))
    assert path.stat().st_size == 70 * 4 and sorted(p.name for p in tmp_path.iterdir()) == ["bare"]


@pytest.mark.parametrize("first, again, said", [
    (dict(format="raw"), dict(format="raw", sidecar=False), "sidecar=False would remove it"),
    (dict(format="raw"), dict(format="blue"), "is a raw capture, not a BLUE one"),
    (dict(format="blue"), dict(format="raw", sample_type="ci16"), "is a BLUE capture, not a raw one"),
], ids=["sidecar-dropped", "raw-as-blue", "blue-as-raw"])
def test_a_resume_in_another_container_is_refused(tmp_path, first, again, said):
    with Writer(tmp_path / "cap", sample_type="ci16", fs=1e6, **first) as w:
        w.write(np.zeros(100, np.complex64))
    before = files_in(tmp_path)
    with pytest.raises(ValueError, match=said):
        Writer(tmp_path / "cap", resume=60, **again)
    assert files_in(tmp_path) == before


def test_segments_and_annotations_at_a_sample_already_written(tmp_path):
    with Writer(tmp_path / "s", "sigmf", fc=1e6) as w:
        w.write(np.zeros(50, np.complex64))
        w.add_capture(fc=2e6, start=20)
        w.annotate("late news", 5, start=10)
        with pytest.raises(ValueError, match="capture segments go in the order of their samples"):
            w.add_capture(fc=3e6, start=19)
        with pytest.raises(ValueError, match="start 51 lies past the next sample, 50"):
            w.annotate("the future", start=51)
    meta = json.loads(Path(w.paths[1]).read_text())
    assert [(c["core:sample_start"], c["core:frequency"]) for c in meta["captures"]] == [(0, 1e6), (20, 2e6)]
    assert [(a["core:sample_start"], a["core:comment"]) for a in meta["annotations"]] == [(10, "late news")]


# --- existing captures ------------------------------------------------------------------------------------------------


def fifo_at(path: Path) -> str:
    os.mkfifo(path)
    return "a FIFO (named pipe)"


def socket_at(path: Path) -> str:
    import socket

    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(path))
    sock.close()
    return "a socket"


# where a file of the capture is not one, made by a function that says what it is
NOT_A_FILE = {
    "fifo-as-samples": (dict(format="raw", sidecar=False), "cap", fifo_at),
    "fifo-as-blue-header": (dict(format="blue", detached=True), "cap.hdr", fifo_at),
    "socket-as-sigmf-data": (dict(format="sigmf"), "cap.sigmf-data", socket_at),
}


@pytest.mark.timeout(30)  # an open that blocks on the FIFO would hang here
@pytest.mark.parametrize("resume", [None, 0], ids=["overwrite", "resume"])
@pytest.mark.parametrize("options, name, make", NOT_A_FILE.values(), ids=NOT_A_FILE.keys())
def test_a_file_of_the_capture_that_is_not_a_regular_file_is_refused(tmp_path, options, name, make, resume):
    kind = make(tmp_path / name)
    with pytest.raises(ValueError, match=f"is {re.escape(kind)}: .*regular file"):
        Writer(tmp_path / "cap", sample_type="ci16", overwrite=resume is None, resume=resume, **options)
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def test_a_device_named_itself_is_refused_and_nothing_lands_beside_it():
    beside = Path("/dev/null.sigmf-meta")
    try:
        with pytest.raises(ValueError, match="^/dev/null is a character device: a capture is written to a regular"):
            Writer("/dev/null", "raw", overwrite=True)
        assert not beside.exists()
    finally:
        if beside.exists():
            beside.unlink()


@pytest.mark.parametrize("options, existing", [
    pytest.param(dict(format="sigmf"), "cap.sigmf-data", id="sigmf-data"),
    pytest.param(dict(format="sigmf"), "cap.sigmf-meta", id="sigmf-meta"),
    pytest.param(dict(format="blue"), "cap", id="blue"),
    pytest.param(dict(format="blue", detached=True), "cap.hdr", id="blue-header"),
    pytest.param(dict(format="blue", detached=True), "cap.det", id="blue-payload"),
    pytest.param(dict(format="raw"), "cap", id="raw"),
    pytest.param(dict(format="raw"), "cap.sigmf-meta", id="raw-sidecar"),
    pytest.param(dict(format="raw", sidecar=False), "cap.sigmf-meta", id="raw-stale-sidecar"),
])
def test_an_existing_capture_is_refused_unless_overwritten(tmp_path, options, existing):
    (tmp_path / existing).write_text("earlier")
    with pytest.raises(FileExistsError) as refused:
        Writer(tmp_path / "cap", **options)
    assert refused.value.filename == str(tmp_path / existing)
    assert [p.name for p in tmp_path.iterdir()] == [existing]
    assert (tmp_path / existing).read_text() == "earlier"

    with Writer(tmp_path / "cap", sample_type="ci8", overwrite=True, **options) as w:
        w.write(np.ones(3, np.complex64) * 0.5)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(Path(p).name for p in w.paths)
    with iqfile.Reader(w.paths[0], sample_type="ci8") as r:
        assert (r.num_samples, r.trailing_bytes) == (3, 0)


# --- arguments and states ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(format="wav"), ValueError, 'format must be one of "sigmf", "blue", "raw", got \'wav\''),
    (dict(sample_type="i16"), ValueError, "sample_type must be one of"),
    (dict(endian="native"), ValueError, "endian must be one of"),
    (dict(fs=0.0), ValueError, "fs must be above 0 Hz"),
    (dict(fs=math.inf), ValueError, "fs inf is not a sample rate"),
    (dict(fs="1e6"), TypeError, "fs must be a number or None"),
    (dict(fc=math.inf), ValueError, "fc inf is not a finite frequency"),
    (dict(t0=dt.datetime(2024, 1, 1)), ValueError, "without a time zone"),
    (dict(t0="2024-01-01"), TypeError, "t0 must be UNIX seconds"),
    (dict(t0=np.datetime64("NaT", "ns")), ValueError, "NaT"),
    (dict(t0=1e12), ValueError, "outside the years 1 to 9999"),
    (dict(metadata={"core:datatype": "ri8"}), ValueError, "core:datatype is the writer's to set"),
    (dict(metadata={"Core:SHA512": "0"}), ValueError, "core:sha512 is the writer's to set"),
    (dict(metadata=[("a", 1)]), TypeError, "metadata must be a dict"),
    (dict(metadata={1: 2}), TypeError, "metadata keys must be str"),
    (dict(metadata={"x": math.nan}), ValueError, "Out of range float values"),
    # What the document would not hold as given: numbers are doubles there, and a NUL ends a text.
    (dict(metadata={"x:y": 10**400}), ValueError, "metadata['x:y'] is an integer beyond 2**53"),
    (dict(metadata={"x:y": [1, {"z": -(2**53) - 1}]}), ValueError, "metadata['x:y'][1]['z'] is an integer beyond"),
    (dict(metadata={"x:y": "a\x00b"}), ValueError, "metadata['x:y'] holds a NUL character"),
    (dict(metadata={"x:\x00": 1}), ValueError, "metadata['x:\\x00'] (its name) holds a NUL character"),
    (dict(format="blue", metadata={"NOTE": "a\x00b"}), ValueError, "metadata['NOTE'] holds a NUL character"),
    (dict(format="blue", metadata={"NOTE": "x" * 90}), ValueError, "keyword area holds 92"),
    (dict(format="blue", fc=1e6, metadata={"FREQ": 2e6}), ValueError, "FREQ is the writer's to set"),
    (dict(format="blue", metadata={"LIST": [1]}), ValueError, "hold text or a number"),
    (dict(format="raw", sidecar=False, fs=1e6), ValueError, "need the sidecar"),
    (dict(format="sigmf", detached=True), ValueError, "detached is for BLUE"),
])
def test_refused_arguments_create_nothing(tmp_path, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        Writer(tmp_path / "cap", **kwargs)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("container", ["sigmf", "raw"])
def test_numbers_reach_the_metadata_exactly(tmp_path, container):
    """Every double as the shortest text that reads back as it, where 15
    digits used to stand for 17."""
    fs, fc, later = 2.0000000000000004e6, 915000000.0000001, -123456789.12345679
    extra = {"x:f": 0.1 + 0.2, "x:n": 2**53, "x:l": [1e300, later, {"y": 5e-324}]}
    with Writer(tmp_path / "cap", container, "ci16", fs=fs, fc=fc, metadata=extra) as w:
        w.write(np.zeros(3, np.complex64))
        w.add_capture(fc=later)
    doc = json.loads(Path(w.paths[-1]).read_text())
    assert doc["global"]["core:sample_rate"] == fs and all(doc["global"][k] == v for k, v in extra.items())
    assert [c.get("core:frequency") for c in doc["captures"]] == [fc, later]
    with iqfile.Reader(w.paths[0]) as r:
        assert (r.fs, r.fc) == (fs, fc)


def test_every_argument_can_be_given_in_the_order_of_the_signature(tmp_path):
    with Writer(tmp_path / "p.blue", "blue", "ci8", "be", 1e3, 2e3, 3, True, {"NOTE": "x"}, False, True) as w:
        pass
    assert (w.format, w.sample_type, w.endian, w.paths) == ("blue", "ci8", "be", (str(tmp_path / "p.hdr"),
                                                                                   str(tmp_path / "p.det")))
    with iqfile.Reader(w.paths[0]) as r:
        assert (r.fs, r.fc, r.t0, r.keywords["NOTE"]) == (1e3, 2e3, 3.0, "x")


def test_a_closed_writer_refuses_writes_and_keeps_its_figures(tmp_path):
    w = Writer(tmp_path / "c", "sigmf", "ci16")
    w.write(np.full(10, 2.0, np.complex64))
    w.close()
    w.close()
    with pytest.raises(RuntimeError, match="^Writer is closed$"):
        w.write(np.zeros(1, np.complex64))
    with pytest.raises(RuntimeError, match="^Writer is closed$"):
        w.flush()
    assert (w.samples_written, w.closed, w.clipped, w.peak_dbfs) == (10, True, True, 20 * math.log10(2.0))
    with pytest.raises(RuntimeError, match="^Writer was never opened$"):
        Writer.__new__(Writer).write(np.zeros(1, np.complex64))
    assert os.path.getsize(w.paths[0]) == 40
