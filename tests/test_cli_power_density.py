"""kestrin.spectrum against known signals, and kestrin.plot as a notebook uses it."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from kestrin.spectrum import TooFewSamples, db, fit_nfft, frequencies, power_spectra, psd, waterfall


@pytest.mark.parametrize("module", ["kestrin.spectrum", "kestrin.units", "kestrin.endpoint", "kestrin.wire",
                                    "kestrin.plot"])
def test_the_docstring_examples_hold(module):
    import doctest
    import importlib

    result = doctest.testmod(importlib.import_module(module))
    assert result.attempted > 0 and result.failed == 0


def tone(n: int, cycles_per_sample: float, amp: float = 1.0) -> np.ndarray:
    return (amp * np.exp(2j * np.pi * cycles_per_sample * np.arange(n))).astype(np.complex64)


@pytest.mark.parametrize("nfft, f, amp, want_db", [
    (1024, 0.125, 1.0, 0.0),
    (256, -0.25, 1.0, 0.0),
    (1024, 0.125, 0.5, -6.0206),
    (64, 3 / 64, 0.1, -20.0),
])
def test_a_tone_reads_its_level_at_its_frequency(nfft, f, amp, want_db):
    p = psd(tone(16 * nfft, f, amp), nfft)
    assert p.shape == (nfft,)
    freqs = frequencies(nfft, fs=2e6, fc=915e6)
    assert freqs[p.argmax()] == pytest.approx(915e6 + f * 2e6)
    assert db(p).max() == pytest.approx(want_db, abs=1e-3)


def test_white_noise_reads_its_power_over_the_windows_noise_bandwidth():
    rng = np.random.default_rng(3)
    n, nfft, power = 1 << 18, 512, 0.01
    x = (np.sqrt(power / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    # Hann: 1.5 bins of noise bandwidth, each bin scaled by the coherent gain.
    assert psd(x, nfft).mean() * nfft / 1.5 == pytest.approx(power, rel=0.03)


def test_frequency_axes():
    np.testing.assert_array_equal(frequencies(4, fs=8.0), [-4.0, -2.0, 0.0, 2.0])
    np.testing.assert_array_equal(frequencies(4, fs=8.0, fc=100.0), [96.0, 98.0, 100.0, 102.0])
    np.testing.assert_array_equal(frequencies(4), [-0.5, -0.25, 0.0, 0.25])
    np.testing.assert_array_equal(frequencies(4, fs=0.0, fc=100.0), [-0.5, -0.25, 0.0, 0.25])


def test_waterfall_rows_average_whole_groups():
    nfft = 64
    x = np.concatenate([tone(5 * nfft, 0.25), tone(5 * nfft, -0.25)])  # 10 segments, the tone moves half way
    wf = waterfall(x, nfft, max_rows=4)
    assert (wf.segments, wf.group, wf.power.shape) == (10, 3, (3, nfft))
    rows = power_spectra(x, nfft, nfft)
    np.testing.assert_allclose(wf.power[1], rows[3:6].mean(axis=0), rtol=1e-6)
    f = frequencies(nfft)
    assert [f[r.argmax()] for r in wf.power] == [0.25, 0.25, -0.25]  # row 1 holds 2 segments of +0.25, 1 of -0.25
    assert waterfall(x, nfft).group == 1


def test_fft_length_shrinks_to_the_selection_but_not_below_sixteen():
    assert (fit_nfft(1024, 300), fit_nfft(1024, 1024), fit_nfft(256, 16)) == (256, 1024, 16)
    with pytest.raises(TooFewSamples, match="only 15 sample"):
        fit_nfft(1024, 15)


# --- kestrin.plot -------------------------------------------------------------------


def test_plot_psd_of_an_array_draws_the_tone_where_it_is():
    from kestrin.plot import PlotFigure, plot_psd

    fig = plot_psd(tone(1 << 14, 0.125), fs=1e6, fc=100e6, title="a tone")
    assert isinstance(fig, PlotFigure) and fig.get_suptitle() == "a tone"
    (ax,) = fig.axes
    line = ax.lines[0]
    assert line.get_xdata()[np.argmax(line.get_ydata())] == pytest.approx(100.125e6)
    assert ax.get_xlabel() == "frequency" and "RBW 1.46 kHz" in ax.get_title()
    assert fig._repr_png_()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_from_a_reader_a_path_and_traces(tmp_path):
    from iqfile import Reader

    from kestrin.plot import Trace, plot_psd, plot_time, plot_waterfall

    path = tmp_path / "cap.raw"
    x = tone(1 << 14, -0.25, 0.5)
    x.astype("<c8").tofile(path)
    with Reader(path) as r:
        r.seek(1000)
        t = Trace.of(r, kind="time")
        assert (t.start, len(t.x), t.fs, t.fc) == (1000, 512, 0.0, None)  # raw: no rate, no fc declared
        np.testing.assert_array_equal(t.x, x[1000:1512])
        assert r.position == 1512
    fig = plot_psd(path, nfft=256)
    (ax,) = fig.axes
    assert ax.get_xlabel() == "normalised frequency [cycles/sample]" and ax.lines[0].get_label() == "cap.raw"
    assert ax.lines[0].get_xdata()[np.argmax(ax.lines[0].get_ydata())] == -0.25
    both = plot_psd([Trace(x, 1e6, None, 0, "a"), Trace(x * np.complex64(0.1), 1e6, None, 0, "b")], nfft=256)
    assert [ln.get_label() for ln in both.axes[0].lines] == ["a", "b"]
    assert both.axes[0].get_xlabel() == "frequency offset from baseband centre"
    assert len(plot_waterfall(x, nfft=128, fs=1e6).axes) == 2  # the picture and its colour bar
    assert "time series, 100 samples" in plot_time(x, count=100).axes[0].get_title()


def test_plotting_leaves_pyplot_alone(tmp_path):
    code = ("import json, sys, numpy as np\nfrom kestrin.plot import plot_psd\n"
            "plot_psd(np.ones(4096, np.complex64)).savefig(sys.argv[1])\n"
            "print(json.dumps(sorted(m for m in sys.modules if m.startswith('matplotlib'))))")
    out = tmp_path / "p.png"
    proc = subprocess.run([sys.executable, "-c", code, str(out)], capture_output=True, text=True, timeout=60,
                          env=os.environ)
    assert proc.returncode == 0, proc.stderr
    assert "matplotlib.pyplot" not in json.loads(proc.stdout) and out.read_bytes()[:4] == b"\x89PNG"
