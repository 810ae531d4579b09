"""SigMF read as the standard writes it: the .sigmf-meta path, archives,
non-conforming datasets, header and trailing bytes, channel counts, and the
whole metadata document. Recordings come from the sigmf package wherever it
can write them, and its own reader is the reference for what they hold."""

from __future__ import annotations

import io
import json
import tarfile
import wave

import numpy as np
import pytest
import sigmf
from sigmf import SigMFFile

import iqfile

OPEN_ERROR = (
    "cannot open capture: no such file, unrecognised file type, or an unsupported "
    "BLUE format mode (only S and C are supported)"
)


def cause_of(path) -> str:
    with pytest.raises(ValueError) as e:
        iqfile.Reader(path)
    assert str(e.value) == OPEN_ERROR
    assert type(e.value.__cause__) is ValueError
    return str(e.value.__cause__)


def samples_of(datatype: str, n: int) -> np.ndarray:
    """n samples as the dataset holds them (interleaved components)."""
    rng = np.random.default_rng(n)
    if datatype.startswith("ci16"):
        return rng.integers(-32768, 32768, 2 * n).astype(np.int16)
    if datatype.startswith("rf32"):
        return rng.standard_normal(n).astype(np.float32)
    return rng.standard_normal(2 * n).astype(np.float32)


def unit_scale(datatype: str, comps: np.ndarray) -> np.ndarray:
    """What the reader delivers for those components."""
    if datatype.startswith("ci16"):
        return (comps.astype(np.float32) * np.float32(2**-15)).view(np.complex64)
    if datatype.startswith("rf32"):
        return comps.astype(np.complex64)
    return comps.view(np.complex64)


def recording(tmp_path, datatype="cf32_le", n=5, name="rec", annotations=()) -> tuple[SigMFFile, np.ndarray]:
    """A recording written by the sigmf package: name.sigmf-data and name.sigmf-meta."""
    comps = samples_of(datatype, n)
    data = tmp_path / f"{name}.sigmf-data"
    comps.tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={
        sigmf.DATATYPE_KEY: datatype, sigmf.SAMPLE_RATE_KEY: 48000.0, sigmf.VERSION_KEY: "1.2.0"})
    meta.add_capture(0, metadata={sigmf.FREQUENCY_KEY: 915e6, sigmf.DATETIME_KEY: "2024-05-06T07:08:09Z"})
    for start, label in annotations:
        meta.add_annotation(start, 1, metadata={"core:label": label})
    meta.tofile(str(tmp_path / name))
    return meta, unit_scale(datatype, comps)


def read_all(r: iqfile.Reader) -> np.ndarray:
    return r.read(10**6)


DATATYPES = ["cf32_le", "ci16_le", "rf32_le"]


# --- the .sigmf-meta path ----------------------------------------------------------------------

@pytest.mark.parametrize("datatype", DATATYPES)
def test_meta_path_opens_its_recording(tmp_path, datatype):
    _, expected = recording(tmp_path, datatype, n=7)
    seen = []
    for suffix in (".sigmf-data", ".sigmf-meta"):
        with iqfile.Reader(tmp_path / f"rec{suffix}") as r:
            assert (r.file_type, r.num_samples, r.trailing_bytes) == ("sigmf", 7, 0)
            seen.append((r.sample_type, r.fs, r.fc, r.t0, read_all(r).tobytes()))
    assert seen[0] == seen[1]
    assert seen[1][4] == expected.tobytes()


def test_meta_path_ignores_the_hints_and_never_reads_json_as_samples(tmp_path):
    recording(tmp_path, "ci16_le", n=3)
    with iqfile.Reader(tmp_path / "rec.sigmf-meta", sample_type="cf64", endian="be") as r:
        assert (r.sample_type, r.endian, r.num_samples) == ("ci16", "le", 3)


# --- archives ------------------------------------------------------------------------------

