"""Captures beyond 4 GiB: offsets and counts are 64-bit throughout."""

from __future__ import annotations

import numpy as np
import pytest

from iqfile import Reader

GIB = 1 << 30


@pytest.fixture
def five_gib(tmp_path):
    """A sparse cf32 capture of 5 GiB + 3 bytes with marked samples near the end."""
    path = tmp_path / "big.cf32"
    size = 5 * GIB + 3
    marks = {
        (2 * GIB) // 8 - 1: 1 + 2j,  # last sample before 2 GiB
        (4 * GIB) // 8: 3 + 4j,  # first sample at 4 GiB
        (5 * GIB) // 8 - 1: 5 + 6j,  # last whole sample
    }
    try:
        with open(path, "wb") as f:
            f.truncate(size)
            for index, value in marks.items():
                f.seek(index * 8)
                f.write(np.array([value], np.complex64).tobytes())
    except OSError as e:  # pragma: no cover - file systems without large files
        pytest.skip(f"cannot create a 5 GiB sparse file here: {e}")
    return path, marks


def test_opens_counts_reads_and_seeks_exactly(five_gib):
    path, marks = five_gib
    with Reader(path, sample_type="cf32") as r:
        assert r.num_samples == (5 * GIB) // 8
        assert r.trailing_bytes == 3
        for index, value in sorted(marks.items()):
            r.seek(index)
            assert r.position == index
            block = r.read(2)
            assert block[0] == value
        # The read after the last whole sample is empty; the partial tail stays put.
        assert len(block) == 1 and len(r.read(1)) == 0
        r.seek(r.num_samples)
        with pytest.raises(ValueError, match="rc=-4"):
            r.seek(r.num_samples + 1)


def test_follow_read_past_4_gib(five_gib):
    path, marks = five_gib
    last = max(marks)
    with Reader(path, sample_type="cf32") as r:
        r.seek(last)
        r.follow_timeout_ms = 50
        assert r.read_follow(8)[0] == marks[last]
        assert len(r.read_follow(8)) == 0 and r.ending == "timeout"
        assert r.position == last + 1
