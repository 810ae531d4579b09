"""The recorder in each container the writer writes: where the frames go,
what a change of rate or frequency starts, what is marked, and
`kestrin record --format` end to end through a real server."""

from __future__ import annotations

import json
import threading
import time

import numpy as np
import pytest

import iqfile
from iqcast import StreamSink
from kestrin.receiver import SigMFRecorder
from test_cli import Background, kestrin, one_line_error, tone
from test_cli_record_faults import send, wire_ci16
from test_receiver_frames import fragments, whole
from test_receiver_recording import frames, record

# container: (the files of each capture, the reader's fc source, whether a
# change of frequency starts a new file)
CONTAINERS = {
    "sigmf": ([("rx.sigmf-data", "rx.sigmf-meta"), ("rx-1.sigmf-data", "rx-1.sigmf-meta")], "core:frequency"),
    "raw": ([("rx.raw", "rx.raw.sigmf-meta"), ("rx-1.raw", "rx-1.raw.sigmf-meta")], "core:frequency"),
    "blue": ([("rx.blue",), ("rx-1.blue",), ("rx-2.blue",)], "FREQ"),
}


@pytest.mark.parametrize("container", list(CONTAINERS))
def test_each_container_holds_the_frames_with_their_parameters(tmp_path, container):
    files, fc_source = CONTAINERS[container]
    # Frames 0-1 at 1 MHz and 100 MHz, frame 3 (frame 2 lost) at 200 MHz,
    # frame 4 at a new rate.
    events = frames(whole(0, comps=(1, 2)), whole(1, comps=(3, 4)), whole(3, comps=(5, 6), fc=2e8),
                    whole(4, comps=(7, 8), fs=2e6, fc=2e8))
    rec = record(SigMFRecorder(tmp_path / "rx", container=container, description="test"), events)
    assert rec.close() and (rec.frames, rec.samples, rec.fs_changes) == (4, 4, 1)
    assert rec.paths == [tuple(tmp_path / name for name in capture) for capture in files]
    opened = []
    for capture in rec.paths:
        with iqfile.Reader(capture[0]) as r:
            opened.append((r.fs, r.fc, r.fc_source, r.num_samples))
            on_disk = np.fromfile(capture[0], "<i2", offset=512 if container == "blue" else 0)
            np.testing.assert_array_equal(r.read(4).view(np.float32) * 32768, on_disk)
    if container == "blue":
        # One header, one frequency: the change of frequency starts a file too.
        assert opened == [(1e6, 1e8, "FREQ", 2), (1e6, 2e8, "FREQ", 1), (2e6, 2e8, "FREQ", 1)]
        return
    assert opened == [(1e6, 1e8, fc_source, 3), (2e6, 2e8, fc_source, 1)]
    first, second = (json.loads(capture[1].read_text()) for capture in rec.paths)
    assert [(c["core:sample_start"], c["core:frequency"]) for c in first["captures"]] == [(0, 1e8), (2, 2e8)]
    assert [(a["core:sample_start"], a["core:comment"]) for a in first["annotations"]] == [
        (2, "1 frame lost (seq 2 to 2)")]
    assert first["global"]["core:description"] == "test"
    assert [a["core:comment"] for a in second["annotations"]] == [
        f"continues {files[0][0]}: the sample rate changed from 1 MHz to 2 MHz"]


T0 = 1_700_000_000_000_000_000
LATER = T0 + 2_000_000_000  # 2 s later: what came after the break was not sent right after what came before
# Two frames at T0, then a break, then one frame sent 2 s later with the
# same rate, type and frequency.
BREAKS = {
    "restart": ([whole(0, ts=T0), whole(1, ts=T0), whole(0, ts=LATER)], "sender restarted (seq 1 then 0)"),
    "gap": ([whole(0, ts=T0), whole(1, ts=T0), whole(5, ts=LATER)], "3 frames lost (seq 2 to 4)"),
    "dropped": ([whole(0, ts=T0), whole(1, ts=T0), fragments(2, bytes(16), 8, ts=T0)[0], whole(3, ts=LATER)],
                "frame seq 2 dropped: a later frame arrived first: fragment lost (8 of 16 bytes)"),
}


@pytest.mark.parametrize("container", list(CONTAINERS))
@pytest.mark.parametrize("kind", list(BREAKS))
def test_the_samples_after_a_break_carry_their_own_time(tmp_path, container, kind):
    messages, comment = BREAKS[kind]
    rec = record(SigMFRecorder(tmp_path / "rx", container=container), frames(*messages))
    assert rec.close() and rec.samples == 6
    starts = []
    for capture in rec.paths:
        with iqfile.Reader(capture[0]) as r:
            starts.append((r.num_samples, r.t0_ns, r.fc))
    if container == "blue":
        # One start time per header: the samples after the break go on in the next file, as at a new frequency.
        assert starts == [(4, T0, 1e8), (2, LATER, 1e8)]
        return
    assert starts == [(6, T0, 1e8)]
    meta = json.loads(rec.paths[0][1].read_text())
    assert [(c["core:sample_start"], c["core:datetime"], c["core:frequency"]) for c in meta["captures"]] == [
        (0, "2023-11-14T22:13:20.000000000Z", 1e8), (4, "2023-11-14T22:13:22.000000000Z", 1e8)]
    assert [(a["core:sample_start"], a["core:comment"]) for a in meta["annotations"]] == [(4, comment)]


