"""Send throughput of iqcast.StreamSink per wire type against a local server.

Starts a private nats-server on a free 127.0.0.1 port (no subscriber, so the
server discards what it gets), sends blocks of complex64 samples and prints
mega-samples per second per wire type, best of R timed runs of B sends each,
each run closed by a drain so the figure includes getting the bytes to the
server. Next to it is numpy doing the same conversion (scale, clip, round,
cast) as a baseline. The conversion alone, without the network, is timed by
the native bench (bench/bench_sink_convert.cpp, built with
-DKS_BUILD_BENCH=ON). Run:

    PYTHONPATH=build-dev/site .venv/bin/python bench/bench_sink_convert.py \
        [--samples N] [--blocks B] [--repeat R] [--max-payload BYTES]
"""

from __future__ import annotations

import argparse
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
from timing import best_of

from iqcast import StreamSink
from kestrin.cli import find_nats_server, free_port

BITS = {"cf32": None, "cf64": None, "ci32": 32, "ci16": 16, "ci8": 8}


def start_server(workdir: Path, max_payload: int) -> tuple[subprocess.Popen, int]:
    port = free_port()
    conf = workdir / "nats.conf"
    conf.write_text(f"listen: 127.0.0.1:{port}\nmax_payload: {max_payload}\n")
    binary = find_nats_server()
    if binary is None:
        raise RuntimeError("nats-server not found")
    proc = subprocess.Popen([binary, "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nats-server did not start")


def numpy_convert(iq: np.ndarray, stype: str) -> np.ndarray:
    comps = iq.view(np.float32)
    bits = BITS[stype]
    if bits is None:
        return comps.astype(np.float64) if stype == "cf64" else comps.copy()
    # int32's maximum is no binary32, so that type is rounded in binary64.
    work = np.float64 if bits == 32 else np.float32
    scale = work(2.0 ** (bits - 1))
    s = np.clip(comps.astype(work, copy=False) * scale, -scale, scale - 1)
    return np.trunc(s + np.copysign(work(0.5), s)).astype(f"<i{bits // 8}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--samples", type=int, default=1 << 20, help="samples per block (default 1 Mi)")
    ap.add_argument("--blocks", type=int, default=16, help="sends per timed run")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--max-payload", type=int, default=8 << 20,
                    help="server max_payload; below 64 + block bytes the frames go as fragments")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    iq = (rng.standard_normal(2 * args.samples, dtype=np.float32) * 0.4).view(np.complex64)

    with tempfile.TemporaryDirectory() as tmp:
        proc, port = start_server(Path(tmp), args.max_payload)
        try:
            print(f"{args.samples} samples per block, {args.blocks} blocks per run, best of {args.repeat}, "
                  f"max_payload {args.max_payload}")
            print(f"{'type':6} {'send MS/s':>10} {'numpy MS/s':>11}")
            for stype in BITS:
                def run():
                    with StreamSink(f"nats://127.0.0.1:{port}/bench", stype) as sink:
                        for _ in range(args.blocks):
                            rc = sink.send(iq, 1e6, 0.0)
                            if rc != 0:
                                raise RuntimeError(f"send returned {rc}")
                        sink.drain(30000)

                run()  # warm up: connection, scratch, page faults
                t_send = best_of(args.repeat, run)
                t_numpy = best_of(args.repeat, lambda: numpy_convert(iq, stype))
                total = args.samples * args.blocks
                print(f"{stype:6} {total / t_send / 1e6:10.1f} {args.samples / t_numpy / 1e6:11.1f}")
        finally:
            proc.terminate()
            proc.wait(5)


if __name__ == "__main__":
    main()
