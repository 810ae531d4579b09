"""What a Reader finds suspicious about a capture, as texts and as
iqfile.CaptureWarning, each said once."""

from __future__ import annotations

import json
import wave
import warnings

import numpy as np
import pytest

import iqfile
from iqfile import Reader
from bluefile import attached


def opened(path, *hints):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = Reader(path, *hints)
    return r, [str(w.message) for w in caught if issubclass(w.category, iqfile.CaptureWarning)]


def write_wave(path):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(np.zeros(66, "<i2").tobytes())  # 44 + 132 bytes: whole cf32 samples


def sigmf(path, stamp):
    path.with_suffix(".sigmf-meta").write_text(json.dumps(
        {"global": {"core:datatype": "cf32_le"}, "captures": [{"core:sample_start": 0, "core:datetime": stamp}]}))
    np.zeros(8, np.complex64).tofile(path.with_suffix(".sigmf-data"))
    return path.with_suffix(".sigmf-data")


# how the capture is made, and the start of each warning the reader gives at open
AT_OPEN = [
    pytest.param(lambda p: write_wave(p / "x.wav") or p / "x.wav",
                 ["x.wav is a RIFF/WAVE file (2 channels of 16-bit PCM at 48 kHz): its 44-byte header is being read "
                  'as samples. To read it, write x.wav.sigmf-meta beside it holding {"global": {"core:datatype": '
                  '"ci16_le", "core:version": "1.2.0", "core:sample_rate": 48000}, "captures": '
                  '[{"core:sample_start": 0, "core:header_bytes": 44}], "annotations": []}'], id="wave"),
    pytest.param(lambda p: (p / "x.blue").write_bytes(attached(bytes(64), format="CF", data_size=0.0)) and p / "x.blue",
                 ["data_size is 0: the capture is still being written or was cut short; 64 bytes of payload follow; "
                  "only a follow read reaches its samples"], id="unfinished-blue"),
    pytest.param(lambda p: sigmf(p / "z", "2024-01-01T00:00:00"),
                 ['core:datetime "2024-01-01T00:00:00" ignored: it names no time zone, and a local time is never '
                  "taken for UTC (end it with Z for UTC); t0 not declared"], id="zoneless-stamp"),
    pytest.param(lambda p: sigmf(p / "y", "gestern\u00e4"),
                 ['core:datetime "gestern\\u00e4" ignored: not an ISO 8601 time with a zone (such as '
                  "2024-01-01T00:00:00.5Z); t0 not declared"], id="not-a-stamp"),
    pytest.param(lambda p: (p / "x.raw").write_bytes(bytes(10)) and p / "x.raw",
                 ["2 trailing bytes after the last whole sample: this usually means a wrong --sample-type or --endian "
                  "hint (read as cf32, le)"], id="trailing"),
    pytest.param(lambda p: (p / "ok.raw").write_bytes(bytes(16)) and p / "ok.raw", [], id="nothing-suspicious"),
]


@pytest.mark.parametrize("make, expected", AT_OPEN)
def test_what_is_suspicious_is_said_at_open(tmp_path, make, expected):
    path = make(tmp_path)
    r, issued = opened(path)
    with r:
        told = [w.replace(str(tmp_path) + "/", "") for w in r.warnings]
        assert told == expected and [w.replace(str(tmp_path) + "/", "") for w in issued] == expected


def test_the_first_block_that_looks_like_another_type_is_said_once(tmp_path):
    path = tmp_path / "rx.cs16"
    np.random.default_rng(1).integers(-8000, 8000, 4096, dtype="<i2").tofile(path)
    r, issued = opened(path, "cf32")
    with r:
        assert issued == [] and r.warnings == ()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r.read(1024)
            r.read(1024)
        (text,) = r.warnings
        assert [str(w.message) for w in caught] == [text]
        assert "of the first 2,048 values are not finite numbers" in text or "times full scale" in text
        assert text.endswith("the sample type is probably wrong (read as cf32; the name (.cs16) suggests ci16: "
                             "give --sample-type ci16)")
    with Reader(path) as r:  # read as its name says: nothing to say
        r.read(1024)
        assert r.warnings == ()


# where a large first read holds values that no signal has (flat indices of
# its float values: 2**20 of them and more), and the words the check finds
LARGE_FIRST_BLOCKS = [
    pytest.param({5: np.nan, (1 << 20) + 3: np.inf, 1_200_000: -np.inf}, "3 of the first 1,400,000 values are not "
                 "finite numbers", id="not-finite-across-runs"),
    pytest.param({(1 << 20) + 7: -2.5e7, 9: 1e6}, "the first 700,000 samples reach 2.5e+07 times full scale",
                 id="far-beyond-full-scale"),
    pytest.param({(1 << 20) + 7: -1e6, 11: 1e6}, None, id="at-the-bound"),
]


@pytest.mark.parametrize("odd, words", LARGE_FIRST_BLOCKS)
def test_the_whole_of_a_large_first_block_is_looked_at(tmp_path, odd, words):
    values = np.full(1_400_000, 0.25, "<f4")
    for index, value in odd.items():
        values[index] = value
    path = tmp_path / "x.raw"
    values.tofile(path)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        with Reader(path, "cf32") as r:
            assert len(r.read(700_000)) == 700_000
            told = r.warnings
    assert [w.split(":")[0] for w in told] == ([words] if words else [])


def test_a_csv_text_without_a_readable_row_is_said_when_counted(tmp_path):
    path = tmp_path / "x.csv"
    path.write_text("0.5 0.25\n0.1 0.2\n")
    with pytest.warns(iqfile.CaptureWarning, match="holds text but no sample reads from it"):
        with Reader(path) as r:
            assert r.num_samples == 0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(iqfile.CaptureWarning):  # a filter may make it an error, as any warning
            Reader(tmp_path / "x.csv").num_samples