@pytest.mark.parametrize("container, name", [("blue", "rx.blue"), ("raw", "rx.raw")])
def test_record_writes_the_format_asked_for(nats_server, tmp_path, container, name):
    endpoint = nats_server.endpoint(f"fmt{container}")
    rec = Background("record", endpoint, tmp_path / "rx", "--format", container, "--until-eos", "--json",
                     "--timeout", 30)
    rec.wait_for("listening")
    sent = send(endpoint, 3, fc=2.45e9)
    rc, out, err = rec.finish()
    summary = json.loads(out)
    assert rc == 0 and summary["files"] == [str(tmp_path / name)] and summary["samples"] == sent.size, err
    with iqfile.Reader(tmp_path / name) as r:
        assert (r.file_type, r.sample_type, r.fs, r.fc, r.num_samples) == (container, "ci16", 1e6, 2.45e9, sent.size)
        np.testing.assert_array_equal(r.read(sent.size).view(np.float32) * 32768, wire_ci16(sent))


def test_an_existing_blue_recording_is_refused_without_force(tmp_path):
    (tmp_path / "rx-1.blue").write_text("earlier")
    one_line_error(kestrin("record", "nats://127.0.0.1:1/iq", tmp_path / "rx.blue", "--format", "blue"),
                   "rx-1.blue exists", "give --force")
    assert [p.name for p in tmp_path.iterdir()] == ["rx-1.blue"]


def test_a_live_blue_recording_is_followed_to_its_end_marker(nats_server, tmp_path):
    """A reader follows the recording while frames arrive and ends with "eof"
    when the recorder, at the end-of-stream frame, patches the header."""
    endpoint = nats_server.endpoint("live")
    rec = Background("record", endpoint, tmp_path / "rx", "--format", "blue", "--until-eos", "--timeout", 30)
    rec.wait_for("listening")
    x = tone(4096 * 4, amp=0.6)
    blocks = np.split(x, 4)
    with StreamSink(endpoint, "ci16") as sink:
        assert sink.send(blocks[0], 1e6, 1e8) == 0
        deadline = time.monotonic() + 20
        while not (tmp_path / "rx.blue").exists():
            assert time.monotonic() < deadline, rec.lines
            time.sleep(0.02)
        with iqfile.Reader(tmp_path / "rx.blue") as follower:
            follower.follow_timeout_ms = 20000
            parts = [follower.read_follow(4096)]
            for block in blocks[1:]:
                assert sink.send(block, 1e6, 1e8) == 0
            sink.send_eos()
            sink.drain(5000)
            while len(part := follower.read_follow(5000)):
                parts.append(part)
            assert follower.ending == "eof"
    assert rec.finish()[0] == 0
    np.testing.assert_array_equal(np.concatenate(parts).view(np.float32) * 32768, wire_ci16(x))


@pytest.mark.parametrize("container", ["sigmf", "blue", "raw"])
def test_a_recording_file_is_taken_up_with_what_its_metadata_said(tmp_path, container):
    """What a durable recorder keeps in its place (samples, captures,
    annotations) is enough to go on in the same file after a kill."""
    from kestrin.sigmf import RecordingFile

    path = tmp_path / ("rx.blue" if container == "blue" else "rx")
    f = RecordingFile(path, datatype="ci16_le", container=container, sample_rate=1e6, description="d")
    f.add_capture(frequency=1e8, datetime_ns=1_700_000_000_000_000_000)
    f.write(np.arange(40, dtype="<i2"))  # 20 samples
    if container != "blue":
        f.annotate("a gap", 2)
        f.add_capture(frequency=2e8)
    # The place saved here; the run goes on, and dies before the next one.
    kept = json.loads(json.dumps(dict(samples=f.samples, captures=f.captures, annotations=f.annotations)))
    f.write(np.arange(40, 80, dtype="<i2"))
    f.close()
    again = RecordingFile.reopen(f.data_path, datatype="ci16_le", container=container, sample_rate=1e6,
                                 description="d", **kept)
    assert again.samples == 20 and again.captures == kept["captures"]
    again.write(np.arange(100, 110, dtype="<i2"))
    again.close()
    with iqfile.Reader(again.data_path) as r:
        assert (r.num_samples, r.fc, r.t0) == (25, 1e8, 1.7e9)
        np.testing.assert_array_equal(r.read(25).view(np.float32) * 32768,
                                      np.concatenate([np.arange(40), np.arange(100, 110)]))
    if container == "sigmf":
        import sigmf

        meta = sigmf.sigmffile.fromfile(str(again.meta_path))  # its checksum covers both runs
        assert [(c["core:sample_start"], c["core:frequency"]) for c in meta.get_captures()] == [(0, 1e8), (20, 2e8)]
        assert [a["core:comment"] for a in meta.get_annotations()] == ["a gap"]


