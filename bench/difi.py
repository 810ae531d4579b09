"""The DIFI rows: a 1 Gbit/s stream recorded to SigMF without loss (goal U1),
receiving against a bare recvmmsg loop (U2), unpacking rates (U3), sending
against a bare sendmmsg loop (U4). All traffic stays on 127.0.0.1."""

from __future__ import annotations

import json
import os
import socket
import struct
import subprocess
import sys
import time

import numpy as np

import iqcast
import iqfile
from common import Context, Row, at_least, interleaved, rate_text, throughput_row

GROUPS = ("record", "receive", "unpack", "send")
# 16-bit samples at 1 Gbit/s of UDP payload in 1500-byte datagrams.
RATE = 31.25e6
PER_PACKET = 361  # (1500 - 28 - 28) / 4
PY = sys.executable


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def send_stream(ctx: Context, port: int, packets: int, rate: float) -> float:
    out = subprocess.run([str(ctx.native["difi_limit"]), "send", "127.0.0.1", str(port), str(packets),
                          str(PER_PACKET), str(rate)], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[0])


def record_row(ctx: Context) -> Row:
    seconds = 3 if ctx.quick else 10
    packets = int(RATE * seconds / PER_PACKET)
    port = free_port()
    out = ctx.workdir / "difi-rx"
    rec = subprocess.Popen([PY, "-m", "kestrin", "record", f"difi://127.0.0.1:{port}", str(out), "--force",
                            "--idle-timeout", "2", "--json", "--quiet"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)  # the recorder listening
    send_stream(ctx, port, packets, RATE)
    got, err = rec.communicate(timeout=seconds + 60)
    if rec.returncode != 0:
        raise RuntimeError(f"kestrin record failed: {err}")
    summary = json.loads(got)
    lost = packets - summary["data_packets"]
    with iqfile.Reader(str(out) + ".sigmf-meta") as r:
        samples = r.num_samples
    for p in (str(out) + ".sigmf-data", str(out) + ".sigmf-meta"):
        os.unlink(p)
    return Row("U1", f"16-bit DIFI at {RATE * 32 / 1e9:.2f} Gbit/s for {seconds} s recorded to SigMF: lost packets",
               f"{summary['data_packets']:,} pkts", f"{packets:,} sent", float(lost), "== 0",
               lost == 0 and samples == packets * PER_PACKET,
               note=f"{samples:,} samples on disk, socket buffer {summary['socket_buffer_bytes'] >> 20} MiB")


RECEIVE = """
import sys, time, iqcast
src = iqcast.DifiSource("difi://127.0.0.1:%d")
print("ready", flush=True)
first = last = None
while True:
    b = src.receive(timeout=first is None and 30 or 1.0)
    if b is None:
        break
    last = time.perf_counter()
    if first is None:
        first = last
c = src.counts
print(c["data_packets"], c["lost_packets"], (last or 0) - (first or 0))
"""


def receive_once(ctx: Context, packets: int, ours: bool) -> float:
    """Packets per second received from a sender that goes as fast as it can."""
    port = free_port()
    cmd = [PY, "-c", RECEIVE % port] if ours else [str(ctx.native["difi_limit"]), "recv", str(port),
                                                      str(packets), "1"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    assert proc.stdout is not None and proc.stdout.readline().strip() == "ready"
    send_stream(ctx, port, packets, 0)
    out = proc.communicate(timeout=120)[0].split()
    got, elapsed = int(out[0]), float(out[-1])
    return got / elapsed if elapsed > 0 else float("nan")


def receive_row(ctx: Context) -> Row:
    packets = 100_000 if ctx.quick else 400_000
    ours, bare = [], []
    for _ in range(max(3, ctx.repetitions)):
        ours.append(receive_once(ctx, packets, True))
        bare.append(receive_once(ctx, packets, False))
    o, b = float(np.median(ours)), float(np.median(bare))
    ratio = o / b
    target, met = at_least(ratio, 0.8)
    return Row("U2", "receiving 16-bit DIFI packets (checked, unpacked, in blocks) vs a bare recvmmsg loop",
               rate_text(o * PER_PACKET, "S"), rate_text(b * PER_PACKET, "S"), ratio, target, met,
               note="packets/s first to last, sender unpaced")


def unpack_rows(ctx: Context) -> list[Row]:
    n = 1 << 20
    rows = []
    raw = {}
    for name, width in (("ci8", 1), ("ci16", 2)):
        path = ctx.workdir / f"difi-ref.{name}"
        path.write_bytes(np.random.default_rng(1).integers(-100, 100, 2 * n * 16).astype(f"<i{width}").tobytes())
        raw[name] = path
    out = np.empty(n, np.complex64)
    for bits in (8, 12, 16):
        payload = np.random.default_rng(bits).integers(0, 256, n * 2 * bits // 8 + 64, dtype=np.uint8).tobytes()

        def ours() -> None:
            for _ in range(16):
                iqcast._difi_unpack(payload, bits, out)

        if bits == 12:
            t = interleaved(ctx.repetitions, {"ours": ours})["ours"]
            rate = 16 * n / t
            target, met = at_least(rate / 1e9, 2.0)
            rows.append(Row("U3", "unpacking 12-bit DIFI samples on one core", rate_text(rate, "S"), "2,000 MS/s",
                            rate / 1e9, target, met, note=f"kernels {iqcast._difi_unpack_kernels()}, GS/s"))
            continue
        name = "ci8" if bits == 8 else "ci16"

        def reader() -> None:
            with iqfile.Reader(str(raw[name]), sample_type=name) as r:
                for _ in range(16):
                    r.read(n, out)

        times = interleaved(ctx.repetitions, {"ours": ours, "reader": reader})
        rows.append(throughput_row("U3", f"unpacking {bits}-bit DIFI samples vs the reader's {name} decode",
                                   16 * n, "S", times["ours"], times["reader"], 1.0,
                                   note="the reader's from the page cache"))
    return rows


def send_row(ctx: Context) -> Row:
    n = 1 << 20
    repeat = 4 if ctx.quick else 16
    sink_port = free_port()
    hole = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # bound, never read: both senders alike
    hole.bind(("127.0.0.1", sink_port))
    x = (np.random.default_rng(3).uniform(-0.5, 0.5, 2 * n).astype(np.float32)).view(np.complex64)
    sink = iqcast.DifiSink(f"difi://127.0.0.1:{sink_port}", bits=16)
    per = sink.counts["samples_per_packet"]
    packets = -(-n // per)
    blob = bytearray()
    for k in range(packets):
        size = 28 + 4 * min(per, n - k * per)
        blob += struct.pack(">I", size) + bytes(size)
    path = ctx.workdir / "difi-packets.bin"
    path.write_bytes(bytes(blob))

    def ours() -> None:
        for _ in range(repeat):
            assert sink.send(x, RATE, 1e9) == 0

    def bare() -> float:
        out = subprocess.run([str(ctx.native["difi_limit"]), "blast", "127.0.0.1", str(sink_port), str(path),
                              str(repeat)], capture_output=True, text=True, check=True)
        return float(out.stdout.split()[0])

    times = interleaved(ctx.repetitions, {"ours": ours, "bare": bare})
    sink.close()
    hole.close()
    return throughput_row("U4", "sending 16-bit DIFI (packed from complex64) vs a bare sendmmsg loop of the same "
                          "packets", repeat * n, "S", times["ours"], times["bare"], 0.8)


def run(ctx: Context, groups: tuple[str, ...] = GROUPS) -> list[Row]:
    rows: list[Row] = []
    if "record" in groups:
        rows.append(record_row(ctx))
    if "receive" in groups:
        rows.append(receive_row(ctx))
    if "unpack" in groups:
        rows += unpack_rows(ctx)
    if "send" in groups:
        rows.append(send_row(ctx))
    return rows
