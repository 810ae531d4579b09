"""`kestrin convert`, run as a user runs it: any capture in, another
container or sample type out, with its metadata and the meters."""

from __future__ import annotations

import json
import math
import os
from pathlib import Path

import numpy as np
import pytest

import iqfile
from kestrin.wfm import Writer
from test_cli import kestrin, one_line_error, tone

T0 = 1700000000.5


def source(tmp_path, x=None):
    """A ci16 SigMF recording of a tone with rate, frequency and start time."""
    x = tone(5000, amp=0.7) if x is None else x
    with Writer(tmp_path / "src", "sigmf", "ci16", fs=2e6, fc=433.92e6, t0=T0) as w:
        w.write(x)
    return w.paths[0], x


@pytest.mark.parametrize("args, paths, expect", [
    pytest.param(["--format", "blue", "--wire", "ci8"], ["out.blue"], ("blue", "ci8", "le", "xdelta", "FREQ"),
                 id="blue-ci8"),
    pytest.param(["--format", "blue", "--detached", "--out-endian", "be"], ["out.hdr", "out.det"],
                 ("blue", "ci16", "be", "xdelta", "FREQ"), id="blue-detached-be"),
    pytest.param(["--format", "raw", "--wire", "cf32"], ["out.blue", "out.blue.sigmf-meta"],
                 ("raw", "cf32", "le", "core:sample_rate", "core:frequency"), id="raw-cf32"),
    pytest.param(["--wire", "cf64", "--out-endian", "be"], ["out.sigmf-data", "out.sigmf-meta"],
                 ("sigmf", "cf64", "be", "core:sample_rate", "core:frequency"), id="sigmf-cf64-be"),
])
def test_convert_writes_the_samples_and_their_metadata(tmp_path, args, paths, expect):
    src, x = source(tmp_path)
    out = tmp_path / ("out" if "sigmf" in expect else "out.blue")
    proc = kestrin("convert", src, out, "--json", *args, check_rc=0)
    summary = json.loads(proc.stdout)
    assert summary["paths"] == [str(tmp_path / p) for p in paths]
    assert (summary["samples"], summary["wire"], summary["fs"], summary["fc"]) == (5000, expect[1], 2e6, 433.92e6)
    with iqfile.Reader(tmp_path / paths[0]) as r:
        assert (r.file_type, r.sample_type, r.endian, r.fs_source, r.fc_source) == expect
        assert (r.fs, r.fc, r.t0, r.num_samples) == (2e6, 433.92e6, T0, 5000)
        got = r.read(5000)
    step = {"ci8": 2.0**-7}.get(expect[1], 2.0**-15)  # the source is ci16 already
    assert np.max(np.abs(got.view(np.float32) - x.view(np.float32))) <= step


@pytest.mark.parametrize("level, told, clipped", [
    pytest.param(1.5, "peak 3.5 dBFS, clip 0.495 % (CLIPPED: the peak went above full scale)", True, id="above"),
    # Full scale itself saturates to the largest integer: counted, but no
    # value is lost beyond it, which is what "clipped" says.
    pytest.param(1.0, "peak 0.0 dBFS, clip 0.495 % (saturated at full scale, none above it)", False, id="at"),
    pytest.param(0.9, "peak -0.9 dBFS, clip 0.000 %\n", False, id="below"),
])
def test_meters_of_an_integer_wire_are_in_the_summary(tmp_path, level, told, clipped):
    x = np.concatenate([tone(1000, amp=0.5), np.full(10, level + 0j, np.complex64)])
    raw = tmp_path / "in.cf32"
    x.tofile(raw)
    proc = kestrin("convert", raw, tmp_path / "o", "--wire", "ci16", "--fs", "1M", check_rc=0)
    assert told in proc.stderr
    summary = json.loads(kestrin("convert", raw, tmp_path / "o", "--wire", "ci16", "--force", "--json",
                                 check_rc=0).stdout)
    assert summary["clip_fraction"] == (10 / 2020 if level >= 1 else 0.0) and summary["clipped"] is clipped
    assert summary["peak_dbfs"] == pytest.approx(20 * math.log10(level))


