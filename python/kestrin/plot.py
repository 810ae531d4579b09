"""Pictures of captures and sample arrays: power spectrum, waterfall, I/Q time series.

Each ``plot_*`` function takes a :class:`iqfile.Reader`, a capture's path, a
``complex64`` array or a :class:`Trace`, and returns a matplotlib figure
that a notebook shows as the cell's result and a script saves::

    >>> import numpy as np
    >>> from kestrin.plot import plot_psd
    >>> x = np.exp(2j * np.pi * 0.1 * np.arange(1 << 16)).astype(np.complex64)
    >>> fig = plot_psd(x, fs=1e6, fc=100e6, title="a tone")
    >>> fig.savefig("psd.png")                          # doctest: +SKIP
    >>> plot_psd("capture.sigmf-data", count=1 << 18)   # doctest: +SKIP

No pyplot state is touched: the figures belong to the caller. Needs
matplotlib (``pip install 'kestrin[plot]'``).
"""

from __future__ import annotations

import io
import math
import os
from dataclasses import dataclass
from typing import Any, Protocol, Sequence, TypeGuard, Union, cast

import numpy as np
import numpy.typing as npt

from ._deps import require
from .spectrum import DEFAULT_COUNT, db, fit_nfft, frequencies, psd, resolution_bandwidth, waterfall
from .units import eng

require("matplotlib", feature="plotting", install="kestrin[plot]")

from matplotlib.axes import Axes  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.ticker import EngFormatter  # noqa: E402

__all__ = ["DEFAULT_COUNT", "PlotFigure", "Trace", "draw_psd", "draw_time", "draw_waterfall", "new_figure",
           "plot_psd", "plot_time", "plot_waterfall"]

class _ReaderLike(Protocol):
    """What a trace takes from an iqfile.Reader."""

    @property
    def fs(self) -> float: ...
    @property
    def fc(self) -> float: ...
    @property
    def fc_source(self) -> str: ...
    @property
    def position(self) -> int: ...
    @property
    def num_samples(self) -> int: ...
    def read(self, count: int = 1) -> npt.NDArray[np.complex64]: ...


@dataclass
class Trace:
    """Samples to draw, with what is known about them."""

    x: npt.NDArray[np.complex64]
    fs: float = 0.0  # 0.0 when unknown
    fc: float | None = None  # None when unknown
    start: int = 0  # index of x[0] in its capture
    label: str = ""

    @classmethod
    def of(cls, source: Source, *, kind: str = "psd", count: int | None = None, fs: float | None = None,
           fc: float | None = None, label: str | None = None) -> Trace:
        """A trace from a reader (read from its position), a path, an array or a trace."""
        if isinstance(source, Trace):
            return source
        if isinstance(source, (str, os.PathLike)):
            from iqfile import Reader

            with Reader(source) as r:
                return cls.of(r, kind=kind, count=count, fs=fs, fc=fc, label=label or os.path.basename(source))
        if hasattr(source, "read") and hasattr(source, "num_samples"):
            reader = cast(_ReaderLike, source)
            first = reader.position
            want = count if count is not None else DEFAULT_COUNT[kind]
            # A read allocates what it is asked for, so ask for no more than is there.
            x = reader.read(max(min(want, reader.num_samples - first), 0))
            declared_fc = reader.fc if reader.fc_source != "none" else None
            return cls(x, fs if fs is not None else max(reader.fs, 0.0), fc if fc is not None else declared_fc,
                       first, label or "")
        x = np.ascontiguousarray(source, dtype=np.complex64).ravel()
        if count is not None:
            x = x[:count]
        return cls(x, fs or 0.0, fc, 0, label or "")


Source = Union[Trace, _ReaderLike, npt.ArrayLike, str, "os.PathLike[str]"]


class PlotFigure(Figure):
    """A matplotlib figure that a notebook shows as a PNG even without pyplot."""

    def _repr_png_(self) -> bytes:
        buf = io.BytesIO()
        self.savefig(buf, format="png")
        return buf.getvalue()


def new_figure(nrows: int = 1, height: float = 4.2) -> tuple[PlotFigure, list[Axes]]:
    """A 10-inch-wide figure with NROWS axes stacked, HEIGHT inches each."""
    fig = PlotFigure(figsize=(10, height * nrows))
    axes = fig.subplots(nrows, 1, squeeze=False)
    return fig, [a[0] for a in axes]


def _hz_axis(ax: Axes, which: str = "x") -> None:
    getattr(ax, f"{which}axis").set_major_formatter(EngFormatter(unit="Hz"))


def _freq_axis(nfft: int, t: Trace) -> tuple[npt.NDArray[np.floating], str, bool]:
    """(frequencies, axis label, in Hz) for an fftshifted spectrum of T."""
    f = frequencies(nfft, t.fs, t.fc)
    if t.fs > 0:
        return f, ("frequency" if t.fc is not None else "frequency offset from baseband centre"), True
    return f, "normalised frequency [cycles/sample]", False


