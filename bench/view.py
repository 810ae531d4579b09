"""kestrin view: from send to the row on a page, one source for ten pages, a page's traffic.

Pages are headless Chromium (Playwright, Debian's chromium); the streams
come from a StreamSink on a private nats-server on loopback.

- latency: one ci16 frame of 4096 samples every 50 ms; for each, the time
  from its send (the frame's time stamp) to the page drawing the row that
  holds it, on the page's own clock (performance.timeOrigin + now);
- load: a 20 MS/s ci16 stream (frames of 64 Ki samples, paced) viewed by
  `kestrin view` in a process of its own with 10 pages open: the process's
  CPU time over the wall time, and whether every sample sent is in every
  page's average (segments of 1024 against the samples sent);
- traffic: the bytes a page received over the rows it received, in that run.
"""

from __future__ import annotations

import os
import re
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

from common import Context, Row, at_most, percentile

GROUPS = ("latency", "load")

NFFT = 1024


def _browser(p):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        raise RuntimeError("chromium not found (scripts/setup.sh installs it)")
    return p.chromium.launch(executable_path=chromium, headless=True)


def _cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def latency(ctx: Context) -> list[Row]:
    from playwright.sync_api import sync_playwright

    from kestrin.natsserver import NatsServer
    from kestrin.view import serve
    from kestrin.wfm import StreamSink

    frames = 60 if ctx.quick else 200
    fs, block = 1e6, 4096
    lat: list[float] = []
    with NatsServer() as srv, sync_playwright() as p:
        endpoint = srv.endpoint("bench-view")
        browser = _browser(p)
        with serve(endpoint) as view:
            page = browser.new_page()
            page.goto(view.url)
            page.wait_for_function("() => kestrinView.connected")
            page.evaluate("() => { window.drawn = []; kestrinView.onrow = (r) => drawn.push([r.position_ns, r.t]); }")
            x = (0.5 * np.exp(2j * np.pi * 0.1 * np.arange(block))).astype(np.complex64)
            with StreamSink(endpoint, sample_type="ci16") as sink:
                for _ in range(frames):
                    sink.send(x, fs, 100e6)
                    time.sleep(0.05)
                sink.drain(2000)
            time.sleep(0.3)
            drawn = page.evaluate("() => drawn")
        browser.close()
    for position_ns, t_ms in drawn:
        sent_ns = position_ns - block / fs * 1e9  # the row ends at the frame's last sample
        lat.append(t_ms - sent_ns / 1e6)
    rows = []
    what = f"view: send to the row on the page, a {block}-sample ci16 frame every 50 ms"
    for label, value, limit in (("median", statistics.median(lat), 50.0), ("p99", percentile(lat, 0.99), 200.0)):
        target, met = at_most(value, limit, "ms")
        rows.append(Row("V", f"{what}: {label} of {len(lat)} rows ({frames} sent)", f"{value:.2f} ms", "-", value,
                        target, met))
    return rows


def load(ctx: Context) -> list[Row]:
    from playwright.sync_api import sync_playwright

    from kestrin.natsserver import NatsServer, free_port
    from kestrin.wfm import StreamSink

    seconds = 4.0 if ctx.quick else 10.0
    fs, block, pages_n = 20e6, 65536, 10
    port = free_port()
    with NatsServer() as srv, sync_playwright() as p:
        endpoint = srv.endpoint("bench-load")
        proc = subprocess.Popen([sys.executable, "-m", "kestrin", "view", endpoint, "--port", str(port),
                                 "--nfft", str(NFFT), "--rows-per-s", "25"], stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline() if proc.stdout else ""
            url = re.search(r"(http://\S+)", line)
            assert url, line
            browser = _browser(p)
            pages = []
            for _ in range(pages_n):
                page = browser.new_page()
                page.goto(url.group(1))
                pages.append(page)
            for page in pages:
                page.wait_for_function("() => kestrinView.connected")
            x = (0.5 * np.exp(2j * np.pi * 0.1 * np.arange(block))
                 + 0.01 * np.random.default_rng(1).standard_normal(block)).astype(np.complex64)
            frames = int(seconds * fs / block)
            with StreamSink(endpoint, sample_type="ci16") as sink:
                cpu0, t0 = _cpu_seconds(proc.pid), time.monotonic()
                for i in range(frames):
                    due = t0 + i * block / fs
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    sink.send(x, fs, 100e6)
                sink.drain(5000)
                time.sleep(0.5)  # the last row
                cpu1, t1 = _cpu_seconds(proc.pid), time.monotonic()
            sent_rate = frames * block / (t1 - t0 - 0.5)
            segments = [page.evaluate("kestrinView.segments") for page in pages]
            traffic = [page.evaluate("kestrinView.received_bytes / kestrinView.received_rows") for page in pages]
            rows_drawn = [page.evaluate("kestrinView.rows") for page in pages]
            skipping = pages[0].evaluate("kestrinView.state.skipping")
            browser.close()
        finally:
            proc.terminate()
            proc.wait(10)
    cores = (cpu1 - cpu0) / (t1 - t0)
    expected = frames * block // NFFT
    every = min(segments) / expected
    what = (f"view: {sent_rate / 1e6:.1f} MS/s ci16 to {pages_n} pages at 25 rows/s "
            f"({min(rows_drawn) / (t1 - t0 - 0.5):.1f} rows/s drawn)")
    target, met = at_most(cores, 1.0, "core")
    out = [Row("V", f"{what}: cores used by the view's process", f"{cores:.2f} cores", "-", cores, target, met)]
    target, met = f">= 1 (skipping {skipping})", every >= 1.0
    out.append(Row("V", f"{what}: samples in the least page's average over those sent", f"{min(segments):,} segments",
                   f"{expected:,} sent", every, target, met))
    worst = max(traffic)
    target, met = at_most(worst, NFFT + 64, "B/row")
    out.append(Row("V", f"{what}: a page's traffic per row, FFT size {NFFT}", f"{worst:.0f} B/row", "-", worst,
                   target, met))
    return out


def run(ctx: Context, groups: tuple[str, ...] = GROUPS) -> list[Row]:
    rows: list[Row] = []
    if "latency" in groups:
        rows += latency(ctx)
    if "load" in groups:
        rows += load(ctx)
    return rows
