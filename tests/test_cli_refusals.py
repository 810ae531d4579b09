"""Input the command cannot use is refused in one line that says why, and a
value it cannot keep is said rather than changed: times no time stamp can
hold, output names that name no capture, consumer names the server would
refuse, durations that overflow the clock."""

from __future__ import annotations

import json

import numpy as np
import pytest

import bluefile as bf
import iqfile
from kestrin.wfm import Writer
from test_cli import kestrin, one_line_error

PAYLOAD = bf.encode(np.arange(8) / 8 * (1 + 1j), "CI")


def timed_blue(tmp_path, timecode):
    return bf.write_attached(tmp_path / "t.blue", PAYLOAD, format="CI", timecode=timecode, xdelta=1e-6)


# Timecodes of no year a time stamp can hold: not a number, too far out for
# nanoseconds in 64 bits, or just outside the years 1 to 9999.
UNNAMED = [pytest.param(v, id=i) for v, i in [(float("inf"), "inf"), (float("nan"), "nan"), (1e300, "1e300"),
                                               (1e20, "1e20"), (-5e17, "-5e17")]]


@pytest.mark.parametrize("timecode", UNNAMED)
def test_a_timecode_that_names_no_time_is_said_and_taken_as_none(tmp_path, timecode):
    path = timed_blue(tmp_path, timecode)
    said = f"the start time (BLUE timecode {timecode!r}) is not a time in the years 1 to 9999"
    proc = kestrin("info", path, "--json", check_rc=0)
    info = json.loads(proc.stdout)
    assert info["t0_iso"] is None and [w for w in info["warnings"] if said in w], info["warnings"]
    assert "Traceback" not in proc.stderr
    assert "names no time" in kestrin("info", path, check_rc=0).stdout
    for fmt in ("sigmf", "blue"):
        out = tmp_path / f"out-{fmt}"
        proc = kestrin("convert", path, out, "--format", fmt, "--json", check_rc=0)
        summary = json.loads(proc.stdout)
        assert summary["t0_ns"] is None and any(said in w for w in summary["warnings"]), summary
        with iqfile.Reader(summary["paths"][0]) as r:
            assert (r.t0_source, r.num_samples) == ("none", 8)


def test_a_timecode_within_the_years_is_kept(tmp_path):
    path = timed_blue(tmp_path, bf.J1950_TO_UNIX + 1700000000.5)
    summary = json.loads(kestrin("convert", path, tmp_path / "out", "--json", check_rc=0).stdout)
    assert summary["t0_ns"] == 1700000000_500000000 and summary["warnings"] == []


@pytest.fixture
def good(tmp_path):
    with Writer(tmp_path / "good", "sigmf", "ci16", fs=1e6) as w:
        w.write(np.full(16, 0.5, np.complex64))
    (tmp_path / "adir").mkdir()
    return tmp_path / "good.sigmf-data"


@pytest.mark.parametrize("out, said", [
    pytest.param("{d}/adir/", "'{d}/adir/' names no capture: give a base name for it, such as {d}/adir/capture",
                 id="folder"),
    pytest.param("", "'' names no capture: give a base name for it, such as capture", id="empty"),
    pytest.param("/", "'/' names no capture", id="root"),
    pytest.param("{d}/.", "'{d}/.' names no capture: give a base name for it, such as {d}/./capture", id="dot"),
    pytest.param("{d}/adir/..", "'{d}/adir/..' names no capture", id="dot-dot"),
    pytest.param("/dev/full", "/dev/full is a device or another special file", id="device"),
])
def test_an_output_that_names_no_capture_is_refused(good, out, said):
    folder = good.parent
    before = sorted(p.name for p in folder.rglob("*"))
    one_line_error(kestrin("convert", good, out.format(d=folder)), said.format(d=folder))
    assert sorted(p.name for p in folder.rglob("*")) == before


@pytest.mark.parametrize("name", ["a.b", "", "a b", "*", ">", "a\tb"])
def test_a_consumer_name_the_server_would_refuse_is_refused_before_connecting(tmp_path, name):
    proc = kestrin("record", "nats://127.0.0.1:1/x", tmp_path / "rx", "--durable", name)
    assert proc.returncode == 2 and "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.splitlines()[-1].startswith(f"kestrin record: error: argument --durable: not a consumer name: "
                                                   f"{name!r}")


def test_a_duration_beyond_the_calendar_is_refused(tmp_path):
    proc = kestrin("record", "nats://127.0.0.1:1/x", tmp_path / "rx", "--since", "99999999d")
    assert proc.returncode == 2 and "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.splitlines()[-1] == "kestrin record: error: argument --since: '99999999d' ago is before the year 1"


@pytest.mark.parametrize("option, value, said", [
    ("--max-bytes", "1e30", "a size above 8 EiB, the most a store takes: '1e30'"),
    ("--max-age", "99999999999999d", "an age above 292 years, the most a store takes: '99999999999999d'"),
])
def test_a_store_limit_beyond_what_a_store_takes_is_refused(option, value, said):
    proc = kestrin("store", "create", "nats://127.0.0.1:1/x", option, value)
    assert proc.returncode == 2 and "invalid JSON" not in proc.stderr, proc.stderr
    assert proc.stderr.splitlines()[-1] == f"kestrin store create: error: argument {option}: {said}"


@pytest.mark.parametrize("keyword, said", [
    ("FREQ=nan", "the capture's centre frequency (FREQ nan) is not a finite number"),
    ("FREQ=-inf", "the capture's centre frequency (FREQ -inf) is not a finite number"),
])
def test_a_centre_frequency_no_frame_can_carry_is_named(tmp_path, keyword, said):
    path = bf.write_attached(tmp_path / "f.blue", PAYLOAD, format="CI", keywords=[keyword], xdelta=1e-6)
    one_line_error(kestrin("stream", path, "nats://127.0.0.1:1/x"), said, "give --fc")


def test_info_on_an_empty_file_says_it_holds_nothing(tmp_path):
    path = tmp_path / "empty.raw"
    path.write_bytes(b"")
    proc = kestrin("info", path, "--json", check_rc=0)
    assert json.loads(proc.stdout)["warnings"] == [f"{path} holds no samples: the file is empty"]
