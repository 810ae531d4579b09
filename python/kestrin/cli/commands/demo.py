"""``kestrin demo``: stream a test signal through NATS, record it back, check it, draw it."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import threading
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

from ..errors import EXIT_FAIL, EXIT_OK, CliError
from ..options import add_quiet, add_wire, at_least, positive_int
from ..output import PROG, eng

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from ...wire import WireFormat
    from .record import RecordSummary
    from .stream import StreamSummary

HELP = "stream a test signal through NATS and check it"
DESCRIPTION = ("Start a nats-server on a free 127.0.0.1 port (or use --server), write a test capture (a tone and a "
               "chirp in noise), stream it, record it back to SigMF, check that the samples came back within one "
               "quantisation step, and draw the spectrum. Exit status 0 when the check passes.")

# The demo's picture draws a 1024-point spectrum of what came back.
DEMO_MIN_SAMPLES = 1024
FS, FC = 1.0e6, 100.0e6

Say = Callable[[str], object]


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--server", metavar="URL", help="use this NATS server (nats://HOST:PORT) instead of starting one")
    p.add_argument("--out", default="kestrin-demo", metavar="DIR",
                   help="where the capture, the recording and the picture go (default ./kestrin-demo)")
    add_wire(p, "ci16", "wire sample type (default ci16)")
    p.add_argument("--samples", type=at_least(DEMO_MIN_SAMPLES), default=1 << 18, metavar="N",
                   help="length of the test signal, at least %d (default 262144)" % DEMO_MIN_SAMPLES)
    p.add_argument("--block", type=positive_int, default=8192, metavar="N", help="samples per frame (default 8192)")
    add_quiet(p, "print nothing unless the check fails")


def demo_signal(n: int, fs: float, seed: int = 1) -> npt.NDArray[np.complex64]:
    """A tone at +fs/8, a chirp sweeping -0.4 fs to +0.4 fs, and complex noise."""
    import numpy as np

    t = np.arange(n) / fs
    tone = 0.5 * np.exp(2j * np.pi * (fs / 8) * t)
    f0, f1 = -0.4 * fs, 0.4 * fs
    dur = n / fs
    chirp = 0.25 * np.exp(2j * np.pi * (f0 * t + 0.5 * (f1 - f0) / dur * t * t))
    rng = np.random.default_rng(seed)
    noise = 0.01 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return (tone + chirp + noise).astype(np.complex64)


def _write_capture(base: Path, n: int) -> Path:
    from ...sigmf import SigMFWriter

    with SigMFWriter(base, datatype="cf32_le", sample_rate=FS, description=f"{PROG} demo test signal") as w:
        w.add_capture(frequency=FC, datetime_ns=time.time_ns())
        w.write(demo_signal(n, FS).astype("<c8"))
    return w.data_path


def _server(stack: contextlib.ExitStack, given: str | None, say: Say) -> str:
    """The server URL: the one given, or a private nats-server for the demo."""
    from ...endpoint import redact_endpoint
    from ...natsserver import NatsServer, NatsServerError

    if given:
        from ...endpoint import parse_endpoint
        from ...probe import probe

        # Looked at first: the demo would otherwise call it a server and then fail on it.
        answer = probe(parse_endpoint(given.rstrip("/") + "/x")[0])
        if answer.kind != "nats":
            raise CliError(f"--server {redact_endpoint(given)}: {answer.text(1.0)}; leave out --server to have the "
                           "demo start a server of its own")
        say(f"  server      {redact_endpoint(given)} (given: a NATS server answers there)")
        return given
    try:
        srv = stack.enter_context(NatsServer())
    except NatsServerError as exc:
        raise CliError(f"{exc}; or pass --server URL") from exc
    say(f"  server      {srv.url} (nats-server {srv.version or 'of unknown version'} from {srv.binary}, "
        "started for the demo)")
    return srv.url


def _round_trip(endpoint: str, tx_path: Path, rx_base: Path, wire: WireFormat,
                block: int) -> tuple[StreamSummary, RecordSummary]:
    """Record ENDPOINT on a thread while TX_PATH is streamed to it."""
    from ..captures import open_reader
    from .record import record_stream
    from .stream import open_sink, stream_capture

    ready = threading.Event()
    stop = threading.Event()
    box: dict[str, Any] = {}

    def run_recorder() -> None:
        try:
            box["summary"] = record_stream(endpoint, str(rx_base), until_eos=True, timeout=60.0,
                                           on_ready=ready.set, should_stop=stop.is_set)
        except BaseException as exc:  # reported by the main thread
            box["error"] = exc
            ready.set()

    thread = threading.Thread(target=run_recorder, name="kestrin-demo-recorder", daemon=True)
    thread.start()
    if not ready.wait(15) or "error" in box:
        stop.set()
        raise CliError(f"the recorder could not subscribe: {box.get('error', 'timed out')}")
    reader = open_reader(str(tx_path))
    try:
        sink = open_sink(endpoint, wire.name)
        try:
            ssum = stream_capture(reader, sink, wire=wire.name, fs=reader.fs, fc=reader.fc, block=block,
                                  endpoint=endpoint)
        finally:
            sink.close()
    finally:
        reader.close()
    thread.join(30)
    if thread.is_alive():
        stop.set()
        thread.join(5)
    if "error" in box:
        raise CliError(f"recording failed: {box['error']}")
    return ssum, box["summary"]


def _check(ssum: StreamSummary, rsum: RecordSummary, sent: npt.NDArray[np.complex64],
           got: npt.NDArray[np.complex64], rx_meta: tuple[float, float, str] | None,
           wire: WireFormat) -> tuple[list[str], float]:
    """What is wrong with the round trip, and the largest error of a component."""
    import numpy as np

    problems: list[str] = []
    if not ssum.ok:
        problems.append("the stream did not finish cleanly")
    if not rsum.written:
        problems.append("nothing was recorded")
    if rx_meta is not None:
        fs, fc, sample_type = rx_meta
        if fs != FS or fc != FC:
            problems.append(f"metadata came back as fs {fs}, fc {fc}")
        if sample_type != wire.name:
            problems.append(f"recording reads as {sample_type}, not {wire.name}")
    st = rsum.stats
    for name, value in (("gaps", st.gaps), ("dropped frames", st.dropped_frames), ("malformed messages", st.malformed)):
        if value:
            problems.append(f"{value} {name}")
    if st.eos != 1:
        problems.append("no end-of-stream frame arrived")
    worst = math.inf
    if len(got) != len(sent):
        problems.append(f"{len(got)} samples came back, {len(sent)} were sent")
    else:
        diff = np.concatenate([np.abs(got.real.astype(np.float64) - sent.real),
                               np.abs(got.imag.astype(np.float64) - sent.imag)])
        worst = float(diff.max()) if len(diff) else 0.0
        if worst > wire.step:
            problems.append(f"largest error {worst:.3g} exceeds one {wire.name} step ({wire.step:.3g})")
    return problems, worst


def _draw(png: Path, sent: npt.NDArray[np.complex64], got: npt.NDArray[np.complex64], tx_name: str, rx_name: str,
          wire: WireFormat) -> None:
    import numpy as np

    from ... import plot

    tx = plot.Trace(sent, FS, FC, 0, f"sent ({tx_name}, cf32)")
    rx = plot.Trace(got, FS, FC, 0, f"received ({rx_name}, {wire.name})")
    err = plot.Trace((got - sent).astype(np.complex64), FS, FC, 0, "received - sent (quantisation error)")
    fig, (ax1, ax2) = plot.new_figure(2, 4.0)
    plot.draw_psd(ax1, [tx, rx, err] if wire.is_integer else [tx, rx], 1024)
    plot.draw_waterfall(fig, ax2, rx, 512, max_rows=256)
    fig.suptitle(f"{PROG} demo: tone + chirp in noise at {eng(FC, 'Hz')}, {eng(FS, 'S/s')}, "
                 f"streamed as {wire.name} over NATS and recorded to SigMF", fontsize=11)
    fig.tight_layout()
    fig.savefig(png, dpi=100)


def run(args: argparse.Namespace) -> int:
    import numpy as np

    from ..._deps import require
    from ...endpoint import redact_endpoint
    from ...errors import MissingDependency
    from ...wire import FORMAT_BY_NAME
    from ..captures import open_reader

    wire = FORMAT_BY_NAME[args.wire]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    n = args.samples
    say: Say = (lambda m: None) if args.quiet else (lambda m: print(m, flush=True))
    say(f"{PROG} demo: tone + chirp in noise, {n:,} samples at {eng(FS, 'Hz')} around {eng(FC, 'Hz')}, "
        f"streamed as {wire.name}")
    tx_path = _write_capture(out / "demo-tx", n)
    say(f"  capture     {tx_path}")
    with contextlib.ExitStack() as stack:
        server = _server(stack, args.server, say)
        endpoint = f"{server.rstrip('/')}/kestrin-demo-{os.getpid()}"
        say(f"  endpoint    {redact_endpoint(endpoint)}")
        ssum, rsum = _round_trip(endpoint, tx_path, out / "demo-rx", wire, args.block)
    say(f"  stream      {ssum.text()}")
    say(f"  record      {rsum.text().replace(chr(10) + '  ', chr(10) + '              ')}")

    # The check: what came back is what was sent, to within one step of the wire type.
    with open_reader(str(tx_path)) as tx:
        sent = tx.read(tx.num_samples)
    got = np.zeros(0, np.complex64)
    rx_meta = None
    if rsum.written:
        with open_reader(rsum.data_path) as rx:
            got = rx.read(rx.num_samples)
            rx_meta = (rx.fs, rx.fc, rx.sample_type)
    problems, worst = _check(ssum, rsum, sent, got, rx_meta, wire)

    if len(got):
        png = out / "demo-spectrum.png"
        try:
            require("matplotlib", feature="the demo's picture", install="kestrin[plot]")
        except MissingDependency as exc:
            say(f"  picture     skipped: {exc}")
        else:
            _draw(png, sent, got, tx_path.name, Path(rsum.data_path).name, wire)
            say(f"  picture     {png}")
    if problems:
        print(f"{PROG} demo: FAILED: " + "; ".join(problems), file=sys.stderr)
        return EXIT_FAIL
    step = f"one {wire.name} step is {wire.step:.3g}" if wire.step else "the wire type is lossless"
    say(f"  check       {len(got):,} samples back, largest error {worst:.3g} ({step}): OK")
    return EXIT_OK
