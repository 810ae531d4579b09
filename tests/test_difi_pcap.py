"""Packet captures of DIFI streams read as captures: classic pcap and pcapng
files written by the test's own writer."""

from __future__ import annotations

import numpy as np
import pytest

import difi
import iqfile


def why(info: pytest.ExceptionInfo[BaseException]) -> str:
    """The reader's reason for a refused open."""
    return str(info.value.__cause__)


def stream_packets(bits: int = 16, n_packets: int = 6, per: int = 50, **kw):
    st = difi.Stream(bits=bits, per_packet=per, **kw)
    ints = difi.ramp(per * n_packets, bits, seed=bits)
    return st, ints, [st.context_packet(), st.version_packet()] + st.packets(ints)


@pytest.mark.parametrize("writer,kw", [
    ("pcap", {}),
    ("pcap", {"nanosecond": True}),
    ("pcap", {"big_endian": True}),
    ("pcap", {"link": difi.RAW}),
    ("pcap", {"ipv6": True}),
    ("pcap", {"ipv6": True, "link": difi.RAW}),
    ("pcapng", {}),
    ("pcapng", {"big_endian": True, "ipv6": True}),
    ("pcapng", {"link": difi.RAW}),
], ids=lambda v: v if isinstance(v, str) else "-".join(f"{k}={v}" for k, v in v.items()) or "plain")
def test_pcap_and_pcapng_read_like_any_capture(tmp_path, writer, kw):
    st, ints, pkts = stream_packets(seconds=1_700_000_100, picoseconds=5_000_000)
    write = difi.write_pcap if writer == "pcap" else difi.write_pcapng
    path = write(tmp_path / "cap.bin", pkts, **kw)
    with iqfile.Reader(str(path)) as r:
        assert r.file_type == "pcap"
        assert (r.fs, r.fs_source, r.fc, r.fc_source, r.t0_source) == (1e6, "difi", 100e6, "difi", "difi")
        assert r.t0_ns == 1_700_000_100_000_005_000
        assert r.num_samples == 300 and r.sample_type == "ci16"
        np.testing.assert_array_equal(r.read(1000), difi.to_unit(ints, 16))


@pytest.mark.parametrize("bits", range(4, 17))
def test_every_width_reads_bit_exact(tmp_path, bits):
    _, ints, pkts = stream_packets(bits=bits, per=33)
    path = difi.write_pcap(tmp_path / "w.pcap", pkts)
    with iqfile.Reader(str(path)) as r:
        assert r.sample_type == ("ci8" if bits <= 8 else "ci16")
        np.testing.assert_array_equal(r.read(10_000), difi.to_unit(ints, bits))


def test_reads_and_seeks_across_packets(tmp_path):
    _, ints, pkts = stream_packets(per=7, n_packets=20)
    want = difi.to_unit(ints, 16)
    with iqfile.Reader(str(difi.write_pcapng(tmp_path / "s.pcapng", pkts))) as r:
        got = np.concatenate([r.read(5) for _ in range(28)])
        np.testing.assert_array_equal(got, want)
        assert len(r.read(5)) == 0
        r.seek(66)
        np.testing.assert_array_equal(r.read(10), want[66:76])
        with pytest.raises(ValueError):
            r.seek(141)


def test_several_streams_need_a_choice(tmp_path):
    a = difi.Stream(stream_id=0x10, per_packet=10)
    b = difi.Stream(stream_id=0x22, per_packet=10, fc=7e6)
    ai, bi = difi.ramp(30, 16, seed=1), difi.ramp(30, 16, seed=2)
    pa, pb = a.packets(ai), b.packets(bi)
    pkts = [a.context_packet(), b.context_packet()] + [p for pair in zip(pa, pb) for p in pair]
    path = str(difi.write_pcap(tmp_path / "two.pcap", pkts))
    with pytest.raises(ValueError) as info:
        iqfile.Reader(path)
    assert "holds 2 DIFI streams: 0x00000010 (16), 0x00000022 (34); choose one with stream_id=" in why(info)
    with iqfile.Reader(path, stream_id=0x22) as r:
        assert r.fc == 7e6
        np.testing.assert_array_equal(r.read(100), difi.to_unit(bi, 16))
    with pytest.raises(ValueError) as info:
        iqfile.Reader(path, stream_id=5)
    assert "no DIFI stream 0x00000005: it holds 0x00000010 (16), 0x00000022 (34)" in why(info)