@pytest.mark.parametrize("datatype", DATATYPES)
@pytest.mark.parametrize("n", [1, 129])  # 129 cf32 samples leave tar padding after the member
def test_archive_written_by_the_sigmf_package_reads_in_place(tmp_path, datatype, n):
    meta, expected = recording(tmp_path, datatype, n=n, annotations=[(0, "start")])
    archive = tmp_path / "rec.sigmf"
    meta.tofile(str(archive))
    reference = sigmf.fromfile(str(archive)).read_samples()
    with iqfile.Reader(archive) as r:
        assert (r.file_type, r.num_samples, r.trailing_bytes) == ("sigmf", n, 0)
        assert (r.fs, r.fc, r.t0_source) == (48000.0, 915e6, "sigmf")
        got = read_all(r)
        assert got.tobytes() == expected.tobytes()
        np.testing.assert_allclose(got, reference.astype(np.complex64), rtol=0, atol=1e-7)
        # The padding and the members after the data are never samples.
        assert r.read(1).size == 0
        r.seek(n)
        with pytest.raises(ValueError) as e:
            r.seek(n + 1)
        assert e.value.status == -4 and r.position == n
        r.reset()
        assert r.read_follow(10**6).tobytes() == expected.tobytes()
        assert r.read_follow(1).size == 0 and r.ending == "eof"
        assert r.metadata["annotations"][0]["core:label"] == "start"


def tar_of(tmp_path, members: dict[str, bytes], name="a.sigmf"):
    """An uncompressed tar archive of these members, as Python writes it."""
    path = tmp_path / name
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for member, data in members.items():
            info = tarfile.TarInfo(member)
            info.size = len(data)
            info.mtime = 1714979289.5  # a float mtime makes tarfile write pax headers
            tar.addfile(info, io.BytesIO(data))
    return path


def meta_text(datatype="ci16_le", **global_extra) -> bytes:
    g = {"core:datatype": datatype, "core:version": "1.2.0", **global_extra}
    return json.dumps({"global": g, "captures": [{"core:sample_start": 0}], "annotations": []}).encode()


def test_archive_of_several_recordings_without_recording_is_refused_naming_them(tmp_path):
    path = tar_of(tmp_path, {"a/a.sigmf-meta": meta_text(), "a/a.sigmf-data": b"\0" * 4,
                             "b/b.sigmf-meta": meta_text(), "b/b.sigmf-data": b"\0" * 4})
    assert cause_of(path) == f"{path} holds 2 recordings (a, b): give recording= to open one of them"


@pytest.mark.parametrize("members,reason", [
    ({"x/readme.txt": b"hello"}, "{p} is a tar archive without a .sigmf-meta member: no SigMF recording in it"),
    ({"x/x.sigmf-meta": meta_text()}, "{p} has no member x/x.sigmf-data beside x/x.sigmf-meta"),
    ({"x/x.sigmf-meta": b"{", "x/x.sigmf-data": b""}, "{p}:x/x.sigmf-meta is not JSON (it stops making sense at byte 1)"),
    ({"x/x.sigmf-meta": meta_text("cf16_le"), "x/x.sigmf-data": b""},
     "core:datatype 'cf16_le' is not supported"),
], ids=["no-recording", "no-data-member", "bad-json", "unknown-type"])
def test_archive_refusals(tmp_path, members, reason):
    path = tar_of(tmp_path, members)
    assert cause_of(path) == reason.format(p=path)


def test_archive_is_known_by_its_content_whatever_its_name(tmp_path):
    comps = np.array([16384, -16384, 8192, 0], np.int16)
    path = tar_of(tmp_path, {"r/r.sigmf-meta": meta_text(), "r/r.sigmf-data": comps.tobytes()}, name="capture.tar")
    with iqfile.Reader(path) as r:
        assert (r.file_type, r.sample_type, r.num_samples) == ("sigmf", "ci16", 2)
        np.testing.assert_array_equal(r.read(10), np.array([0.5 - 0.5j, 0.25], np.complex64))


def test_archive_with_a_long_member_name(tmp_path):
    # Names past the 100 bytes of a ustar header travel in a pax record.
    base = "d" * 120 + "/" + "r" * 120
    path = tar_of(tmp_path, {base + ".sigmf-meta": meta_text(), base + ".sigmf-data": b"\1\0\2\0"})
    with iqfile.Reader(path) as r:
        assert r.num_samples == 1


