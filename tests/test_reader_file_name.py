"""The file name as a hint: a headerless capture opened without a sample
type reads as its suffix says, and the reader tells where its type came
from."""

from __future__ import annotations

import json

import numpy as np
import pytest

import iqfile
from iqfile import Reader, Writer
from bluefile import write_attached


def iq(n: int = 64) -> np.ndarray:
    t = np.arange(n)
    return (0.5 * np.exp(2j * np.pi * t / 16)).astype(np.complex64)


def as_ints(x: np.ndarray, dtype: str) -> np.ndarray:
    scale = 2.0 ** (np.dtype(dtype).itemsize * 8 - 1)
    comps = np.empty(2 * len(x), np.float64)
    comps[0::2], comps[1::2] = x.real, x.imag
    return np.round(comps * scale).astype(dtype)


# suffix, sample type read, how numpy writes the file
NAMED = [
    (".cs16", "ci16", lambda x: as_ints(x, "<i2")),
    (".sc16", "ci16", lambda x: as_ints(x, "<i2")),
    (".c16", "ci16", lambda x: as_ints(x, "<i2")),
    (".cs8", "ci8", lambda x: as_ints(x, "i1")),
    (".c8", "ci8", lambda x: as_ints(x, "i1")),
    (".cf32", "cf32", lambda x: x.astype("<c8")),
    (".fc32", "cf32", lambda x: x.astype("<c8")),
    (".cfile", "cf32", lambda x: x.astype("<c8")),
    (".cf64", "cf64", lambda x: x.astype("<c16")),
    (".cs32", "ci32", lambda x: as_ints(x, "<i4")),
    (".CS16", "ci16", lambda x: as_ints(x, "<i2")),
]


@pytest.mark.parametrize("suffix, stype, encode", NAMED, ids=[n[0] for n in NAMED])
def test_a_suffix_that_names_a_type_reads_as_that_type(tmp_path, suffix, stype, encode):
    x = iq()
    path = tmp_path / f"rx{suffix}"
    encode(x).tofile(path)
    with Reader(path) as r:
        assert (r.file_type, r.sample_type, r.sample_type_source) == ("raw", stype, "file name")
        assert (r.num_samples, r.trailing_bytes) == (len(x), 0)
        np.testing.assert_allclose(r.read(len(x)), x, atol=1.0 / 120)


@pytest.mark.parametrize("suffix, stype", [(".cu8", "cu8"), (".u8", "cu8"), (".cu16", "cu16")])
def test_unsigned_suffixes_read_as_the_hint_would(tmp_path, suffix, stype):
    path = tmp_path / f"rx{suffix}"
    np.random.default_rng(2).integers(0, 255, 256, dtype=np.uint8).tofile(path)
    with Reader(path) as by_name, Reader(path, stype) as by_hint:
        assert (by_name.sample_type, by_name.sample_type_source) == (stype, "file name")
        np.testing.assert_array_equal(by_name.read(1000), by_hint.read(1000))


def test_an_explicit_hint_and_a_sidecar_win_over_the_name(tmp_path):
    x = iq()
    path = tmp_path / "rx.cs16"
    x.astype("<c8").tofile(path)
    with Reader(path, "cf32") as r:
        assert (r.sample_type, r.sample_type_source, r.num_samples) == ("cf32", "hint", len(x))
        np.testing.assert_array_equal(r.read(len(x)), x)
    (tmp_path / "rx.cs16.sigmf-meta").write_text(json.dumps({"global": {"core:datatype": "cf32_le"}}))
    with Reader(path) as r:
        assert (r.sample_type, r.sample_type_source) == ("cf32", "content")
        np.testing.assert_array_equal(r.read(len(x)), x)


@pytest.mark.parametrize("name, hint, source", [
    pytest.param("rx.dat", "auto", "default", id="no-suggestion"),
    pytest.param("dir.cs16/rx", "auto", "default", id="dot-in-a-folder-only"),
    pytest.param("rx.dat", "ci16", "hint", id="hint"),
])
def test_where_the_type_of_a_headerless_capture_came_from(tmp_path, name, hint, source):
    path = tmp_path / name
    path.parent.mkdir(exist_ok=True)
    np.zeros(8, "<i2").tofile(path)
    with Reader(path, hint) as r:
        assert r.sample_type_source == source
        assert r.sample_type == ("cf32" if hint == "auto" else hint)


def test_a_capture_that_declares_its_type_says_content_whatever_its_name(tmp_path):
    path = tmp_path / "rx.cs16"
    write_attached(path, np.zeros(16, "<f4").tobytes(), format="CF")
    with Reader(path) as r:
        assert (r.file_type, r.sample_type, r.sample_type_source) == ("blue", "cf32", "content")
    with Reader(path, "ci16") as r:
        assert (r.sample_type, r.sample_type_source) == ("cf32", "content")


def test_the_table_of_names_is_the_readers():
    table = dict(iqfile.FILE_NAME_TYPES)
    assert table[".cs16"] == table[".sc16"] == "ci16" and table[".cfile"] == "cf32"
    readable = {row[0] for row in iqfile.SAMPLE_TYPES}
    assert set(table.values()) <= readable


def test_the_container_table_names_what_reader_and_writer_say(tmp_path):
    rows = {c["name"]: c for c in iqfile.CONTAINERS}
    assert [c["number"] for c in iqfile.CONTAINERS] == list(range(len(iqfile.CONTAINERS)))
    assert {n for n, c in rows.items() if c["writable"]} == {"raw", "blue", "sigmf"}
    for name in ("raw", "blue", "sigmf"):
        with Writer(tmp_path / f"c-{name}", name, fs=1e6) as w:
            w.write(np.zeros(4, np.complex64))
            paths = w.paths
        assert w.format == name
        data = next(p for p in paths if not p.endswith((".sigmf-meta", ".hdr")))
        with Reader(data) as r:
            assert r.file_type == name
            # the files read are those the table says, in its order of roles
            assert [f.role for f in r.files] == [role for role in rows[name]["roles"] if role != "archive"]
    assert rows["blue"]["one_tuning_per_file"] and rows["blue"]["end_marker"] and not rows["blue"]["annotations"]
    assert rows["sigmf"]["segments"] and rows["sigmf"]["annotations"] and not rows["sigmf"]["end_marker"]
    with pytest.raises(TypeError):
        rows["raw"]["writable"] = False
