"""The ``kestrin view`` command: what it serves, where, and what it refuses."""

from __future__ import annotations

import re
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

from kestrin.natsserver import free_port


def start_view(*args):
    proc = subprocess.Popen([sys.executable, "-m", "kestrin", "view", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    return proc, line


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode(), r.headers
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read().decode(), exc.headers


def test_serves_the_page_on_loopback_and_a_token_elsewhere(nats_server):
    port = free_port()
    proc, line = start_view(nats_server.endpoint("cli-view"), "--port", str(port))
    try:
        assert line.strip() == f"kestrin view: {nats_server.endpoint('cli-view')} at http://127.0.0.1:{port}/"
        status, body, headers = fetch(f"http://127.0.0.1:{port}/")
        assert status == 200 and "view.js" in body
        # Nothing from another origin: script and styles are the package's own.
        assert "script-src 'self'" in headers["Content-Security-Policy"]
        assert not re.search(r'(src|href)="(https?:)?//', body)
        assert fetch(f"http://127.0.0.1:{port}/view.js")[0] == 200
    finally:
        proc.terminate()
        proc.wait(10)
    proc, line = start_view(f"nats://carol:pa%2Fss@127.0.0.1:{nats_server.port}/cli-view", "--host",
                            "127.0.0.2")
    try:
        found = re.search(r"at (http://127\.0\.0\.2:\d+/)\?token=(\S+) \(a token was made", line)
        assert found, line
        assert "pa%2Fss" not in line and "carol" not in line
        assert fetch(found.group(1))[0] == 403
        status, body, _ = fetch(found.group(1) + "?token=" + found.group(2))
        assert status == 200 and "pa%2Fss" not in body
    finally:
        proc.terminate()
        proc.wait(10)


@pytest.mark.parametrize("args, said", [
    (["nats://127.0.0.1:4222/iq", "--realtime"], "for a capture file"),
    (["capture.sigmf-data", "--from-start"], "are for a stream"),
    (["nats://127.0.0.1:4222/iq", "--nfft", "1000"], "--nfft must be one of"),
    (["/no/such/capture.sigmf-data"], "/no/such/capture.sigmf-data"),
], ids=["realtime-on-a-stream", "from-start-on-a-file", "nfft-not-offered", "missing-capture"])
def test_refusals(args, said):
    done = subprocess.run([sys.executable, "-m", "kestrin", "view", *args], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 1, done.stderr
    assert said in done.stderr and "Traceback" not in done.stderr


def test_without_aiohttp_one_line_says_what_to_install():
    code = ("import sys; sys.modules['aiohttp'] = None; from kestrin.cli import main; "
            "sys.exit(main(['view', 'nats://127.0.0.1:4222/iq']))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines() == ["kestrin: error: kestrin view needs aiohttp: pip install 'kestrin[view]'"]
