"""The command on captures whose sample type it cannot know: it looks at what
it decodes, names the type the file name suggests, takes SigMF spellings as
hints, and says what a RIFF/WAVE file is and how to read it."""

from __future__ import annotations

import json
import re
import wave

import numpy as np
import pytest

import iqfile
from test_cli import _info, kestrin, one_line_error, tone, write_raw


def int16_noise(n: int, seed: int = 3) -> np.ndarray:
    """I/Q of a 16-bit receiver at a healthy level: what a .cs16 file holds."""
    return np.random.default_rng(seed).normal(0, 8000, 2 * n).clip(-32768, 32767).astype("<i2")


def uint8_noise(n: int, seed: int = 4) -> np.ndarray:
    """I/Q of an rtl-sdr: unsigned bytes around 127.5."""
    return np.random.default_rng(seed).normal(127.5, 20, 2 * n).clip(0, 255).astype(np.uint8)


# file name, its bytes, the --sample-type given (None: none), what the warning
# advises (None: no warning)
MISLABELED = [
    pytest.param("x.cs16", int16_noise(4096), "cf32", "the name (.cs16) suggests ci16: give --sample-type ci16",
                 id="cs16-read-as-cf32"),
    pytest.param("x.sc16", int16_noise(4096), "cf32", "the name (.sc16) suggests ci16", id="sc16-read-as-cf32"),
    pytest.param("x.c8", int16_noise(4096), "cf32", "the name (.c8) suggests ci8", id="c8-read-as-cf32"),
    pytest.param("x.cu8", uint8_noise(8192), "cf32", "the name (.cu8) suggests cu8: give --sample-type cu8",
                 id="cu8-read-as-cf32"),
    pytest.param("x.u8", uint8_noise(8192), "cf32", "the name (.u8) suggests cu8", id="rtl-sdr-u8-read-as-cf32"),
    pytest.param("x.dat", int16_noise(4096), None, "read as cf32; give --sample-type)", id="no-suggestion"),
    pytest.param("x.cf32", tone(4096).view("<f4"), None, None, id="what-it-says"),
    pytest.param("x.cs16", int16_noise(4096), None, None, id="cs16-read-as-its-name-says"),
    pytest.param("x.u8", uint8_noise(8192), None, None, id="u8-read-as-its-name-says"),
    pytest.param("x.cs16", np.zeros(8, "<i2"), "cf32", None, id="zeros-look-like-anything"),
]


@pytest.mark.parametrize("name, data, hint, advice", MISLABELED)
def test_info_warns_when_the_decoded_samples_look_like_another_type(tmp_path, name, data, hint, advice):
    path = tmp_path / name
    data.tofile(path)
    info, err = _info(path, *(("--sample-type", hint) if hint else ()))
    wrong = [w for w in info["warnings"] if "the sample type is probably wrong" in w]
    if advice is None:
        assert wrong == [] and err == ""
    else:
        assert len(wrong) == 1 and advice in wrong[0], wrong
        assert re.search(r"(values are not finite numbers|times full scale): the sample type", wrong[0])
        assert "warning: " in err


@pytest.mark.parametrize("name, data, stype", [("x.cs16", int16_noise(4096), "ci16"), ("x.u8", uint8_noise(4096), "cu8")],
                         ids=["cs16", "rtl-sdr-u8"])
def test_the_suggested_type_reads_the_file_without_a_warning(tmp_path, name, data, stype):
    path = tmp_path / name
    data.tofile(path)
    info, err = _info(path, "--sample-type", stype)
    assert (info["sample_type"], info["num_samples"], info["warnings"]) == (stype, 4096, [])


def test_plot_refuses_to_draw_non_finite_data(tmp_path):
    x = tone(4096)
    x[100] = np.complex64(complex(np.nan, 0.0))
    path = write_raw(tmp_path / "nan.cf32", x)
    out = tmp_path / "p.png"
    one_line_error(kestrin("plot", path, "-o", out, "-q"), "nothing drawn: 1 of the first", "not finite numbers",
                   "the sample type is probably wrong")
    assert not out.exists()


def test_plot_draws_values_far_above_full_scale_but_warns(tmp_path):
    path = write_raw(tmp_path / "loud.raw", tone(4096, amp=1e7))
    out = tmp_path / "p.png"
    proc = kestrin("plot", path, "-o", out, "-q", check_rc=0)
    assert "reach 1e+07 times full scale: the sample type is probably wrong" in proc.stderr and out.exists()


