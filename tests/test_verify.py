"""Checksums: Reader.verify() against the core:sha512 of recordings written
by the sigmf package and by the capture writer, and after bytes of the
dataset changed; `kestrin info --verify` and `kestrin convert --verify`."""

from __future__ import annotations

import json

import numpy as np
import pytest
import sigmf
from sigmf import SigMFFile

import iqfile
from iqfile import Reader
from test_cli import kestrin

X = (np.arange(4000, dtype=np.float32) % 61 / 64).astype(np.complex64) * (1 - 0.5j)


def sigmf_recording(tmp_path, name="rec"):
    data = tmp_path / f"{name}.sigmf-data"
    (np.round(X.view(np.float32) * 32767)).astype("<i2").tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={sigmf.DATATYPE_KEY: "ci16_le", sigmf.VERSION_KEY: "1.2.0"})
    meta.add_capture(0, metadata={})
    meta.tofile(str(tmp_path / name))
    assert "core:sha512" in meta.get_global_info()
    return data


def writer_recording(tmp_path, name="ours", **kwargs):
    with iqfile.Writer(tmp_path / name, "sigmf", "ci16", **kwargs) as w:
        w.write(X if "channels" not in kwargs else np.stack([X, -X], axis=1))
    return tmp_path / f"{name}.sigmf-data"


def flip(path, at: int) -> None:
    data = bytearray(path.read_bytes())
    data[at] ^= 0x01
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("make", [sigmf_recording, writer_recording,
                                  lambda t: writer_recording(t, channels=2)], ids=["sigmf-package", "writer", "two-channels"])
def test_a_recording_verifies_until_a_byte_of_its_dataset_changes(tmp_path, make):
    data = make(tmp_path)
    with Reader(data, channel=0) as r:
        head = r.read(10)
        assert r.verify() is True
        assert r.position == 10  # the reads go on where they were
        np.testing.assert_array_equal(np.concatenate([head, r.read(10**6)]), r[:])
    for at in (0, data.stat().st_size // 2, data.stat().st_size - 1):
        flip(data, at)
        with Reader(data, channel=0) as r:
            assert r.verify() is False, at
        flip(data, at)
    with Reader(tmp_path / data.name.replace("sigmf-data", "sigmf-meta"), channel=0) as r:
        assert r.verify() is True


def test_an_archive_verifies_its_member_not_the_archive(tmp_path):
    sigmf_recording(tmp_path)
    archive = tmp_path / "rec.sigmf"
    sigmf.sigmffile.fromfile(str(tmp_path / "rec")).archive(str(archive))
    with Reader(archive) as r:
        assert r.verify() is True
    raw = bytearray(archive.read_bytes())
    member = raw.find(np.round(X.view(np.float32)[:8] * 32767).astype("<i2").tobytes())
    assert member > 0
    raw[member + 100] ^= 0x04
    archive.write_bytes(bytes(raw))
    with Reader(archive) as r:
        assert r.verify() is False


@pytest.mark.parametrize("declared, verdict", [
    (lambda digest: digest.upper(), True),  # the same digest in capitals
    (lambda digest: digest[:-1], False),
    (lambda digest: 12345, False),  # a checksum that is no text matches nothing
])
def test_declared_checksums(tmp_path, declared, verdict):
    data = sigmf_recording(tmp_path)
    meta_path = tmp_path / "rec.sigmf-meta"
    meta = json.loads(meta_path.read_text())
    meta["global"]["core:sha512"] = declared(meta["global"]["core:sha512"])
    meta_path.write_text(json.dumps(meta))
    with Reader(data) as r:
        assert r.verify() is verdict


def test_captures_without_a_checksum_say_none(tmp_path):
    raw = tmp_path / "cap.cf32"
    X.tofile(raw)
    with iqfile.Writer(tmp_path / "cap.blue", "blue", "ci16") as w:
        w.write(X)
    for path in (raw, tmp_path / "cap.blue"):
        with Reader(path) as r:
            assert r.verify() is None


# --- the command ---------------------------------------------------------------------------------

def test_info_verify_says_whether_it_matches(tmp_path):
    data = writer_recording(tmp_path, channels=2)
    proc = kestrin("info", data, "--verify", check_rc=0)
    assert "checksum       matches core:sha512" in proc.stdout
    assert "channels       2: 0, 1" in proc.stdout and "samples        4,000 per channel" in proc.stdout
    info = json.loads(kestrin("info", data, "--verify", "--json", check_rc=0).stdout)
    assert (info["verified"], info["num_channels"]) == (True, 2)
    assert "verified" not in json.loads(kestrin("info", data, "--json", check_rc=0).stdout)
    flip(data, 1234)
    proc = kestrin("info", data, "--verify", check_rc=1)
    assert "DOES NOT MATCH core:sha512" in proc.stdout
    assert "does not match its core:sha512: the dataset has changed since it was written" in proc.stderr
    raw = tmp_path / "cap.cf32"
    X.tofile(raw)
    assert "checksum       none declared (no core:sha512 to check)" in kestrin("info", raw, "--verify",
                                                                               check_rc=0).stdout


def test_convert_verify_converts_only_what_matches(tmp_path):
    data = writer_recording(tmp_path)
    proc = kestrin("convert", data, tmp_path / "out", "--verify", "--json", check_rc=0)
    assert json.loads(proc.stdout)["verified"] is True
    proc = kestrin("convert", data, tmp_path / "out", "--verify", "--force", check_rc=0)
    assert "checksum matches core:sha512" in proc.stderr
    flip(data, 999)
    proc = kestrin("convert", data, tmp_path / "bad", "--verify", check_rc=1)
    assert "does not match its core:sha512: the dataset has changed since it was written; nothing converted" in \
        proc.stderr
    assert not list(tmp_path.glob("bad*"))
    proc = kestrin("convert", data, tmp_path / "f", "--verify", "--follow", check_rc=1)
    assert "--verify checks a finished capture" in proc.stderr
