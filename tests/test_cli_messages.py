"""What the command tells a user about a capture: numbers as they are read,
start times, layouts it cannot read, and a progress bar that keeps up."""

from __future__ import annotations

import fcntl
import json
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import time

import numpy as np
import pytest

import iqfile
from kestrin.units import eng
from kestrin.wfm import Writer
from test_cli import kestrin
from test_sigmf_meta import doc, write_recording


@pytest.mark.parametrize("value, digits, shown", [
    (999_950.0, 3, "1 MS/s"),  # rounds up into the next prefix
    (-999_950.0, 3, "-1 MS/s"),
    (999.6, 3, "1 kS/s"),
    (999.4, 3, "999 S/s"),
    (1.2345e6, 3, "1.23 MS/s"),
    (0.00099996, 3, "1 mS/s"),
    (0.0, 3, "0 S/s"),
    (2.4e6, 6, "2.4 MS/s"),
])
def test_a_number_takes_the_prefix_of_its_rounded_value(value, digits, shown):
    assert eng(value, "S/s", digits) == shown


@pytest.mark.parametrize("captures, told", [
    pytest.param([{"core:datetime": "2024-01-01T00:00:00"}],
                 ['core:datetime "2024-01-01T00:00:00" ignored: it names no time zone, and a local time is never '
                  'taken for UTC (end it with Z for UTC); t0 not declared'], id="no-zone"),
    pytest.param([{"core:datetime": "yesterday"}],
                 ['core:datetime "yesterday" ignored: not an ISO 8601 time with a zone'], id="not-a-time"),
    pytest.param([{"core:sample_start": 0, "core:datetime": "2024-01-01T00:00:00Z"},
                  {"core:sample_start": 4, "core:datetime": "2024-01-01 10:00"}],
                 ['captures[1] core:datetime "2024-01-01 10:00" ignored'], id="later-segment"),
    pytest.param([{"core:datetime": "2024-01-01T00:00:00Z"}], [], id="a-good-one"),
])
def test_an_unusable_datetime_is_named(tmp_path, captures, told):
    data = write_recording(tmp_path, doc(captures=captures), b"\0" * 64)
    proc = kestrin("info", data, check_rc=0)
    warned = [ln for ln in proc.stderr.splitlines() if "core:datetime" in ln]
    assert len(warned) == len(told) and all(t in w for t, w in zip(told, warned)), proc.stderr


@pytest.mark.parametrize("text, args, warned", [
    pytest.param("0.5 0.25\n0.125 -0.5\n", [], True, id="space-separated"),
    pytest.param("0.5\t0.25\n", [], True, id="tab-separated"),
    pytest.param("0.5\n0.25\n", [], True, id="one-column-read-as-complex"),
    pytest.param("0.5\n0.25\n", ["--sample-type", "f32"], False, id="one-column-read-as-real"),
    pytest.param("0.5,0.25\n", [], False, id="comma-separated"),
    pytest.param("", [], False, id="empty"),
])
def test_a_csv_that_reads_no_sample_says_which_layout_is_read(tmp_path, text, args, warned):
    path = tmp_path / "x.csv"
    path.write_text(text)
    proc = kestrin("info", path, *args, check_rc=0)
    assert ("holds text but no sample reads from it: a CSV capture has one sample per line, I and Q as two numbers "
            "separated by a comma" in proc.stderr) == warned, proc.stderr


@pytest.mark.parametrize("fmt, source", [("sigmf", "sigmf"), ("blue", "timecode"), ("raw", "sigmf")])
def test_info_names_the_start_time_source_as_the_reader_does(tmp_path, fmt, source):
    with Writer(tmp_path / f"c.{fmt}", fmt, "ci16", fs=1e6, t0=1.7e9) as w:
        w.write(np.zeros(8, np.complex64))
    with iqfile.Reader(w.paths[0]) as r:
        assert r.t0_source == source
    info = json.loads(kestrin("info", w.paths[0], "--json", check_rc=0).stdout)
    assert info["t0_source"] == source
    row = [ln for ln in kestrin("info", w.paths[0], check_rc=0).stdout.splitlines() if ln.strip().startswith("t0")]
    assert row and row[0].endswith(f"(from {source})"), row


def test_the_progress_bar_of_a_follow_stream_shows_what_was_sent(tmp_path, nats_server):
    """The samples go out in one burst and the follow read then waits: the
    bar shows them during the wait, not only when the stream ends."""
    pytest.importorskip("tqdm")
    raw = tmp_path / "live.cf32"
    np.zeros(5000, np.complex64).tofile(raw)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    proc = subprocess.Popen([sys.executable, "-m", "kestrin", "stream", str(raw), nats_server.endpoint("live"),
                             "--follow", "--fs", "1M", "--block", "1000"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave, env=os.environ)
    os.close(slave)
    seen = b""
    try:
        deadline = time.monotonic() + 30
        while b"5.00kS" not in seen and proc.poll() is None and time.monotonic() < deadline:
            if not select.select([master], [], [], 0.2)[0]:
                continue
            try:
                seen += os.read(master, 4096)
            except OSError:  # the other end closed
                break
        assert proc.poll() is None, seen  # still following: what the bar shows was drawn during the wait
        assert b"5.00kS" in seen, seen
    finally:
        proc.kill()
        proc.wait(10)
        os.close(master)