def test_a_killed_durable_blue_recorder_goes_on_in_its_file(nats_server_factory, tmp_path):
    """As a SigMF one does: every frame once, in order, in one BLUE file whose
    header says how much it holds once the stream has ended."""
    from test_stored import Recorder, indexed, make_store

    js = nats_server_factory(jetstream=True, max_payload=4096)
    ep, out = js.endpoint("bluekill"), tmp_path / "rx"
    make_store(js.url, "bluekill")
    first = Recorder(ep, out, "--durable", "k", "--format", "blue")
    sender = threading.Thread(target=indexed, args=(ep, 600))
    sender.start()
    time.sleep(0.3)
    first.proc.kill()
    first.proc.wait()
    doc = Recorder(ep, out, "--durable", "k", "--format", "blue").summary()
    sender.join()
    assert (doc["frames"], doc["continued"], doc["files"]) == (600, "same files", [f"{out}.blue"])
    with iqfile.Reader(f"{out}.blue") as r:
        assert r.num_samples == 600 * 256  # data_size patched: the capture is finished
        frames = r.read(r.num_samples).view(np.float32).reshape(-1, 256, 2)[:, 0, 0] * 32768
    assert frames.tolist() == list(range(600))


def send_runs(endpoint, runs, samples=256):
    """One sink per run (a sender restarted), each sending a frame at each
    centre frequency of its list; the end-of-stream frame after the last."""
    for i, (wire, fs, fcs) in enumerate(runs):
        with StreamSink(endpoint, wire) as sink:
            for fc in fcs:
                assert sink.send(tone(samples, amp=0.5), fs, fc) == 0
            if i == len(runs) - 1:
                sink.send_eos()
            sink.drain(5000)


# (container, the runs of senders as send_runs takes them, the summary's lines
# on what each file holds, in the order they come)
SUMMARIES = [
    pytest.param("sigmf", [("ci16", 1e6, [100e6] * 2), ("ci16", 2e6, [200e6] * 2)],
                 ["wrote 2 files with their metadata, a new one at each change of sample rate or wire type:",
                  "{d}/rx.sigmf-data: 512 samples of ci16_le, fs 1 MHz, fc 100 MHz",
                  "{d}/rx-1.sigmf-data: 512 samples of ci16_le, fs 2 MHz, fc 200 MHz",
                  "1,024 samples in 4 frames"], id="rate-and-frequency"),
    pytest.param("sigmf", [("ci16", 1e6, [100e6]), ("cf32", 1e6, [100e6])],
                 ["{d}/rx.sigmf-data: 256 samples of ci16_le, fs 1 MHz, fc 100 MHz",
                  "{d}/rx-1.sigmf-data: 256 samples of cf32_le, fs 1 MHz, fc 100 MHz"], id="wire-type"),
    pytest.param("raw", [("ci16", 1e6, [100e6, 200e6, 300e6])],
                 ["wrote {d}/rx.raw and {d}/rx.raw.sigmf-meta",
                  "768 samples of ci16_le in 3 frames (0 reassembled from fragments), fs 1 MHz, "
                  "fc 100 MHz then 200 MHz then 300 MHz"], id="frequencies-in-one-file"),
    # The restart begins a capture segment at the same frequency: one file, its frequency said once.
    pytest.param("sigmf", [("ci16", 1e6, [100e6]), ("ci16", 1e6, [100e6])],
                 ["wrote {d}/rx.sigmf-data and {d}/rx.sigmf-meta",
                  "512 samples of ci16_le in 2 frames (0 reassembled from fragments), fs 1 MHz, fc 100 MHz\n"
                  "  gaps 0 (0 frames missing), dropped 0, malformed 0, restarts 1;"], id="restart-at-one-frequency"),
    pytest.param("blue", [("ci16", 1e6, [100e6, 200e6]), ("ci16", 2e6, [200e6])],
                 ["wrote 3 files, a new one at each change of sample rate or wire type (or frequency, and after a "
                  "loss or a restart: a BLUE header holds one frequency and one start time):",
                  "{d}/rx.blue: 256 samples of ci16_le, fs 1 MHz, fc 100 MHz",
                  "{d}/rx-1.blue: 256 samples of ci16_le, fs 1 MHz, fc 200 MHz",
                  "{d}/rx-2.blue: 256 samples of ci16_le, fs 2 MHz, fc 200 MHz"], id="blue-frequency"),
]


@pytest.mark.parametrize("container, runs, lines", SUMMARIES)
def test_the_summary_gives_each_file_its_own_type_rate_and_frequencies(nats_server, tmp_path, container, runs,
                                                                        lines):
    """Never the last file's rate beside the first file's frequency."""
    endpoint = nats_server.endpoint(f"summary{container}")
    rec = Background("record", endpoint, tmp_path / "rx", "--format", container, "--until-eos", "--timeout", 30)
    rec.wait_for("listening")
    send_runs(endpoint, runs)
    rc, _, err = rec.finish()
    assert rc == 0, err
    summary = err[err.index("kestrin record:"):]
    at = 0
    for line in lines:
        found = summary.find(line.format(d=tmp_path), at)
        assert found >= 0, (line, summary)
        at = found + len(line)
