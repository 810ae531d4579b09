"""The one SigMF writer, and the recorder that writes received frames through it."""

from __future__ import annotations

import hashlib
import json
import math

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


def record(rec, events):
    for ev in events:
        if type(ev).__name__ == "Frame":
            rec.add(ev)
        else:
            rec.note(ev)
    return rec


def test_recorder_segments_marks_and_goes_on_in_a_new_file_at_a_new_rate_or_wire_type(tmp_path):
    """No frame of another wire type is dropped: like a new rate it goes on in
    the next file, whose first annotation says what changed."""
    events = frames(whole(0, comps=(1, 2)), whole(1, comps=(3, 4), fc=2e8), whole(3, comps=(5, 6), fc=2e8),
                    whole(4, "ci8", comps=(7, 8), fc=2e8), whole(5, comps=(9, 10), fs=2e6, fc=2e8),
                    whole(6, comps=(11, 12), fs=2e6, fc=2e8))
    rec = record(SigMFRecorder(tmp_path / "rx", max_samples=5, description="test"), events)
    assert (rec.frames, rec.samples, rec.fs_changes, rec.format_changes, rec.full) == (5, 5, 1, 2, True)
    assert rec.close()
    assert rec.paths == [(tmp_path / f"rx{tail}.sigmf-data", tmp_path / f"rx{tail}.sigmf-meta")
                         for tail in ("", "-1", "-2")]
    metas = [json.loads(meta.read_text()) for _, meta in rec.paths]
    assert [(m["global"]["core:datatype"], m["global"]["core:sample_rate"]) for m in metas] == [
        ("ci16_le", 1e6), ("ci8", 1e6), ("ci16_le", 2e6)]
    assert metas[0]["global"]["core:description"] == "test"
    assert [[(c["core:sample_start"], c["core:frequency"]) for c in m["captures"]] for m in metas] == [
        [(0, 1e8), (1, 2e8), (2, 2e8)], [(0, 2e8)], [(0, 2e8)]]  # the lost frame begins a segment of its own
    assert [[(a["core:sample_start"], a["core:comment"]) for a in m["annotations"]] for m in metas] == [
        [(2, "1 frame lost (seq 2 to 2)")],
        [(0, "continues rx.sigmf-data: the wire type changed from ci16 to ci8")],
        [(0, "continues rx-1.sigmf-data: the sample rate changed from 1 MHz to 2 MHz and the wire type "
             "changed from ci8 to ci16")]]
    np.testing.assert_array_equal(np.fromfile(rec.data_path, "<i2"), [1, 2, 3, 4, 5, 6])
    with iqfile.Reader(tmp_path / "rx-1.sigmf-data") as r:
        assert (r.sample_type, r.fs, r.fc, r.num_samples) == ("ci8", 1e6, 2e8, 1)
        np.testing.assert_array_equal(r.read(1), [(7 + 8j) / 128])
    with iqfile.Reader(tmp_path / "rx-2.sigmf-data") as r:
        assert (r.fs, r.fc, r.num_samples) == (2e6, 2e8, 1)
        np.testing.assert_array_equal(r.read(1), [(9 + 10j) / 32768])


# A sender restarted with other parameters: 10 frames, then 161 of a new run
# from seq 0. Each change is marked once, not once per frame.
# The restart is marked where the new run's samples start: in the new file at
# a new rate, at its first sample.
RESTARTS = [
    pytest.param({"fs": 2e6}, [10, 161], [[], [(0, "continues rx.sigmf-data: the sample rate changed from 1 MHz to "
                                                   "2 MHz"), (0, "sender restarted (seq 9 then 0)")]],
                 [[1e8], [1e8]], id="new-rate-new-file"),
    pytest.param({"fc": 3e8}, [171], [[(20, "sender restarted (seq 9 then 0)")]], [[1e8, 3e8]],
                 id="new-frequency-new-capture"),
]


