"""kestrin view in a real browser: headless Chromium through Playwright,
pages of a live stream from a real StreamSink on a real nats-server."""

from __future__ import annotations

import asyncio
import shutil
import struct
import threading
import time

import numpy as np
import pytest

from kestrin.view import serve
from kestrin.wfm import StreamSink

FS, FC = 1e6, 100e6


@pytest.fixture(scope="module")
def browser():
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        pytest.fail("playwright is not installed (scripts/setup.sh installs it)")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        pytest.fail("chromium is not installed (scripts/setup.sh installs Debian's chromium)")
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=chromium, headless=True)
        yield b
        b.close()


@pytest.fixture
def open_page(browser):
    """Open a page at a URL; fails the test on any script error of the page."""
    pages, errors = [], []

    def make(url):
        page = browser.new_page(viewport={"width": 1200, "height": 900})
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        page.goto(url)
        pages.append(page)
        return page

    yield make
    for page in pages:
        page.close()
    assert not errors, errors


def tone(n0, n, offset, amplitude=0.5):
    t = np.arange(n0, n0 + n)
    return (amplitude * np.exp(2j * np.pi * offset / FS * t)).astype(np.complex64)


def send_tone(sink, frames, offset, *, block=4096, pause=0.004, start=0):
    for i in range(frames):
        assert sink.send(tone(start + i * block, block, offset), FS, FC) == 0
        time.sleep(pause)
    return start + frames * block


def peak_frequency(page):
    spectrum = page.evaluate("kestrinView.spectrum")
    freqs = page.evaluate("kestrinView.frequencies()")
    k = int(np.argmax(spectrum))
    return freqs[k], spectrum[k]


def wait(page, expression, timeout=10_000):
    page.wait_for_function(f"() => ({expression})", timeout=timeout)


def hand_frame(seq, *, eos=False, n=1024):
    """A frame as an independent publisher writes it: header, then ci16 samples."""
    hdr = "<8s4s2sHHHIQqddQ"
    if eos:
        return struct.pack(hdr, b"KSSTREAM", b"EEEI", b"\0\0", 2, 2, 0, 0, seq, time.time_ns(), 0.0, 0.0, 0)
    payload = np.zeros(2 * n, "<i2").tobytes()
    return struct.pack(hdr, b"KSSTREAM", b"EEEI", b"CI", 0, 2, 0, len(payload), seq, time.time_ns(), FS, FC,
                       n) + payload


def publish(url, messages, pause=0.0):
    import nats

    async def go():
        nc = await nats.connect(url)
        for subject, data in messages:
            await nc.publish(subject, data)
            if pause:
                await nc.flush()
                await asyncio.sleep(pause)
        await nc.flush()
        await nc.close()

    # Playwright's sync API keeps a loop of its own on this thread.
    done = []
    t = threading.Thread(target=lambda: done.append(asyncio.run(go())))
    t.start()
    t.join(10)
    assert done, "publishing by hand failed"


