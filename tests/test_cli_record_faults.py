"""Faults met by `kestrin record` and `kestrin stream`: a full disk, a kill, a
slow consumer, a server gone for good. Each must leave a recording that
opens as what was received, and a summary that says what was lost."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

import iqfile
from iqcast import StreamSink
from test_cli import Background, kestrin, one_line_error, tone, write_raw
from test_receiver_frames import eos, whole
from test_receiver_nats import publish_by_hand
from test_receiver_recording import strict_json

FRAME = 4096  # samples of one frame in these tests


def send(endpoint: str, frames: int, *, wire: str = "ci16", fs: float = 1e6, fc: float = 915e6,
         eos_too: bool = True) -> np.ndarray:
    """Send FRAMES frames of a tone with a real StreamSink; returns what was sent."""
    x = tone(frames * FRAME, amp=0.7)
    with StreamSink(endpoint, wire) as sink:
        for i in range(frames):
            assert sink.send(x[i * FRAME:(i + 1) * FRAME], fs, fc) == 0
        if eos_too:
            sink.send_eos()
        sink.drain(5000)
    return x


def wire_ci16(x: np.ndarray) -> np.ndarray:
    """X as a ci16 sink puts it on the wire (round half away from zero)."""
    scaled = x.view(np.float32).astype(np.float64) * 32768
    return (np.sign(scaled) * np.floor(np.abs(scaled) + 0.5)).astype("<i2")


# --- a full disk ---------------------------------------------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path):
    """(directory, kind): a 256 KiB tmpfs where this machine lets the tests
    mount one ("tmpfs"), else a directory whose rx.sigmf-data is /dev/full
    ("dev-full"), where every write fails as on a full disk."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mnt)],
                                 capture_output=True).returncode == 0
    except OSError:  # no mount command at all
        mounted = False
    if not mounted:
        (mnt / "rx.sigmf-data").symlink_to("/dev/full")
    yield mnt, "tmpfs" if mounted else "dev-full"
    if mounted:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_a_full_disk_leaves_the_new_data_with_its_own_metadata(nats_server, small_disk):
    """The old recording's metadata (another type) never describes the new
    samples, and the error names the file that could not be written."""
    folder, kind = small_disk
    if kind == "tmpfs":  # an earlier recording of another type, which --force replaces
        np.zeros(8, "<c8").tofile(folder / "rx.sigmf-data")
    (folder / "rx.sigmf-meta").write_text(json.dumps({"global": {"core:datatype": "cf32_le", "core:version": "1.2.0"},
                                                      "captures": [], "annotations": []}))
    endpoint = nats_server.endpoint("full")
    rec = Background("record", endpoint, folder / "rx", "--force", "--until-eos", "--timeout", 30)
    rec.wait_for("listening")
    sent = send(endpoint, 80)  # 1.25 MiB: far more than the disk holds
    rc, _, err = rec.finish()
    assert rc == 1 and "Traceback" not in err, err
    assert f"{folder / 'rx.sigmf-data'}: No space left on device" in err
    if (folder / "rx.sigmf-meta").exists():
        assert strict_json((folder / "rx.sigmf-meta").read_text())["global"]["core:datatype"] == "ci16_le"
    if kind == "tmpfs":
        # What reached the disk opens as what was sent, up to where the disk filled.
        size = (folder / "rx.sigmf-data").stat().st_size
        assert 0 < size < sent.size * 4
        with iqfile.Reader(folder / "rx.sigmf-data") as r:
            assert (r.sample_type, r.fs, r.fc, r.num_samples) == ("ci16", 1e6, 915e6, size // 4)
            got = r.read(r.num_samples)
        np.testing.assert_array_equal(got.view(np.float32) * 32768, wire_ci16(sent[: size // 4]))


# --- a kill ----------------------------------------------------------------------------------------------------


def test_a_killed_recorder_leaves_a_recording_that_opens(nats_server, tmp_path):
    endpoint = nats_server.endpoint("killed")
    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--timeout", 30)
    rec.wait_for("listening")
    sent = send(endpoint, 5, fc=433.92e6, eos_too=False)
    data = tmp_path / "rx.sigmf-data"
    deadline = time.monotonic() + 20
    while not data.exists() or data.stat().st_size < sent.size * 4:
        assert time.monotonic() < deadline, rec.lines
        time.sleep(0.02)
    rec.proc.kill()
    rc, _, _ = rec.finish()
    assert rc == -signal.SIGKILL
    with iqfile.Reader(data) as r:
        assert (r.sample_type, r.fs, r.fc, r.t0_source, r.num_samples) == ("ci16", 1e6, 433.92e6, "sigmf", sent.size)
        np.testing.assert_array_equal(r.read(sent.size).view(np.float32) * 32768, wire_ci16(sent))


# --- an existing recording ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("existing, shown", [
    pytest.param(["rx.sigmf-data"], "rx.sigmf-data exists", id="data"),
    pytest.param(["rx.sigmf-meta"], "rx.sigmf-meta exists", id="meta"),
    pytest.param(["rx.sigmf-data", "rx.sigmf-meta", "rx-2.sigmf-data"], "rx.sigmf-data (and 2 more files of it)",
                 id="with-a-later-rate"),
    pytest.param(["rx-1.sigmf-meta"], "rx-1.sigmf-meta exists", id="a-later-rate-only"),
    pytest.param(["rx.sigmf-data", "rx.sigmf-meta"], "rx.sigmf-data (and 1 more file of it)", id="data-and-meta"),
])
def test_an_existing_recording_is_refused_without_force(tmp_path, existing, shown):
    for name in existing:
        (tmp_path / name).write_text("earlier")
    one_line_error(kestrin("record", "nats://127.0.0.1:1/iq", tmp_path / "rx"), shown, "give --force")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(existing)
    assert all((tmp_path / name).read_text() == "earlier" for name in existing)


def test_force_replaces_the_recording(nats_server, tmp_path):
    (tmp_path / "rx.sigmf-data").write_bytes(bytes(80))
    (tmp_path / "rx.sigmf-meta").write_text("{}")
    endpoint = nats_server.endpoint("force")
    rec = Background("record", endpoint, tmp_path / "rx", "--force", "--until-eos", "--json", "--timeout", 30)
    rec.wait_for("listening")
    sent = send(endpoint, 2)
    rc, out, err = rec.finish()
    assert rc == 0 and json.loads(out)["files"] == [str(tmp_path / "rx.sigmf-data")], err
    with iqfile.Reader(tmp_path / "rx.sigmf-data") as r:
        assert (r.sample_type, r.num_samples) == ("ci16", sent.size)


# An earlier recording that went on in later files, with a durable recorder's
# place beside it; and the files the new one writes.
EARLIER = {
    "sigmf": (["rx.sigmf-data", "rx.sigmf-meta", "rx-1.sigmf-data", "rx-1.sigmf-meta", "rx-2.sigmf-meta",
               "rx-13.sigmf-data", "rx.kestrin-place"], ["rx.sigmf-data", "rx.sigmf-meta"]),
    "raw": (["rx.raw", "rx.raw.sigmf-meta", "rx-1.raw", "rx-1.raw.sigmf-meta", "rx.kestrin-place"],
            ["rx.raw", "rx.raw.sigmf-meta"]),
    "blue": (["rx.blue", "rx-1.blue", "rx-2.blue"], ["rx.blue"]),
}
# Files of other names that only look alike.
NOT_OURS = ["rx-01.sigmf-data", "rx-x.sigmf-meta", "rx-1.sigmf-data.bak", "rxa-1.raw", "rx-1.cf32", "rx-1"]


@pytest.mark.parametrize("container", list(EARLIER))
def test_force_replaces_the_whole_earlier_recording(nats_server, tmp_path, container):
    """Its later files, data and metadata, are removed when the new one
    starts, and said so in one line; files it did not write stay."""
    earlier, written = EARLIER[container]
    for name in earlier + NOT_OURS:
        (tmp_path / name).write_bytes(b"earlier")
    endpoint = nats_server.endpoint(f"replace{container}")
    rec = Background("record", endpoint, tmp_path / "rx", "--format", container, "--force", "--until-eos",
                     "--timeout", 30)
    rec.wait_for("listening")
    sent = send(endpoint, 2)
    rc, _, err = rec.finish()
    assert rc == 0, err
    later = set(earlier) - set(written)
    said = [line for line in err.splitlines() if "removed" in line]
    head = f"kestrin: warning: removed the rest of an earlier recording {tmp_path / written[0]}: "
    assert len(said) == 1 and said[0].startswith(head), err
    assert set(said[0][len(head):].split(", ")) == later
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(written + NOT_OURS)
    assert all((tmp_path / name).read_bytes() == b"earlier" for name in NOT_OURS)
    with iqfile.Reader(tmp_path / written[0]) as r:
        assert (r.sample_type, r.num_samples) == ("ci16", sent.size)


def test_a_missing_folder_is_made_and_said(nats_server, tmp_path):
    """A recorder does not lose a stream for want of a folder, but says it made one."""
    out = tmp_path / "new" / "deeper" / "rx"
    endpoint = nats_server.endpoint("folder")
    rec = Background("record", endpoint, out, "--until-eos", "--timeout", 30)
    rec.wait_for("listening")
    sent = send(endpoint, 1)
    rc, _, err = rec.finish()
    assert rc == 0 and [ln for ln in err.splitlines() if "created" in ln] == [
        f"kestrin: created directory {out.parent}"], err
    with iqfile.Reader(f"{out}.sigmf-data") as r:
        assert r.num_samples == sent.size


# --- frames no sink sends ------------------------------------------------------------------------------------------


def test_non_finite_parameters_are_reported_and_the_recording_stays_json(nats_server, tmp_path):
    endpoint = nats_server.endpoint("nonfinite")
    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--json", "--timeout", 30)
    rec.wait_for("listening")
    subj = "iq.nonfinite.CI16"
    publish_by_hand(nats_server, [(subj, whole(0)), (subj, whole(1, fs=float("nan"))),
                                  (subj, whole(2, fc=float("inf"))), (subj, whole(3)),
                                  ("iq.nonfinite.EOS", eos(4))])
    rc, out, err = rec.finish()
    summary = json.loads(out)
    assert rc == 0 and (summary["frames"], summary["malformed"], summary["missing_frames"]) == (2, 2, 2), err
    assert "fs nan is not a finite number" in err and "fc inf is not a finite number" in err
    meta = strict_json((tmp_path / "rx.sigmf-meta").read_text())
    assert meta["global"]["core:sample_rate"] == 1e6
    with iqfile.Reader(tmp_path / "rx.sigmf-data") as r:
        assert (r.fs, r.fc, r.num_samples) == (1e6, 1e8, 4)


# --- losses at the end ------------------------------------------------------------------------------------------------


def test_a_slow_consumer_that_lost_the_end_of_the_stream_says_so(nats_server_factory, tmp_path):
    """The server drops a consumer that falls max_pending behind: the last
    frames and the end-of-stream frame never reach it, and no later frame
    shows a gap. The recording ends after --idle-timeout and says the end
    was not seen, where it used to wait forever and report 0 gaps."""
    srv = nats_server_factory(max_payload=32768, config=["max_pending: 65536"])
    endpoint = srv.endpoint("slow")
    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--idle-timeout", 1, "--json",
                     "--timeout", 60)
    rec.wait_for("listening")
    rec.proc.send_signal(signal.SIGSTOP)  # a consumer that reads nothing for a while
    try:
        sent = send(endpoint, 400)  # 6.25 MiB, more than the socket buffers hold
    finally:
        rec.proc.send_signal(signal.SIGCONT)
    rc, out, err = rec.finish(timeout=60)
    summary = json.loads(out)
    assert rc == 0, err
    assert (summary["end"], summary["eos"], summary["eos_seen"], summary["end_unseen"]) == ("idle", 0, False, True)
    assert 0 < summary["samples"] < sent.size and summary["gaps"] == 0


def test_a_sender_that_gives_up_says_what_may_be_lost(nats_server_factory, tmp_path):
    """The server goes away for good after the sink connected: the client
    buffers frames until its reconnect buffer is full, then sends fail. Those
    buffered frames were handed to the client, never sent."""
    from kestrin.cli.commands.stream import MAX_FAILED_IN_A_ROW, stream_capture

    srv = nats_server_factory()
    path = tmp_path / "zeros.raw"
    with open(path, "wb") as f:  # 12 M cf32 samples of silence, sparse on disk
        f.truncate(12 * (1 << 20) * 8)
    with iqfile.Reader(path) as reader, StreamSink(srv.endpoint("gone"), "ci8") as sink:
        srv.stop(kill=True)
        summary = stream_capture(reader, sink, wire="ci8", fs=1e6, fc=0.0, block=65536, endpoint=srv.endpoint("gone"),
                                 drain_timeout_ms=300)
    text = summary.text()
    # It gives up after that many failures in a row; on a loaded machine the
    # client may accept one more frame between earlier failures.
    assert summary.failed_sends >= MAX_FAILED_IN_A_ROW and not summary.drained and not summary.ok
    assert summary.frames > 0 and summary.samples == summary.frames * 65536
    assert summary.failed_samples == summary.failed_sends * 65536
    assert text.startswith(f"handed {summary.samples:,} samples in {summary.frames:,} frames as ci8 to the NATS "
                           "client for nats://127.0.0.1:"), text
    assert "not confirmed: they may be lost" in text and "sent " not in text.split(",")[0]
    assert any("giving up after 20 failed sends" in e for e in summary.errors)


def test_a_recorder_stopped_longer_than_its_idle_timeout_records_what_waited_for_it(nats_server, tmp_path):
    """Idle is a wait in vain while the recorder runs: after a SIGSTOP longer
    than --idle-timeout, the frames that came meanwhile are recorded and
    the stream ends at its end-of-stream, not idle at the first look."""
    endpoint = nats_server.endpoint("stalled")
    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--idle-timeout", 1, "--json",
                     "--timeout", 60)
    rec.wait_for("listening")
    x = tone(200 * 256)
    with StreamSink(endpoint, "ci16") as sink:
        for i in range(200):
            if i == 20:
                rec.proc.send_signal(signal.SIGSTOP)
            if i == 180:
                rec.proc.send_signal(signal.SIGCONT)
            assert sink.send(x[i * 256:(i + 1) * 256], 1e6, 915e6) == 0
            time.sleep(0.012)  # 180 frames: the recorder is stopped for about 2 s
        sink.send_eos()
        sink.drain(5000)
    rc, out, err = rec.finish(timeout=60)
    summary = json.loads(out)
    assert rc == 0, err
    assert (summary["end"], summary["frames"], summary["gaps"], summary["samples"]) == ("eos", 200, 0, x.size), err