def test_a_piece_of_a_real_capture_becomes_complex(tmp_path):
    ints = np.arange(-500, 500, dtype="<i2")
    ints.tofile(tmp_path / "in.i16")
    proc = kestrin("convert", tmp_path / "in.i16", tmp_path / "o", "--sample-type", "i16", "--start", 100,
                   "--count", 300, "--json", check_rc=0)
    assert "a real capture (i16) is written as ci16 with imaginary parts 0" in proc.stderr
    with iqfile.Reader(tmp_path / "o.sigmf-data") as r:
        got = r.read(1000)
    np.testing.assert_array_equal(got, (ints[100:400] / 32768).astype(np.complex64))


def test_an_existing_capture_is_refused_without_force(tmp_path):
    src, _ = source(tmp_path)
    (tmp_path / "o.sigmf-meta").write_text("earlier")
    one_line_error(kestrin("convert", src, tmp_path / "o"), "o.sigmf-meta exists: give --force")
    assert (tmp_path / "o.sigmf-meta").read_text() == "earlier" and not (tmp_path / "o.sigmf-data").exists()
    kestrin("convert", src, tmp_path / "o", "--force", "-q", check_rc=0)
    with iqfile.Reader(tmp_path / "o.sigmf-data") as r:
        assert r.num_samples == 5000


def test_detached_is_refused_for_a_container_without_a_header(tmp_path):
    src, _ = source(tmp_path)
    one_line_error(kestrin("convert", src, tmp_path / "o", "--detached"), "--detached is for --format blue")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src.sigmf-data", "src.sigmf-meta"]


def test_a_stop_request_ends_the_conversion_with_a_finished_capture(tmp_path):
    from kestrin import interrupt
    from kestrin.cli.commands.convert import convert_capture

    src, x = source(tmp_path)
    with iqfile.Reader(src) as r, Writer(tmp_path / "o", "blue", "ci16", fs=2e6) as w:
        interrupt.request()
        try:
            assert convert_capture(r, w, block=1000) == (0, True)
        finally:
            interrupt.clear()
        assert convert_capture(r, w, block=1000, count=2500) == (2500, False)
    with iqfile.Reader(w.paths[0]) as back:
        assert back.num_samples == 2500


def _raw_with_sidecar(tmp_path):
    with Writer(tmp_path / "in.raw", "raw", "ci16", fs=2e6, fc=433.92e6, t0=T0) as w:
        w.write(tone(5000))
    return w.paths[0]


def _blue(tmp_path):
    with Writer(tmp_path / "in.blue", "blue", "ci16", fs=2e6, fc=433.92e6, t0=T0) as w:
        w.write(tone(5000))
    return w.paths[0]


def _link(how, target, name):
    if how == "symlink":
        name.symlink_to(target)
    else:
        os.link(target, name)
    return name


# (source maker, --format, the output name for the source's own file: OUT
# itself or what OUT's container makes of it, what that file holds)
SAME_FILE_SOURCES = {
    "sigmf": (lambda tp: source(tp)[0], "sigmf", lambda tp, stem: (tp / stem, tp / f"{stem}.sigmf-data"),
              "the samples"),
    "raw": (_raw_with_sidecar, "raw", lambda tp, stem: (tp / f"{stem}.raw", tp / f"{stem}.raw"), "the samples"),
    "blue": (_blue, "blue", lambda tp, stem: (tp / f"{stem}.blue", tp / f"{stem}.blue"), "the header and samples"),
}


@pytest.mark.parametrize("how", ["same path", "symlink", "hard link"])
@pytest.mark.parametrize("kind", sorted(SAME_FILE_SOURCES))
def test_the_files_of_the_capture_read_are_never_written(tmp_path, kind, how):
    make, fmt, names, what = SAME_FILE_SOURCES[kind]
    src = Path(make(tmp_path))
    if how == "same path":
        out, own = names(tmp_path, src.name.split(".")[0])
        told = f"{own} is {what} of the capture being read: writing it would destroy {what}; give another name"
    else:
        out, own = names(tmp_path, "link")
        _link(how, src, own)
        told = f"{own} is the same file as {src}, {what} of the capture being read: writing it would destroy {what};"
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    proc = kestrin("convert", src, out, "--format", fmt, "--force")
    one_line_error(proc, told)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before  # nothing created, nothing changed
    with iqfile.Reader(src) as r:
        assert r.num_samples == 5000


