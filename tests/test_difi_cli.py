"""The kestrin command with DIFI streams: record difi:// to captures, stream
captures and NATS streams out as DIFI, relay DIFI into NATS. Real UDP on
127.0.0.1, a real nats-server, the sigmf package reading what was written."""

from __future__ import annotations

import json
import signal
import socket

import numpy as np
import pytest

import difi
import iqcast
from test_cli import Background, kestrin


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def send(port: int, packets: list[bytes]) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for p in packets:
            s.sendto(p, ("127.0.0.1", port))


def blocks(source: iqcast.DifiSource, first_timeout: float = 20.0) -> list[dict]:
    out = []
    timeout = first_timeout
    while (b := source.receive(timeout=timeout)) is not None:
        out.append(b)
        timeout = 1.0
    return out


@pytest.mark.parametrize("fmt", ["sigmf", "raw", "blue"])
def test_record_a_difi_stream(tmp_path, fmt):
    from sigmf import sigmffile

    port = free_udp_port()
    out = tmp_path / "rx"
    rec = Background("record", f"difi://127.0.0.1:{port}", out, "--idle-timeout", "1.5", "--json", "--format", fmt)
    rec.wait_for("listening for DIFI")
    st = difi.Stream(per_packet=50, bits=12, fs=2e6, fc=915e6, bandwidth=1.6e6, gain=20.5, reference_level=-10,
                     seconds=1_700_000_000, picoseconds=123_456_789_012)
    a, b, c = difi.ramp(100, 12, seed=1), difi.ramp(100, 12, seed=2), difi.ramp(50, 12, seed=3)
    pkts = [st.context_packet(), st.version_packet()] + st.packets(a)
    st.packets(difi.ramp(50, 12))  # one packet lost
    pkts += st.packets(b)
    st.fc = 916e6
    pkts += [st.context_packet(changed=True, state_event=difi.OVER_RANGE)] + st.packets(c)
    pkts.append(st.data(difi.ramp(5, 12), oui=0x0))  # malformed
    send(port, pkts)
    rc, stdout, err = rec.finish()
    assert rc == 0, err
    summary = json.loads(stdout)
    assert (summary["data_packets"], summary["samples"], summary["lost_packets"], summary["malformed"]) == (
        5, 250, 1, 1)
    assert summary["faults"] == {"wrong OUI": 1} and summary["end"] == "--idle-timeout"
    want = difi.to_unit(a + b + c, 12)
    if fmt == "blue":
        import iqfile

        with iqfile.Reader(summary["files"][0]) as r:
            # A BLUE header holds one start time: what follows a loss goes on in the next file.
            assert r.fs == 2e6 and r.fc == 915e6
            got = r.read(1000)
        np.testing.assert_array_equal(got, want[:100])
        assert len(summary["files"]) == 3
        return
    meta = summary["meta_path"]
    f = sigmffile.fromfile(meta)
    np.testing.assert_array_equal(f.read_samples().astype(np.complex64), want)
    glob = json.load(open(meta))["global"]
    assert glob["core:datatype"] == "ci16_le" and glob["core:sample_rate"] == 2e6
    assert (glob["difi:bandwidth"], glob["difi:gain"], glob["difi:reference_level"], glob["difi:bits"]) == (
        1.6e6, 20.5, -10, 12)
    caps = f.get_captures()
    assert [(c["core:sample_start"], c["core:frequency"]) for c in caps] == [(0, 915e6), (100, 915e6), (200, 916e6)]
    assert caps[0]["core:datetime"].startswith("2023-11-14T22:13:20.123456789")
    notes = [(x["core:sample_start"], x["core:comment"]) for x in f.get_annotations()]
    assert (100, "1 DIFI packet lost (50 samples)") in notes
    assert (200, "over-range indicated by the DIFI context") in notes
    assert any(at == 200 and text.startswith("the DIFI context changed: fs 2 MHz, fc 916 MHz") for at, text in notes)


def test_record_refuses_what_a_difi_stream_cannot_give(tmp_path):
    for extra, words in [(["--until-eos"], "end-of-stream"), (["--from-start"], "store")]:
        proc = kestrin("record", "difi://127.0.0.1:9", tmp_path / "x", *extra, check_rc=1)
        assert words in proc.stderr
    proc = kestrin("record", "difi://nowhere.invalid:9", tmp_path / "x", "--timeout", "1")
    assert proc.returncode != 0 and "cannot listen on difi://nowhere.invalid:9" in proc.stderr
    proc = kestrin("record", "nats://127.0.0.1:9/x", tmp_path / "x", "--stream-id", "3", check_rc=1)
    assert "--stream-id picks a DIFI stream" in proc.stderr


@pytest.mark.parametrize("bits", [8, 12, 16])
def test_stream_a_capture_out_as_difi(tmp_path, bits):
    import iqfile

    x = (0.7 * np.exp(1j * np.linspace(0, 40, 20_000))).astype(np.complex64)
    with iqfile.Writer(str(tmp_path / "cap"), "sigmf", "cf32", fs=1e6, fc=2.4e9,
                       t0=np.datetime64("2024-05-06T07:08:09.123456789")) as w:
        w.write(x)
    with iqcast.DifiSource("difi://127.0.0.1:0") as src:
        proc = kestrin("stream", tmp_path / "cap.sigmf-meta", f"difi://127.0.0.1:{src.port}", "--bits", bits,
                       "--stream-id", "0x42", check_rc=0)
        got = blocks(src)
        counts = src.counts
    y = np.concatenate([g["samples"] for g in got])
    np.testing.assert_array_equal(y, difi.to_unit(difi.quantise(x, bits), bits))
    assert got[0]["timestamp_ns"] == 1714979289123456789 and got[0]["fs"] == 1e6 and got[0]["fc"] == 2.4e9
    assert got[0]["stream_id"] == 0x42 and counts["lost_packets"] == 0 and counts["malformed"] == 0
    assert "DIFI" in proc.stderr and "20,000 samples" in proc.stderr


