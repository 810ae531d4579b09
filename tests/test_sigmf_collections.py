"""SigMF collections and archives of several recordings, as the `sigmf`
package writes their parts: a collection opens as its streams by name,
each a Reader, with the offsets that align them in time; an archive of
several recordings opens one of them by name."""

from __future__ import annotations

import datetime as dt
import io
import json
import tarfile
from pathlib import Path

import numpy as np
import pytest
import sigmf
from sigmf import SigMFCollection, SigMFFile

import iqfile
from test_cli import kestrin

T0 = 1741064767_123456789  # 2025-03-04T05:06:07.123456789Z of stream "a"
US = 1000
# name: (start after a's, rate); the samples of each count microseconds
# from a's start, so that aligned reads find equal values.
STREAMS = {"a": (0, 1e6), "b": (250 * US, 1e6), "c": (40 * US, 1e6)}
N = 1000


def stamp(ns: int) -> str:
    secs, rest = divmod(ns, 10**9)
    return dt.datetime.fromtimestamp(secs, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + f".{rest:09d}Z"


def write_recording(folder: Path, name: str, after_ns: int, fs: float) -> np.ndarray:
    """A ci16 recording whose sample i holds (microseconds since a's start) / 2^15."""
    us = after_ns // US + np.arange(N)
    comps = np.stack([us, -us], axis=1).astype("<i2").reshape(-1)
    (folder / f"{name}.sigmf-data").write_bytes(comps.tobytes())
    meta = SigMFFile(data_file=str(folder / f"{name}.sigmf-data"), global_info={
        sigmf.DATATYPE_KEY: "ci16_le", sigmf.SAMPLE_RATE_KEY: fs, sigmf.VERSION_KEY: "1.2.0"})
    meta.add_capture(0, metadata={sigmf.DATETIME_KEY: stamp(T0 + after_ns), sigmf.FREQUENCY_KEY: 915e6})
    meta.tofile(str(folder / name))
    return (comps.astype(np.float32) / 32768).view(np.complex64)


@pytest.fixture
def collection(tmp_path, monkeypatch):
    expected = {name: write_recording(tmp_path, name, after, fs) for name, (after, fs) in STREAMS.items()}
    monkeypatch.chdir(tmp_path)  # the package names each stream as its metadata file was given
    SigMFCollection([f"{n}.sigmf-meta" for n in STREAMS]).tofile("array")
    return tmp_path / "array.sigmf-collection", expected


def archive_of(tmp_path: Path, names, out: str, extra: dict[str, bytes] | None = None) -> Path:
    """One tar of what the sigmf package archives for each recording
    (a folder per recording), with EXTRA members beside them."""
    path = tmp_path / out
    with tarfile.open(path, "w") as tar:
        for name in names:
            sigmf.fromfile(str(tmp_path / name)).archive(str(tmp_path / f"{name}-alone.sigmf"))
            with tarfile.open(tmp_path / f"{name}-alone.sigmf") as one:
                for m in one.getmembers():
                    m.name = m.name.replace(f"{name}-alone", name)
                    tar.addfile(m, one.extractfile(m) if m.isfile() else None)
        for member, data in (extra or {}).items():
            info = tarfile.TarInfo(member)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return path


def check_streams(c, expected) -> None:
    assert list(c) == list(STREAMS) and len(c) == 3 and c.names == ("a", "b", "c")
    for name, x in expected.items():
        r = c[name]
        assert (r.file_type, r.num_samples, r.fs, r.fc) == ("sigmf", N, 1e6, 915e6)
        np.testing.assert_array_equal(r.read(N), x)
        r.reset()
    assert c.start_ns == {n: T0 + after for n, (after, _) in STREAMS.items()}
    assert (c.earliest_ns, c.latest_ns) == (T0, T0 + 250 * US)
    assert c.offsets == {"a": 0, "b": 250, "c": 40}
    # Read from the latest start on, every stream gives the same instants.
    firsts = set()
    for name in c:
        c[name].seek(c.latest_offset(name))
        firsts.add(float(c[name].read(1)[0].real))
    assert firsts == {250 / 32768}


def test_a_collection_opens_as_its_streams_by_name(collection):
    path, expected = collection
    with iqfile.Collection(path) as c:
        check_streams(c, expected)
        assert c.metadata["collection"]["core:streams"][1]["name"] == "b"
        with pytest.raises(KeyError, match="'d' is no stream of .*: its streams are a, b, c"):
            c["d"]
    with pytest.raises(RuntimeError):
        c["a"].read(1)  # closed with the collection


def test_an_archive_holding_a_collection_opens_the_same(collection, tmp_path):
    path, expected = collection
    archive = archive_of(tmp_path, STREAMS, "array.sigmf", {"array.sigmf-collection": path.read_bytes()})
    with iqfile.Collection(archive) as c:
        check_streams(c, expected)


@pytest.mark.parametrize("recording", ["b", "b/b"], ids=["by-name", "by-member"])
def test_one_recording_of_an_archive_of_several_opens_by_name(collection, tmp_path, recording):
    _, expected = collection
    archive = archive_of(tmp_path, STREAMS, "three.sigmf")
    with iqfile.Reader(archive, recording=recording) as r:
        assert (r.file_type, r.t0_ns) == ("sigmf", T0 + 250 * US)
        np.testing.assert_array_equal(r.read(N + 1), expected["b"])
    np.testing.assert_array_equal(sigmf.fromfile(str(tmp_path / "b")).read_samples().astype(np.complex64),
                                  expected["b"])


@pytest.mark.parametrize("open_it, reason", [
    (lambda p: iqfile.Reader(p / "three.sigmf"), "{p}/three.sigmf holds 3 recordings (a, b, c): give recording= "
                                                 "to open one of them"),
    (lambda p: iqfile.Reader(p / "three.sigmf", recording="d"), "{p}/three.sigmf holds no recording d: its "
                                                                 "recordings are a, b, c"),
    (lambda p: iqfile.Reader(p / "a.sigmf-data", recording="a"), "{p}/a.sigmf-data is no SigMF archive: recording= "
                                                                  "names one of the recordings an archive holds"),
], ids=["none-named", "not-there", "not-an-archive"])
def test_archive_recording_refusals_name_the_recordings(collection, tmp_path, open_it, reason):
    archive_of(tmp_path, STREAMS, "three.sigmf")
    with pytest.raises(ValueError) as info:
        open_it(tmp_path)
    assert str(info.value.__cause__) == reason.format(p=tmp_path)


@pytest.mark.parametrize("change, message", [
    (lambda doc, p: (p / "b.sigmf-meta").unlink(), "stream 'b' cannot be opened"),
    (lambda doc, p: doc["collection"]["core:streams"].append({"name": "a"}), "stream 'a' is listed twice"),
    (lambda doc, p: doc["collection"].pop("core:streams"), "lists no streams"),
], ids=["missing-recording", "listed-twice", "no-streams"])
def test_a_collection_that_cannot_be_read_is_refused_saying_why(collection, change, message):
    path, _ = collection
    doc = json.loads(path.read_text())
    change(doc, path.parent)
    path.write_text(json.dumps(doc))
    with pytest.raises(ValueError, match=message):
        iqfile.Collection(path)


def test_info_lists_the_streams(collection):
    path, _ = collection
    text = kestrin("info", path, check_rc=0).stdout
    assert "collection of 3 streams" in text
    rows = [ln.split() for ln in text.splitlines() if ln.startswith("    ")]
    assert [r[0] for r in rows] == ["a", "b", "c"]
    assert [r[-1] for r in rows] == ["0", "250", "40"]
    info = json.loads(kestrin("info", path, "--json", check_rc=0).stdout)
    assert [(s["name"], s["offset"], s["t0_ns"], s["num_samples"]) for s in info["streams"]] == [
        ("a", 0, T0, N), ("b", 250, T0 + 250 * US, N), ("c", 40, T0 + 40 * US, N)]


def test_the_command_reads_one_recording_of_an_archive_by_name(collection, tmp_path):
    archive_of(tmp_path, STREAMS, "three.sigmf")
    info = json.loads(kestrin("info", tmp_path / "three.sigmf", "--recording", "c", "--json", check_rc=0).stdout)
    assert (info["t0_ns"], info["num_samples"]) == (T0 + 40 * US, N)
    proc = kestrin("convert", tmp_path / "three.sigmf", tmp_path / "out", check_rc=1)
    assert "holds 3 recordings (a, b, c)" in proc.stderr
