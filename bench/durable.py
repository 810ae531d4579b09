"""Stored streams (goals D and F): recording through a durable JetStream
consumer against core recording of the same stream and against a plain NATS
C pull consumer (goal D), and the faults a durable recorder rides out (goal
F), each run to the end:

- the recorder killed (SIGKILL) mid-stream and started again;
- a recorder slower than the sender (it sleeps after every frame);
- a node of a three-node cluster killed while the sink is connected to it
  and the recorder to another: once where the node holds a replica of the
  store, once where it is the store's leader.

For each fault: the frames sent, the frames the store accepted, the frames
recorded (from the recording itself: every frame carries its index in its
samples, so each is checked to be there exactly once, in order), what the
record summary says, and what an independent nats-py subscriber counted.
The goal: every frame the store accepted is recorded exactly once, and the
summary's counts equal the independent subscriber's.
"""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from common import Context, Row, interleaved, throughput_row
from iqcast import StreamSink
from kestrin.natsserver import NatsCluster, NatsServer
from kestrin.receiver.store import store_name
from record import timed_receiver

THROUGHPUT_BLOCK = 64 << 10
# The cluster's stream lasts 12 s, the last 9 after the node is lost: longer
# than the store takes to elect a new leader when it lost its own.
CLUSTER_FRAMES = 600
CLUSTER_PAUSE_S = 0.02
FAULT_BLOCK = 1024  # small frames: many of them in a short stream
STREAM = "dur"

# Counts data frames (a whole frame, or the last fragment of one) and the
# end-of-stream frame of a stream, like a user's own nats-py subscriber would.
COUNTER = r"""
import asyncio, struct, sys
import nats

async def main(url, subject, out):
    nc = await nats.connect(url, max_reconnect_attempts=-1, reconnect_time_wait=0.1)
    done = asyncio.Event()
    counts = {"frames": 0, "eos": 0}

    async def on_msg(msg):
        flags = struct.unpack_from("<H", msg.data, 18)[0]
        if msg.subject.endswith(".EOS"):
            counts["eos"] += 1
            done.set()
        elif not flags & 1:
            counts["frames"] += 1
        else:
            index, count = struct.unpack_from("<II", msg.data, 64)
            counts["frames"] += index == count - 1

    await nc.subscribe(subject, cb=on_msg, pending_msgs_limit=1 << 20, pending_bytes_limit=1 << 30)
    await nc.flush()
    print("ready", flush=True)
    try:
        await asyncio.wait_for(done.wait(), 120)
    except asyncio.TimeoutError:
        pass
    await asyncio.sleep(0.5)
    open(out, "w").write(str(counts["frames"]))
    await nc.close()

asyncio.run(main(*sys.argv[1:]))
"""

# The record command with a pause after every frame it writes.
SLOW_RECORD = r"""
import sys, time
from kestrin.receiver import recording
add = recording.SigMFRecorder.add
def slow_add(self, frame):
    add(self, frame)
    time.sleep(float(sys.argv[1]))
recording.SigMFRecorder.add = slow_add
from kestrin.cli import main
sys.exit(main(sys.argv[2:]))
"""


def kestrin(*args: str) -> list[str]:
    return [sys.executable, "-m", "kestrin", *args]


