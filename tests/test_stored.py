"""Stored streams on real JetStream servers: the store command, durable and
replaying receives, what the store no longer held or never stored, a
three-node cluster losing the sink's node."""

from __future__ import annotations

import asyncio
import datetime as dt
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import nats
import numpy as np
import pytest
import sigmf

from kestrin.natsserver import NatsCluster
from kestrin.receiver import End, Frame, Gap, Restart, receive
from kestrin.receiver.durable import Resume
from kestrin.receiver.store import StoreLimits, create_store, store_info
from kestrin.wfm import StreamSink
from sinkframes import Subscriber
from test_cli import kestrin, one_line_error
from test_receiver_frames import eos, whole
from test_receiver_nats import publish_by_hand

MAX_PAYLOAD = 4096  # frames of more than 1023 ci16 samples travel as fragments


@pytest.fixture
def js(nats_server_factory):
    return nats_server_factory(jetstream=True, max_payload=MAX_PAYLOAD)


def run(coro_fn, url):
    async def go():
        nc = await nats.connect(url)
        try:
            return await coro_fn(nc)
        finally:
            await nc.close()

    return asyncio.run(go())


def make_store(url, stream, **limits):
    info, made = run(lambda nc: create_store(nc, stream, StoreLimits(**limits)), url)
    assert made
    return info


def held(url, stream):
    return run(lambda nc: store_info(nc, stream), url)


def send(endpoint, sizes, fs=1e6, pause=0.0, eos_too=True):
    """One sink sending a frame of each size (ci16, a ramp), then end-of-stream."""
    with StreamSink(endpoint, "ci16") as sink:
        for i, n in enumerate(sizes):
            assert sink.send((np.full(n, (i % 100) / 128, np.float32) + 0j).astype(np.complex64), fs, 0.0) == 0
            if pause:
                time.sleep(pause)
        if eos_too:
            sink.send_eos()
        sink.drain(10000)


def sizes(count):
    return [3000 if i % 4 == 0 else 200 for i in range(count)]  # every fourth frame in 3 fragments


def test_store_command(js, tmp_path):
    ep = js.endpoint("cmd")
    proc = kestrin("store", "create", ep, "--max-bytes", "8M", "--max-age", "1h", "--json", check_rc=0)
    doc = json.loads(proc.stdout)
    assert (doc["name"], doc["subjects"], doc["storage"], doc["replicas"]) == ("kestrin_cmd", ["iq.cmd.>"], "file", 1)
    assert (doc["max_bytes"], doc["max_age"], doc["max_msg_size"]) == (8 << 20, 3600.0, MAX_PAYLOAD)
    assert "kept the existing kestrin_cmd" in kestrin("store", "create", ep, "--max-bytes", "8M", "--max-age", "1h",
                                                      check_rc=0).stderr
    proc = kestrin("store", "create", ep, "--max-bytes", "9M", check_rc=1)
    assert "kestrin_cmd exists with other settings: max bytes" in proc.stderr and "Traceback" not in proc.stderr

    capture = tmp_path / "x.cf32"
    (np.arange(5000, dtype=np.float32) / 5000).astype(np.complex64).tofile(capture)
    other = js.endpoint("other")
    proc = kestrin("stream", capture, other, "--store", "--fs", "1e6", "--block", "1000", check_rc=0)
    assert "made the store kestrin_other" in proc.stderr
    info = json.loads(kestrin("store", "info", other, "--json", check_rc=0).stdout)
    assert info["messages"] == 5 * 2 + 1  # 1000 cf32 samples: 2 fragments under 4096 bytes; then end-of-stream
    proc = kestrin("stream", capture, other, "--store", "--fs", "1e6", check_rc=0)
    assert "storing in kestrin_other (11 messages held)" in proc.stderr

    assert "removed kestrin_cmd" in kestrin("store", "rm", ep, check_rc=0).stderr
    assert "has no store (kestrin_cmd)" in kestrin("store", "info", ep, check_rc=1).stderr
    assert "has no store" in kestrin("store", "rm", ep, check_rc=1).stderr


