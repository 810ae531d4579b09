"""The view's arithmetic: rows that hold every sample, their 8-bit levels, the meters."""

from __future__ import annotations

import numpy as np
import pytest

from kestrin.view.analysis import Analyzer, dequantise, levels, quantise


class Clock:
    def __init__(self):
        self.t = 0.0

    def __call__(self):
        return self.t


def test_rows_hold_every_sample_across_uneven_blocks():
    clock = Clock()
    a = Analyzer(1024, 0.04, now=clock)
    x = np.exp(2j * np.pi * 0.25 * np.arange(50_000)).astype(np.complex64)
    rows, at = [], 0
    for n in (1000, 3000, 77, 10_000, 5923, 30_000):
        clock.t += 0.05
        row = a.feed(x[at:at + n], 0, 1e6)
        at += n
        if row is not None:
            rows.append(row)
    assert sum(r.segments for r in rows) + (a.flush().segments if a._segments else 0) == 50_000 // 1024
    # A full-scale tone at a quarter of the rate reads 0 dBFS in its bin.
    assert int(np.argmax(rows[-1].power)) == 512 + 256
    assert 10 * np.log10(rows[-1].power.max()) == pytest.approx(0.0, abs=1e-3)


def test_rows_come_by_the_clock_or_by_length():
    clock = Clock()
    a = Analyzer(256, 0.04, now=clock)
    x = np.zeros(256 * 10, np.complex64)
    assert a.feed(x, 0, 1e6) is not None  # the first row at once
    assert a.feed(x, 0, 1e6) is None  # then no sooner than 40 ms later
    clock.t += 0.04
    assert a.feed(x, 0, 1e6).segments == 20
    b = Analyzer(256, 0.04, now=clock, segments_per_row=15)
    assert b.feed(x, 0, 1e6) is None and b.feed(x, 0, 1e6).segments == 20


def test_a_break_drops_the_part_segment():
    a = Analyzer(256, 0.0)
    x = np.ones(300, np.complex64)
    a.feed(x, 0, 1e6)
    a.break_contiguity()
    assert a.feed(x, 0, 1e6).segments == 1  # not 2: no segment spans the break


def test_levels_survive_quantising():
    power = 10 ** (np.linspace(-140, 3, 1024) / 10)
    lo, step, data = quantise(power)
    assert len(data) == 1024
    back = dequantise(lo, step, data)
    assert np.abs(back - 10 * np.log10(power)).max() <= step / 2 + 1e-9


@pytest.mark.parametrize("comps, full, peak, clipped", [
    ([0, 16384, -8192, 0], 32768.0, 0.5, 0),
    ([32767, -32768, 100, 5], 32768.0, 1.0, 2),
    ([127, -128, -128, 0], 128.0, 1.0, 3),
    ([0.25, -1.5, 1.0, 0.0], None, 1.5, 2),
], ids=["ci16-quiet", "ci16-both-rails", "ci8-rails", "cf32-over-full-scale"])
def test_levels(comps, full, peak, clipped):
    lv = levels(np.asarray(comps, np.float32 if full is None else (np.int16 if full > 128 else np.int8)), full)
    assert (lv.peak, lv.clipped, lv.components) == (pytest.approx(peak, abs=1e-4), clipped, 4)