def test_stream_refuses_a_bad_difi_option(tmp_path):
    (tmp_path / "c.ci16").write_bytes(b"\0" * 64)
    proc = kestrin("stream", tmp_path / "c.ci16", "difi://127.0.0.1:9", "--sample-type", "ci16", "--mtu", "100",
                   check_rc=2)
    assert "mtu" in proc.stderr
    proc = kestrin("stream", tmp_path / "c.ci16", "difi://127.0.0.1:9", "--bits", "10", check_rc=2)
    assert "--bits" in proc.stderr


def test_relay_difi_into_nats_and_back_out(nats_server, tmp_path):
    """difi:// -> nats:// by one kestrin stream, nats:// -> difi:// by another,
    and the samples come out as they went in, with their time stamps."""
    port_in = free_udp_port()
    endpoint = nats_server.endpoint("difirelay")
    with iqcast.DifiSource("difi://127.0.0.1:0") as out_src:
        back = Background("stream", endpoint, f"difi://127.0.0.1:{out_src.port}", "--bits", "16")
        back.wait_for("listening")
        relay = Background("stream", f"difi://127.0.0.1:{port_in}", endpoint)
        relay.wait_for("listening for DIFI")
        st = difi.Stream(per_packet=100, fs=1e6, fc=433e6, seconds=1_700_000_000)
        ints = difi.ramp(1000, 16)
        send(port_in, [st.context_packet()] + st.packets(ints))
        got = blocks(out_src)
        relay.proc.send_signal(signal.SIGTERM)
        rc, _, err = relay.finish()
        assert rc in (0, 130), err
        assert "relayed 1,000 samples" in err
        back.proc.send_signal(signal.SIGTERM)
        back.finish()
    y = np.concatenate([g["samples"] for g in got])
    np.testing.assert_array_equal(y, difi.to_unit(ints, 16))
    assert got[0]["timestamp_ns"] == 1_700_000_000 * 10**9 and got[0]["fc"] == 433e6


def test_info_and_convert_read_a_pcap(tmp_path):
    from sigmf import sigmffile

    st = difi.Stream(per_packet=100)
    ints = difi.ramp(300, 16)
    pkts = [st.context_packet()] + st.packets(ints)
    cap = difi.write_pcapng(tmp_path / "rx.pcapng", pkts)
    proc = kestrin("info", cap, check_rc=0)
    assert "pcap" in proc.stdout and "(from difi)" in proc.stdout
    kestrin("convert", cap, tmp_path / "out", check_rc=0)
    f = sigmffile.fromfile(str(tmp_path / "out.sigmf-meta"))
    np.testing.assert_array_equal(f.read_samples().astype(np.complex64), difi.to_unit(ints, 16))
    two = difi.write_pcap(tmp_path / "two.pcap", pkts + [difi.Stream(stream_id=5).context_packet()])
    proc = kestrin("info", two)
    assert proc.returncode != 0 and "choose one with --stream-id ID" in proc.stderr


def test_the_commands_read_one_stream_of_a_packet_capture_of_several(tmp_path):
    from sigmf import sigmffile

    a = difi.Stream(stream_id=0x10, per_packet=100)
    b = difi.Stream(stream_id=0x22, per_packet=100, fc=7e6)
    ai, bi = difi.ramp(400, 16, seed=1), difi.ramp(400, 16, seed=2)
    pkts = [a.context_packet(), b.context_packet()] + [p for pair in zip(a.packets(ai), b.packets(bi)) for p in pair]
    two = difi.write_pcap(tmp_path / "two.pcap", pkts)
    for cmd in (["info"], ["convert", two, tmp_path / "none"], ["plot", two, "-o", tmp_path / "none.png"]):
        proc = kestrin(*cmd[:1], two, *cmd[2:], check_rc=1)
        assert "choose one with --stream-id ID" in proc.stderr and "stream_id=" not in proc.stderr
    info = json.loads(kestrin("info", two, "--stream-id", "0x22", "--json", check_rc=0).stdout)
    assert info["fc"] == 7e6 and info["num_samples"] == 400
    kestrin("convert", two, tmp_path / "b", "--stream-id", "34", check_rc=0)
    f = sigmffile.fromfile(str(tmp_path / "b.sigmf-meta"))
    np.testing.assert_array_equal(f.read_samples().astype(np.complex64), difi.to_unit(bi, 16))
    kestrin("plot", two, "-o", tmp_path / "a.png", "--kind", "time", "--stream-id", "0x10", check_rc=0)
    assert (tmp_path / "a.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Replayed out as DIFI: the id picks the stream read and names the stream sent.
    with iqcast.DifiSource("difi://127.0.0.1:0") as src:
        kestrin("stream", two, f"difi://127.0.0.1:{src.port}", "--stream-id", "0x22", check_rc=0)
        got = blocks(src)
    np.testing.assert_array_equal(np.concatenate([g["samples"] for g in got]), difi.to_unit(bi, 16))
    assert {g["stream_id"] for g in got} == {0x22}
    # Any other capture has no streams to choose from.
    (tmp_path / "c.ci16").write_bytes(b"\0" * 64)
    proc = kestrin("info", tmp_path / "c.ci16", "--stream-id", "1", check_rc=1)
    assert "--stream-id is for packet captures" in proc.stderr