@pytest.mark.parametrize("asked, differ", [
    pytest.param([], "max bytes 8 MiB (asked unlimited), max age 1 h (asked unlimited)", id="no-limits"),
    pytest.param(["--max-bytes", "9M", "--max-age", "1h"], "max bytes 8 MiB (asked 9 MiB)", id="bytes"),
    pytest.param(["--max-bytes", "8M", "--max-age", "2h"], "max age 1 h (asked 2 h)", id="hours"),
    pytest.param(["--max-bytes", "20G", "--max-age", "1h"], "max bytes 8 MiB (asked 20 GiB)", id="gibibytes"),
    pytest.param(["--max-bytes", "8M", "--max-age", "90s", "--memory"],
                 "max age 1 h (asked 90 s), storage file (asked memory)", id="age-and-storage"),
])
def test_a_store_of_other_limits_is_refused_with_its_limits_and_those_asked(js, asked, differ):
    ep = js.endpoint("limits")
    kestrin("store", "create", ep, "--max-bytes", "8M", "--max-age", "1h", check_rc=0)
    proc = kestrin("store", "create", ep, *asked, check_rc=1)
    assert f"kestrin_limits exists with other settings: {differ} (kestrin store rm" in proc.stderr, proc.stderr
    assert "None" not in proc.stderr and "Traceback" not in proc.stderr
    # As printed, so read back: the same limits keep the store.
    have = differ.split(" (asked")[0].split(", ")[0].split(" ", 2)
    if have[:2] == ["max", "bytes"]:
        assert "kept the existing" in kestrin("store", "create", ep, "--max-bytes", have[2], "--max-age", "1h",
                                              check_rc=0).stderr


def test_a_store_whose_byte_limit_holds_no_full_frame_is_refused(js):
    """Made, JetStream would refuse every frame larger than the limit and keep the end-of-stream frame alone."""
    proc = kestrin("store", "create", js.endpoint("tiny"), "--max-bytes", "1k", check_rc=1)
    one_line_error(proc, "kestrin_tiny would keep at most 1 KiB (1,024 bytes), less than one of the sink's largest "
                         "messages, the server's max_payload of 4 KiB (4,096 bytes): give a byte limit of at least "
                         "4 KiB")
    assert "has no store" in kestrin("store", "info", js.endpoint("tiny"), check_rc=1).stderr


@pytest.mark.parametrize("kept", [0, 3])
def test_a_replay_counts_the_frames_before_the_first_it_received_as_missing(js, tmp_path, kept):
    """A store made by other means with a byte limit below one frame takes
    each large frame and pushes it out at once, keeping the end-of-stream
    frame (seq 10) and the small frames that fit: the frames before the
    first one delivered are missing from the replay, aged out by the store's
    own sequence numbers, and said so."""
    from nats.js.api import StreamConfig

    run(lambda nc: nc.jetstream().add_stream(StreamConfig(name="kestrin_few", subjects=["iq.few.>"],
                                                          max_bytes=1000)), js.url)
    # 1,088-byte frames, then KEPT small frames that fit.
    publish_by_hand(js, [("iq.few.CI16", whole(s, comps=(1, 2) * (256 if s < 10 - kept else 1)))
                         for s in range(10)] + [("iq.few.EOS", eos(10))])
    res = receive(js.endpoint("few"), deliver="all", timeout=20)
    assert [f.seq for f in res.frames] == list(range(10 - kept, 10)) and res.end is End.EOS
    assert [e for e in res.events if isinstance(e, Gap)] == [Gap(0, 10 - kept)]
    assert (res.stats.gaps, res.stats.missing_frames) == (1, 10 - kept)
    assert (res.store.no_longer_held, res.store.aged_frames, res.store.unstored_frames) == (10 - kept, 10 - kept, 0)
    proc = kestrin("record", js.endpoint("few"), tmp_path / "rx", "--from-start", "--until-eos",
                   check_rc=1 if kept == 0 else 0)
    assert f"gaps 1 ({10 - kept} frames missing)" in proc.stderr, proc.stderr
    assert (f"missing from the recording: {10 - kept} frames that aged out of the store before they were "
            "delivered") in proc.stderr, proc.stderr


