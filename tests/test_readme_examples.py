"""The README's examples that a user runs as written."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def example_after(heading: str) -> str:
    """The first python block of the README after the sentence HEADING."""
    text = README.read_text(encoding="utf-8")
    at = text.index(heading)
    m = re.compile(r"```python\n(.*?)```", re.S).search(text, at)
    assert m is not None, heading
    return m.group(1)


def test_the_follow_example_ends_with_ctrl_c_and_says_so(tmp_path):
    code = example_after("Follow a capture while another process writes it; Ctrl-C ends the wait")
    # A terminal's Ctrl-C: Python's own SIGINT handler, whatever disposition
    # this test runs under (a background job ignores SIGINT).
    prologue = ("import signal, sys\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
                "import kestrin.interrupt, kestrin.wfm\nprint('ready', flush=True)\n")
    (tmp_path / "live.tmp").write_bytes(b"")  # a raw capture that nobody finishes
    proc = subprocess.Popen([sys.executable, "-c", prologue + code], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(1.0)  # into the follow read, which waits for samples that never come
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert (proc.returncode, out, err) == (0, "interrupted\n", "")


def test_the_example_of_what_a_reader_tells_runs_as_written(tmp_path):
    code = example_after("The Reader tells what else the capture holds, as data")
    make = ("import numpy as np\nfrom kestrin.wfm import Writer\n"
            "with Writer('hops', 'sigmf', fs=1e6, fc=100e6, t0=1.7e9) as w:\n"
            "    w.write(np.zeros(4000, np.complex64))\n"
            "    w.add_capture(fc=200e6, **{'ext:gain': 3})\n"
            "    w.annotate('burst', 10)\n"
            "    w.write(np.zeros(4000, np.complex64))\n")
    proc = subprocess.run([sys.executable, "-c", make + code], cwd=tmp_path, capture_output=True, text=True,
                          env=os.environ, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:2] == ["0 100000000.0 1700000000000000000 {}", "4000 200000000.0 None {'ext:gain': 3}"]
    assert lines[2] == "200000000.0 1700000000005000000" and lines[3] == "4000 burst"
    assert lines[-2:] == ["True 0", "()"]


def test_the_threads_example_reads_the_whole_capture(tmp_path):
    import numpy as np

    code = example_after("Read in several threads, each with a `Reader` of its own")
    comps = np.random.default_rng(9).integers(-32768, 32768, 2 * 3_000_001, dtype=np.int16)
    comps.astype("<i2").tofile(tmp_path / "capture.ci16")
    done = subprocess.run([sys.executable, "-c", code + "\nnp.save('x.npy', x)\n"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    want = (comps.astype(np.float32) * np.float32(2**-15)).view(np.complex64)
    assert np.array_equal(np.load(tmp_path / "x.npy"), want)


def test_the_lent_thread_example_reads_the_whole_capture_and_gets_its_thread_back(tmp_path):
    import numpy as np

    code = example_after("can run on two cores when the caller lends")
    comps = np.random.default_rng(10).integers(-32768, 32768, 2 * 3_000_001, dtype=np.int16)
    comps.astype("<i2").tofile(tmp_path / "capture.ci16")
    done = subprocess.run([sys.executable, "-c", code + "\nassert not lent.is_alive()\nnp.save('x.npy', x)\n"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    want = (comps.astype(np.float32) * np.float32(2**-15)).view(np.complex64)
    assert np.array_equal(np.load(tmp_path / "x.npy"), want)