@pytest.mark.parametrize("change, frames_per_file, comments, frequencies", RESTARTS)
def test_a_parameter_change_is_marked_once(tmp_path, change, frames_per_file, comments, frequencies):
    msgs = [whole(i) for i in range(10)] + [whole(i, **change) for i in range(161)]
    rec = record(SigMFRecorder(tmp_path / "rx"), frames(*msgs))
    rec.close()
    metas = [json.loads(meta.read_text()) for _, meta in rec.paths]
    assert [m["global"]["core:sample_rate"] for m in metas] == [1e6, 2e6][: len(metas)]
    assert [len(np.fromfile(data, "<i2")) // 4 for data, _ in rec.paths] == frames_per_file
    assert [[(a["core:sample_start"], a["core:comment"]) for a in m["annotations"]] for m in metas] == comments
    assert [[c["core:frequency"] for c in m["captures"]] for m in metas] == frequencies


def test_each_file_holds_its_own_restart(tmp_path):
    """Three runs at three rates: each restart is in the file its samples are in, at their first sample."""
    msgs = [whole(i, fs=fs) for fs in (1e6, 2e6, 4e6) for i in range(3)]
    rec = record(SigMFRecorder(tmp_path / "rx"), frames(*msgs))
    rec.close()
    metas = [json.loads(meta.read_text()) for _, meta in rec.paths]
    assert [[(a["core:sample_start"], a["core:comment"]) for a in m["annotations"]] for m in metas] == [
        [],
        [(0, "continues rx.sigmf-data: the sample rate changed from 1 MHz to 2 MHz"),
         (0, "sender restarted (seq 2 then 0)")],
        [(0, "continues rx-1.sigmf-data: the sample rate changed from 2 MHz to 4 MHz"),
         (0, "sender restarted (seq 2 then 0)")]]


def strict_json(text: str):
    def refuse(name):
        raise ValueError(f"{name} is not JSON")

    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize("bad", [{"fs": float("nan")}, {"fc": float("inf")}, {"fc": float("-inf")}])
def test_frames_with_non_finite_parameters_are_malformed_and_never_recorded(tmp_path, bad):
    events = frames(whole(0), whole(1, **bad), whole(2))
    assert [type(ev).__name__ for ev in events] == ["Frame", "Malformed", "Gap", "Frame"]
    assert "is not a finite number" in events[1].reason
    rec = record(SigMFRecorder(tmp_path / "rx"), events)
    rec.close()
    meta = strict_json(rec.meta_path.read_text())
    assert meta["global"]["core:sample_rate"] == 1e6 and rec.samples == 4


@pytest.mark.parametrize("field", ["sample_rate", "frequency"])
def test_the_writer_never_writes_a_non_finite_number(tmp_path, field):
    with pytest.raises(ValueError, match=f"{field} nan is not a finite number"):
        w = SigMFWriter(tmp_path / "r", datatype="ci16_le", sample_rate=math.nan if field == "sample_rate" else None)
        w.add_capture(frequency=math.nan)


def test_the_metadata_is_valid_from_the_first_sample_and_checksummed_at_the_end(tmp_path):
    old = SigMFWriter(tmp_path / "r", datatype="cf32_le")
    old.write(np.zeros(3, "<c8"))
    old.close()
    w = SigMFWriter(tmp_path / "r", datatype="ci16_le", sample_rate=1e3)
    assert not w.meta_path.exists(), "the old recording's metadata must not describe the new samples"
    w.add_capture(frequency=5.0)
    w.write(np.arange(4, dtype="<i2"))
    early = strict_json(w.meta_path.read_text())
    assert early["global"]["core:datatype"] == "ci16_le" and "core:sha512" not in early["global"]
    assert early["captures"] == [{"core:sample_start": 0, "core:frequency": 5.0}]
    with iqfile.Reader(w.data_path) as r:  # as a killed recorder leaves it
        assert (r.sample_type, r.num_samples, r.fs, r.fc) == ("ci16", 2, 1e3, 5.0)
    w.add_capture(frequency=6.0)  # a new segment is on disk at once
    assert len(strict_json(w.meta_path.read_text())["captures"]) == 2
    w.close()
    final = strict_json(w.meta_path.read_text())["global"]
    assert final["core:sha512"] == hashlib.sha512(np.arange(4, dtype="<i2").tobytes()).hexdigest()


@pytest.mark.parametrize("existing", ["r.sigmf-data", "r.sigmf-meta", "r-1.sigmf-meta"])
def test_an_existing_recording_is_refused_without_overwrite(tmp_path, existing):
    (tmp_path / existing).write_bytes(b"an earlier recording")
    with pytest.raises(FileExistsError) as exc:
        SigMFRecorder(tmp_path / "r", overwrite=False).add(frames(whole(0))[0])
    assert exc.value.filename == str(tmp_path / existing)
    assert [(p.name, p.read_bytes()) for p in tmp_path.iterdir()] == [(existing, b"an earlier recording")]


def test_a_recorder_without_frames_writes_nothing(tmp_path):
    rec = SigMFRecorder(tmp_path / "none")
    assert not rec.close() and list(tmp_path.iterdir()) == []