def test_a_store_too_small_for_the_sinks_messages_is_refused(js, tmp_path):
    """Made by other means with a small max_msg_size, it would store no full-size frame, without a word."""
    from nats.js.api import StreamConfig

    run(lambda nc: nc.jetstream().add_stream(StreamConfig(name="kestrin_small", subjects=["iq.small.>"],
                                                          max_msg_size=1000)), js.url)
    capture = tmp_path / "x.cf32"
    np.zeros(4000, np.complex64).tofile(capture)
    proc = kestrin("stream", capture, js.endpoint("small"), "--store", check_rc=1)
    assert "kestrin_small keeps messages of at most 1,000 bytes" in proc.stderr and "Traceback" not in proc.stderr


def test_a_server_without_jetstream_says_so(nats_server):
    proc = kestrin("store", "create", nats_server.endpoint("nojs"), check_rc=1)
    assert "JetStream is not enabled on this server" in proc.stderr and "Traceback" not in proc.stderr
    with pytest.raises(Exception, match="JetStream is not enabled"):
        receive(nats_server.endpoint("nojs"), durable="d", timeout=1)


def test_a_stopped_durable_receive_resumes_losing_and_repeating_nothing(js):
    ep = js.endpoint("dur")
    make_store(js.url, "dur")
    first = receive(ep, durable="rx", timeout=0.3, until_eos=False)  # made before the sender starts
    assert first.end is End.TIMEOUT and first.store.consumer == "rx" and not first.store.resumed
    send(ep, sizes(40))

    seen: list[int] = []
    commits: list[int] = []

    def stop_after(n):
        def on_event(ev):
            if isinstance(ev, Frame):
                seen.append(ev.seq)
                if len(seen) == n:
                    return False
            return None
        return on_event

    parts = [receive(ep, durable="rx", on_event=stop_after(n), on_commit=commits.append, timeout=20)
             for n in (13, 20)]
    rest = receive(ep, durable="rx", timeout=20)
    seen += [f.seq for f in rest.frames]
    assert seen == list(range(40))
    assert [p.end for p in parts] == [End.STOPPED, End.STOPPED] and rest.end is End.EOS
    # The first stop left pulled messages unacknowledged: the consumer was set
    # back to the last one delivered rather than waiting for their redelivery.
    assert parts[1].store.resumed and parts[1].store.recreated
    assert commits == sorted(commits) and rest.store.pending == 0
    total = sum(p.store.messages for p in (*parts, rest))
    assert total == held(js.url, "dur").messages  # every stored message delivered exactly once


def test_a_slow_durable_consumer_loses_nothing_the_store_holds(js):
    ep = js.endpoint("slow")
    make_store(js.url, "slow")
    receive(ep, durable="slow", timeout=0.2, until_eos=False)
    with Subscriber(js.url, "iq.slow.>") as independent:
        send(ep, sizes(120))
        counted = len(independent.pending(0.5))

    def slow(ev):
        time.sleep(0.002)

    got = []
    res = receive(ep, durable="slow", timeout=60, on_event=lambda ev: (slow(ev), got.append(ev))[0])
    frames = [e.seq for e in got if isinstance(e, Frame)]
    assert res.end is End.EOS and frames == list(range(120))
    assert res.stats.gaps == res.stats.dropped_frames == 0
    assert res.store.messages == counted == held(js.url, "slow").messages