def test_refusals(tmp_path):
    junk = difi.write_pcap(tmp_path / "junk.pcap", [b"not a DIFI packet at all, just UDP"])
    with pytest.raises(ValueError) as info:
        iqfile.Reader(str(junk))
    assert "no DIFI packets (1 frame, 1 UDP datagram)" in why(info)
    raw = tmp_path / "x.ci16"
    raw.write_bytes(b"\0" * 16)
    with pytest.raises(ValueError) as info:
        iqfile.Reader(str(raw), sample_type="ci16", stream_id=1)
    assert "stream_id is for packet captures" in why(info)
    st = difi.Stream()
    no_context = difi.write_pcap(tmp_path / "nc.pcap", [st.data(difi.ramp(5, 16))])
    with pytest.raises(ValueError) as info:
        iqfile.Reader(str(no_context))
    assert "no data packet after a context packet (1 data packet)" in why(info)


def test_gaps_context_changes_and_indicators_become_segments_and_annotations(tmp_path):
    st = difi.Stream(per_packet=10)
    pkts = [st.context_packet()] + st.packets(difi.ramp(30, 16))
    lost = st.packets(difi.ramp(20, 16))  # two packets never captured
    pkts += st.packets(difi.ramp(10, 16))
    st.fc = 200e6
    pkts += [st.context_packet(changed=True, state_event=difi.OVER_RANGE)] + st.packets(difi.ramp(10, 16))
    late = st.packets(difi.ramp(10, 16))
    pkts += st.packets(difi.ramp(10, 16)) + late  # the late one arrives after a later one
    assert lost
    path = difi.write_pcap(tmp_path / "g.pcap", pkts)
    with iqfile.Reader(str(path)) as r:
        doc = r.metadata
        assert r.num_samples == 60
    caps = [(c["core:sample_start"], c["core:frequency"]) for c in doc["captures"]]
    assert caps == [(0, 100e6), (30, 100e6), (40, 200e6), (50, 200e6)]
    assert doc["captures"][1]["core:datetime"].endswith(".000050000000Z")
    notes = [(a["core:sample_start"], a["core:comment"]) for a in doc["annotations"]]
    assert (30, "2 DIFI packets lost (20 samples)") in notes
    assert (40, "over-range indicated by the DIFI context") in notes
    assert (40, "the DIFI context changed") in notes
    assert any(at == 60 and "late DIFI packet" in text for at, text in notes)
    assert doc["global"]["difi:lost_packets"] == 3 and doc["global"]["difi:late_packets"] == 1


def test_damaged_packets_are_counted_and_skipped(tmp_path):
    st, ints, pkts = stream_packets(n_packets=3, per=10)
    bad = st.data(difi.ramp(10, 16), oui=0x111111)
    cut = st.data(difi.ramp(10, 16))[:-4]
    good = difi.ramp(10, 16, seed=9)
    pkts += [bad, cut, st.data(good)]
    with iqfile.Reader(str(difi.write_pcap(tmp_path / "d.pcap", pkts))) as r:
        np.testing.assert_array_equal(r.read(100), difi.to_unit(ints + good, 16))
        assert r.metadata["global"]["difi:malformed_packets"] == 2


def test_frames_cut_by_the_snap_length_are_not_read(tmp_path):
    st, ints, pkts = stream_packets(n_packets=2, per=100)
    big = st.data(difi.ramp(300, 16))
    path = difi.write_pcap(tmp_path / "snap.pcap", pkts + [big], snaplen=600)
    with iqfile.Reader(str(path)) as r:
        np.testing.assert_array_equal(r.read(1000), difi.to_unit(ints, 16))
        assert r.metadata["global"]["difi:frames_cut_short"] == 1