def draw_psd(ax: Axes, traces: Sequence[Trace], nfft: int) -> None:
    """Welch spectra of TRACES on AX, the axis and title from the first."""
    for t in traces:
        n = fit_nfft(nfft, len(t.x))
        f, _, _ = _freq_axis(n, t)
        ax.plot(f, db(psd(t.x, n)), lw=0.8, label=t.label)
    t0 = traces[0]
    n0 = fit_nfft(nfft, len(t0.x))
    f, label, hz = _freq_axis(n0, t0)
    ax.set_xlabel(label)
    if hz:
        _hz_axis(ax)
    ax.set_ylabel("power [dBFS]")
    ax.set_xlim(f[0], f[-1])
    ax.grid(True, alpha=0.3)
    rbw = resolution_bandwidth(n0, t0.fs)
    ax.set_title(f"power spectrum, {n0}-point Hann, RBW {eng(rbw, 'Hz', 3) if t0.fs > 0 else f'{rbw:.3g} cycles'}"
                 ", full-scale tone = 0 dBFS", fontsize=9)
    if len(traces) > 1:
        ax.legend(loc="upper right", fontsize=8)


def draw_waterfall(fig: Figure, ax: Axes, t: Trace, nfft: int, max_rows: int = 600) -> None:
    """A waterfall of T on AX, newest spectra at the bottom, with a colour bar."""
    n = fit_nfft(nfft, len(t.x))
    wf = waterfall(t.x, n, max_rows)
    power = db(wf.power)
    f, flabel, hz = _freq_axis(n, t)
    duration = (wf.segments * n) / t.fs if t.fs > 0 else wf.segments * n
    t0 = t.start / t.fs if t.fs > 0 else t.start
    lo, hi = np.percentile(power, [5, 99.9])
    im = ax.imshow(power, aspect="auto", origin="upper", interpolation="nearest", cmap="viridis",
                   extent=(f[0], f[-1], t0 + duration, t0), vmin=lo, vmax=max(hi, lo + 1))
    ax.set_xlabel(flabel)
    if hz:
        _hz_axis(ax)
    if t.fs > 0:
        ax.yaxis.set_major_formatter(EngFormatter(unit="s"))
        ax.set_ylabel("time from capture start")
    else:
        ax.set_ylabel("sample index")
    ax.set_title(f"waterfall, {n}-point Hann" + (f", {wf.group} spectra averaged per row" if wf.group > 1 else ""),
                 fontsize=9)
    fig.colorbar(im, ax=ax, label="power [dBFS]")


def draw_time(ax: Axes, t: Trace) -> None:
    """I, Q and |x| of T against time (or sample index without a rate)."""
    n = len(t.x)
    idx = np.arange(t.start, t.start + n)
    if t.fs > 0:
        when: npt.NDArray[Any] = idx / t.fs
        ax.xaxis.set_major_formatter(EngFormatter(unit="s"))
        ax.set_xlabel("time from capture start")
    else:
        when = idx
        ax.set_xlabel("sample index")
    ax.plot(when, t.x.real, lw=0.8, label="I")
    ax.plot(when, t.x.imag, lw=0.8, label="Q")
    ax.plot(when, np.abs(t.x), lw=0.6, color="0.5", alpha=0.6, label="|x|")
    ax.set_ylabel("amplitude [full scale]")
    ax.set_xlim(when[0], when[-1] if n > 1 else when[0] + 1)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", fontsize=8)
    peak = float(np.max(np.abs(np.concatenate([t.x.real, t.x.imag])))) if n else 0.0
    ax.set_title(f"time series, {n} samples, peak component {20 * math.log10(peak) if peak > 0 else -math.inf:.1f} "
                 "dBFS", fontsize=9)


def _finish(fig: PlotFigure, title: str | None) -> PlotFigure:
    if title:
        fig.suptitle(title, fontsize=11)
    fig.tight_layout()
    return fig


def _are_traces(source: object) -> TypeGuard[Sequence[Trace]]:
    return isinstance(source, (list, tuple)) and bool(source) and all(isinstance(s, Trace) for s in source)


def plot_psd(source: Source | Sequence[Trace], *, nfft: int = 1024, count: int | None = None,
             fs: float | None = None, fc: float | None = None, title: str | None = None) -> PlotFigure:
    """The power spectrum of SOURCE (or of several traces, overlaid)."""
    if _are_traces(source):
        traces = list(source)
    else:
        traces = [Trace.of(cast(Source, source), kind="psd", count=count, fs=fs, fc=fc)]
    fig, (ax,) = new_figure(1, 4.2)
    draw_psd(ax, traces, nfft)
    return _finish(fig, title)


def plot_waterfall(source: Source, *, nfft: int = 1024, count: int | None = None, fs: float | None = None,
                   fc: float | None = None, title: str | None = None, max_rows: int = 600) -> PlotFigure:
    """A waterfall of SOURCE."""
    t = Trace.of(source, kind="waterfall", count=count, fs=fs, fc=fc)
    fig, (ax,) = new_figure(1, 5.0)
    draw_waterfall(fig, ax, t, nfft, max_rows)
    return _finish(fig, title)


def plot_time(source: Source, *, count: int | None = None, fs: float | None = None, title: str | None = None
              ) -> PlotFigure:
    """The I/Q time series of SOURCE."""
    t = Trace.of(source, kind="time", count=count, fs=fs)
    fig, (ax,) = new_figure(1, 4.2)
    draw_time(ax, t)
    return _finish(fig, title)