def test_replay_from_the_start_and_from_a_time(js):
    ep = js.endpoint("replay")
    make_store(js.url, "replay")
    send(ep, [100] * 10, eos_too=False)
    time.sleep(0.05)
    middle = dt.datetime.now(dt.timezone.utc)
    time.sleep(0.05)
    send(ep, [100] * 6)  # a second sender: its seq starts at 0 again

    everything = receive(ep, deliver="all", timeout=20)
    assert [f.seq for f in everything.frames] == list(range(10)) + list(range(6))
    assert [e for e in everything.events if isinstance(e, Restart)] == [Restart(9, 0)]
    assert everything.store.no_longer_held == 0 and everything.store.first_stream_seq == 1
    later = receive(ep, deliver=middle, timeout=20)
    assert [f.seq for f in later.frames] == list(range(6)) and later.end is End.EOS
    # A replay leaves no consumer behind to hold the store's messages.
    assert held(js.url, "replay").consumers == 0


def test_what_the_store_no_longer_held_and_what_it_never_stored(js):
    ep = js.endpoint("aged")
    make_store(js.url, "aged", max_bytes=MAX_PAYLOAD)  # about 30 of these messages
    subj = "iq.aged.CI16"
    receive(ep, durable="late", timeout=0.2, until_eos=False)
    publish_by_hand(js, [(subj, whole(s)) for s in range(5)])
    first = receive(ep, durable="late", max_frames=5, until_eos=False, timeout=10)
    assert [f.seq for f in first.frames] == [0, 1, 2, 3, 4]
    # Kept by the program, as a recorder keeps it beside its files: the last
    # message it has is gone from the store by the time it comes back.
    kept = Resume(first.store.last_stream_seq, first.frames[-1].seq)
    # While the recorder is away: 95 more frames, of which only the newest fit; 100 and 101 never sent.
    publish_by_hand(js, [(subj, whole(s)) for s in range(5, 100)] + [(subj, whole(s)) for s in (102, 103)]
                    + [("iq.aged.EOS", eos(104))])
    info = held(js.url, "aged")
    assert 5 < info.first_seq < 90  # the limit did push the oldest out
    res = receive(ep, durable="late", timeout=20, resume=kept)
    aged = info.first_seq - 6  # stream sequences 6 .. first_seq-1: frames 5 .. first_seq-2
    assert res.end is End.EOS and res.store.resumed
    assert (res.store.no_longer_held, res.store.aged_frames, res.store.unstored_frames) == (aged, aged, 2)
    assert [e for e in res.events if isinstance(e, Gap)] == [Gap(5, 5 + aged), Gap(100, 102)]
    assert [f.seq for f in res.frames] == list(range(5 + aged, 100)) + [102, 103]


def test_a_replay_from_the_start_counts_what_aged_out_before_it_as_missing(js, tmp_path):
    """It starts at the oldest message held; the frames before it are
    missing from the replay, as one gap, aged out (they were once counted
    as messages no longer held beside 0 frames aged out and no gap)."""
    ep = js.endpoint("oldest")
    make_store(js.url, "oldest", max_bytes=MAX_PAYLOAD)  # about 30 of these messages
    publish_by_hand(js, [("iq.oldest.CI16", whole(s)) for s in range(100)] + [("iq.oldest.EOS", eos(100))])
    oldest = held(js.url, "oldest").first_seq
    assert oldest > 50
    gone = oldest - 1  # stream sequences 1 .. oldest-1: frames 0 .. oldest-2
    res = receive(ep, deliver="all", timeout=20)
    assert [f.seq for f in res.frames] == list(range(gone, 100))
    assert [e for e in res.events if isinstance(e, Gap)] == [Gap(0, gone)]
    assert (res.store.first_stream_seq, res.store.no_longer_held, res.store.aged_frames) == (oldest, gone, gone)
    assert (res.stats.gaps, res.stats.missing_frames, res.store.unstored_frames) == (1, gone, 0)
    assert res.store.from_oldest
    proc = kestrin("record", ep, tmp_path / "rx", "--from-start", "--until-eos", check_rc=0)
    assert f"gaps 1 ({gone} frames missing)" in proc.stderr, proc.stderr
    assert (f"missing from the recording: {gone} frames that aged out of the store before they were delivered "
            f"({gone} stored messages no longer held)") in proc.stderr, proc.stderr
    assert f"a new recording, from the oldest message the store held (stream sequence {oldest})" in proc.stderr