@pytest.mark.parametrize("make, meta_name, what", [
    pytest.param(_raw_with_sidecar, "in.raw.sigmf-meta", "the sidecar", id="raw-sidecar"),
    pytest.param(lambda tp: source(tp)[0], "src.sigmf-meta", "the metadata", id="sigmf-meta"),
])
def test_the_metadata_read_is_not_written_either(tmp_path, make, meta_name, what):
    """A capture's metadata (a raw capture's sidecar, a recording's
    .sigmf-meta) is one of the files it is read from, and the refusal says
    which it is."""
    src = make(tmp_path)
    meta = (tmp_path / meta_name).read_bytes()
    os.link(tmp_path / meta_name, tmp_path / "o.sigmf-meta")
    one_line_error(kestrin("convert", src, tmp_path / "o", "--force"),
                   f"o.sigmf-meta is the same file as {tmp_path / meta_name}, {what} of the capture being read: "
                   f"writing it would destroy {what};")
    assert (tmp_path / meta_name).read_bytes() == meta and not (tmp_path / "o.sigmf-data").exists()


@pytest.mark.parametrize("fmt, start, first", [
    pytest.param("sigmf", ["--start", 1500], 1500, id="sigmf-index"),
    pytest.param("blue", ["--start", "0.001s"], 2000, id="blue-seconds"),
    pytest.param("raw", ["--start", 4999], 4999, id="raw-last-sample"),
])
def test_the_start_time_is_that_of_the_first_sample_converted(tmp_path, fmt, start, first):
    src = _blue(tmp_path)
    out = tmp_path / ("o" if fmt == "sigmf" else f"o.{fmt}")
    summary = json.loads(kestrin("convert", src, out, "--format", fmt, *start, "--json", check_rc=0).stdout)
    t0_ns = int(T0 * 1e9) + first * 500  # 500 ns a sample at 2 MS/s
    assert summary["samples"] == 5000 - first
    with iqfile.Reader(tmp_path / "o.sigmf-data" if fmt == "sigmf" else out) as r:
        assert (r.fc, r.num_samples) == (433.92e6, 5000 - first)
        # A BLUE timecode holds a time of 2023 to about 0.24 us; the summary
        # says what the capture written holds, not what was asked of it.
        assert abs(r.t0_ns - t0_ns) <= (500 if fmt == "blue" else 0)
        assert summary["t0_ns"] == r.t0_ns


def test_the_nanoseconds_of_the_start_time_are_kept(tmp_path):
    data = tmp_path / "in.sigmf-data"
    tone(100).tofile(data)
    stamp = "2024-01-01T00:00:09.123456789Z"
    (tmp_path / "in.sigmf-meta").write_text(json.dumps({
        "global": {"core:datatype": "cf32_le", "core:sample_rate": 1e6, "core:version": "1.2.0"},
        "captures": [{"core:sample_start": 0, "core:datetime": stamp}], "annotations": []}))
    kestrin("convert", data, tmp_path / "o", "-q", check_rc=0)
    assert json.loads((tmp_path / "o.sigmf-meta").read_text())["captures"][0]["core:datetime"] == stamp
    info = json.loads(kestrin("info", tmp_path / "o.sigmf-data", "--json", check_rc=0).stdout)
    assert (info["t0_ns"], info["t0_iso"]) == (1704067209_123456789, stamp)


EMPTY_COPIES = {
    "csv-without-samples": ("in.csv", b"1 2\n3 4\n", [], "in.csv holds text but no sample reads from it"),
    "empty-file": ("in.cf32", b"", [], "in.cf32 holds no samples"),
    "start-at-the-end": ("in.cf32", bytes(800), ["--start", "100"],
                         "--start 100: the end of the capture (100 samples): no samples follow"),
    "start-past-the-end": ("in.cf32", bytes(800), ["--start", "101"], "--start 101: past the end of the capture"),
}


@pytest.mark.parametrize("command", ["convert", "stream"])
@pytest.mark.parametrize("case", sorted(EMPTY_COPIES))
def test_an_empty_copy_is_refused_with_one_reason(tmp_path, command, case):
    name, content, args, reason = EMPTY_COPIES[case]
    (tmp_path / name).write_bytes(content)
    # Refused before any connect: nothing listens on port 1.
    dest = tmp_path / "o" if command == "convert" else "nats://127.0.0.1:1/x"
    one_line_error(kestrin(command, tmp_path / name, dest, *args), reason)
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]