@pytest.mark.parametrize("fmt, taken", [("blue", "rx.blue"), ("sigmf", "rx.sigmf-data"), ("sigmf", "")],
                         ids=["blue-file", "sigmf-data", "folder"])
def test_a_recording_removed_while_it_is_written_is_not_reported_written(nats_server, tmp_path, fmt, taken):
    folder = tmp_path / "out"
    endpoint = nats_server.endpoint(f"gone{fmt}{len(taken)}")
    rec = Background("record", endpoint, folder / "rx", "--format", fmt, "--until-eos", "--timeout", 30)
    rec.wait_for("listening")
    with StreamSink(endpoint, "ci16") as sink:
        x = tone(4096)
        assert sink.send(x, 1e6, 915e6) == 0
        sink.drain(5000)
    data = folder / ("rx.blue" if fmt == "blue" else "rx.sigmf-data")
    deadline = time.monotonic() + 20
    while not data.exists() or data.stat().st_size < 4096 * 4:
        assert time.monotonic() < deadline, rec.lines
        time.sleep(0.02)
    if taken:
        (folder / taken).unlink()
    else:
        for p in folder.iterdir():
            p.unlink()
        folder.rmdir()
    send(endpoint, 2)
    rc, out, err = rec.finish()
    assert rc == 1, (out, err)
    assert "Traceback" not in err and str(folder / (taken or "rx")) in err and "wrote" not in out + err, err
