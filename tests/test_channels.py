"""Recordings of several channels, interleaved sample by sample as SigMF
lays them out: written by the sigmf package and read back one channel at a
time (channel=) or all together (read_channels), equal to the package's
own read_samples; counts, seeks, slices and follow reads in samples of
each channel; and the refusals that keep a one-dimensional read from
mixing channels."""

from __future__ import annotations

import json
import threading
import time

import numpy as np
import pytest
import sigmf
from sigmf import SigMFFile

import iqfile
from iqfile import Reader

# (SigMF datatype, numpy component)
DATATYPES = [("ci16_le", "<i2"), ("cf32_le", "<f4"), ("cu8", "u1"), ("rf32_be", ">f4"), ("ci8", "i1")]


def components(kind: str, n: int) -> np.ndarray:
    rng = np.random.default_rng(n)
    if kind.endswith("f4"):
        return rng.standard_normal(n).astype(kind)
    info = np.iinfo(kind)
    return rng.integers(info.min, info.max, n, endpoint=True).astype(kind)


def recording(tmp_path, datatype: str, kind: str, channels: int, samples: int, name: str = "rec"):
    """A recording written by the sigmf package, and its own reading of it
    as a (samples, channels) complex64 array."""
    per = 1 if datatype.startswith("r") else 2
    data = tmp_path / f"{name}.sigmf-data"
    components(kind, per * channels * samples).tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={
        sigmf.DATATYPE_KEY: datatype, sigmf.NUM_CHANNELS_KEY: channels, sigmf.SAMPLE_RATE_KEY: 1e6,
        sigmf.VERSION_KEY: "1.2.0"})
    meta.add_capture(0, metadata={sigmf.FREQUENCY_KEY: 433.92e6})
    meta.tofile(str(tmp_path / name))
    theirs = sigmf.sigmffile.fromfile(str(tmp_path / name)).read_samples()
    assert theirs.shape == (samples, channels)
    return data, theirs.astype(np.complex64)


@pytest.mark.parametrize("channels", [2, 3])
@pytest.mark.parametrize("datatype, kind", DATATYPES, ids=[d for d, _ in DATATYPES])
def test_each_channel_and_all_of_them_read_as_sigmf_reads_them(tmp_path, datatype, kind, channels):
    data, want = recording(tmp_path, datatype, kind, channels, 1001)
    for k in range(channels):
        with Reader(data, channel=k) as r:
            assert (r.num_channels, r.channel, r.num_samples, len(r)) == (channels, k, 1001, 1001)
            # Small reads (the read-ahead), then one large one.
            got = np.concatenate([r.read(3) for _ in range(50)] + [r.read(10**6)])
            np.testing.assert_array_equal(got.view(np.uint32), np.ascontiguousarray(want[:, k]).view(np.uint32))
    with Reader(data, channel=channels - 1) as r:
        rows = [r.read_channels(7) for _ in range(3)] + [r.read_channels(10**6)]
        assert all(b.shape[1:] == (channels,) and b.dtype == np.complex64 for b in rows)
        np.testing.assert_array_equal(np.concatenate(rows).view(np.uint32), want.view(np.uint32))
        assert r.position == 1001 and r.read_channels(5).shape == (0, channels)


def test_positions_are_samples_of_each_channel(tmp_path):
    data, want = recording(tmp_path, "ci16_le", "<i2", 4, 300)
    with Reader(data, channel=2) as r:
        r.seek(100)
        np.testing.assert_array_equal(r.read(5), want[100:105, 2])
        r.seek_time(250e-6)  # 1 MS/s
        assert r.position == 250
        np.testing.assert_array_equal(r.read_channels(2), want[250:252])
        np.testing.assert_array_equal(r[-3:], want[-3:, 2])
        assert r.position == 252
        np.testing.assert_array_equal(np.concatenate(list(r.blocks(16))), want[252:, 2])
        with pytest.raises(ValueError, match="rc=-4"):
            r.seek(301)
        assert "channel=2 num_channels=4" in repr(r)


def test_read_channels_into_out_and_on_one_channel(tmp_path):
    data, want = recording(tmp_path, "cf32_le", "<f4", 2, 10)
    out = np.zeros((8, 2), np.complex64)
    with Reader(data, channel=0) as r:
        view = r.read_channels(4, out=out)
        assert view.shape == (4, 2) and view.base is out
        np.testing.assert_array_equal(out[:4], want[:4])
        with pytest.raises(ValueError, match=r"out has 16 elements, need >= 20 \(count x num_channels\)"):
            r.read_channels(10, out=out)
        with pytest.raises(TypeError, match="out must be a writable, C-contiguous"):
            r.read_channels(2, out=np.zeros(8, np.complex128))
        with pytest.raises(ValueError, match="count must be 0 or more"):
            r.read_channels(-1)
    one = tmp_path / "one.cf32"
    want[:, 0].tofile(one)
    with Reader(one) as r:
        assert (r.num_channels, r.channel) == (1, 0)
        np.testing.assert_array_equal(r.read_channels(100), want[:, :1])


