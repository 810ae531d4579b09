"""Between a source and the pages: what one source's samples become.

A :class:`Pipeline` lives on its source's thread. The source hands it
blocks of samples and the receiver's events; it keeps the stream's state
(rate, frequency, wire type, counts, levels), runs the :class:`Analyzer`
and publishes rows, I/Q traces and the state through one callback, which
the server turns into messages for its pages. Settings a page asks for
(the FFT size) come back through :meth:`ask` and are applied between
blocks, on the source's thread.
"""

from __future__ import annotations

import queue
import time
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

from .analysis import NFFT_CHOICES, Analyzer, Levels, iq_message
from .pages import HISTORY

__all__ = ["Pipeline"]

Publish = Callable[[str, Any], None]

# How often the state and the I/Q trace are refreshed for the pages.
STATE_INTERVAL = 0.25
IQ_INTERVAL = 0.25


class Pipeline:
    def __init__(self, publish: Publish, *, nfft: int = 1024, rows_per_s: float = 25.0,
                 budget: float | None = 0.85):
        self._publish = publish
        self.rows_per_s = rows_per_s
        self.budget = budget
        self.length: int | None = None  # samples of a capture read by length, not by the clock
        self.analyzer = self._analyzer(nfft)
        self._asked: queue.SimpleQueue[tuple[str, Any]] = queue.SimpleQueue()
        self.state: dict[str, Any] = {
            "fc": None, "fs": None, "wire": None, "frames": 0, "samples": 0, "frames_per_s": 0.0,
            "samples_per_s": 0.0, "peak_dbfs": None, "clip_fraction": 0.0, "gaps": 0, "missing": 0,
            "restarts": 0, "dropped": 0, "malformed": 0, "ended": False, "skipping": 0.0, "nfft": nfft,
            "error": None,
        }
        self._clipped = 0
        self._components = 0
        self._peak = 0.0  # over the current state interval
        self._rate_mark = (time.monotonic(), 0, 0)
        self._last_state = 0.0
        self._last_iq = 0.0
        self.transformed = 0  # segments transformed, and all there were, at the last state
        self.segments = 0

    def _analyzer(self, nfft: int) -> Analyzer:
        per_row = None
        if self.length is not None:
            per_row = max(1, -(-self.length // (nfft * HISTORY)))
        return Analyzer(nfft, 1.0 / self.rows_per_s, budget=self.budget if self.budget is not None else 1e9,
                        segments_per_row=per_row)

    def by_length(self, samples: int) -> None:
        """Rows by the length of a capture of SAMPLES, so that all of it fills the waterfall."""
        self.length = samples
        self.analyzer = self._analyzer(self.analyzer.nfft)

    # --- from the pages -----------------------------------------------------

    def ask(self, what: str, value: Any) -> None:
        """A page's request; thread-safe, applied on the source's thread."""
        self._asked.put((what, value))

    def apply_asked(self) -> list[tuple[str, Any]]:
        """Apply the settings asked for; return the other requests (seek,
        live) for the source to act on."""
        rest: list[tuple[str, Any]] = []
        while True:
            try:
                what, value = self._asked.get_nowait()
            except queue.Empty:
                return rest
            if what == "nfft" and value in NFFT_CHOICES and value != self.analyzer.nfft:
                self.analyzer = self._analyzer(value)
                self.state["nfft"] = value
                self._config()
                rest.append(("nfft", value))
            elif what != "nfft":
                rest.append((what, value))

    # --- from the source ----------------------------------------------------

    def block(self, x: npt.NDArray[np.complex64], *, fs: float, fc: float, start_ns: int, wire: str,
              lv: Levels | None, contiguous: bool) -> None:
        st = self.state
        if fs != st["fs"] or fc != st["fc"] or wire != st["wire"]:
            # Another tuning: what came before does not belong in the same spectrum.
            st["fs"], st["fc"], st["wire"] = fs, fc, wire
            self.analyzer.reset()
            self._config()
        elif not contiguous:
            self.analyzer.break_contiguity()
        st["ended"] = False
        st["frames"] += 1
        st["samples"] += len(x)
        if lv is not None:
            self._peak = max(self._peak, lv.peak)
            self._clipped += lv.clipped
            self._components += lv.components
        end_ns = start_ns + (int(len(x) * 1e9 / fs) if fs > 0 else len(x))
        row = self.analyzer.feed(x, end_ns, fs if fs > 0 else 1e9)
        if row is not None:
            self._publish("row", row)
        now = time.monotonic()
        if now - self._last_iq >= IQ_INTERVAL and len(x):
            self._last_iq = now
            self._publish("iq", iq_message(x))
        if now - self._last_state >= STATE_INTERVAL:
            self.publish_state()

    def tick(self) -> None:
        """Between blocks, and while none come: the row of a source gone
        quiet, and a state whose rates say so."""
        row = self.analyzer.due()
        if row is not None:
            self._publish("row", row)
        if time.monotonic() - self._last_state >= 1.0:
            self.publish_state()

    def count(self, what: str, n: int = 1) -> None:
        """A loss the receiver reported: gaps (with ``missing`` frames), restarts, dropped, malformed."""
        self.state[what] += n
        if what == "restarts":
            self.analyzer.break_contiguity()

    def ended(self) -> None:
        row = self.analyzer.flush()
        if row is not None:
            self._publish("row", row)
        self.state["ended"] = True
        self.publish_state()

    def error(self, text: str | None) -> None:
        self.state["error"] = text
        self.publish_state()

    def restart(self) -> None:
        """Samples from elsewhere follow (a seek): nothing of the row being built stays."""
        self.analyzer.reset()
        self._publish("reset", None)

    def publish_state(self) -> None:
        now = time.monotonic()
        st = self.state
        t, frames, samples = self._rate_mark
        if now - t >= 0.5:
            st["frames_per_s"] = (st["frames"] - frames) / (now - t)
            st["samples_per_s"] = (st["samples"] - samples) / (now - t)
            self._rate_mark = (now, st["frames"], st["samples"])
        if self._peak > 0:
            st["peak_dbfs"] = round(20.0 * np.log10(self._peak), 2)
        self._peak = 0.0
        st["clip_fraction"] = self._clipped / self._components if self._components else 0.0
        a = self.analyzer
        total = a.transformed + a.skipped
        st["skipping"] = round(1.0 - 1.0 / a.stride, 3) if a.stride > 1 else 0.0
        self.transformed, self.segments = a.transformed, total
        self._last_state = now
        shown = dict(st)
        # What a page shows, to the digits it shows: the state shares a
        # page's traffic with the rows.
        shown["frames_per_s"] = round(st["frames_per_s"], 1)
        shown["samples_per_s"] = round(st["samples_per_s"])
        shown["clip_fraction"] = float(f"{st['clip_fraction']:.3g}")
        self._publish("state", shown)

    def _config(self) -> None:
        st = self.state
        self._publish("config", {"fc": st["fc"], "fs": st["fs"], "wire": st["wire"], "nfft": self.analyzer.nfft})
