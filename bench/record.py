"""Recording (goals 8 and R): `kestrin record` of a stream of ci16 frames
against a plain nats-py subscription that only collects the bytes (goal 8),
and against a plain NATS C subscriber that writes them to a file, with
small frames (256 samples) and large ones (64 Ki) (goal R).

Each receiver is a process of its own, subscribed before the sender starts;
its time runs from the first send to its exit after the end-of-stream
frame, so both pay the same sender, start-up aside, and the same exit. The
server holds up to 1 GiB for a slow client, more than the stream, so a
receiver that falls behind is measured, not cut off."""

from __future__ import annotations

import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from common import Context, Row, interleaved, throughput_row
from iqcast import StreamSink
from kestrin.natsserver import NatsServer

BLOCK = 64 << 10
SMALL_BLOCK = 256
STREAM = "rec"

COLLECTOR = r"""
import asyncio, sys
import nats

async def main(url, subject):
    nc = await nats.connect(url)
    done = asyncio.Event()
    chunks = []

    async def on_msg(msg):
        chunks.append(msg.data)
        if msg.subject.endswith(".EOS"):
            done.set()

    await nc.subscribe(subject, cb=on_msg, pending_msgs_limit=1 << 20, pending_bytes_limit=1 << 30)
    await nc.flush()
    print("ready", flush=True)
    await done.wait()
    await nc.close()
    print(sum(map(len, chunks)), flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


def send_stream(endpoint: str, frames: int, block: np.ndarray) -> None:
    with StreamSink(endpoint, "ci16") as sink:
        for _ in range(frames):
            if sink.send(block, 1e6, 100e6) != 0:
                raise RuntimeError("send failed")
        sink.send_eos()
        sink.drain(60000)


def timed_receiver(cmd: list[str], ready: str, endpoint: str, frames: int, block: np.ndarray,
                   stream_name: str) -> tuple[float, str]:
    """Starts a receiver, waits for its ready line on `stream_name`, sends
    the stream, and returns the seconds from the first send to its exit
    with what it printed on stdout."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pipe = proc.stderr if stream_name == "stderr" else proc.stdout
        assert pipe is not None
        while ready not in (line := pipe.readline()):
            if not line:
                raise RuntimeError(f"receiver ended before it was ready: {proc.stderr.read()}")
        t = time.perf_counter()
        send_stream(endpoint, frames, block)
        out, _ = proc.communicate(timeout=300)
        return time.perf_counter() - t, out
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def run(ctx: Context) -> list[Row]:
    rows = []
    with NatsServer(config=["max_pending: 1073741824"]) as srv:
        for block_len, frames in ((BLOCK, 256 if ctx.quick else 1024), (SMALL_BLOCK, 20_000 if ctx.quick else 100_000)):
            rows += _rows(ctx, srv, block_len, frames)
    return rows


def _rows(ctx: Context, srv: NatsServer, block_len: int, frames: int) -> list[Row]:
    block = (np.random.default_rng(4).standard_normal(2 * block_len, dtype=np.float32) * 0.3).view(np.complex64)
    summaries: list[dict] = []
    endpoint = srv.endpoint(STREAM)
    stream_bytes = frames * (64 + 4 * block_len) + 64

    def record() -> float:
        out = ctx.workdir / "recording"
        for suffix in (".sigmf-data", ".sigmf-meta"):
            Path(f"{out}{suffix}").unlink(missing_ok=True)
        seconds, text = timed_receiver([sys.executable, "-m", "kestrin", "record", endpoint, str(out),
                                        "--until-eos", "--json"], "listening on", endpoint, frames, block,
                                       "stderr")
        summaries.append(json.loads(text))
        return seconds

    def collect() -> float:
        seconds, text = timed_receiver([sys.executable, "-c", COLLECTOR, srv.url, f"iq.{STREAM}.>"], "ready",
                                       endpoint, frames, block, "stdout")
        if int(text.split()[-1]) != stream_bytes:
            raise RuntimeError("the plain subscriber lost messages")
        return seconds

    def c_subscriber() -> float:
        out = ctx.workdir / "subscriber.bin"
        seconds, text = timed_receiver([str(ctx.native["subscriber_limit"]), srv.url, f"iq.{STREAM}.>", str(out)],
                                       "ready", endpoint, frames, block, "stdout")
        out.unlink(missing_ok=True)
        if int(text.split()[-1]) != stream_bytes:
            raise RuntimeError("the C subscriber lost messages")
        return seconds

    med = interleaved(ctx.repetitions, {"record": record, "collect": collect, "c": c_subscriber})
    lost = [s for s in summaries if s.get("frames") != frames or s.get("gaps")]
    incomplete = f"; {len(lost)} recordings incomplete" if lost else ""
    what = f"kestrin record, {frames:,} ci16 frames of {block_len >> 10} Ki samples" if block_len >= 1024 else \
        f"kestrin record, {frames:,} ci16 frames of {block_len} samples"
    rows = [throughput_row("R", what, frames * block_len, "S", med["record"], med["c"],
                           0.9 if block_len >= BLOCK else 0.8,
                           "vs a NATS C subscriber writing the bytes to a file" + incomplete)]
    if block_len == BLOCK:
        rows.insert(0, throughput_row("8", what, frames * block_len, "S", med["record"], med["collect"], 0.8,
                                      "vs nats-py collecting the bytes" + incomplete))
    else:
        rows.append(throughput_row("R", what, frames * block_len, "S", med["record"], med["collect"], 0.8,
                                   "vs nats-py collecting the bytes" + incomplete))
    return rows
