"""Following a capture whose changes no notification reports: the 100 ms poll
alone must find them, as on a network file system written from another host.

The capture is read through an overlay mount while the writer appends to the
directory under it: the data shows through the overlay, the change
notifications do not. A second case also hides /proc, where the reader makes
its watch, so that it has no watch at all. Both run in a mount namespace of
their own, which needs the privilege to mount; without it they are skipped."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.timeout(120)

CHILD = textwrap.dedent(
    """
    import json, sys, threading, time
    import numpy as np
    from iqfile import Reader

    seen_path, written_path = sys.argv[1], sys.argv[2]

    def append(data):
        with open(written_path, "ab", buffering=0) as f:
            f.write(data)

    def ci16(n, start):
        k = np.arange(start, start + n)
        return np.stack([k, -k], axis=1).astype("<i2").tobytes()

    result = {}
    with Reader(seen_path, sample_type="ci16") as r:
        # One sleep of 100 ms and no look after it: an append in the middle
        # of that sleep can only be handed over by a notification.
        r.follow_timeout_ms = 100
        threading.Timer(0.03, append, (ci16(1, 0),)).start()
        result["during_one_sleep"] = [len(r.read_follow(8)), r.ending]
        r.follow_timeout_ms = 2000
        result["found_by_the_poll"] = [len(r.read_follow(8)), r.ending]

        # A writer at work: pieces that cut samples, every sample read once.
        data = ci16(3000, 1)
        def writer():
            for at in range(0, len(data), 997):
                append(data[at:at + 997])
                time.sleep(0.02)
        w = threading.Thread(target=writer)
        w.start()
        r.follow_timeout_ms = 600
        blocks = []
        while len(block := r.read_follow(700)):
            blocks.append(block)
        w.join()
        got = np.concatenate(blocks)
        want = (np.frombuffer(data, "<i2").astype(np.float32) * np.float32(2**-15)).view(np.complex64)
        result["followed"] = [len(got), bool(np.array_equal(got, want)), r.ending, r.position]
    print(json.dumps(result))
    """
)


def overlay(tmp_path: Path) -> tuple[Path, Path, str]:
    """Directories of an overlay (the writer's below, the mount point) and the
    shell command that mounts it."""
    dirs = {name: tmp_path / name for name in ("writer", "work", "lower", "seen")}
    for d in dirs.values():
        d.mkdir()
    mount = (f"mount -t overlay overlay -o lowerdir={dirs['lower']},upperdir={dirs['writer']},"
             f"workdir={dirs['work']} {dirs['seen']}")
    return dirs["writer"], dirs["seen"], mount


def in_namespace(script: str, *args: str) -> subprocess.CompletedProcess:
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare (util-linux) for a mount namespace")
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, *args],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("watch", ["silent", "none"], ids=["watch-never-fires", "no-watch"])
def test_the_poll_alone_follows_a_capture(tmp_path, watch):
    writer_dir, seen_dir, mount = overlay(tmp_path)
    (writer_dir / "cap.ci16").write_bytes(b"")
    probe = in_namespace(f"{mount} && echo mounted")
    if probe.stdout.strip() != "mounted":
        pytest.skip(f"cannot mount an overlay here: {probe.stderr.strip()}")
    if watch == "none":
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("the address sanitizer's runtime cannot start without /proc")
        mount += " && mount -t tmpfs none /proc"
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    done = in_namespace(f'{mount} && exec "$0" "$@"', sys.executable, str(script), str(seen_dir / "cap.ci16"),
                        str(writer_dir / "cap.ci16"))
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    # No notification arrives, so the append waits for the next look ...
    assert result["during_one_sleep"] == [0, "timeout"]
    # ... which the poll makes, and every sample of a writer at work arrives exactly once.
    assert result["found_by_the_poll"] == [1, "none"]
    assert result["followed"] == [3000, True, "timeout", 3001]