# --sample-type as a SigMF datatype: (hint, extra arguments, sample type and byte order read)
SIGMF_SPELLINGS = [
    pytest.param("ci16_le", (), ("ci16", "le"), id="ci16_le"),
    pytest.param("ci16_be", (), ("ci16", "be"), id="ci16_be"),
    pytest.param("cf32_be", ("--endian", "be"), ("cf32", "be"), id="agreeing-endian"),
    pytest.param("ri8", (), ("i8", "le"), id="real"),
    pytest.param("CI16_LE", (), ("ci16", "le"), id="upper-case"),
    pytest.param("cu8", (), ("cu8", "le"), id="cu8"),
    pytest.param("cu16_be", (), ("cu16", "be"), id="cu16_be"),
    pytest.param("ru16_le", (), ("ru16", "le"), id="unsigned-real"),
]


@pytest.mark.parametrize("hint, extra, read_as", SIGMF_SPELLINGS)
def test_sigmf_datatypes_are_taken_as_hints(tmp_path, hint, extra, read_as):
    path = tmp_path / "cap.raw"
    np.arange(16, dtype="<i2").tofile(path)
    info, err = _info(path, "--sample-type", hint, *extra)
    assert (info["sample_type"], info["endian"]) == read_as and err == ""


@pytest.mark.parametrize("args, message, rc", [
    (("--sample-type", "cf32_be", "--endian", "le"), "--sample-type cf32_be says be, --endian says le", 1),
    (("--sample-type", "cu64_le"), "'cu64_le': no such sample type (cu64)", 2),
    (("--sample-type", "ci12_le"), "unknown sample type 'ci12_le'", 2),
])
def test_hints_that_cannot_be_followed_are_refused(tmp_path, args, message, rc):
    path = write_raw(tmp_path / "cap.raw", tone(16))
    proc = kestrin("info", path, *args)
    assert proc.returncode == rc and message in proc.stderr and "Traceback" not in proc.stderr, proc.stderr


def write_wave(path, comps: np.ndarray, rate: int = 48000) -> None:
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(comps.astype("<i2").tobytes())


def test_a_wave_file_is_named_with_how_to_read_it(tmp_path):
    comps = int16_noise(1000)
    path = tmp_path / "sdr.wav"
    write_wave(path, comps)
    info, err = _info(path)
    (named,) = [w for w in info["warnings"] if "RIFF/WAVE" in w]
    assert named.startswith(f"{path} is a RIFF/WAVE file (2 channels of 16-bit PCM at 48 kHz): its 44-byte "
                            "header is being read as samples. To read it, write sdr.wav.sigmf-meta beside it")
    # Doing as it says reads the file right.
    (tmp_path / "sdr.wav.sigmf-meta").write_text(named.partition(" beside it holding ")[2])
    info, err = _info(path)
    assert (info["sample_type"], info["fs"], info["num_samples"], info["warnings"]) == ("ci16", 48000.0, 1000, [])
    with iqfile.Reader(path) as r:
        np.testing.assert_array_equal(r.read(1000).view(np.float32) * 32768, comps)


def test_a_wave_file_of_a_layout_the_reader_has_not_is_named_too(tmp_path):
    path = tmp_path / "mono8.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(1)
        w.setframerate(8000)
        w.writeframes(uint8_noise(100).tobytes())
    info, _ = _info(path)
    assert any("is a RIFF/WAVE file (2 channels of 8-bit PCM at 8 kHz), a sample layout the reader cannot read"
               in w for w in info["warnings"]), info["warnings"]


def test_convert_reads_a_named_capture_as_its_name_says_and_warns_as_info_does(tmp_path):
    path = tmp_path / "x.cs16"
    comps = int16_noise(4096)
    comps.tofile(path)
    proc = kestrin("convert", path, tmp_path / "o", "--json", check_rc=0)
    summary = json.loads(proc.stdout)
    assert (summary["wire"], summary["samples"], summary["warnings"]) == ("ci16", 4096, [])
    with iqfile.Reader(tmp_path / "o.sigmf-data") as r:
        np.testing.assert_array_equal(r.read(4096).view(np.float32), comps / np.float32(32768))
    proc = kestrin("convert", path, tmp_path / "p", "--sample-type", "cf32", "--json", check_rc=0)
    (wrong,) = json.loads(proc.stdout)["warnings"]
    assert "the sample type is probably wrong (read as cf32; the name (.cs16) suggests ci16" in wrong
    assert wrong in proc.stderr


def test_info_says_when_the_type_comes_from_the_file_name(tmp_path):
    path = tmp_path / "x.cs16"
    int16_noise(64).tofile(path)
    info, _ = _info(path)
    assert (info["sample_type"], info["sample_type_source"]) == ("ci16", "file name")
    assert "sample type    ci16 (complex, from the file name)" in kestrin("info", path, check_rc=0).stdout
    info, _ = _info(path, "--sample-type", "ci16")
    assert info["sample_type_source"] == "hint"