def test_archive_cut_inside_its_data_reads_what_is_there(tmp_path):
    comps = np.arange(1, 21, dtype=np.int16)  # 10 ci16 samples
    path = tar_of(tmp_path, {"r/r.sigmf-meta": meta_text(), "r/r.sigmf-data": comps.tobytes()})
    blob = path.read_bytes()
    offset = blob.index(comps.tobytes())
    path.write_bytes(blob[: offset + 4 * 6 + 2])  # six whole samples and half a seventh
    with iqfile.Reader(path) as r:
        assert (r.num_samples, r.declared_samples, r.trailing_bytes) == (6, 10, 2)
        assert read_all(r).size == 6 and r.position == 6


def test_damaged_tar_header_is_refused(tmp_path):
    path = tar_of(tmp_path, {"r/r.sigmf-meta": meta_text(), "r/r.sigmf-data": b"\0" * 4})
    blob = bytearray(path.read_bytes())
    second = blob.index(b"ustar", 600) - 257  # the header after the first member
    blob[second + 124] ^= 0x01  # its size field, which the checksum covers
    path.write_bytes(bytes(blob))
    assert cause_of(path) == f"{path} has a damaged tar header at byte {second}"


# --- non-conforming datasets (core:dataset) and header and trailing bytes -----------------

def ncd(tmp_path, dataset: str, header: bytes, comps: np.ndarray, trailer: bytes = b"", **global_extra):
    """A hand-written non-conforming dataset: rec.sigmf-meta naming `dataset`."""
    (tmp_path / "samples.bin").write_bytes(header + comps.tobytes() + trailer)
    doc = {"global": {"core:datatype": "cf32_le", "core:version": "1.2.0", "core:dataset": dataset,
                      "core:trailing_bytes": len(trailer), **global_extra},
           "captures": [{"core:sample_start": 0, "core:header_bytes": len(header)}], "annotations": []}
    meta = tmp_path / "rec.sigmf-meta"
    meta.write_text(json.dumps(doc))
    return meta


def test_non_conforming_dataset_reads_between_header_and_trailer(tmp_path):
    comps = np.arange(12, dtype=np.float32) / 4
    meta = ncd(tmp_path, "samples.bin", b"H" * 44, comps, b"T" * 5)
    with iqfile.Reader(meta) as r:
        assert (r.file_type, r.num_samples, r.trailing_bytes) == ("sigmf", 6, 0)
        got = read_all(r)
        assert got.tobytes() == comps.tobytes()
        assert r.read(1).size == 0
        r.seek(6)
        with pytest.raises(ValueError):
            r.seek(7)
    np.testing.assert_array_equal(got, sigmf.fromfile(str(meta)).read_samples())


@pytest.mark.parametrize("name", ["sub/samples.bin", "../samples.bin", "/etc/hostname", "..", ".", "", "a\\b"])
def test_dataset_names_that_leave_the_folder_are_refused(tmp_path, name):
    meta = ncd(tmp_path, name, b"", np.zeros(2, np.float32))
    quoted = "'" + name.replace("\\", "\\x5c") + "'"
    assert cause_of(meta) == f"core:dataset {quoted} is refused: only a file name beside the metadata is read"


def test_dataset_that_is_missing_or_not_a_name(tmp_path):
    meta = ncd(tmp_path, "other.bin", b"", np.zeros(2, np.float32))
    assert cause_of(meta) == f"core:dataset names other.bin, which is not beside {meta}"
    meta = ncd(tmp_path, "x", b"", np.zeros(2, np.float32))
    doc = json.loads(meta.read_text())
    doc["global"]["core:dataset"] = 5
    meta.write_text(json.dumps(doc))
    assert cause_of(meta) == "core:dataset is not a file name"


def data_recording(tmp_path, payload: bytes, captures, **global_extra):
    (tmp_path / "rec.sigmf-data").write_bytes(payload)
    g = {"core:datatype": "ci16_le", "core:version": "1.2.0", **global_extra}
    (tmp_path / "rec.sigmf-meta").write_text(json.dumps({"global": g, "captures": captures}))
    return tmp_path / "rec.sigmf-data"