def test_live_tone_two_pages_gaps_and_end(nats_server, open_page):
    from kestrin.natsserver import free_port

    endpoint = nats_server.endpoint("view-live")
    # A server list whose first server is not there: the view goes on to the next.
    with serve(f"nats://127.0.0.1:{free_port()},127.0.0.1:{nats_server.port}/view-live") as view:
        a, b = open_page(view.url), open_page(view.url)
        wait(a, "kestrinView.connected && kestrinView.nfft > 0")
        wait(b, "kestrinView.connected")
        with StreamSink(endpoint, sample_type="ci16") as sink:
            sent = send_tone(sink, 120, 125e3)
            wait(a, "kestrinView.rows >= 10")
            first = a.evaluate("kestrinView.rows")
            sent = send_tone(sink, 60, 125e3, start=sent)
            wait(a, f"kestrinView.rows > {first}")  # the waterfall goes on
            sink.drain(2000)
        assert (a.evaluate("kestrinView.fc"), a.evaluate("kestrinView.fs")) == (FC, FS)
        f, level = peak_frequency(a)
        assert abs(f - (FC + 125e3)) <= FS / 1024, f
        assert level == pytest.approx(-6.02, abs=0.5)  # amplitude 0.5: -6 dBFS
        # Both pages drew the same rows.
        log_a = dict(map(tuple, a.evaluate("kestrinView.row_log")))
        log_b = dict(map(tuple, b.evaluate("kestrinView.row_log")))
        common = set(log_a) & set(log_b)
        assert len(common) >= 10
        assert all(log_a[s] == log_b[s] for s in common)
        # Every sample sent is in the average (the last part segment aside).
        wait(a, f"kestrinView.segments === {sent // 1024}")
        # The controls: the peak marker and the cursor read the tone; zoom narrows the band shown;
        # pause holds the waterfall; another FFT size reaches every page.
        assert a.evaluate("kestrinView.peak.frequency") == pytest.approx(FC + 125e3, abs=FS / 1024)
        box = a.locator("#spectrum").bounding_box()
        a.mouse.move(box["x"] + 48 + (box["width"] - 48) * (0.5 + 125e3 / FS), box["y"] + box["height"] / 2)
        assert "100.12" in a.text_content("#readout") and "dBFS" in a.text_content("#readout")
        full = a.evaluate("kestrinView.band()")
        a.click("#zin")
        a.click("#zin")
        zoomed = a.evaluate("kestrinView.band()")
        assert zoomed[1] - zoomed[0] == pytest.approx((full[1] - full[0]) / 4, rel=0.02)
        a.click("#zfull")
        # A colour range of one's own; averaging over the last rows starts the average again.
        a.fill("#cmin", "-90")
        a.fill("#cmax", "-10")
        a.press("#cmax", "Enter")
        assert a.evaluate("kestrinView.colours") == [-90, -10] and not a.is_checked("#cauto")
        a.select_option("#avg", "4")
        assert a.evaluate("kestrinView.segments") == 0
        a.select_option("#avg", "0")
        a.click("#pause")
        held = a.evaluate("kestrinView.rows")
        with StreamSink(endpoint, sample_type="ci16") as sink:
            send_tone(sink, 40, 125e3, start=sent)
            wait(b, "kestrinView.segments >= " + str(sent // 1024 + 100))
            assert a.evaluate("kestrinView.rows") == held
            a.click("#pause")
            a.select_option("#nfft", "2048")
            for page in (a, b):
                wait(page, "kestrinView.nfft === 2048")
            send_tone(sink, 40, 125e3, start=sent)
            for page in (a, b):
                wait(page, "kestrinView.spectrum.length === 2048 && kestrinView.rows > 0")
            sink.drain(2000)
        # Frames 80..84 never sent (the sink above began at 0 again: a restart): the receiver's
        # gap shows; then the end.
        publish(nats_server.url, [("iq.view-live.CI16", hand_frame(85)), ("iq.view-live.EOS",
                                                                         hand_frame(86, eos=True))])
        for page in (a, b):
            wait(page, "kestrinView.ended && kestrinView.gaps === 1")
            assert page.evaluate("kestrinView.missing") == 5
            assert page.evaluate("kestrinView.state.restarts") == 1
            assert page.text_content("#mode") == "ended"
            assert page.text_content("#gaps") == "1"


def _handshake(url):
    """The HTTP status a WebSocket handshake at URL gets (101 when accepted)."""
    import aiohttp

    async def go(u, headers):
        async with aiohttp.ClientSession() as session:
            try:
                async with session.ws_connect(u, headers=headers):
                    return 101
            except aiohttp.WSServerHandshakeError as exc:
                return exc.status

    out = []
    t = threading.Thread(target=lambda: out.append(asyncio.run(go(*url))))
    t.start()
    t.join(10)
    return out[0]


def test_token_and_origin_refusals(nats_server, open_page):
    endpoint = nats_server.endpoint("view-token")
    with serve(endpoint, token="s3cret") as view:
        base = f"http://127.0.0.1:{view.port}"
        assert view.url == f"{base}/?token=s3cret"
        ws = f"ws://127.0.0.1:{view.port}/ws"
        cases = [  # (what, url or (ws url, headers), status)
            ("page without token", f"{base}/", 403),
            ("page with a wrong token", f"{base}/?token=s3crex", 403),
            ("socket without token", (ws, {}), 403),
            ("socket with a wrong token", (f"{ws}?token=nope", {}), 403),
            ("socket from another site", (f"{ws}?token=s3cret", {"Origin": "http://evil.example"}), 403),
            ("socket with the token", (f"{ws}?token=s3cret", {"Origin": base}), 101),
        ]
        for what, target, status in cases:
            if isinstance(target, str):
                page = open_page(target)
                got = page.evaluate("() => document.body.innerText")
                assert ("valid token" in got) == (status == 403), what
            else:
                assert _handshake(target) == status, what
        page = open_page(view.url)
        wait(page, "kestrinView.connected && kestrinView.nfft === 1024")
        # A notebook shows the page inline, with its token.
        assert f'<iframe src="{base}/?token=s3cret"' in view._repr_html_()
    # No credential of the endpoint reaches a page.
    with serve(f"nats://carol:pa%2Fss@127.0.0.1:{nats_server.port}/view-token") as view:
        page = open_page(view.url)
        wait(page, "kestrinView.kind === 'stream'")
        assert page.text_content("#label") == f"nats://***@127.0.0.1:{nats_server.port}/view-token"
        assert "carol" not in page.content() and "pa%2Fss" not in page.content()
    # Any address but loopback's own gets a token made for it.
    with serve(endpoint, host="127.0.0.2") as view:
        assert view.token and f"?token={view.token}" in view.url
        assert _handshake((f"ws://127.0.0.2:{view.port}/ws", {})) == 403
        page = open_page(view.url)
        wait(page, "kestrinView.connected")
    # A loopback view answers no other host name (a page of elsewhere, rebound to 127.0.0.1).
    with serve(endpoint) as view:
        assert view.token is None
        assert _handshake((f"ws://127.0.0.1:{view.port}/ws", {"Host": "evil.example"})) == 403
        assert _handshake((f"ws://127.0.0.1:{view.port}/ws", {})) == 101


def test_a_page_that_stops_reading_stalls_nothing(nats_server, open_page):
    import aiohttp

    endpoint = nats_server.endpoint("view-slow")
    with serve(endpoint) as view:
        fast, stuck = open_page(view.url), open_page(view.url)
        wait(fast, "kestrinView.connected")
        wait(stuck, "kestrinView.connected")
        # A socket that never reads at all, and a page whose script is busy for 3 s.
        held = []

        async def never_read():
            session = aiohttp.ClientSession()
            held.append((session, await session.ws_connect(f"ws://127.0.0.1:{view.port}/ws")))
            await asyncio.sleep(6)
            await held[0][1].close()
            await session.close()

        t = threading.Thread(target=lambda: asyncio.run(never_read()))
        t.start()
        stuck.evaluate("() => setTimeout(() => { const t = Date.now(); while (Date.now() - t < 3000) {} }, 0)")
        time.sleep(0.2)
        with StreamSink(endpoint, sample_type="ci16") as sink:
            start = time.monotonic()
            sent = send_tone(sink, 400, -200e3, pause=0.002)
            took = time.monotonic() - start
            sink.drain(2000)
        rows_fast = fast.evaluate("kestrinView.rows")
        assert rows_fast >= 0.5 * 25 * took, (rows_fast, took)
        assert view.pipeline.state["frames"] == 400
        # Losses, each a state a page shows at once: the socket that never reads holds the
        # newest of them, not all.
        publish(nats_server.url, [("iq.view-slow.CI16", hand_frame(1000 + 2 * i)) for i in range(8)], pause=0.3)
        wait(fast, "kestrinView.gaps === 8")
        assert max(len(p.outbox) for p in view.hub.pages) <= 2
        # Once it reads again, the page that fell behind has every sample in its average.
        for page in (fast, stuck):
            wait(page, f"kestrinView.segments === {sent // 1024 + 8}", timeout=15_000)
        assert stuck.evaluate("kestrinView.rows") < rows_fast
        t.join(10)


def in_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join(30)
    assert out, "the call did not return"
    return out[0]


def slide(page, value):
    """Move the time slider as a user lets go of it at VALUE (0 to 1000)."""
    page.evaluate("(v) => { const s = document.getElementById('slider'); s.value = String(v);"
                  " s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change')); }", value)


def two_tone_capture(path, fs=100e3, seconds=10):
    """A SigMF capture: +10 kHz for its first half, -20 kHz for its second."""
    from kestrin.wfm import Writer

    n = int(fs * seconds)
    t = np.arange(n)
    f = np.where(t < n // 2, 10e3, -20e3)
    x = (0.5 * np.exp(2j * np.pi * f / fs * t)).astype(np.complex64)
    t0 = np.datetime64("2024-05-06T07:08:09", "ns")
    with Writer(str(path), "sigmf", "ci16", fs=fs, fc=FC, t0=t0) as w:
        w.write(x)
    return str(path) + ".sigmf-data", int(t0.astype("int64")), n


def test_capture_whole_and_seek(tmp_path, open_page):
    data, t0, n = two_tone_capture(tmp_path / "two")
    # As fast as it transforms: the whole capture in the average, then its end.
    with serve(data) as view:
        page = open_page(view.url)
        wait(page, f"kestrinView.ended && kestrinView.segments === {n // 1024}")
        assert page.text_content("#mode") == "ended"
    # At its own rate, the slider takes the view to 7 s in.
    with serve(data, realtime=True) as view:
        page = open_page(view.url)
        wait(page, "kestrinView.rows >= 3")
        assert page.evaluate("kestrinView.position_ns") - t0 < 1e9
        assert peak_frequency(page)[0] == pytest.approx(FC + 10e3, abs=100e3 / 1024)
        slide(page, 700)
        wait(page, f"kestrinView.position_ns > {t0 + 7e9} && kestrinView.rows >= 3")
        assert page.evaluate("kestrinView.position_ns") < t0 + 8.5e9
        assert peak_frequency(page)[0] == pytest.approx(FC - 20e3, abs=100e3 / 1024)
        assert not page.evaluate("kestrinView.ended")


def test_store_seek_and_back_to_live(nats_server_factory, open_page):
    from kestrin.cli import main

    srv = nats_server_factory(jetstream=True)
    endpoint = srv.endpoint("view-store")
    assert in_thread(lambda: main(["store", "create", endpoint])) == 0
    with StreamSink(endpoint, sample_type="ci16") as sink:
        began = time.time_ns()
        sent = send_tone(sink, 40, 10e3, pause=0.025)
        send_tone(sink, 40, -20e3, pause=0.025, start=sent)
        sink.drain(2000)
    with serve(endpoint) as view:
        page = open_page(view.url)
        wait(page, "kestrinView.state.range !== undefined && kestrinView.state.live === true", timeout=15_000)
        assert page.is_visible("#slider") and page.is_visible("#live")
        slide(page, 0)  # back to the oldest the store holds: replayed at the rate it was sent
        wait(page, "kestrinView.rows >= 3 && kestrinView.state.live === false")
        assert page.evaluate("kestrinView.position_ns") - began < 0.9e9
        assert peak_frequency(page)[0] == pytest.approx(FC + 10e3, abs=FS / 1024)
        assert page.text_content("#mode") == "from the store"
        page.click("#live")
        wait(page, "kestrinView.state.live === true")
        with StreamSink(endpoint, sample_type="ci16") as sink:
            before = time.time_ns()
            send_tone(sink, 30, 250e3)
            sink.drain(2000)
        wait(page, f"kestrinView.position_ns > {before}")
        assert page.text_content("#mode") == "live"


def test_the_page_says_when_the_view_skips(nats_server, open_page):
    endpoint = nats_server.endpoint("view-skip")
    # A budget no transform meets: the view leaves segments out, and says so.
    with serve(endpoint, budget=1e-6) as view:
        page = open_page(view.url)
        wait(page, "kestrinView.connected")
        with StreamSink(endpoint, sample_type="ci16") as sink:
            deadline = time.monotonic() + 10
            while not page.evaluate("kestrinView.state.skipping > 0") and time.monotonic() < deadline:
                send_tone(sink, 25, 10e3)
            sink.drain(2000)
        wait(page, "kestrinView.skipping")
        assert page.is_visible("#skipping") and "skipping" in page.text_content("#skipping")
        assert view.pipeline.analyzer.skipped > 0


def test_capture_followed_while_it_is_written(tmp_path, open_page):
    from kestrin.wfm import Writer

    fs = 100e3
    t0 = np.datetime64("2024-05-06T07:08:09", "ns")
    t0_ns = int(t0.astype("int64"))
    x = (0.5 * np.exp(2j * np.pi * 10e3 / fs * np.arange(int(fs)))).astype(np.complex64)
    with Writer(str(tmp_path / "growing"), "sigmf", "ci16", fs=fs, fc=FC, t0=t0) as w:
        w.write(x[:20_000])
        with serve(str(tmp_path / "growing.sigmf-data"), follow=True) as view:
            page = open_page(view.url)
            wait(page, "kestrinView.rows >= 1")
            assert page.evaluate("kestrinView.position_ns") < t0_ns + 0.25e9
            for at in range(20_000, 100_000, 10_000):
                w.write(x[at:at + 10_000])
                w.flush()
                time.sleep(0.02)
            wait(page, f"kestrinView.position_ns > {t0_ns + 0.95e9}")
            wait(page, f"kestrinView.state.range[1] >= {t0_ns + 0.99e9}")  # the slider's end goes with it
            assert not page.evaluate("kestrinView.ended")  # a SigMF capture may always grow