def test_a_recording_of_several_channels_needs_channel(tmp_path):
    data, _ = recording(tmp_path, "ci16_le", "<i2", 2, 4)
    with pytest.raises(ValueError) as e:
        Reader(data)
    assert "choose one with channel= (0 to 1)" in str(e.value.__cause__)
    with pytest.raises(ValueError) as e:
        Reader(data, channel=2)
    assert str(e.value.__cause__) == "channel 2 is not a channel of the capture, which has 2 channels (0 to 1)"
    with pytest.raises(ValueError) as e:
        Reader(tmp_path / "rec.sigmf-meta", channel=5)
    assert "channel 5 is not a channel" in str(e.value.__cause__)
    raw = tmp_path / "one.ci16"
    raw.write_bytes(b"\0" * 8)
    with pytest.raises(ValueError) as e:
        Reader(raw, sample_type="ci16", channel=1)
    assert str(e.value.__cause__) == "channel 1 is not a channel of the capture, which has 1 channel (0 to 0)"
    with pytest.raises(ValueError, match="channel must be 0 or more"):
        Reader(data, channel=-1)
    with pytest.raises(TypeError, match="channel must be an int or None"):
        Reader(data, channel="0")


def test_an_archive_and_a_raw_sidecar_of_several_channels(tmp_path):
    data, want = recording(tmp_path, "ci16_le", "<i2", 2, 64)
    archive = tmp_path / "rec.sigmf"
    sigmf.sigmffile.fromfile(str(tmp_path / "rec")).archive(str(archive))
    with Reader(archive, channel=1) as r:
        np.testing.assert_array_equal(r.read(100), want[:, 1])
    raw = tmp_path / "cap.raw"
    raw.write_bytes(data.read_bytes())
    (tmp_path / "cap.raw.sigmf-meta").write_text(json.dumps(
        {"global": {"core:datatype": "ci16_le", "core:num_channels": 2}}))
    with Reader(raw, channel=0) as r:
        assert (r.file_type, r.num_channels) == ("raw", 2)
        np.testing.assert_array_equal(r.read_channels(100), want)


def test_following_one_channel_of_a_recording_being_written(tmp_path):
    channels, samples = 3, 4000
    comps = components("<i2", 2 * channels * samples)
    want = (comps.astype(np.float32) * np.float32(2**-15)).view(np.complex64).reshape(samples, channels)
    data = tmp_path / "live.sigmf-data"
    data.write_bytes(b"")
    (tmp_path / "live.sigmf-meta").write_text(json.dumps(
        {"global": {"core:datatype": "ci16_le", "core:num_channels": channels}, "captures": []}))
    payload = comps.tobytes()

    def write():
        with open(data, "ab", buffering=0) as f:
            for at in range(0, len(payload), 1001):  # cuts samples and channels anywhere
                f.write(payload[at : at + 1001])
                time.sleep(0.002)

    with Reader(data, channel=1) as r:
        r.follow_timeout_ms = 600
        writer = threading.Thread(target=write)
        writer.start()
        blocks = []
        while len(block := r.read_follow(500)):
            blocks.append(block)
        writer.join()
        assert r.ending == "timeout" and r.position == samples
    np.testing.assert_array_equal(np.concatenate(blocks), want[:, 1])


# --- writing several channels ------------------------------------------------------------------

def rows(n: int, channels: int) -> np.ndarray:
    """n samples of `channels` channels, exact in ci16, each channel its own."""
    k = np.arange(n, dtype=np.float32)[:, None]
    c = np.arange(channels, dtype=np.float32)[None, :]
    return ((k % 97 - 48) / 64 + 1j * (c - channels / 2) / 8).astype(np.complex64)


@pytest.mark.parametrize("fmt, sample_type", [("sigmf", "ci16"), ("sigmf", "cf32"), ("raw", "ci16")])
def test_a_writer_of_several_channels_writes_what_sigmf_and_the_reader_read(tmp_path, fmt, sample_type):
    x = rows(300, 3)
    path = tmp_path / ("rec" if fmt == "sigmf" else "cap.raw")
    with iqfile.Writer(path, fmt, sample_type, fs=1e6, fc=2e9, channels=3) as w:
        assert w.channels == 3
        assert w.write(x[:100]) == 100 and w.samples_written == 100
        w.add_capture(fc=2.1e9)  # at sample 100 of every channel
        w.annotate("burst", count=50, start=40)
        assert w.write(x[100:]) == 200 and w.samples_written == 300
    meta = json.loads(open(w.paths[-1]).read()) if fmt == "sigmf" else json.loads(open(f"{path}.sigmf-meta").read())
    assert meta["global"]["core:num_channels"] == 3
    assert [c["core:sample_start"] for c in meta["captures"]] == [0, 100]
    if fmt == "sigmf":
        theirs = sigmf.sigmffile.fromfile(str(tmp_path / "rec")).read_samples()  # checks core:sha512 too
        np.testing.assert_array_equal(theirs, x)
    with Reader(w.paths[0], channel=2) as r:
        assert (r.num_channels, r.num_samples) == (3, 300)
        np.testing.assert_array_equal(r.read_channels(1000), x)
        r.seek(0)
        np.testing.assert_array_equal(r.read(1000), x[:, 2])