@pytest.mark.parametrize("header,trailing,size,samples,trailing_bytes", [
    (0, 0, 16, 4, 0),
    (4, 0, 16, 3, 0),
    (3, 0, 16, 3, 1),
    (0, 4, 16, 3, 0),
    (4, 6, 16, 1, 2),
    (8, 8, 16, 0, 0),
])
def test_header_and_trailing_bytes_are_never_samples(tmp_path, header, trailing, size, samples, trailing_bytes):
    payload = bytes(range(size))
    path = data_recording(tmp_path, payload, [{"core:sample_start": 0, "core:header_bytes": header}],
                          **{"core:trailing_bytes": trailing})
    with iqfile.Reader(path) as r:
        assert (r.num_samples, r.trailing_bytes) == (samples, trailing_bytes)
        got = read_all(r)
    comps = np.frombuffer(payload[header: header + 4 * samples], "<i2")
    np.testing.assert_array_equal(got, (comps.astype(np.float32) * np.float32(2**-15)).view(np.complex64))


@pytest.mark.parametrize("captures,global_extra,reason", [
    ([{"core:header_bytes": 10}], {"core:trailing_bytes": 7},
     "core:header_bytes 10 and core:trailing_bytes 7 do not fit the 16-byte dataset {p}"),
    ([{"core:header_bytes": -1}], {}, "core:header_bytes is not a byte count (a whole number of bytes, 0 or more)"),
    ([{"core:header_bytes": 1.5}], {}, "core:header_bytes is not a byte count (a whole number of bytes, 0 or more)"),
    ([{"core:header_bytes": "4"}], {}, "core:header_bytes is not a byte count (a whole number of bytes, 0 or more)"),
    ([], {"core:trailing_bytes": True}, "core:trailing_bytes is not a byte count (a whole number of bytes, 0 or more)"),
    ([{"core:sample_start": 0}, {"core:sample_start": 2, "core:header_bytes": 4}], {},
     "captures[1] has core:header_bytes: headers between captures are not read"),
    ([], {"core:num_channels": 4}, "core:num_channels is 4: the recording interleaves 4 channels; choose one with "
                                   "channel= (0 to 3), whose samples are then read (and read_channels() reads all "
                                   "of them)"),
    ([], {"core:num_channels": 0}, "core:num_channels is 0: not a channel count (1 to 65536)"),
    ([], {"core:num_channels": 1.5}, "core:num_channels is 1.5: not a channel count (1 to 65536)"),
    ([], {"core:num_channels": 1e12}, "core:num_channels is 1000000000000: not a channel count (1 to 65536)"),
    ([], {"core:num_channels": "2"}, "core:num_channels is not a number"),
    ([], {"core:metadata_only": True}, "core:metadata_only is true: the recording has no samples"),
], ids=["too-large", "negative", "fraction", "text", "bool", "later-capture", "four-channels-without-channel",
        "zero-channels", "half-channel", "absurd-channels", "channels-text", "metadata-only"])
def test_layouts_that_cannot_be_read_are_refused(tmp_path, captures, global_extra, reason):
    path = data_recording(tmp_path, b"\0" * 16, captures, **global_extra)
    assert cause_of(path) == reason.format(p=path)


def test_one_channel_and_zero_header_bytes_read_as_usual(tmp_path):
    path = data_recording(tmp_path, b"\0\x40" * 4, [{"core:header_bytes": 0}], **{"core:num_channels": 1})
    with iqfile.Reader(path) as r:
        assert r.num_samples == 2


def test_archive_honours_header_and_trailing_bytes(tmp_path):
    comps = np.array([1, 2, 3, 4, 5, 6], np.int16)
    meta = json.dumps({"global": {"core:datatype": "ci16_le", "core:trailing_bytes": 3},
                       "captures": [{"core:header_bytes": 5}]}).encode()
    path = tar_of(tmp_path, {"r/r.sigmf-meta": meta, "r/r.sigmf-data": b"H" * 5 + comps.tobytes() + b"TTT"})
    with iqfile.Reader(path) as r:
        assert r.num_samples == 3
        np.testing.assert_array_equal(read_all(r), (comps.astype(np.float32) * np.float32(2**-15)).view(np.complex64))


# --- sidecars that lay the samples out ---------------------------------------------------------

