"""The kestrin command, run as a subprocess the way a user runs it."""

from __future__ import annotations

import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import iqfile

TIMECODE_1970 = 631152000.0  # seconds from 1950-01-01 to 1970-01-01


def kestrin(*args, timeout=60, check_rc: int | None = None):
    proc = subprocess.run([sys.executable, "-m", "kestrin", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=os.environ)
    if check_rc is not None:
        assert proc.returncode == check_rc, (proc.returncode, proc.stdout, proc.stderr)
    return proc


class Background:
    """A kestrin subprocess whose stderr is collected line by line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, "-m", "kestrin", *map(str, args)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=os.environ)
        self.lines: list[str] = []
        self._seen = threading.Condition()
        self._reader = threading.Thread(target=self._pump, daemon=True)
        self._reader.start()

    def _pump(self):
        for line in self.proc.stderr:
            with self._seen:
                self.lines.append(line)
                self._seen.notify_all()

    def wait_for(self, text: str, timeout: float = 20) -> None:
        with self._seen:
            ok = self._seen.wait_for(lambda: any(text in ln for ln in self.lines) or self.proc.poll() is not None,
                                     timeout)
        assert ok and any(text in ln for ln in self.lines), "".join(self.lines)

    def finish(self, timeout: float = 30) -> tuple[int, str, str]:
        out = self.proc.stdout.read()
        rc = self.proc.wait(timeout)
        self._reader.join(5)
        return rc, out, "".join(self.lines)


# --- small writers for each file type ------------------------------------------

def tone(n: int, amp: float = 0.5, f: float = 0.05) -> np.ndarray:
    return (amp * np.exp(2j * np.pi * f * np.arange(n))).astype(np.complex64)


def write_raw(path: Path, x: np.ndarray) -> Path:
    x.astype("<c8").tofile(path)
    return path


def write_sigmf(base: Path, comps: np.ndarray, datatype: str, fs=None, fc=None, dt=None) -> Path:
    data = base.with_name(base.name + ".sigmf-data")
    comps.tofile(data)
    glob = {"core:datatype": datatype, "core:version": "1.2.0"}
    if fs is not None:
        glob["core:sample_rate"] = fs
    cap = {"core:sample_start": 0}
    if fc is not None:
        cap["core:frequency"] = fc
    if dt is not None:
        cap["core:datetime"] = dt
    base.with_name(base.name + ".sigmf-meta").write_text(json.dumps({"global": glob, "captures": [cap],
                                                                      "annotations": []}))
    return data


def write_csv(path: Path, rows) -> Path:
    path.write_text("".join(f"{i},{q}\n" for i, q in rows))
    return path


def write_blue(path: Path, comps: np.ndarray, fmt=b"CI", xdelta=1e-6, timecode=0.0, keywords=(), ext=()) -> Path:
    """An attached BLUE file, little-endian, with keyword area and optional extended header."""
    data = comps.astype({b"CI": "<i2", b"CF": "<f4"}[fmt]).tobytes()
    h = bytearray(512)
    h[0:12] = b"BLUEEEEIEEEI"
    ext_blob = b""
    for tag, code, value in ext:
        val = np.asarray(value, dtype={"D": "<f8", "L": "<i4"}[code]).tobytes()
        body = struct.pack("<ihBc", 0, 0, len(tag), code.encode()) + val + tag.encode()
        lkey = (len(body) + 7) // 8 * 8
        ext_blob += struct.pack("<ihBc", lkey, lkey - len(val), len(tag), code.encode()) + body[8:]
        ext_blob += b"\0" * (lkey - len(body))
    data_end = 512 + len(data)
    ext_start = (data_end + 511) // 512 if ext_blob else 0
    struct.pack_into("<ii", h, 24, ext_start, len(ext_blob))
    struct.pack_into("<dd", h, 32, 512.0, float(len(data)))
    struct.pack_into("<i", h, 48, 1000)
    h[52:54] = fmt
    struct.pack_into("<d", h, 56, timecode)
    area = b"\0".join(k.encode() for k in keywords)
    struct.pack_into("<i", h, 160, len(area))
    h[164:164 + len(area)] = area
    struct.pack_into("<d", h, 264, xdelta)
    blob = bytes(h) + data
    if ext_blob:
        blob += b"\0" * (ext_start * 512 - len(blob)) + ext_blob
    path.write_bytes(blob)
    return path


# --- info ------------------------------------------------------------------------

def _info(path, *extra):
    proc = kestrin("info", path, "--json", *extra, check_rc=0)
    return json.loads(proc.stdout), proc.stderr


def test_info_raw(tmp_path):
    info, err = _info(write_raw(tmp_path / "cap.raw", tone(100)))
    assert (info["file_type"], info["sample_type"], info["mode"], info["endian"]) == ("raw", "cf32", "complex", "le")
    assert info["num_samples"] == 100 and info["trailing_bytes"] == 0
    assert (info["fs"], info["fs_source"], info["duration_s"], info["t0_iso"]) == (0.0, "none", None, None)
    assert info["header"] == {} and info["warnings"] == [] and err == ""


def test_info_warns_about_trailing_bytes(tmp_path):
    path = tmp_path / "odd.raw"
    path.write_bytes(bytes(10))
    info, err = _info(path)
    assert info["trailing_bytes"] == 2 and info["num_samples"] == 1
    assert "trailing" in info["warnings"][0] and "warning" in err and "hint" in err
    info, err = _info(path, "--sample-type", "i8")
    assert (info["sample_type"], info["mode"], info["num_samples"], info["trailing_bytes"]) == ("i8", "scalar", 10, 0)
    assert err == ""


def test_info_sigmf(tmp_path):
    comps = np.arange(2 * 50, dtype="<i2")
    path = write_sigmf(tmp_path / "rec", comps, "ci16_le", fs=2.4e6, fc=915e6, dt="2024-01-01T00:00:00.5Z")
    info, _ = _info(path)
    assert (info["file_type"], info["sample_type"], info["num_samples"]) == ("sigmf", "ci16", 50)
    assert (info["fs"], info["fs_source"], info["fc"], info["fc_source"]) == (2.4e6, "core:sample_rate", 915e6,
                                                                              "core:frequency")
    assert info["t0_source"] == "sigmf" and info["t0"] == pytest.approx(1704067200.5)
    assert info["t0_iso"] == "2024-01-01T00:00:00.500000000Z"
    assert info["duration_s"] == pytest.approx(50 / 2.4e6)


def test_info_csv(tmp_path):
    info, _ = _info(write_csv(tmp_path / "cap.txt", [(1, 2), (3, 4), (5, 6)]))
    assert (info["file_type"], info["num_samples"], info["trailing_bytes"]) == ("csv", 3, 0)
    info, _ = _info(tmp_path / "cap.txt", "--sample-type", "ci16")
    assert info["sample_type"] == "ci16"


def test_info_blue_reports_header_and_keywords(tmp_path):
    path = write_blue(tmp_path / "cap.tmp", np.arange(16), timecode=TIMECODE_1970 + 1e9,
                      keywords=["FREQ=1.5e9", "NAME=demo"], ext=[("GAIN", "D", [12.5]), ("CHANS", "L", [1, 2, 3])])
    info, _ = _info(path)
    assert (info["file_type"], info["sample_type"], info["num_samples"]) == ("blue", "ci16", 8)
    assert (info["fs"], info["fs_source"], info["fc"], info["fc_source"]) == (1e6, "xdelta", 1.5e9, "FREQ")
    assert info["t0_source"] == "timecode" and info["t0"] == pytest.approx(1e9)
    assert info["header"]["version"] == "BLUE" and info["header"]["format"] == "CI"
    assert info["header"]["data_size"] == 32.0 and len(info["header"]["outbytes"]) == 8
    assert info["keywords"] == {"FREQ": "1.5e9", "NAME": "demo", "GAIN": 12.5, "CHANS": [1, 2, 3]}
    text = kestrin("info", path, check_rc=0).stdout
    assert "BLUE header" in text and "FREQ = '1.5e9'" in text and "from xdelta" in text


def test_info_on_a_missing_file_fails_cleanly(tmp_path):
    proc = kestrin("info", tmp_path / "nope.raw")
    assert proc.returncode == 1 and "nope.raw: No such file or directory" in proc.stderr
    assert "Traceback" not in proc.stderr


@pytest.mark.parametrize("cmd", ["", "info", "stream", "record", "convert", "plot", "demo"])
def test_help_on_every_command(cmd):
    proc = kestrin(*([cmd] if cmd else []), "--help", check_rc=0)
    assert proc.stdout.startswith("usage: kestrin")


# --- plot --------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["psd", "waterfall", "time"])
def test_plot_writes_a_png(tmp_path, kind):
    from PIL import Image

    x = tone(1 << 14) + 0.01 * np.random.default_rng(0).standard_normal(1 << 14).astype(np.complex64)
    cap = write_sigmf(tmp_path / "cap", x.view("<f4"), "cf32_le", fs=1e6, fc=100e6)
    out = tmp_path / f"{kind}.png"
    kestrin("plot", cap, "-o", out, "--kind", kind, "--start", "100", "--count", 8192, check_rc=0)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with Image.open(out) as im:
        assert im.format == "PNG" and im.size[0] >= 800 and im.size[1] >= 300
        px = np.asarray(im.convert("L"))
    assert px.std() > 10  # something was drawn, not a blank canvas


def test_plot_refuses_an_empty_selection(tmp_path):
    cap = write_raw(tmp_path / "cap.raw", tone(64))
    proc = kestrin("plot", cap, "-o", tmp_path / "x.png", "--start", "64")
    assert proc.returncode == 1 and "no samples" in proc.stderr
    assert not (tmp_path / "x.png").exists()


# --- stream and record ----------------------------------------------------------------

def test_stream_then_record_round_trip_with_fragments(nats_server_factory, tmp_path):
    srv = nats_server_factory(max_payload=4096)
    endpoint = srv.endpoint("cli")
    x = tone(20000, amp=0.8) + np.complex64(0.05 - 0.02j)
    cap = write_sigmf(tmp_path / "tx", x.view("<f4"), "cf32_le", fs=2e6, fc=433.92e6)
    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--timeout", 30, "--json")
    rec.wait_for("listening on iq.cli.>")
    stream = kestrin("stream", cap, endpoint, "--wire", "ci16", "--block", 3000)
    assert stream.returncode == 0, stream.stderr
    assert "sent 20,000 samples in 7 frames as ci16" in stream.stderr and "drained" in stream.stderr
    rc, out, err = rec.finish()
    assert rc == 0, err
    summary = json.loads(out)
    assert (summary["frames"], summary["fragmented_frames"], summary["samples"]) == (7, 7, 20000)
    assert (summary["gaps"], summary["dropped_frames"], summary["malformed"], summary["eos"]) == (0, 0, 0, 1)
    assert summary["end"] == "eos" and summary["datatype"] == "ci16_le"

    meta = json.loads((tmp_path / "rx.sigmf-meta").read_text())
    assert meta["global"]["core:datatype"] == "ci16_le" and meta["global"]["core:sample_rate"] == 2e6
    (capture,) = meta["captures"]
    assert capture["core:frequency"] == 433.92e6 and capture["core:sample_start"] == 0
    assert capture["core:datetime"].endswith("Z")
    with iqfile.Reader(tmp_path / "rx.sigmf-data") as r:
        assert (r.file_type, r.sample_type, r.num_samples, r.fs, r.fc) == ("sigmf", "ci16", 20000, 2e6, 433.92e6)
        assert r.t0_source == "sigmf" and abs(r.t0 - time.time()) < 120
        got = r.read(20000)
    assert np.abs(got.view(np.float32) - x.view(np.float32)).max() <= 2.0**-15
    raw = np.fromfile(tmp_path / "rx.sigmf-data", dtype="<i2")
    scaled = x.view(np.float32).astype(np.float64) * 32768
    np.testing.assert_array_equal(raw, (np.sign(scaled) * np.floor(np.abs(scaled) + 0.5)).astype("<i2"))


def test_record_count_and_plain_summary(nats_server, tmp_path):
    endpoint = nats_server.endpoint("cnt")
    cap = write_raw(tmp_path / "tx.raw", tone(10000))
    rec = Background("record", endpoint, tmp_path / "rx.sigmf", "--count", 2500)
    rec.wait_for("listening")
    stream = kestrin("stream", cap, endpoint, "--wire", "cf32", "--block", 1000, "--fs", "48k")
    assert stream.returncode == 0, stream.stderr
    rc, out, err = rec.finish()
    assert rc == 0, err
    assert "2,500 samples of cf32_le" in err and "ended by --count" in err
    with iqfile.Reader(tmp_path / "rx.sigmf-data") as r:
        assert (r.num_samples, r.fs) == (2500, 48000.0)
        np.testing.assert_array_equal(r.read(2500), tone(10000)[:2500])


def test_ctrl_c_stops_the_stream_cleanly(nats_server, tmp_path):
    endpoint = nats_server.endpoint("sigint")
    cap = write_sigmf(tmp_path / "tx", tone(100000).view("<f4"), "cf32_le", fs=10000.0, fc=1e6)
    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--timeout", 30, "--json")
    rec.wait_for("listening")
    stream = Background("stream", cap, endpoint, "--wire", "ci8", "--block", 500, "--realtime")
    deadline = time.monotonic() + 20
    while not (tmp_path / "rx.sigmf-data").exists():  # the first frame has arrived
        assert time.monotonic() < deadline and stream.proc.poll() is None, stream.lines
        time.sleep(0.05)
    stream.proc.send_signal(signal.SIGINT)
    rc, _, err = stream.finish()
    assert rc == 130, err
    assert "end-of-stream sent" in err and "drained" in err and "interrupted" in err
    rc, out, err = rec.finish()
    summary = json.loads(out)
    assert rc == 0 and summary["eos"] == 1 and summary["end"] == "eos", err
    assert 0 < summary["samples"] < 100000 and summary["samples"] % 500 == 0 and summary["gaps"] == 0


def test_stream_follow_ends_on_its_timeout(nats_server, tmp_path):
    endpoint = nats_server.endpoint("follow")
    cap = write_raw(tmp_path / "live.raw", tone(3000))
    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--timeout", 30, "--json")
    rec.wait_for("listening")
    stream = kestrin("stream", cap, endpoint, "--follow", "--follow-timeout", 0.3, "--block", 1000, "--fs", "1M")
    assert stream.returncode == 0, stream.stderr
    rc, out, _ = rec.finish()
    assert rc == 0 and json.loads(out)["samples"] == 3000


def test_stream_follow_a_blue_capture_until_its_writer_finishes(nats_server, tmp_path):
    endpoint = nats_server.endpoint("live")
    path = write_blue(tmp_path / "live.tmp", np.zeros(0))  # data_size 0: still being written
    comps = np.arange(-3000, 3000, dtype="<i2")  # 3000 ci16 samples

    def writer():
        with open(path, "r+b") as f:
            f.seek(512)
            for chunk in np.array_split(comps, 6):
                f.write(chunk.tobytes())
                f.flush()
                time.sleep(0.1)
            f.seek(40)
            f.write(struct.pack("<d", float(comps.nbytes)))  # the end marker

    rec = Background("record", endpoint, tmp_path / "rx", "--until-eos", "--timeout", 30, "--json")
    rec.wait_for("listening")
    t = threading.Thread(target=writer)
    t.start()
    stream = kestrin("stream", path, endpoint, "--follow", "--wire", "ci16", "--block", 256)
    t.join()
    assert stream.returncode == 0, stream.stderr
    rc, out, _ = rec.finish()
    assert rc == 0 and json.loads(out)["samples"] == 3000
    np.testing.assert_array_equal(np.fromfile(tmp_path / "rx.sigmf-data", dtype="<i2"), comps)


def test_failed_sends_make_stream_exit_non_zero(nats_server_factory, tmp_path):
    # 100 bytes of max_payload leave 12 bytes per fragment: no cf64 sample fits.
    srv = nats_server_factory(max_payload=100)
    cap = write_raw(tmp_path / "tx.raw", tone(64))
    proc = kestrin("stream", cap, srv.endpoint("small"), "--wire", "cf64", "--block", 16)
    assert proc.returncode == 1
    assert "4 failed sends of 64 samples" in proc.stderr and "Invalid argument (rc=-4)" in proc.stderr


# endpoint (PORT is a port nothing listens on), what the messages show of it
SECRET_ENDPOINTS = [
    pytest.param("nats://alice:pw-9@127.0.0.1:PORT/iq", "nats://***@127.0.0.1:PORT", id="plain"),
    pytest.param("nats:/alice:pw-9@127.0.0.1:PORT/iq", "nats:/***@127.0.0.1:PORT/iq", id="one-slash"),
    pytest.param("nats://alice:pw-9/ss-7@127.0.0.1:PORT/iq", "nats://***@127.0.0.1:PORT/iq", id="slash-in-password"),
    pytest.param("nats://alice:pw-9@x@127.0.0.1:PORT/iq", "nats://***@127.0.0.1:PORT", id="at-in-password"),
]


def assert_no_secret(text: str) -> None:
    for secret in ("alice", "pw-9", "ss-7"):
        assert secret not in text, text


@pytest.mark.parametrize("endpoint, shown", SECRET_ENDPOINTS)
def test_credentials_are_never_shown(tmp_path, endpoint, shown):
    from conftest import free_port

    port = str(free_port())
    endpoint, shown = endpoint.replace("PORT", port), shown.replace("PORT", port)
    cap = write_raw(tmp_path / "tx.raw", tone(16))
    for proc in (kestrin("stream", cap, endpoint), kestrin("record", endpoint, tmp_path / "rx", "--timeout", 1)):
        assert proc.returncode == 1
        assert shown in proc.stderr
        assert_no_secret(proc.stderr + proc.stdout)


@pytest.mark.parametrize("endpoint, shown", SECRET_ENDPOINTS)
def test_the_receivers_exceptions_hide_credentials(endpoint, shown):
    from conftest import free_port
    from kestrin.receiver import receive

    port = str(free_port())
    with pytest.raises((ValueError, RuntimeError)) as exc:
        receive(endpoint.replace("PORT", port), timeout=1, connect_timeout=0.5)
    assert shown.replace("PORT", port) in str(exc.value)
    assert_no_secret(str(exc.value))


def test_record_with_nothing_arriving(nats_server, tmp_path):
    proc = kestrin("record", nats_server.endpoint("quiet"), tmp_path / "rx", "--timeout", 0.3)
    assert proc.returncode == 1 and "nothing written" in proc.stderr
    assert not (tmp_path / "rx.sigmf-meta").exists() and not (tmp_path / "rx.sigmf-data").exists()


# --- demo ---------------------------------------------------------------------------------

def test_demo_with_its_own_server(tmp_path):
    from PIL import Image

    proc = kestrin("demo", "--out", tmp_path / "d", timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "check" in proc.stdout and ": OK" in proc.stdout
    png = tmp_path / "d" / "demo-spectrum.png"
    with Image.open(png) as im:
        assert im.format == "PNG" and im.size[1] > im.size[0] / 2
    with iqfile.Reader(tmp_path / "d" / "demo-rx.sigmf-data") as r:
        assert (r.sample_type, r.fs, r.fc, r.num_samples) == ("ci16", 1e6, 100e6, 1 << 18)


def test_demo_on_an_existing_server(nats_server, tmp_path):
    proc = kestrin("demo", "--server", nats_server.url, "--wire", "ci8", "--samples", 20000, "--out", tmp_path,
                   timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "(given: a NATS server answers there)" in proc.stdout and "one ci8 step is 0.00781" in proc.stdout


# --- what a user trips over ----------------------------------------------------------------

def one_line_error(proc, *fragments, rc=1):
    """A failure told in one line, with the status and no traceback."""
    assert proc.returncode == rc, (proc.returncode, proc.stdout, proc.stderr)
    assert "Traceback" not in proc.stderr and len(proc.stderr.strip().splitlines()) == 1, proc.stderr
    for f in fragments:
        assert f in proc.stderr, proc.stderr


@pytest.mark.parametrize("name, opened", [("rec.sigmf-meta", "rec.sigmf-meta"), ("rec", "rec.sigmf-data"),
                                          ("rec.sigmf", "rec.sigmf-data")])
def test_info_takes_the_names_of_a_sigmf_recording(tmp_path, name, opened):
    write_sigmf(tmp_path / "rec", np.arange(2 * 40, dtype="<i2"), "ci16_le", fs=1e6)
    info, err = _info(tmp_path / name)
    assert info["path"] == str(tmp_path / opened) and (info["file_type"], info["num_samples"]) == ("sigmf", 40)
    assert info["warnings"] == [] and err == ""


def _file(path: Path, content: bytes | str) -> Path:
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return path


def _archive(tmp_path):
    import tarfile

    data = write_sigmf(tmp_path / "a", np.zeros(8, "<f4"), "cf32_le")
    path = tmp_path / "a.sigmf"
    with tarfile.open(path, "w") as tar:
        tar.add(data, arcname="a/a.sigmf-data")
    return path


# What the command prints is the reader's own reason (the cause of its ValueError).
UNOPENABLE = {
    "directory": (lambda p: (p / "d").mkdir() or p / "d", "d: Is a directory"),
    "sigmf without meta": (lambda p: write_raw(p / "x.sigmf-data", tone(8)), "no .sigmf-meta beside"),
    "meta without data": (lambda p: _file(p / "y.sigmf-meta", json.dumps(
        {"global": {"core:datatype": "cf32_le", "core:version": "1.2.0"}, "captures": [], "annotations": []})),
        "no .sigmf-data beside"),
    "broken meta": (lambda p: _file(p / "z.sigmf-meta", "{oops") and write_raw(p / "z.sigmf-data", tone(8)),
                    "z.sigmf-meta is not JSON"),
    "det without header": (lambda p: write_raw(p / "w.det", tone(8)), "no BLUE header"),
    "truncated blue": (lambda p: _file(p / "t.blue", b"BLUE" + bytes(296)), "BLUE header is cut short: 300 of 512"),
    "sigmf archive": (_archive, "is a tar archive without a .sigmf-meta member"),
}


@pytest.mark.parametrize("case", list(UNOPENABLE))
def test_captures_that_cannot_be_read_say_why(tmp_path, case):
    make, message = UNOPENABLE[case]
    one_line_error(kestrin("info", make(tmp_path)), message)


@pytest.mark.parametrize("hints, warned", [(("--sample-type", "ci8", "--endian", "be"), True),
                                           (("--sample-type", "ci16", "--endian", "le"), False)])
def test_info_warns_when_a_blue_file_overrides_the_hints(tmp_path, hints, warned):
    info, err = _info(write_blue(tmp_path / "cap.tmp", np.arange(16)), *hints)
    assert info["sample_type"] == "ci16"
    if warned:
        assert info["warnings"] == ["--sample-type ci8 and --endian be ignored: a blue capture declares its own "
                                    "encoding (ci16, le)"] and "ignored" in err
    else:
        assert info["warnings"] == [] and err == ""


def test_no_server_is_the_one_line_a_stream_prints(tmp_path):
    from conftest import free_port

    cap = write_raw(tmp_path / "tx.raw", tone(16))  # no rate declared: a warning is due once connected
    one_line_error(kestrin("stream", cap, f"nats://127.0.0.1:{free_port()}/iq"), "cannot open a stream sink")


@pytest.mark.parametrize("args, message", [
    (("stream", "CAP", "nats://127.0.0.1:1/a b"), "stream name 'a b'"),
    (("stream", "CAP", "nats://127.0.0.1:1/iq.>"), "holds a NATS wildcard"),
    (("record", "nats://127.0.0.1:1/a..b", "OUT"), "has an empty part between dots"),
    (("record", "nats://127.0.0.1:1/iq", "OUTDIR/"), "give a base name for the recording"),
    (("record", "nats://127.0.0.1:1/iq", "CAP/rx"), "is not a directory"),
])
def test_refused_before_connecting(tmp_path, args, message):
    cap = write_raw(tmp_path / "cap.raw", tone(16))
    subst = {"CAP": str(cap), "OUT": str(tmp_path / "rx"), "OUTDIR/": str(tmp_path) + "/"}
    proc = kestrin(*(subst.get(a, a.replace("CAP", str(cap))) for a in args))
    one_line_error(proc, message)
    assert "cannot connect" not in proc.stderr and list(tmp_path.iterdir()) == [cap]


@pytest.mark.parametrize("out, message", [("p.xyz", "unsupported picture type .xyz"),
                                          ("p", "no picture type suffix"),
                                          ("nodir/p.png", "no directory"),
                                          ("dir.png", "Is a directory")])
def test_plot_output_errors_are_one_line(tmp_path, out, message):
    cap = write_raw(tmp_path / "cap.raw", tone(256))
    (tmp_path / "dir.png").mkdir()
    one_line_error(kestrin("plot", cap, "-o", tmp_path / out), message)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cap.raw", "dir.png"]


def test_help_fits_a_terminal():
    for cmd in ("stream", "record", "convert", "plot", "demo"):
        proc = subprocess.run([sys.executable, "-m", "kestrin", cmd, "--help"], capture_output=True, text=True,
                              env={**os.environ, "COLUMNS": "80"}, timeout=30)
        assert proc.returncode == 0
        assert max(len(line) for line in proc.stdout.splitlines()) <= 80, proc.stdout


# --- the same, in process ------------------------------------------------------------------

@pytest.mark.parametrize("argv, message", [
    (["stream", "c", "nats://h/iq", "--fs", "-1"], "a sample rate must be above 0"),
    (["plot", "c", "-o", "x.png", "--fs", "0"], "a sample rate must be above 0"),
    (["stream", "c", "nats://h/iq", "--drain-timeout", "1e7"], "at most 2,147,483 s"),
    (["stream", "c", "nats://h/iq", "--follow-timeout", "4294968"], "at most 4,294,967 s"),
    (["demo", "--samples", "100"], "must be at least 1024"),
    (["stream", "c", "nats://h/iq", "--block", "12.5"], "not an integer"),
])
def test_parser_refuses(capsys, argv, message):
    from kestrin.cli import build_parser

    with pytest.raises(SystemExit) as exc:
        build_parser().parse_args(argv)
    assert exc.value.code == 2 and message in capsys.readouterr().err


@pytest.mark.parametrize("text, value", [("010", 10), ("1e6", 1000000), ("0x100", 256), ("1_000", 1000)])
def test_counts_are_read_as_people_write_them(text, value):
    from kestrin.cli import build_parser

    assert build_parser().parse_args(["record", "nats://h/iq", "rx", "--count", text]).count == value


@pytest.mark.parametrize("start, fs, want", [
    ("0.25s", None, 250), ("0.5s", 2000.0, 1000), ("1e3", None, 1000), ("1000", None, 1000),
    ("0.0s", None, 0), ("2000", None, 2000),
    ("abc", None, "not a sample index or a time"), ("xs", None, "not a time in seconds"),
    ("-1", None, "before the first sample"), ("2.1s", None, "past the end of the capture (2,000 samples, 2 s)"),
])
def test_start_positions(tmp_path, start, fs, want):
    from kestrin.cli import CliError
    from kestrin.cli.captures import open_reader, seek

    write_sigmf(tmp_path / "c", tone(2000).view("<f4"), "cf32_le", fs=1000.0)
    with open_reader(str(tmp_path / "c.sigmf-data")) as r:
        if isinstance(want, int):
            seek(r, start, fs)
            assert r.position == want
        else:
            with pytest.raises(CliError, match=re.escape(want)):
                seek(r, start, fs)


def test_start_in_seconds_needs_a_rate(tmp_path):
    from kestrin.cli import CliError
    from kestrin.cli.captures import open_reader, seek

    with open_reader(str(write_csv(tmp_path / "c.csv", [(1, 2)] * 100))) as r:
        with pytest.raises(CliError, match="declares no sample rate; give --fs"):
            seek(r, "0.01s")
        seek(r, "0.01s", 5000.0)
        assert r.position == 50


def test_budgets_never_round_to_wait_forever():
    from kestrin.cli.options import to_ms

    assert [to_ms(s) for s in (0.0, 0.0001, 0.001, 0.25, 4294967.295)] == [0, 1, 1, 250, 4294967295]


def test_blocks_too_large_for_memory_are_one_line(nats_server, tmp_path):
    cap = write_raw(tmp_path / "tx.raw", tone(16))
    # A plain read of a huge block returns what the capture holds; a follow
    # read may see the capture grow and still sizes its block in full.
    kestrin("stream", cap, nats_server.endpoint("big"), "--block", 1 << 42, "--fs", "1M", "-q", check_rc=0)
    one_line_error(kestrin("stream", cap, nats_server.endpoint("big"), "--block", 1 << 42, "--fs", "1M", "-q",
                           "--follow", "--follow-timeout", "0.1"),
                   "out of memory")
    kestrin("plot", cap, "-o", tmp_path / "all.png", "--kind", "time", "--count", 1 << 42, check_rc=0)


@pytest.mark.parametrize("text, shown", [
    ("cannot connect to nats://u:pw@h:4222: refused", "cannot connect to nats://***@h:4222: refused"),
    ("tls://a:b@c@h/iq and nats://h/iq", "tls://***@h/iq and nats://h/iq"),
    ("at nats:/u:pw@h:4222/x.", "at nats:/***@h:4222/x."),
    ("url='nats://u:pa/ss@h/x'", "url='nats://***@h/x'"),
    ("server u:pw@h:4222 refused", "server ***@h:4222 refused"),
    ("mail bob@example.org about iq.a@b.CI16", "mail bob@example.org about iq.a@b.CI16"),
])
def test_scrub_hides_credentials(text, shown):
    from kestrin.cli.output import scrub

    assert scrub(text) == shown


def test_record_count_goes_on_across_a_change_of_wire_type(nats_server, tmp_path):
    """Frames of another wire type go on in OUT-1 and count towards --count;
    the count cuts the frame that reaches it."""
    from iqcast import StreamSink

    endpoint = nats_server.endpoint("mixed")
    rec = Background("record", endpoint, tmp_path / "rx", "--count", 3000, "--timeout", 30, "--json")
    rec.wait_for("listening")
    for wire, n in (("ci16", 1000), ("ci8", 5000), ("ci16", 5000)):
        with StreamSink(endpoint, wire) as sink:
            assert sink.send(tone(n), 1e6, 0.0) == 0
            sink.drain(2000)
    rc, out, err = rec.finish()
    summary = json.loads(out)
    assert rc == 0 and (summary["samples"], summary["end"]) == (3000, "samples"), err
    assert [(s["datatype"], s["samples"]) for s in summary["segments"]] == [("ci16_le", 1000), ("ci8", 2000)]
    assert f"the wire type changed from ci16 to ci8: going on in {tmp_path / 'rx-1.sigmf-data'}" in err
    assert np.fromfile(tmp_path / "rx.sigmf-data", "<i2").size == 2000
    assert np.fromfile(tmp_path / "rx-1.sigmf-data", "<i1").size == 4000


def _short_blue(tmp_path):
    import bluefile as bf

    path = bf.write_attached(tmp_path / "short.blue", bf.encode(np.arange(100) / 128 * (1 + 1j), "CI"),
                             data_size=4096.0, format="CI")
    return path, 100, 1024, "its header declares 1,024 samples, the file holds 100"


def _short_archive(tmp_path):
    import io
    import tarfile

    comps = np.arange(2 * 3000, dtype="<i2")  # 3,000 ci16 samples
    meta = json.dumps({"global": {"core:datatype": "ci16_le", "core:version": "1.2.0"},
                       "captures": [{"core:sample_start": 0}], "annotations": []}).encode()
    path = tmp_path / "cut.sigmf"
    with tarfile.open(path, "w") as tar:
        for name, data in (("cut/cut.sigmf-meta", meta), ("cut/cut.sigmf-data", comps.tobytes())):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    blob = path.read_bytes()
    cut = blob.index(comps.tobytes()) + 4 * 1000 + 3  # a third, and 3 bytes of one more sample
    path.write_bytes(blob[:cut])
    return path, 1000, 3000, "its archive declares 3,000 samples, the file holds 1,000 and 3 bytes of one more"


@pytest.mark.parametrize("make", [_short_blue, _short_archive], ids=["blue-data_size", "archive-cut"])
def test_a_capture_shorter_than_it_declares_holds_what_is_there_and_says_so(tmp_path, make):
    path, there, declared, said = make(tmp_path)
    info, err = _info(path)
    assert info["num_samples"] == there
    assert len(info["warnings"]) == 1 and said in info["warnings"][0], info["warnings"]
    assert "--sample-type" not in err and "cut short" in err
    out = tmp_path / "out"
    proc = kestrin("convert", path, out, check_rc=0)
    assert said in proc.stderr and "--sample-type" not in proc.stderr
    with iqfile.Reader(f"{out}.sigmf-data") as r:
        assert r.num_samples == there


def test_a_csv_row_that_is_no_sample_is_named_where_the_capture_ends(tmp_path):
    path = _file(tmp_path / "m.csv", "1,1\n2,2\n3 3\n4,4\n5,5\n")
    info, err = _info(path)
    assert info["num_samples"] == 2
    assert info["warnings"] == [f'{path}: line 3 is not a sample ("3 3"): the capture ends before it, after 2 samples']
