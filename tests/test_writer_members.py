"""The Writer's capture segments and annotations carry further members, as
the Reader gives them back."""

from __future__ import annotations

import json

import numpy as np
import pytest

from iqfile import Reader, Writer


def test_further_members_are_written_as_given_and_read_back(tmp_path):
    big = 2**60 + 1  # beyond a double's integers: written digit for digit
    with Writer(tmp_path / "r", "sigmf", fs=1e6, fc=100e6) as w:
        w.add_capture(fc=100e6, start=0, **{"core:global_index": big, "ext:gain": 30.5})
        w.write(np.zeros(100, np.complex64))
        w.add_segment(fc=200e6, **{"ext:antenna": "north"})
        w.write(np.zeros(100, np.complex64))
        w.annotate("burst", 10, start=20, **{"core:freq_lower_edge": 99.9e6, "ext:tags": ["a", {"b": None}]})
        w.annotate(None, None, start=150)
    doc = json.loads((tmp_path / "r.sigmf-meta").read_text())
    assert doc["captures"] == [
        {"core:sample_start": 0, "core:frequency": 100e6, "core:global_index": big, "ext:gain": 30.5},
        {"core:sample_start": 100, "core:frequency": 200e6, "ext:antenna": "north"}]
    assert doc["annotations"] == [
        {"core:sample_start": 20, "core:sample_count": 10, "core:comment": "burst", "core:freq_lower_edge": 99.9e6,
         "ext:tags": ["a", {"b": None}]},
        {"core:sample_start": 150}]
    with Reader(tmp_path / "r.sigmf-data") as r:
        assert [dict(s.fields) for s in r.segments] == [{"core:global_index": big, "ext:gain": 30.5},
                                                         {"ext:antenna": "north"}]
        assert [dict(a) for a in r.annotations] == doc["annotations"]


def test_sample_indices_count_from_a_global_offset(tmp_path):
    with Writer(tmp_path / "r", "sigmf", fs=1e6, fc=1e9, metadata={"core:offset": 5000}) as w:
        w.write(np.zeros(100, np.complex64))
        w.add_capture(fc=2e9)
        w.annotate("x", 5, start=50)
        w.write(np.zeros(100, np.complex64))
    doc = json.loads((tmp_path / "r.sigmf-meta").read_text())
    assert [c["core:sample_start"] for c in doc["captures"]] == [5000, 5100]
    assert doc["annotations"][0]["core:sample_start"] == 5050
    with Reader(tmp_path / "r.sigmf-data") as r:  # read back at the dataset's own indices
        assert [(s.start, s.fc) for s in r.segments] == [(0, 1e9), (100, 2e9)]
        assert r.annotations[0]["core:sample_start"] == 50


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda w: w.add_capture(**{"core:frequency": 1.0}), ValueError, id="capture-own-member"),
    pytest.param(lambda w: w.add_capture(**{"CORE:SAMPLE_START": 1}), ValueError, id="own-member-in-capitals"),
    pytest.param(lambda w: w.annotate("x", **{"core:comment": "y"}), ValueError, id="annotation-own-member"),
    pytest.param(lambda w: w.annotate("x", **{"ext:v": float("nan")}), TypeError, id="not-json"),
    pytest.param(lambda w: w.annotate("x", **{"ext:v": object()}), TypeError, id="not-json-at-all"),
])
def test_members_the_writer_cannot_take_are_refused(tmp_path, call, error):
    with Writer(tmp_path / "r", "sigmf") as w:
        with pytest.raises(error):
            call(w)
        w.write(np.zeros(4, np.complex64))
    with Reader(tmp_path / "r.sigmf-data") as r:
        assert r.annotations == () and len(r.segments) == 1


def test_the_writers_own_global_members_are_named_and_refused(tmp_path):
    import iqfile

    assert {"core:datatype", "core:sha512", "core:sample_rate"} <= set(iqfile.WRITER_MEMBERS)
    for i, name in enumerate(iqfile.WRITER_MEMBERS):
        with pytest.raises(ValueError, match="is the writer's to set"):
            Writer(tmp_path / f"r{i}", "sigmf", metadata={name: 1})