def test_a_writer_of_several_channels_takes_rows_and_only_where_they_can_be_said(tmp_path):
    with iqfile.Writer(tmp_path / "rec", "sigmf", "ci16", channels=2) as w:
        for block in (np.zeros(4, np.complex64), np.zeros((4, 3), np.complex64), np.zeros((2, 2, 2), np.complex64)):
            with pytest.raises(ValueError, match=r"a Writer of 2 channels takes blocks of shape \(n, 2\), got"):
                w.write(block)
        assert w.samples_written == 0
        w.write(np.zeros((0, 2), np.complex64))
        with pytest.raises(ValueError, match="4 bytes are not a whole number of ci16 samples of 2 channels, 8 bytes"):
            w.write_encoded(b"\0" * 4)  # one ci16 value of one channel
        assert w.write_encoded(b"\0" * 16) == 2
    for kwargs, message in [
        (dict(format="blue"), "a BLUE capture holds one channel: 2 channels go in a SigMF capture"),
        (dict(format="raw", sidecar=False), "a raw capture without its sidecar cannot say it holds 2 channels"),
    ]:
        with pytest.raises(ValueError, match=message):
            iqfile.Writer(tmp_path / "x.cap", sample_type="ci16", channels=2, **kwargs)
    for channels, error in [(0, ValueError), (65537, ValueError), (1.5, TypeError), (True, TypeError)]:
        with pytest.raises(error, match="channels must be"):
            iqfile.Writer(tmp_path / "y", channels=channels)
    assert not (tmp_path / "x.cap").exists() and not (tmp_path / "y.sigmf-data").exists()


def test_resuming_a_capture_of_several_channels_keeps_them(tmp_path):
    x = rows(40, 2)
    with iqfile.Writer(tmp_path / "rec", "sigmf", "ci16", channels=2) as w:
        w.write(x[:30])
    with pytest.raises(ValueError, match="channels 3 is not the capture's 2"):
        iqfile.Writer(tmp_path / "rec", "sigmf", resume=20, channels=3)
    with iqfile.Writer(tmp_path / "rec", "sigmf", resume=20) as w:
        assert (w.channels, w.samples_written) == (2, 20)
        w.write(x[20:])
    np.testing.assert_array_equal(sigmf.sigmffile.fromfile(str(tmp_path / "rec")).read_samples(), x)


# --- the command ---------------------------------------------------------------------------------

def test_convert_and_stream_take_one_channel_and_name_the_option_without_it(tmp_path):
    from test_cli import kestrin

    data, want = recording(tmp_path, "ci16_le", "<i2", 3, 500)
    proc = kestrin("convert", data, tmp_path / "out", check_rc=1)
    assert f"{data} holds 3 channels (core:num_channels): give --channel K (0 to 2) to convert one of them" in \
        proc.stderr
    assert not list(tmp_path.glob("out*"))
    kestrin("convert", data, tmp_path / "out", "--channel", "2", "-q", check_rc=0)
    with Reader(tmp_path / "out.sigmf-data") as r:
        assert (r.num_channels, r.num_samples, r.fc) == (1, 500, 433.92e6)
        np.testing.assert_array_equal(r.read(1000), want[:, 2])
    proc = kestrin("convert", data, tmp_path / "x", "--channel", "3", check_rc=1)
    assert "--channel 3 is not a channel of the capture, which has 3 channels (0 to 2)" in proc.stderr
    proc = kestrin("stream", data, "nats://127.0.0.1:9/iq", check_rc=1)
    assert "give --channel K (0 to 2) to stream one of them" in proc.stderr


def test_plot_draws_one_channel_and_names_the_option_without_it(tmp_path):
    from test_cli import kestrin

    data, _ = recording(tmp_path, "cf32_le", "<f4", 2, 4096)
    proc = kestrin("plot", data, "-o", tmp_path / "x.png", check_rc=1)
    assert "give --channel K (0 to 1) to draw one of them" in proc.stderr
    kestrin("plot", data, "-o", tmp_path / "one.png", "--channel", "1", "-q", check_rc=0)
    assert (tmp_path / "one.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
