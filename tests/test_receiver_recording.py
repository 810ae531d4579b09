"""The one SigMF writer, and the recorder that writes received frames through it."""

from __future__ import annotations

import json

import numpy as np
import pytest

import iqfile
from kestrin.receiver import FrameAssembler, SigMFRecorder
from kestrin.sigmf import SigMFWriter, sample_bytes
from test_receiver_frames import whole


def test_a_recording_the_sigmf_package_validates_and_the_reader_reads(tmp_path):
    from sigmf import sigmffile

    x = (np.exp(2j * np.pi * 0.01 * np.arange(1000)) * 0.5).astype("<c8")
    with SigMFWriter(tmp_path / "rec.sigmf", datatype="cf32_le", sample_rate=48e3, description="a tone") as w:
        w.add_capture(frequency=915e6, datetime_ns=1_704_067_200_123_456_789)
        assert w.write(x[:600]) == 600
        w.annotate("half way", count=10)
        w.add_capture(frequency=916e6)
        assert w.write(x[600:].tobytes()) == 400
    assert w.data_path == tmp_path / "rec.sigmf-data" and not list(tmp_path.glob("*.tmp"))
    meta = sigmffile.fromfile(str(w.meta_path))
    meta.validate()
    assert meta.get_global_field("core:sample_rate") == 48e3 and meta.get_global_field("core:description") == "a tone"
    assert [c["core:sample_start"] for c in meta.get_captures()] == [0, 600]
    assert meta.get_captures()[0]["core:datetime"] == "2024-01-01T00:00:00.123456789Z"
    assert meta.get_annotations()[0]["core:sample_start"] == 600
    np.testing.assert_array_equal(meta.read_samples(), x)
    with iqfile.Reader(w.data_path) as r:
        assert (r.sample_type, r.num_samples, r.fs, r.fc) == ("cf32", 1000, 48e3, 915e6)


def test_only_whole_samples_and_nothing_after_close(tmp_path):
    w = SigMFWriter(tmp_path / "r", datatype="ci16_le")
    with pytest.raises(ValueError, match="not a whole number of ci16_le samples"):
        w.write(b"\0" * 6)
    w.close()
    w.close()  # again: nothing
    with pytest.raises(ValueError, match="closed"):
        w.write(b"\0" * 4)
    glob = json.loads(w.meta_path.read_text())["global"]
    assert glob["core:datatype"] == "ci16_le" and "core:sample_rate" not in glob and w.samples == 0


@pytest.mark.parametrize("datatype, size", [("cf32_le", 8), ("cf64_be", 16), ("ci8", 2), ("ri16_le", 2),
                                            ("rf64_le", 8), ("cu8", 2)])
def test_sample_sizes_of_datatypes(datatype, size):
    assert sample_bytes(datatype) == size


def test_sample_size_of_something_else_is_refused():
    with pytest.raises(ValueError, match="not a SigMF core:datatype"):
        sample_bytes("ci12_le")


def frames(*messages):
    asm = FrameAssembler()
    return [ev for m in messages for ev in asm.feed(None, m)]


def test_recorder_segments_marks_and_skips(tmp_path):
    events = frames(whole(0, comps=(1, 2)), whole(1, comps=(3, 4), fc=2e8), whole(3, comps=(5, 6), fc=2e8),
                    whole(4, "ci8", comps=(7, 8)), whole(5, comps=(9, 10), fs=2e6, fc=2e8))
    rec = SigMFRecorder(tmp_path / "rx", max_samples=4, description="test")
    for ev in events:
        if type(ev).__name__ == "Frame":
            rec.add(ev)
        else:
            rec.note(ev)
    assert (rec.frames, rec.samples, rec.skipped_frames, rec.full) == (4, 4, 1, True)
    assert rec.close()
    meta = json.loads(rec.meta_path.read_text())
    assert meta["global"]["core:sample_rate"] == 1e6 and meta["global"]["core:description"] == "test"
    assert [(c["core:sample_start"], c["core:frequency"]) for c in meta["captures"]] == [(0, 1e8), (1, 2e8)]
    comments = [(a["core:sample_start"], a["core:comment"]) for a in meta["annotations"]]
    assert comments == [(2, "1 frame(s) lost (seq 2 to 2)"),
                        (3, "sample rate changed from 1000000.0 to 2000000.0 Hz; core:sample_rate holds the first")]
    np.testing.assert_array_equal(np.fromfile(rec.data_path, "<i2"), [1, 2, 3, 4, 5, 6, 9, 10])


def test_a_recorder_without_frames_writes_nothing(tmp_path):
    rec = SigMFRecorder(tmp_path / "none")
    assert not rec.close() and list(tmp_path.iterdir()) == []
