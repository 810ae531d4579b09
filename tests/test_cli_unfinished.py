"""A BLUE capture whose writer never closed it (a kill, a crash): its header
still says data_size 0, so the reader takes it for a capture still being
written, of 0 samples so far, while every sample received lies after the
header. Each command says so; `info` and `plot`, which cannot follow it,
name the command that can, and `convert` and `stream` refuse to make an
empty copy of it unless they follow the capture."""

from __future__ import annotations

import json

import numpy as np
import pytest

import bluefile
import iqfile
from kestrin.wfm import Writer
from sinkframes import Subscriber
from test_cli import kestrin, one_line_error

N = 1000
TOLD = "data_size is 0: the capture is still being written or was cut short; 4,000 bytes of payload follow; "
FOLLOW = TOLD + "read it with --follow"
ELSEWHERE = TOLD + "only a follow read reaches its samples (kestrin convert --follow {path} OUT)"


@pytest.fixture(params=[False, True], ids=["attached", "detached"])
def killed(request, tmp_path):
    """1000 ci16 samples with the header as a killed writer leaves it."""
    x = np.full(N, 0.5 - 0.25j, np.complex64)
    with Writer(tmp_path / "cut.blue", "blue", "ci16", fs=1e6, fc=100e6, detached=request.param) as w:
        w.write(x)
    with open(w.paths[0], "r+b") as f:
        bluefile.patch_data_size(f, 0.0)
    with iqfile.Reader(w.paths[0]) as r:
        assert r.num_samples == 0  # the reader's own answer stays as it is
    return w.paths[0], x


def _warned_once(proc, text):
    assert proc.stderr.count(text) == 1, proc.stderr


@pytest.mark.parametrize("command", [
    ["info"],
    ["info", "--json"],
    ["plot", "-o", "{tmp}/p.png"],
])
def test_each_command_says_the_capture_is_unfinished(tmp_path, killed, command):
    if command[0] == "plot":
        pytest.importorskip("matplotlib")
    path, _ = killed
    proc = kestrin(command[0], path, *(a.format(tmp=tmp_path) for a in command[1:]))
    _warned_once(proc, ELSEWHERE.format(path=path))
    assert "--follow" not in proc.stderr.replace("kestrin convert --follow", "")


def test_stream_refuses_to_send_nothing_and_follows_on_request(nats_server, killed):
    path, x = killed
    with Subscriber(nats_server.url, "iq.cut.>") as sub:
        one_line_error(kestrin("stream", path, nats_server.endpoint("cut"), "-q"), FOLLOW)
        assert not sub.pending(0.3)
        proc = kestrin("stream", path, nats_server.endpoint("cut"), "--follow", "--follow-timeout", "0.3",
                       check_rc=0)
        *frames, eos = sub.frames(2)
    assert eos.subject.endswith(".EOS") and sum(f.num_samples for f in frames) == N
    assert f"sent {N:,} samples in 1 frame as cf32" in proc.stderr


def test_convert_refuses_an_empty_copy_and_follows_on_request(tmp_path, killed):
    path, x = killed
    one_line_error(kestrin("convert", path, tmp_path / "o"), FOLLOW)
    assert not list(tmp_path.glob("o.*"))
    # A follow read ends at the timeout: no writer will ever mark the end.
    proc = kestrin("convert", path, tmp_path / "o", "--follow", "--follow-timeout", "0.3", "--json", check_rc=0)
    assert TOLD not in proc.stderr and json.loads(proc.stdout)["samples"] == N
    with iqfile.Reader(tmp_path / "o.sigmf-data") as r:
        np.testing.assert_array_equal(r.read(2 * N), x)


def test_a_finished_capture_says_nothing_of_the_sort(tmp_path):
    with Writer(tmp_path / "ok.blue", "blue", "ci16", fs=1e6) as w:
        w.write(np.zeros(10, np.complex64))
    proc = kestrin("info", w.paths[0], check_rc=0)
    assert "data_size is 0" not in proc.stderr