class Counter:
    """The independent subscriber, a process of its own."""

    def __init__(self, url: str, workdir: Path):
        self.out = workdir / f"counted-{time.monotonic_ns()}"
        self.proc = subprocess.Popen([sys.executable, "-c", COUNTER, url, f"iq.{STREAM}.>", str(self.out)],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        if "ready" not in self.proc.stdout.readline():
            raise RuntimeError("the independent subscriber did not start")

    def frames(self) -> int:
        self.proc.wait(150)
        return int(self.out.read_text())


def make_store(endpoint: str, replicas: int = 1) -> str:
    done = subprocess.run(kestrin("store", "create", endpoint, "--replicas", str(replicas), "--json"),
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"kestrin store create failed: {done.stderr}")
    return str(json.loads(done.stdout).get("leader") or "")


CENSUS = r"""
import asyncio, json, struct, sys
import nats

async def main(url, store):
    nc = await nats.connect(url)
    js = nc.jetstream(timeout=10)
    info = await js.stream_info(store)
    seqs, eos = [], 0
    for n in range(info.state.first_seq, info.state.last_seq + 1):
        try:
            msg = await js.get_msg(store, n)
        except nats.js.errors.NotFoundError:
            continue
        if msg.subject.endswith(".EOS"):
            eos += 1
        else:
            seqs.append(struct.unpack_from("<Q", msg.data, 24)[0])
    print(json.dumps({"seqs": seqs, "eos": eos}))
    await nc.close()

asyncio.run(main(*sys.argv[1:]))
"""


def census(url: str) -> list[int]:
    """The frame seqs the store holds, read back by a nats-py program of its own."""
    done = subprocess.run([sys.executable, "-c", CENSUS, url, f"kestrin_{STREAM}"], capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"reading the store failed: {done.stderr}")
    seqs: list[int] = json.loads(done.stdout)["seqs"]
    return seqs


def send_indexed(endpoint: str, frames: int, pause: float = 0.0, on_frame=None) -> None:
    """FRAMES ci16 frames whose samples all hold the frame's index."""
    with StreamSink(endpoint, "ci16") as sink:
        for i in range(frames):
            block = np.full(FAULT_BLOCK, (i % 32000) / 32768, np.float32).astype(np.complex64)
            sink.send(block, 1e6, 100e6)
            if on_frame is not None:
                on_frame(i)
            if pause:
                time.sleep(pause)
        sink.send_eos()
        sink.drain(30000)


def recorded_indexes(out: Path) -> list[int]:
    """The index each recorded frame carries, in file order (every file of the recording)."""
    data = sorted(out.parent.glob(f"{out.name}*.sigmf-data"))
    comps = np.concatenate([np.fromfile(p, "<i2") for p in data]) if data else np.zeros(0, "<i2")
    return [int(v) for v in comps.reshape(-1, FAULT_BLOCK, 2)[:, 0, 0]]


class Recorder:
    """`kestrin record --durable` in a process of its own, killable."""

    def __init__(self, endpoint: str, out: Path, durable: str, slow: float = 0.0):
        args = ["record", endpoint, str(out), "--durable", durable, "--until-eos", "--json"]
        cmd = [sys.executable, "-c", SLOW_RECORD, str(slow), *args] if slow else kestrin(*args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.proc.stderr is not None
        while "listening on" not in (line := self.proc.stderr.readline()):
            if not line:
                raise RuntimeError(f"recorder ended before it was ready: {self.proc.stderr.read()}")

    def kill(self) -> None:
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def summary(self) -> dict:
        out, err = self.proc.communicate(timeout=300)
        if not out.strip():
            raise RuntimeError(f"the recorder printed no summary: {err}")
        doc: dict = json.loads(out)
        return doc


@dataclass
class Fault:
    """One fault run to the end. ``stored`` is what an independent nats-py
    program reads back from the store afterwards (frame seqs in store order);
    ``live`` what an independent core subscriber counted as it happened."""

    what: str
    sent: int
    stored: list[int]
    recorded: list[int]
    summary: dict
    live: int

    def row(self) -> Row:
        store = self.summary.get("store") or {}
        holes = sum(b - a - 1 for a, b in zip(self.stored, self.stored[1:]) if b > a + 1)
        summary_frames = int(self.summary.get("frames", -1))
        never = int(store.get("unstored_frames", -1))
        # Every frame the store accepted, recorded once and in order; the
        # summary's counts those of the independent reading of the store.
        exact = self.recorded == self.stored
        agrees = summary_frames == len(self.stored) and never == holes
        ratio = len(set(self.recorded) & set(self.stored)) / len(self.stored) if self.stored else float("nan")
        note = (f"sent {self.sent}, live subscriber {self.live}, stored {len(self.stored)} (never stored {holes}); "
                f"recorded {len(self.recorded)}, {len(self.recorded) - len(set(self.recorded))} twice; summary: "
                f"{summary_frames} frames, {never} never stored, {store.get('aged_frames', '?')} aged out"
                + ("" if self.summary.get("eos_seen", True) else ", end-of-stream not seen"))
        return Row("F", self.what, f"{len(self.recorded)} recorded", f"{len(self.stored)} stored", ratio,
                   "== 1, counts agree", exact and agrees, note)


def kill_and_restart(ctx: Context, frames: int) -> Fault:
    with NatsServer(ctx.workdir / "kill", jetstream=True) as srv:
        ep = srv.endpoint(STREAM)
        make_store(ep)
        out = ctx.workdir / "kill" / "rec"
        first = Recorder(ep, out, "k")
        counter = Counter(srv.url, ctx.workdir)
        killer = threading.Timer(0.5, first.kill)
        killer.start()
        restarted: list[Recorder] = []

        def restart(i: int) -> None:
            if i == frames // 2 and not restarted:
                killer.join()
                restarted.append(Recorder(ep, out, "k"))

        send_indexed(ep, frames, pause=0.001, on_frame=restart)
        summary = restarted[0].summary()
        return Fault("durable recorder killed (SIGKILL) and restarted", frames, census(srv.url),
                     recorded_indexes(out), summary, counter.frames())


def slow_recorder(ctx: Context, frames: int) -> Fault:
    with NatsServer(ctx.workdir / "slow", jetstream=True) as srv:
        ep = srv.endpoint(STREAM)
        make_store(ep)
        out = ctx.workdir / "slow" / "rec"
        rec = Recorder(ep, out, "s", slow=0.002)
        counter = Counter(srv.url, ctx.workdir)
        send_indexed(ep, frames)
        summary = rec.summary()
        return Fault("durable recorder slower than the sender (2 ms per frame)", frames, census(srv.url),
                     recorded_indexes(out), summary, counter.frames())


def node_lost(ctx: Context, frames: int, leader_lost: bool) -> Fault:
    where = ctx.workdir / f"cluster-{int(leader_lost)}"
    with NatsCluster(3, where) as cluster:
        urls = [f"127.0.0.1:{n.port}" for n in cluster.nodes]

        def listed(first: int) -> str:
            return "nats://" + ",".join([urls[first]] + [u for i, u in enumerate(urls) if i != first]) + f"/{STREAM}"

        leader = make_store(listed(0), replicas=3)
        at = [i for i, n in enumerate(cluster.nodes) if n.name == leader][0]
        sink_node = at if leader_lost else (at + 1) % 3
        rec_node = (sink_node + 1) % 3
        out = where / "rec"
        rec = Recorder(listed(rec_node), out, "c")
        counter = Counter(f"nats://{urls[rec_node]}", ctx.workdir)

        def kill(i: int) -> None:
            if i == frames // 4:
                cluster.nodes[sink_node].stop(kill=True)

        send_indexed(listed(sink_node), frames, pause=CLUSTER_PAUSE_S, on_frame=kill)
        summary = rec.summary()
        what = "cluster node with the sink killed (it led the store)" if leader_lost else \
            "cluster node with the sink killed (a replica of the store)"
        return Fault(what, frames, census(f"nats://{urls[rec_node]}"), recorded_indexes(out), summary,
                     counter.frames())


def throughput(ctx: Context) -> Row:
    frames = 128 if ctx.quick else 512
    block = (np.random.default_rng(5).standard_normal(2 * THROUGHPUT_BLOCK, dtype=np.float32) * 0.3).view(
        np.complex64)
    with NatsServer(ctx.workdir / "tp", jetstream=True, config=["max_pending: 1073741824"]) as srv:
        ep = srv.endpoint(STREAM)
        make_store(ep)
        counter = [0]

        def record(durable: bool) -> float:
            out = ctx.workdir / "tp" / "rec"
            counter[0] += 1
            extra = ["--durable", f"tp{counter[0]}"] if durable else []
            seconds, text = timed_receiver(kestrin("record", ep, str(out), "--until-eos", "--json", "--force",
                                                   *extra), "listening on", ep, frames, block, "stderr")
            if json.loads(text).get("frames") != frames:
                raise RuntimeError(f"a {'durable' if durable else 'core'} recording is incomplete: {text}")
            return seconds

        med = interleaved(ctx.repetitions, {"durable": lambda: record(True), "core": lambda: record(False)})
    return throughput_row("D", f"kestrin record --durable, {frames} ci16 frames of {THROUGHPUT_BLOCK >> 10} Ki "
                               "samples", frames * THROUGHPUT_BLOCK, "S", med["durable"], med["core"], 0.5,
                          "vs kestrin record of the same stream (core NATS), both on a JetStream server storing it")


# Small frames, where the cost per message shows.
SMALL_BLOCK = 256
# What the plain consumer pulls at once, as the recorder's native source does.
PULL_BYTES = 8 << 20


def stored_all(url: str, store: str, messages: int, timeout: float = 60.0) -> None:
    """Waits until STORE holds MESSAGES messages."""
    import asyncio

    import nats

    async def wait() -> None:
        nc = await nats.connect(url)
        try:
            js = nc.jetstream()
            deadline = time.monotonic() + timeout
            while (await js.stream_info(store)).state.last_seq < messages:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{store} did not take in {messages} messages")
                await asyncio.sleep(0.05)
        finally:
            await nc.close()

    asyncio.run(wait())


def against_c(ctx: Context, block_len: int, frames: int) -> Row:
    """record --durable against a plain NATS C pull consumer that writes the
    bytes to a file and acknowledges each batch it pulled."""
    block = (np.random.default_rng(6).standard_normal(2 * block_len, dtype=np.float32) * 0.3).view(np.complex64)
    where = ctx.workdir / f"pull-{block_len}"
    with NatsServer(where, jetstream=True, config=["max_pending: 1073741824"]) as srv:
        ep = srv.endpoint(STREAM)
        make_store(ep)
        store = store_name(STREAM)
        counter = [0]
        stream_bytes = frames * (64 + 4 * block_len) + 64

        def settled() -> None:
            # The store may still take in the tail of the run before: a new
            # consumer would count it among the messages "new" to it.
            stored_all(srv.url, store, (counter[0] - 1) * (frames + 1))

        def record() -> float:
            counter[0] += 1
            settled()
            out = where / "rec"
            seconds, text = timed_receiver(kestrin("record", ep, str(out), "--until-eos", "--json", "--force",
                                                   "--durable", f"r{counter[0]}"), "listening on", ep, frames,
                                           block, "stderr")
            if json.loads(text).get("frames") != frames:
                raise RuntimeError(f"a durable recording is incomplete: {text}")
            return seconds

        def plain() -> float:
            counter[0] += 1
            settled()
            out = where / "pulled.bin"
            seconds, text = timed_receiver([str(ctx.native["pull_consumer_limit"]), srv.url, store,
                                            f"iq.{STREAM}.>", f"c{counter[0]}", str(out), str(PULL_BYTES)],
                                           "ready", ep, frames, block, "stdout")
            out.unlink(missing_ok=True)
            if int(text.split()[-1]) != stream_bytes:
                raise RuntimeError(f"the C pull consumer lost messages: {text} of {stream_bytes}")
            return seconds

        med = interleaved(ctx.repetitions, {"record": record, "plain": plain})
    size = f"{block_len >> 10} Ki" if block_len >= 1024 else str(block_len)
    return throughput_row("D", f"kestrin record --durable, {frames:,} ci16 frames of {size} samples",
                          frames * block_len, "S", med["record"], med["plain"], 0.8,
                          "vs a NATS C pull consumer writing the bytes to a file, acknowledging each batch")


def run(ctx: Context) -> list[Row]:
    frames = 300 if ctx.quick else 1000
    rows = [throughput(ctx), against_c(ctx, THROUGHPUT_BLOCK, 128 if ctx.quick else 512),
            against_c(ctx, SMALL_BLOCK, 10_000 if ctx.quick else 50_000)]
    for fault in (lambda: kill_and_restart(ctx, frames), lambda: slow_recorder(ctx, frames),
                  lambda: node_lost(ctx, CLUSTER_FRAMES, False), lambda: node_lost(ctx, CLUSTER_FRAMES, True)):
        rows.append(fault().row())
    return rows
