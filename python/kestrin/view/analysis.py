"""The arithmetic of the view, pure numpy: samples in, waterfall rows out.

An :class:`Analyzer` transforms every sample it is given in back-to-back
Hann-windowed segments of ``nfft`` (a segment may span two blocks of one
contiguous stream) and adds their power up until a row is due. A row is the
mean power of the segments since the previous row, so the rows together hold
every sample transformed: a page that averages the rows it gets, weighted by
their segment counts, has the average over every sample. Rows travel as
8-bit levels of their own dB range (:func:`quantise`), which keeps a page's
traffic to one byte per bin.

Power is scaled as :mod:`kestrin.spectrum` scales it: a full-scale complex
tone reads 0 dBFS in its bin.
"""

from __future__ import annotations

import math
import struct
import time
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

__all__ = ["NFFT_CHOICES", "ROW", "IQ", "Analyzer", "Levels", "Row", "quantise", "dequantise", "levels",
           "row_message", "iq_message"]

NFFT_CHOICES = (256, 512, 1024, 2048, 4096, 8192, 16384)

# The binary messages a page gets. A row: kind 1, flags, row seq, the time of
# its newest sample, its dB range (lowest level, step per level), the
# segments it averages, then one byte per bin, lowest frequency first.
ROW = struct.Struct("<BBIqffI")
ROW_KIND = 1
ROW_SKIPPING = 1  # flag: some segments of this row's span were not transformed
ROW_AVERAGE = 2  # flag: not a waterfall row but the average so far, for a page that just opened
ROW_HISTORY = 4  # flag: a row from before the page opened, already in the average it got
# An I/Q trace: kind 2, 0, sample count, scale (full scale of the int8
# values), then interleaved I, Q as int8.
IQ = struct.Struct("<BBHf")
IQ_KIND = 2
IQ_TRACE = 256  # samples in a trace

FloatArray = npt.NDArray[np.float32]


def quantise(power: npt.ArrayLike) -> tuple[float, float, bytes]:
    """(lowest dB, dB per level, one byte per bin) of a power row.

    The range is the row's own (to the 0.01 dB), so a quiet row keeps its
    detail and a strong one is not clipped.
    """
    db = 10.0 * np.log10(np.maximum(np.asarray(power, np.float64), 1e-30))
    lo = float(np.floor(db.min() * 100.0) / 100.0)
    hi = float(db.max())
    step = max((hi - lo) / 255.0, 0.01)
    q = np.rint((db - lo) / step)
    return lo, step, np.clip(q, 0, 255).astype(np.uint8).tobytes()


def dequantise(lo: float, step: float, data: bytes) -> npt.NDArray[np.float64]:
    """The dB values a page reads back from a row."""
    return lo + step * np.frombuffer(data, np.uint8).astype(np.float64)


@dataclass
class Levels:
    """Peak component (unit scale) and clipped components of a block."""

    peak: float = 0.0
    clipped: int = 0
    components: int = 0


def levels(wire: npt.NDArray[Any], full_scale: float | None, clip_at: float = 1.0) -> Levels:
    """Peak and clipping of WIRE, the components as they travelled (integers
    of FULL_SCALE), or at unit scale when FULL_SCALE is None, clipped from
    CLIP_AT on (a capture's decoded integers saturate at 1 - 1/full scale).

    Clipping is a component at full scale or beyond; counting it needs a
    pass only when the peak reaches full scale.
    """
    if wire.size == 0:
        return Levels()
    hi, lo = wire.max(), wire.min()
    if full_scale is None:
        peak = float(max(abs(float(hi)), abs(float(lo))))
        clipped = int(np.count_nonzero(np.abs(wire) >= clip_at)) if peak >= clip_at else 0
        return Levels(peak, clipped, wire.size)
    top, bottom = full_scale - 1, -full_scale
    peak = max(float(hi), -float(lo)) / full_scale
    clipped = 0
    if hi >= top or lo <= bottom:
        clipped = int(np.count_nonzero(wire >= top) + np.count_nonzero(wire <= bottom))
    return Levels(peak, clipped, wire.size)


@dataclass
class Row:
    """A waterfall row: mean power of ``segments`` segments, fftshifted."""

    seq: int
    position_ns: int  # time of the newest sample in it
    segments: int
    power: FloatArray
    skipping: bool
    lo: float
    step: float
    data: bytes
    message: bytes = b""  # as a page gets it, made once for all pages

    def __post_init__(self) -> None:
        if not self.message:
            self.message = row_message(self.seq, self.position_ns, self.segments, self.lo, self.step, self.data,
                                       self.skipping)


def row_message(seq: int, position_ns: int, segments: int, lo: float, step: float, data: bytes,
                skipping: bool, average: bool = False, history: bool = False) -> bytes:
    flags = (ROW_SKIPPING if skipping else 0) | (ROW_AVERAGE if average else 0) | (ROW_HISTORY if history else 0)
    return ROW.pack(ROW_KIND, flags, seq & 0xFFFFFFFF, position_ns, lo, step, segments) + data


