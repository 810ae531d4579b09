"""Power spectra and waterfalls of complex-baseband samples, in pure numpy.

Power is scaled so that a full-scale complex tone (``exp(2j*pi*f*t)``, peak
component 1.0) reads 0 dBFS in its bin, whatever the FFT length::

    >>> import numpy as np
    >>> from kestrin.spectrum import db, frequencies, psd
    >>> x = np.exp(2j * np.pi * 0.125 * np.arange(8192)).astype(np.complex64)
    >>> p = psd(x, 1024)
    >>> f = frequencies(1024, fs=1e6)
    >>> float(f[p.argmax()]), round(float(db(p).max()), 6)
    (125000.0, 0.0)
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

__all__ = ["DEFAULT_COUNT", "MIN_SAMPLES", "TooFewSamples", "Waterfall", "db", "fit_nfft", "frequencies", "power_spectra", "psd",
           "resolution_bandwidth", "waterfall"]

# The shortest selection a spectrum is drawn from.
MIN_SAMPLES = 16
# Samples a picture of each kind takes from a capture when not told otherwise:
# enough for a smooth spectrum or a tall waterfall, a readable time series.
DEFAULT_COUNT = {"psd": 1 << 18, "waterfall": 1 << 20, "time": 512}

FloatArray = npt.NDArray[np.floating]


class TooFewSamples(ValueError):
    """Fewer samples than a spectrum needs."""


def fit_nfft(nfft: int, n: int) -> int:
    """NFFT halved until it fits N samples; N must be at least :data:`MIN_SAMPLES`."""
    if n < MIN_SAMPLES:
        raise TooFewSamples(f"only {n} sample(s) to plot; a spectrum needs at least {MIN_SAMPLES}")
    while nfft > n:
        nfft //= 2
    return nfft


def _segments(x: npt.NDArray[np.complex64], nfft: int, hop: int) -> npt.NDArray[np.complex64]:
    count = 1 + (len(x) - nfft) // hop
    return np.lib.stride_tricks.as_strided(x, shape=(count, nfft), strides=(x.strides[0] * hop, x.strides[0]),
                                           writeable=False)


def power_spectra(x: npt.ArrayLike, nfft: int, hop: int) -> FloatArray:
    """|FFT|² of Hann-windowed segments of NFFT samples every HOP, fftshifted
    (negative frequencies first), one row per segment.

    The window's coherent gain is divided out, so a full-scale complex tone
    reads 1.0 (0 dBFS) in its bin.
    """
    w = np.hanning(nfft).astype(np.float32)
    segs = _segments(np.ascontiguousarray(x, dtype=np.complex64), nfft, hop)
    spec = np.fft.fftshift(np.fft.fft(segs * w, axis=1), axes=1)
    power: FloatArray = (np.abs(spec) ** 2) / float(w.sum()) ** 2
    return power


def psd(x: npt.ArrayLike, nfft: int) -> FloatArray:
    """Welch's averaged spectrum: Hann segments of NFFT samples, half overlapping."""
    return power_spectra(x, nfft, nfft // 2).mean(axis=0)


class Waterfall(NamedTuple):
    power: FloatArray  # rows of spectra, oldest first
    group: int  # spectra averaged into each row
    segments: int  # NFFT-sample segments the samples held


def waterfall(x: npt.ArrayLike, nfft: int, max_rows: int = 600) -> Waterfall:
    """Back-to-back spectra of NFFT samples, averaged in groups so that at most
    MAX_ROWS rows remain (a trailing incomplete group is dropped)."""
    spectra = power_spectra(x, nfft, nfft)
    rows = spectra.shape[0]
    group = max(1, math.ceil(rows / max_rows))
    if group > 1:
        keep = (rows // group) * group
        spectra = spectra[:keep].reshape(-1, group, nfft).mean(axis=1)
    return Waterfall(spectra, group, rows)


def db(power: npt.ArrayLike) -> FloatArray:
    """10·log10 of POWER, with silence floored at -300 dB rather than -inf."""
    out: FloatArray = 10.0 * np.log10(np.maximum(power, 1e-30))
    return out


def frequencies(nfft: int, fs: float | None = None, fc: float | None = None) -> FloatArray:
    """The bin frequencies of an fftshifted spectrum: in Hz around FC (or
    around 0) when the rate FS is known, else in cycles per sample."""
    if fs is not None and fs > 0:
        f: FloatArray = np.fft.fftshift(np.fft.fftfreq(nfft, 1.0 / fs))
        return f + fc if fc is not None else f
    cycles: FloatArray = np.fft.fftshift(np.fft.fftfreq(nfft))
    return cycles


def resolution_bandwidth(nfft: int, fs: float | None = None) -> float:
    """The Hann window's noise bandwidth, 1.5 bins, in Hz (or cycles without FS)."""
    return 1.5 * (fs if fs is not None and fs > 0 else 1.0) / nfft
