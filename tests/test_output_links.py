"""Names in the output folder that someone else may have made or taken: a
link at a capture's own name, or at a name its metadata could be written
under first; a file removed, replaced or cut while it was written. Writing
a capture changes the files it names, never what a link points to, and
closing it says so when what it wrote is not there."""

from __future__ import annotations

import json
import os
from pathlib import Path

import numpy as np
import pytest

import iqfile
from kestrin.wfm import Writer
from test_cli import kestrin
from test_stored import indexed, make_store

VICTIM = b"not a capture: nobody may write here\n"

# The files of each container a writer replaces when told to overwrite.
REPLACED = {
    "sigmf": (dict(format="sigmf"), ["cap.sigmf-data", "cap.sigmf-meta"]),
    "blue-detached": (dict(format="blue", detached=True), ["cap.hdr", "cap.det"]),
    "raw": (dict(format="raw"), ["cap", "cap.sigmf-meta"]),
}


def victim(tmp_path: Path, name: str = "victim") -> Path:
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    target = elsewhere / name
    target.write_bytes(VICTIM)
    return target


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


@pytest.mark.parametrize("container", list(REPLACED))
def test_overwrite_replaces_a_linked_name_and_never_its_target(tmp_path, container):
    options, names = REPLACED[container]
    out = tmp_path / "out"
    out.mkdir()
    targets = {}
    for name in names:
        targets[name] = victim(tmp_path, name)
        (out / name).symlink_to(targets[name])
    x = np.full(100, 0.5 - 0.25j, np.complex64)
    with Writer(out / "cap", sample_type="ci16", fs=1e6, overwrite=True, **options) as w:
        w.write(x)
    assert all(t.read_bytes() == VICTIM for t in targets.values())
    assert all(not (out / n).is_symlink() and (out / n).is_file() for n in names)
    with iqfile.Reader(w.paths[0]) as r:
        assert r.num_samples == 100 and np.all(r.read(100) == x)
    assert leftovers(out) == []


# The names the metadata used to be written under before it replaced the
# real one: a link there was followed, with or without --force.
@pytest.mark.parametrize("fmt, planted", [
    pytest.param("sigmf", "out.sigmf-meta.tmp", id="sigmf"),
    pytest.param("raw", "out.raw.sigmf-meta.tmp", id="raw"),
])
@pytest.mark.parametrize("force", [False, True], ids=["plain", "force"])
def test_a_link_where_the_metadata_is_first_written_leads_nowhere(tmp_path, fmt, planted, force):
    src = tmp_path / "src"
    with Writer(src, "sigmf", "ci16", fs=1e6) as w:
        w.write(np.full(50, 0.25, np.complex64))
    target = victim(tmp_path)
    (tmp_path / planted).symlink_to(target)
    out = tmp_path / ("out.raw" if fmt == "raw" else "out")
    kestrin("convert", f"{src}.sigmf-data", out, "--format", fmt, *(["--force"] if force else []), check_rc=0)
    assert target.read_bytes() == VICTIM
    assert (tmp_path / planted).is_symlink()  # untouched as well
    meta = tmp_path / ("out.raw.sigmf-meta" if fmt == "raw" else "out.sigmf-meta")
    assert json.loads(meta.read_text())["global"]["core:datatype"] == "ci16_le"
    assert leftovers(tmp_path) == [planted]


def test_a_link_where_the_durable_place_is_first_written_leads_nowhere(nats_server_factory, tmp_path):
    js = nats_server_factory(jetstream=True)
    ep, out = js.endpoint("placed"), tmp_path / "rx"
    make_store(js.url, "placed")
    indexed(ep, 4)
    target = victim(tmp_path)
    (tmp_path / "rx.kestrin-place.tmp").symlink_to(target)
    kestrin("record", ep, out, "--durable", "p", "--from-start", "--until-eos", check_rc=0)
    assert target.read_bytes() == VICTIM
    assert json.loads(Path(f"{out}.kestrin-place").read_text())["consumer"] == "p"
    assert leftovers(tmp_path) == ["rx.kestrin-place.tmp"]


def _remove(path: Path) -> None:
    path.unlink()


def _replace(path: Path) -> None:
    path.unlink()
    path.write_bytes(bytes(4096))


def _cut(path: Path) -> None:
    os.truncate(path, 100)


# (container, the file that is taken away, what is done to it)
GONE = [
    pytest.param("sigmf", "cap.sigmf-data", _remove, id="sigmf-data-removed"),
    pytest.param("sigmf", "cap.sigmf-data", _replace, id="sigmf-data-replaced"),
    pytest.param("blue", "cap", _remove, id="blue-removed"),
    pytest.param("blue", "cap", _cut, id="blue-cut"),
    pytest.param("blue-detached", "cap.hdr", _remove, id="blue-header-removed"),
    pytest.param("raw", "cap", _replace, id="raw-replaced"),
]
CONTAINER_OPTIONS = {"sigmf": dict(format="sigmf"), "blue": dict(format="blue"),
                     "blue-detached": dict(format="blue", detached=True), "raw": dict(format="raw")}


@pytest.mark.parametrize("container, taken, how", GONE)
def test_closing_a_capture_whose_file_is_gone_fails_naming_it(tmp_path, container, taken, how):
    w = Writer(tmp_path / "cap", sample_type="ci16", fs=1e6, **CONTAINER_OPTIONS[container])
    w.write(np.full(1000, 0.5, np.complex64))
    how(tmp_path / taken)
    with pytest.raises(OSError) as failed:
        w.close()
    assert failed.value.filename == str(tmp_path / taken)
    assert "written" in str(failed.value)
    assert w.closed