def iq_message(x: npt.NDArray[np.complex64]) -> bytes:
    """The last samples of X as an I/Q trace, scaled to int8 by their peak."""
    tail = np.ascontiguousarray(x[-IQ_TRACE:]).view(np.float32)
    scale = float(np.abs(tail).max()) if tail.size else 0.0
    scale = scale if scale > 0 else 1.0
    q = np.clip(np.rint(tail / scale * 127.0), -127, 127).astype(np.int8)
    return IQ.pack(IQ_KIND, 0, len(q) // 2, scale) + q.tobytes()


class Analyzer:
    """Segments, their power, rows when due.

    ``row_interval`` is the shortest time between rows (seconds of the
    clock ``now``). ``budget`` is the fraction of one core the transforms
    may take: beyond it whole segments are left out (every ``stride``-th
    is transformed) and the rows say so, rather than the source falling
    behind without a word.
    """

    def __init__(self, nfft: int = 1024, row_interval: float = 0.04, *, budget: float = 0.85,
                 now: Callable[[], float] = time.monotonic, segments_per_row: int | None = None):
        if nfft not in NFFT_CHOICES:
            raise ValueError(f"FFT size must be one of {', '.join(map(str, NFFT_CHOICES))}, not {nfft}")
        self.nfft = nfft
        self.row_interval = row_interval
        # A capture read as fast as it goes has rows by its length rather than by the clock.
        self.segments_per_row = segments_per_row
        self.budget = budget
        self._now = now
        self.window = np.hanning(nfft).astype(np.float32)
        self._gain = float(self.window.sum()) ** 2
        self._carry = np.zeros(0, np.complex64)
        self._sum = np.zeros(nfft, np.float64)
        self._segments = 0
        self._skipped = 0
        self._position_ns = 0
        self._next_row = -math.inf
        self.row_seq = 0
        self.transformed = 0  # segments transformed in all
        self.skipped = 0  # segments left out in all
        # Load: seconds spent transforming in the current second of the clock.
        self.stride = 1
        self._busy = 0.0
        self._busy_since = now()

    def reset(self) -> None:
        """Forget the samples of a part-done segment and the row being built
        (a seek, a change of rate or frequency: what follows is not contiguous)."""
        self._carry = np.zeros(0, np.complex64)
        self._sum[:] = 0.0
        self._segments = 0
        self._skipped = 0

    def break_contiguity(self) -> None:
        """The next samples do not follow the previous ones: a segment must not span them."""
        self._carry = np.zeros(0, np.complex64)

    def feed(self, x: npt.NDArray[np.complex64], end_ns: int, fs: float) -> Row | None:
        """Transform X (contiguous with what came before, unless
        :meth:`break_contiguity` was called) and return a row when one is due.
        END_NS is the time just after the last sample of X; FS its rate."""
        nfft = self.nfft
        if len(self._carry):
            x = np.concatenate((self._carry, x))
        whole = len(x) // nfft
        left = len(x) - whole * nfft
        self._carry = x[whole * nfft:].copy() if left else np.zeros(0, np.complex64)
        if whole:
            start = time.perf_counter()
            segs = x[: whole * nfft].reshape(whole, nfft)
            if self.stride > 1:
                segs = segs[:: self.stride]
            spec = np.fft.fft(segs * self.window, axis=1)
            power = spec.real * spec.real
            power += spec.imag * spec.imag
            self._sum += power.sum(axis=0, dtype=np.float64)
            done = segs.shape[0]
            self._segments += done
            self._skipped += whole - done
            self.transformed += done
            self.skipped += whole - done
            self._busy += time.perf_counter() - start
            # The newest sample in a transformed segment.
            self._position_ns = end_ns - (int(left * 1e9 / fs) if fs > 0 else 0)
        self._pace()
        now = self._now()
        if self.segments_per_row is not None:
            if self._segments + self._skipped >= self.segments_per_row:
                return self._row()
            return None
        if self._segments and now >= self._next_row:
            return self._timed_row(now)
        return None

    def due(self) -> Row | None:
        """The row being built, when its time has come without more samples (a source gone quiet)."""
        now = self._now()
        if self._segments and now >= self._next_row:
            return self._timed_row(now)
        return None

    def _timed_row(self, now: float) -> Row:
        # Rows keep to their schedule (a row a little late does not put the
        # next one off), but one that comes after a silence starts it again.
        late = now - self._next_row
        self._next_row = self._next_row + self.row_interval if late < self.row_interval else now + self.row_interval
        return self._row()

    def flush(self) -> Row | None:
        """The row being built, due or not (the end of a stream, a pause of its source)."""
        if not self._segments:
            return None
        self._next_row = self._now() + self.row_interval
        return self._row()

    def _row(self) -> Row:
        mean = np.fft.fftshift(self._sum / (self._segments * self._gain)).astype(np.float32)
        lo, step, data = quantise(mean)
        row = Row(self.row_seq, self._position_ns, self._segments, mean, self._skipped > 0, lo, step, data)
        self.row_seq += 1
        self._sum[:] = 0.0
        self._segments = 0
        self._skipped = 0
        return row

    def _pace(self) -> None:
        # Once a second: more of the core than the budget widens the stride,
        # well under it narrows it again.
        now = self._now()
        span = now - self._busy_since
        if span < 1.0:
            return
        load = self._busy / span * self.stride  # what transforming everything would take
        if load > self.budget:
            self.stride = max(1, math.ceil(load / self.budget))
        elif self.stride > 1:
            self.stride = max(1, math.ceil(load / self.budget))
        self._busy = 0.0
        self._busy_since = now