def test_wav_file_read_through_a_sidecar_with_header_bytes(tmp_path):
    # 16-bit stereo PCM is ci16 I/Q behind a 44-byte RIFF/WAVE header.
    comps = np.array([[16384, -16384], [8192, 32767], [-32768, 0]], np.int16)
    path = tmp_path / "iq.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(comps.tobytes())
    assert path.read_bytes()[:4] == b"RIFF" and path.stat().st_size == 44 + comps.nbytes
    sidecar = {"global": {"core:datatype": "ci16_le", "core:sample_rate": 48000},
               "captures": [{"core:sample_start": 0, "core:header_bytes": 44}]}
    (tmp_path / "iq.wav.sigmf-meta").write_text(json.dumps(sidecar))
    with iqfile.Reader(path) as r:
        assert (r.file_type, r.num_samples, r.trailing_bytes, r.fs) == ("raw", 3, 0, 48000.0)
        expected = (comps.ravel().astype(np.float32) * np.float32(2**-15)).view(np.complex64)
        np.testing.assert_array_equal(read_all(r), expected)
        assert r.metadata == sidecar


def test_sidecar_that_cannot_be_followed_refuses_the_open(tmp_path):
    path = tmp_path / "cap.raw"
    path.write_bytes(b"\0" * 16)
    side = tmp_path / "cap.raw.sigmf-meta"
    side.write_text(json.dumps({"global": {"core:datatype": "ci16_le", "core:num_channels": 0}}))
    assert cause_of(path) == f"{side}: core:num_channels is 0: not a channel count (1 to 65536)"
    # A CSV capture's rows hold one sample each.
    csv = tmp_path / "cap.csv"
    csv.write_text("1,2\n3,4\n")
    (tmp_path / "cap.csv.sigmf-meta").write_text(json.dumps({"global": {"core:datatype": "ci16_le",
                                                                        "core:num_channels": 2}}))
    assert cause_of(csv) == f"{csv}.sigmf-meta: core:num_channels is 2: a CSV capture holds one channel, a sample to a row"


def test_csv_sidecar_header_bytes_skip_a_preamble(tmp_path):
    path = tmp_path / "cap.csv"
    path.write_text("# taken 2024-05-06\n1,2\n3,4\n")
    side = {"global": {"core:datatype": "cf32_le"}, "captures": [{"core:header_bytes": 19}]}
    (tmp_path / "cap.csv.sigmf-meta").write_text(json.dumps(side))
    with iqfile.Reader(path) as r:
        np.testing.assert_array_equal(r.read(5), np.array([1 + 2j, 3 + 4j], np.complex64))


# --- the whole metadata document -----------------------------------------------------------

def test_metadata_is_the_whole_document(tmp_path):
    meta, _ = recording(tmp_path, "ci16_le", n=4, annotations=[(0, "a"), (2, "b")])
    doc = json.loads((tmp_path / "rec.sigmf-meta").read_text())
    assert [a["core:label"] for a in doc["annotations"]] == ["a", "b"]
    with iqfile.Reader(tmp_path / "rec.sigmf-data") as r:
        assert r.metadata == doc
        first = r.metadata
        first["global"]["core:datatype"] = "changed"
        first["annotations"].clear()
        assert r.metadata == doc  # every access is a new dict
    r.close()
    with pytest.raises(RuntimeError, match="destroyed"):
        r.metadata


def test_metadata_keeps_numbers_and_text_as_written(tmp_path):
    text = ('{"global": {"core:datatype": "ci8", "core:sample_rate": 2, "x:ratio": 0.5, "x:note": "tab\\there"},'
            ' "captures": [{"core:sample_start": 0}, {"core:sample_start": 10, "core:frequency": 1e9}]}')
    (tmp_path / "rec.sigmf-data").write_bytes(b"\0" * 4)
    (tmp_path / "rec.sigmf-meta").write_text(text)
    with iqfile.Reader(tmp_path / "rec.sigmf-data") as r:
        md = r.metadata
    assert md["global"]["core:sample_rate"] == 2 and isinstance(md["global"]["core:sample_rate"], int)
    assert md["global"]["x:note"] == "tab\there"
    assert md["captures"][1]["core:frequency"] == 1e9


def test_metadata_is_empty_without_a_document(tmp_path):
    raw = tmp_path / "cap.raw"
    raw.write_bytes(b"\0" * 8)
    with iqfile.Reader(raw) as r:
        assert r.metadata == {}
    # A sidecar that is refused is no sidecar, and no document either.
    (tmp_path / "cap.raw.sigmf-meta").write_text(json.dumps({"global": {"core:datatype": "cu64_le"}}))
    with iqfile.Reader(raw) as r:
        assert (r.sample_type, r.metadata) == ("cf32", {})