def test_frames_never_stored_are_missing_from_a_recording_of_the_store_not_from_a_live_one(js, tmp_path):
    """A store that refuses some messages (here too large for it; a store
    without a leader does the same): a live recorder and an independent
    subscriber have every frame, a recording of the store has the others
    and says which are missing from it, and why."""
    from nats.js.api import StreamConfig

    run(lambda nc: nc.jetstream().add_stream(StreamConfig(name="kestrin_part", subjects=["iq.part.>"],
                                                          max_msg_size=1000)), js.url)
    ep = js.endpoint("part")
    live = Recorder(ep, tmp_path / "live")
    with Subscriber(js.url, "iq.part.>") as independent:
        send(ep, [300 if i % 5 == 2 else 200 for i in range(30)])  # 1,264 bytes: 6 frames too large to store
        counted = len(independent.pending(0.5))
    doc = live.summary()
    assert (doc["frames"], doc["gaps"], doc["store"], counted) == (30, 0, None, 31)
    proc = kestrin("record", ep, tmp_path / "stored", "--from-start", "--until-eos", check_rc=0)
    assert "24 frames" in proc.stderr and "gaps 6 (6 frames missing)" in proc.stderr, proc.stderr
    assert ("; missing from the recording: 6 frames the store never held (sent live, so a live subscriber may "
            "have them, but never stored)") in proc.stderr
    assert "aged out" not in proc.stderr


def test_messages_removed_from_the_middle_of_a_store(js):
    """A replay skips what the store lost in between, in order, and says what it was."""
    ep = js.endpoint("holes")
    make_store(js.url, "holes")
    publish_by_hand(js, [("iq.holes.CI16", whole(s)) for s in range(20)] + [("iq.holes.EOS", eos(20))])
    for stream_seq in (6, 7, 13):  # frames 5, 6 and 12
        assert run(lambda nc, q=stream_seq: nc.jetstream().delete_msg("kestrin_holes", q), js.url)
    res = receive(ep, deliver="all", timeout=20)
    assert [f.seq for f in res.frames] == [s for s in range(20) if s not in (5, 6, 12)]
    assert [e for e in res.events if isinstance(e, Gap)] == [Gap(5, 7), Gap(12, 13)]
    assert (res.store.no_longer_held, res.store.aged_frames, res.store.unstored_frames) == (3, 3, 0)


def test_three_node_failover_loses_nothing_the_store_accepted(tmp_path):
    """The sink on one node, the durable receiver on another; the sink's node
    is killed mid-stream. (It holds a replica of the store, not its leader: a
    leader's loss leaves the store without one for seconds, and what is
    published meanwhile is never stored, which the bench measures.)"""
    with NatsCluster(3, tmp_path, max_payload=MAX_PAYLOAD) as cluster:
        urls = [f"127.0.0.1:{n.port}" for n in cluster.nodes]
        leader = make_store(f"nats://{urls[0]}", "fo", replicas=3).leader
        a, b = [i for i, n in enumerate(cluster.nodes) if n.name != leader]
        listed = lambda first: f"nats://{','.join([urls[first]] + [u for i, u in enumerate(urls) if i != first])}/fo"
        sink_ep, rx_ep = listed(a), listed(b)
        receive(rx_ep, durable="fo", timeout=0.2, until_eos=False)
        count = 150

        def killer():
            time.sleep(0.15)
            cluster.nodes[a].stop(kill=True)

        threading.Thread(target=killer, daemon=True).start()
        send(sink_ep, [200] * count, pause=0.002)
        res = receive(rx_ep, durable="fo", timeout=60)
        stored = held(f"nats://{urls[b]}", "fo").messages
    frames = [f.seq for f in res.frames]
    assert not cluster.nodes[a].running and res.end is End.EOS
    assert frames == sorted(set(frames))  # in order, none twice
    assert len(frames) + 1 == res.store.messages == stored  # all the store accepted, and the EOS
    assert len(frames) + res.stats.missing_frames == count
    assert res.stats.missing_frames == res.store.unstored_frames  # the store aged nothing out


