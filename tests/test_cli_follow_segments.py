"""A SigMF recording followed while its writer retunes: `convert --follow`
and `stream --follow` read its metadata again as it changes, so that a
capture segment begun after they opened it starts at its sample in the copy
and in the frames sent, annotations added later go with the copy, and a
metadata file caught half-written by a writer that does not rename it
holds nothing up."""

from __future__ import annotations

import json
import time

import numpy as np
import pytest

import iqfile
from kestrin.wfm import Writer
from sinkframes import Subscriber, decode
from test_cli import Background

FS = 1e6
N = 1000  # samples in each segment
TUNINGS = (100e6, 200e6, 300e6)


def _segment(i: int) -> np.ndarray:
    """Samples of segment I: its own level, so that a mislabelled one shows."""
    return np.full(N, (i + 1) / 8 - 0.0625j, np.complex64)


def _wait(until, what: str, timeout: float = 20.0) -> None:
    end = time.monotonic() + timeout
    while not until():
        assert time.monotonic() < end, f"timed out waiting for {what}"
        time.sleep(0.02)


def _size(path) -> int:
    return path.stat().st_size if path.exists() else 0


def _out_samples(tmp_path, kind) -> int:
    """Samples the follower has written so far (ci16: 4 bytes a sample)."""
    if kind == "sigmf":
        return _size(tmp_path / "o.sigmf-data") // 4
    return sum(max(_size(tmp_path / n) - 512, 0) for n in ("o.blue", "o-1.blue", "o-2.blue")) // 4


def _retuning_recording(tmp_path, started, copied):
    """Write two segments, start the follower (STARTED), wait until it has
    copied them (COPIED), then damage the metadata as a writer that does not
    rename would while more samples come, begin the third segment with an
    annotation, and finish."""
    meta = tmp_path / "live.sigmf-meta"
    w = Writer(tmp_path / "live", "sigmf", "ci16", fs=FS, fc=TUNINGS[0])
    try:
        w.write(_segment(0))
        w.add_capture(fc=TUNINGS[1])
        w.write(_segment(1)[: N // 2])
        follower = started()
        _wait(lambda: copied() >= 3 * N // 2, "the first samples to be copied")
        good = meta.read_bytes()
        meta.write_bytes(good[: len(good) // 2])  # in place: a reader may catch it so
        w.write(_segment(1)[N // 2:])
        _wait(lambda: copied() >= 2 * N, "the second segment to be copied")
        meta.write_bytes(good)
        w.add_capture(fc=TUNINGS[2])
        w.annotate("third", 10)
        w.write(_segment(2))
    finally:
        w.close()
    return follower


def test_convert_follow_takes_in_segments_begun_later(tmp_path):
    def started():
        return Background("convert", tmp_path / "live.sigmf-data", tmp_path / "o", "--follow", "--follow-timeout",
                          "1", "--json", "-q")

    follower = _retuning_recording(tmp_path, started, lambda: _out_samples(tmp_path, "sigmf"))
    rc, out, err = follower.finish()
    assert rc == 0, err
    assert json.loads(out)["samples"] == 3 * N
    doc = json.loads((tmp_path / "o.sigmf-meta").read_text())
    assert [(c["core:sample_start"], c["core:frequency"]) for c in doc["captures"]] == [
        (0, 100e6), (N, 200e6), (2 * N, 300e6)]
    assert [(a["core:sample_start"], a["core:sample_count"], a["core:comment"]) for a in doc["annotations"]] == [
        (2 * N, 10, "third")]
    with iqfile.Reader(tmp_path / "o.sigmf-data") as r:
        np.testing.assert_allclose(r.read(4 * N), np.concatenate([_segment(i) for i in range(3)]), atol=2**-15)


def test_convert_follow_to_blue_goes_on_in_a_file_per_later_tuning(tmp_path):
    def started():
        return Background("convert", tmp_path / "live.sigmf-data", tmp_path / "o.blue", "--format", "blue",
                          "--follow", "--follow-timeout", "1", "--json", "-q")

    follower = _retuning_recording(tmp_path, started, lambda: _out_samples(tmp_path, "blue"))
    rc, out, err = follower.finish()
    assert rc == 0, err
    names = ["o.blue", "o-1.blue", "o-2.blue"]
    assert json.loads(out)["paths"] == [str(tmp_path / n) for n in names]
    for i, name in enumerate(names):
        with iqfile.Reader(tmp_path / name) as r:
            assert (r.fc, r.num_samples) == (TUNINGS[i], N)
            np.testing.assert_allclose(r.read(2 * N), _segment(i), atol=2**-15)


def test_stream_follow_tunes_frames_to_segments_begun_later(tmp_path, nats_server):
    with Subscriber(nats_server.url, "iq.live.>") as sub:
        got: list = []

        def copied():
            got.extend(sub.pending(0))
            return sum(f.num_samples for f in map(decode, got) if not _eos(f))

        def started():
            return Background("stream", tmp_path / "live.sigmf-data", nats_server.endpoint("live"), "--follow",
                              "--follow-timeout", "1", "--block", 256, "-q")

        follower = _retuning_recording(tmp_path, started, copied)
        rc, _, err = follower.finish()
        assert rc == 0, err
        got.extend(sub.pending(0.3))
    frames = [f for f in map(decode, got) if not _eos(f)]
    assert _eos(decode(got[-1])) and len(frames) == len(got) - 1
    starts = np.cumsum([0] + [f.num_samples for f in frames])[:-1]
    # Each frame is tuned as its first sample, and none holds two segments.
    assert [f.fc for f in frames] == [TUNINGS[s // N] for s in starts]
    assert all((s // N) == ((s + f.num_samples - 1) // N) for s, f in zip(starts, frames))
    x = np.frombuffer(b"".join(f.payload for f in frames), "<f4").view(np.complex64)
    np.testing.assert_array_equal(x, np.concatenate([_segment(i) for i in range(3)]))


def _eos(frame) -> bool:
    return frame.subject.endswith(".EOS")