# ---- the record command ------------------------------------------------------


class Recorder:
    """kestrin record --durable in a process of its own, ready once it listens."""

    def __init__(self, endpoint, out, *extra):
        self.proc = subprocess.Popen([sys.executable, "-m", "kestrin", "record", endpoint, str(out), "--until-eos",
                                      "--json", *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        while "listening on" not in (line := self.proc.stderr.readline()):
            assert line, self.proc.stderr.read()

    def summary(self):
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err
        return json.loads(out)


def indexed(endpoint, count, pause=0.0005):
    """COUNT ci16 frames whose samples hold the frame's index."""
    with StreamSink(endpoint, "ci16") as sink:
        for i in range(count):
            assert sink.send(np.full(256, i / 32768, np.float32).astype(np.complex64), 1e6, 100e6) == 0
            time.sleep(pause)
        sink.send_eos()
        sink.drain(10000)


def recorded(data_path):
    return np.fromfile(data_path, "<i2").reshape(-1, 256, 2)[:, 0, 0].tolist()


def test_a_killed_durable_recorder_goes_on_in_its_files(js, tmp_path):
    """SIGKILL mid-stream, the same command again: every frame once, in order, in one valid recording."""
    ep, out = js.endpoint("kill"), tmp_path / "rx"
    make_store(js.url, "kill")
    first = Recorder(ep, out, "--durable", "k")
    sender = threading.Thread(target=indexed, args=(ep, 1500))
    sender.start()
    time.sleep(0.4)
    first.proc.kill()
    first.proc.wait()
    assert 0 < len(recorded(f"{out}.sigmf-data")) < 1500
    doc = Recorder(ep, out, "--durable", "k").summary()
    sender.join()
    assert recorded(f"{out}.sigmf-data") == list(range(1500))
    assert (doc["frames"], doc["continued"], doc["gaps"], doc["end"]) == (1500, "same files", 0, "eos")
    assert 0 < doc["frames_before"] < 1500 and doc["store"]["resumed"]
    assert doc["store"]["messages"] == 1501 - doc["frames_before"]
    meta = sigmf.sigmffile.fromfile(f"{out}.sigmf-meta")  # the checksum covers both runs' samples
    assert meta.sample_count == 1500 * 256
    # Started again after the end: nothing more came, nothing is repeated.
    again = Recorder(ep, out, "--durable", "k", "--timeout", "1")
    again.proc.wait(30)
    assert recorded(f"{out}.sigmf-data") == list(range(1500))


def test_a_durable_recording_never_replaces_another(js, tmp_path):
    ep, out = js.endpoint("beside"), tmp_path / "rx"
    make_store(js.url, "beside")
    indexed(ep, 5)
    kestrin("record", ep, out, "--from-start", "--until-eos", check_rc=0)  # a replay: no place kept
    assert recorded(f"{out}.sigmf-data") == list(range(5))
    doc = json.loads(kestrin("record", ep, out, "--durable", "b", "--from-start", "--until-eos", "--json",
                             check_rc=0).stdout)
    assert doc["continued"] == "next file" and doc["files"] == [f"{out}-1.sigmf-data"]
    assert recorded(f"{out}.sigmf-data") == recorded(f"{out}-1.sigmf-data") == list(range(5))
    proc = kestrin("record", ep, out, "--durable", "b", "--from-start", "--timeout", "1", check_rc=1)
    assert "exists and goes on where it stopped" in proc.stderr and "Traceback" not in proc.stderr


def test_a_recording_forced_over_a_durable_one_is_never_cut_back_to_the_old_place(js, tmp_path):
    """--force replaces the durable recording's place with its files: the
    durable recorder started again goes on beside the new recording, which
    it would otherwise have cut back to the old place and appended to."""
    ep, other, out = js.endpoint("placed"), js.endpoint("other"), tmp_path / "rx"
    make_store(js.url, "placed")
    make_store(js.url, "other")
    indexed(ep, 10)
    indexed(other, 3)
    kestrin("record", ep, out, "--durable", "p", "--from-start", "--count", 5 * 256, check_rc=0)
    assert recorded(f"{out}.sigmf-data") == list(range(5)) and Path(f"{out}.kestrin-place").exists()
    kestrin("record", other, out, "--from-start", "--until-eos", "--force", check_rc=0)
    assert not Path(f"{out}.kestrin-place").exists()
    doc = json.loads(kestrin("record", ep, out, "--durable", "p", "--until-eos", "--json", check_rc=0).stdout)
    assert (doc["continued"], doc["files"]) == ("next file", [f"{out}-1.sigmf-data"])
    assert recorded(f"{out}.sigmf-data") == [0, 1, 2] and recorded(f"{out}-1.sigmf-data") == list(range(5, 10))


# A second durable recorder over the recording consumer dd made of stream js1:
# (its consumer, its stream, whether it gives --force).
SECOND_RECORDERS = [
    pytest.param("ee", "js1", False, id="another-consumer"),
    pytest.param("dd", "js2", False, id="another-store"),
    pytest.param("ee", "js1", True, id="another-consumer-forced"),
]


@pytest.mark.parametrize("consumer, stream, force", SECOND_RECORDERS)
def test_a_durable_recording_of_another_consumer_or_store_is_refused_unless_forced(js, tmp_path, consumer, stream,
                                                                                     force):
    out = tmp_path / "d1rec"
    for name in ("js1", "js2"):
        make_store(js.url, name)
        indexed(js.endpoint(name), 4)
    kestrin("record", js.endpoint("js1"), out, "--durable", "dd", "--from-start", "--until-eos", check_rc=0)
    place = Path(f"{out}.kestrin-place")
    before = place.read_text()
    proc = kestrin("record", js.endpoint(stream), out, "--durable", consumer, "--from-start", "--until-eos",
                   *(["--force"] if force else []), check_rc=None)
    if force:
        assert proc.returncode == 0, proc.stderr
        assert json.loads(place.read_text())["consumer"] == consumer
        assert recorded(f"{out}.sigmf-data") == list(range(4)) and not Path(f"{out}-1.sigmf-data").exists()
        return
    one_line_error(proc, f"{out}.sigmf-data: a durable recording of consumer 'dd' on store kestrin_js1 is there: "
                         "give --force to replace the recording, or another name")
    assert place.read_text() == before and not Path(f"{out}-1.sigmf-data").exists()
    # The recorder that made it goes on in it, as its own.
    indexed(js.endpoint("js1"), 2)
    doc = json.loads(kestrin("record", js.endpoint("js1"), out, "--durable", "dd", "--until-eos", "--json",
                             check_rc=0).stdout)
    assert (doc["continued"], doc["files"], doc["frames"]) == ("same files", [f"{out}.sigmf-data"], 6)


@pytest.mark.parametrize("parse, text, value", [
    ("size", "512M", 512 << 20), ("size", "1.5GiB", 3 << 29), ("size", "4096", 4096), ("size", "2g", 2 << 30),
    ("duration", "90", 90.0), ("duration", "10m", 600.0), ("duration", "7d", 604800.0),
    ("since", "2026-01-31T12:00:00Z", dt.datetime(2026, 1, 31, 12, tzinfo=dt.timezone.utc)),
    ("since", "2026-01-31T13:00:00+01:00", dt.datetime(2026, 1, 31, 12, tzinfo=dt.timezone.utc)),
])
def test_store_option_values(parse, text, value):
    from kestrin.cli import options

    assert getattr(options, parse)(text) == value


@pytest.mark.parametrize("parse, text", [("size", "0"), ("size", "12X"), ("size", "nan"), ("duration", "-5s"),
                                         ("duration", "soon"), ("since", "yesterday"),
                                         ("since", "2026-01-31 12:00")])  # no zone: never taken for UTC
def test_store_option_refusals(parse, text):
    import argparse

    from kestrin.cli import options

    with pytest.raises(argparse.ArgumentTypeError):
        getattr(options, parse)(text)


@pytest.mark.parametrize("text", ["2026-01-31T12:00:00", "2026-01-31 12:00"])
def test_a_since_time_without_a_zone_is_refused(text):
    proc = kestrin("record", "nats://127.0.0.1:1/iq", "rx", "--since", text, check_rc=2)
    assert (f"not a time: {text!r}: it names no time zone, and a local time is never taken for UTC (end it with Z "
            "for UTC, or an offset such as +01:00)") in proc.stderr and "Traceback" not in proc.stderr


def test_since_a_duration_is_that_long_ago():
    from kestrin.cli.options import since

    ago = dt.datetime.now(dt.timezone.utc) - since("10m")
    assert abs(ago - dt.timedelta(minutes=10)) < dt.timedelta(seconds=5)  # the wall clock may step


def test_a_durable_count_keeps_frames_whole_across_runs(js, tmp_path):
    """--count 1000 of 256-sample frames: each run ends after the frame that reaches it, the next goes on."""
    ep, out = js.endpoint("counted"), tmp_path / "rx"
    make_store(js.url, "counted")
    indexed(ep, 20)
    for frames, start in ((4, ["--from-start"]), (8, [])):
        doc = json.loads(kestrin("record", ep, out, "--durable", "c", *start, "--count", "1000", "--json",
                                 check_rc=0).stdout)
        assert (doc["frames"], doc["end"]) == (frames, "samples")
    assert recorded(f"{out}.sigmf-data") == list(range(8))
    # Told in words: what the recording holds in all, and what this run saw.
    said = kestrin("record", ep, out, "--durable", "c", "--count", "1000", check_rc=0).stderr
    assert ("3,072 samples of ci16_le in 12 frames in all, 4 this run (0 of them reassembled from fragments)"
            in said and "  this run: gaps 0 (0 frames missing), dropped 0" in said
            and "went on in the same files (8 frames before this run)" in said), said


def test_a_durable_recorder_started_again_after_the_end_of_stream_says_so_and_ends_idle(js, tmp_path):
    """The place knows the end-of-stream was recorded: --until-eos waits
    --idle-timeout from the start for a stream stored after it, where it
    used to wait for ever for a first message."""
    ep, out = js.endpoint("ended"), tmp_path / "rx"
    make_store(js.url, "ended")
    indexed(ep, 6)
    first = json.loads(kestrin("record", ep, out, "--durable", "e", "--from-start", "--until-eos", "--json",
                               check_rc=0).stdout)
    assert (first["frames"], first["end"]) == (6, "eos")
    started = time.monotonic()
    proc = kestrin("record", ep, out, "--durable", "e", "--until-eos", "--idle-timeout", 1, "--json", timeout=30,
                   check_rc=0)
    assert time.monotonic() - started < 10, proc.stderr
    again = json.loads(proc.stdout)
    assert (again["frames"], again["frames_before"], again["continued"], again["end"]) == (6, 6, "same files", "idle")
    assert ("the end-of-stream (seq 6) was recorded by an earlier run: waiting at most 1 s for a stream stored "
            "after it") in proc.stderr
    assert recorded(f"{out}.sigmf-data") == list(range(6))
    # A new stream stored after that end is recorded as ever without --until-eos.
    indexed(ep, 2)
    more = json.loads(kestrin("record", ep, out, "--durable", "e", "--count", 2 * 256, "--json", check_rc=0).stdout)
    assert more["frames"] == 8 and recorded(f"{out}.sigmf-data") == list(range(6)) + [0, 1]
