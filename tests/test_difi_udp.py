"""DIFI streams over a real UDP socket on loopback: packets from the test's
own writer received by iqcast.DifiSource, and DifiSink's packets read back by
a plain socket and the test's own parser."""

from __future__ import annotations

import socket

import numpy as np
import pytest

import difi
import iqcast


def send(port: int, packets: list[bytes], family: int = socket.AF_INET, host: str = "127.0.0.1") -> None:
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        for p in packets:
            s.sendto(p, (host, port))


def blocks(source: iqcast.DifiSource, timeout: float = 0.1) -> list[dict]:
    out = []
    while (b := source.receive(timeout=timeout)) is not None:
        out.append(b)
    return out


@pytest.fixture
def source():
    with iqcast.DifiSource("difi://127.0.0.1:0") as s:
        yield s


@pytest.mark.parametrize("bits", range(4, 17))
def test_every_width_arrives_bit_exact(source, bits):
    st = difi.Stream(bits=bits, per_packet=37)
    ints = difi.ramp(37 * 5, bits, seed=bits)
    send(source.port, [st.context_packet(), st.version_packet()] + st.packets(ints))
    got = blocks(source)
    assert len(got) == 1
    b = got[0]
    np.testing.assert_array_equal(b["samples"], difi.to_unit(ints, bits))
    assert (b["bits"], b["fs"], b["fc"], b["lost_packets"]) == (bits, 1e6, 100e6, 0)
    assert b["timestamp_ns"] == 1700000000 * 10**9
    c = source.counts
    assert (c["data_packets"], c["context_packets"], c["version_packets"], c["samples"], c["malformed"]) == (
        5, 1, 1, 185, 0)


def test_ipv6_and_context_fields():
    with iqcast.DifiSource("difi://[::1]:0") as src:
        st = difi.Stream(bits=12, fs=30.72e6, fc=-2.5e6, bandwidth=20e6, gain=-3.5, gain2=10.25,
                         reference_level=-20.125, if_offset=1.5e3, picoseconds=123456789012)
        ints = difi.ramp(100, 12)
        send(src.port, [st.context_packet()] + st.packets(ints), socket.AF_INET6, "::1")
        (b,) = blocks(src)
    assert (b["fs"], b["fc"], b["bandwidth"], b["gain"], b["gain2"], b["reference_level"], b["if_offset"]) == (
        30.72e6, -2.5e6, 20e6, -3.5, 10.25, -20.125, 1.5e3)
    assert (b["seconds"], b["picoseconds"], b["tsi"]) == (1700000000, 123456789012, "utc")
    assert b["timestamp_ns"] == 1700000000_123456789


def test_gps_time_is_given_as_utc(source):
    st = difi.Stream(seconds=1_000_000_000)
    send(source.port, [st.context_packet(tsi=2)] + [st.data(difi.ramp(10, 16), tsi=2)])
    (b,) = blocks(source)
    assert b["tsi"] == "gps"
    assert b["timestamp_ns"] == (1_000_000_000 + 315964800 - 18) * 10**9


# Each damaged datagram sits between good packets; it is counted under its
# fault and nothing of it reaches a block, while the good ones around it do.
def _damaged(st: difi.Stream, kind: str) -> bytes:
    ints = difi.ramp(100, 16, seed=7)
    if kind == "truncated":
        return st.data(ints)[:-8]
    if kind == "oversized size field":
        return st.data(ints, size=0xFFFF)
    if kind == "trailing bytes":
        return st.data(ints) + b"\0\0\0\0"
    if kind == "wrong OUI":
        return st.data(ints, oui=0x123456)
    if kind == "class code":
        return st.data(ints, class_code=0x00000001)
    if kind == "time stamp":
        return st.data(ints, tsi=0)
    if kind == "packet type":
        return st.data(ints, class_present=0)
    if kind == "short datagram":
        return st.data(ints)[:12]
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["truncated", "oversized size field", "trailing bytes", "wrong OUI", "class code",
                                  "time stamp", "packet type", "short datagram"])
def test_a_damaged_datagram_is_counted_and_dropped(source, kind):
    st = difi.Stream(per_packet=100)
    good1 = difi.ramp(100, 16, seed=1)
    good2 = difi.ramp(100, 16, seed=2)
    first = [st.context_packet(), st.data(good1)]
    damaged = _damaged(st, kind)
    last = st.data(good2)
    send(source.port, first + [damaged, last])
    got = blocks(source)
    samples = np.concatenate([b["samples"] for b in got])
    np.testing.assert_array_equal(samples, difi.to_unit(good1 + good2, 16))
    c = source.counts
    fault = "truncated" if kind == "oversized size field" else kind
    assert c["malformed"] == 1 and c["faults"] == {fault: 1}
    # The damaged packet's place shows as a loss before the last block.
    assert got[-1]["lost_packets"] == 1 and got[-1]["lost_samples"] == 100
    assert c["lost_packets"] == 1


@pytest.mark.parametrize("damage", ["item size", "packing size differs", "not link-efficient", "size"])
def test_a_malformed_context_is_refused(source, damage):
    st = difi.Stream()
    bad = {
        "item size": dict(item_bits=3, packing_bits=3),
        "packing size differs": dict(packing_bits=12),
        "not link-efficient": dict(payload_format=0x200003CF),
        "size": dict(size=26),
    }[damage]
    pkt = st.context_packet(**bad)
    if damage == "size":
        pkt = pkt[:-4]
    send(source.port, [pkt, st.data(difi.ramp(10, 16))])
    assert blocks(source) == []
    c = source.counts
    assert c["malformed"] == 1 and c["before_context"] == 1


@pytest.mark.parametrize("lost", [1, 3, 15, 16, 17, 40])
def test_lost_packets_are_reported_where_they_were(source, lost):
    st = difi.Stream(per_packet=50)
    ints = difi.ramp(50 * (lost + 4), 16, seed=lost)
    pkts = st.packets(ints)
    kept = pkts[:2] + pkts[2 + lost:]
    send(source.port, [st.context_packet()] + kept)
    got = blocks(source)
    assert [len(b["samples"]) for b in got] == [100, 100]
    assert got[1]["lost_packets"] == lost and got[1]["lost_samples"] == 50 * lost
    np.testing.assert_array_equal(got[1]["samples"], difi.to_unit(ints[2 * 50 * (2 + lost):], 16))
    assert source.counts["lost_packets"] == lost


def test_reordered_packets_are_reported_never_spliced(source):
    st = difi.Stream(per_packet=20)
    ints = difi.ramp(20 * 5, 16)
    p = st.packets(ints)
    send(source.port, [st.context_packet(), p[0], p[2], p[1], p[3], p[4]])
    got = blocks(source)
    c = source.counts
    assert c["late_packets"] == 1 and c["lost_packets"] == 1
    assert [len(b["samples"]) for b in got] == [20, 60]
    assert got[1]["lost_packets"] == 1
    np.testing.assert_array_equal(got[1]["samples"], difi.to_unit(ints[80:], 16))


def test_a_restarted_sender_is_followed_after_one_packet(source):
    st = difi.Stream(per_packet=20)
    a = st.packets(difi.ramp(20 * 20, 16))
    again = difi.Stream(per_packet=20)  # same stream, time and counts from the start
    b_ints = difi.ramp(20 * 3, 16, seed=5)
    b = again.packets(b_ints)
    send(source.port, [st.context_packet()] + a + b)
    got = blocks(source)
    assert got[-1]["time_jump"]
    np.testing.assert_array_equal(got[-1]["samples"], difi.to_unit(b_ints, 16))
    assert source.counts["late_packets"] == 0


def test_a_sender_restarted_close_behind_costs_one_packet(source):
    st = difi.Stream(per_packet=20)
    a = st.packets(difi.ramp(20 * 4, 16))
    again = difi.Stream(per_packet=20)
    again.counts[difi.DATA] = 9
    b_ints = difi.ramp(20 * 3, 16, seed=5)
    send(source.port, [st.context_packet()] + a + again.packets(b_ints))
    got = blocks(source)
    # Its first packet cannot be told from a late one; the second can.
    assert got[-1]["time_jump"] and source.counts["late_packets"] == 1
    np.testing.assert_array_equal(got[-1]["samples"], difi.to_unit(b_ints[40:], 16))


def test_context_change_mid_stream_begins_a_block(source):
    st = difi.Stream(per_packet=30, bits=16)
    first = difi.ramp(60, 16, seed=1)
    pkts = [st.context_packet()] + st.packets(first)
    st.fc = 101e6
    st.bits = 8
    second = difi.ramp(60, 8, seed=2)
    pkts += [st.context_packet(changed=True)] + st.packets(second)
    # A repeated context that says nothing new changes nothing.
    pkts += [st.context_packet()] + st.packets(difi.ramp(30, 8, seed=3))
    send(source.port, pkts)
    got = blocks(source)
    assert [(b["fc"], b["bits"], b["context_changed"], len(b["samples"])) for b in got] == [
        (100e6, 16, False, 60), (101e6, 8, True, 90)]
    np.testing.assert_array_equal(got[1]["samples"][:60], difi.to_unit(second, 8))
    assert got[1]["lost_packets"] == 0


@pytest.mark.parametrize("indicator,key", [(difi.OVER_RANGE, "over_range"), (difi.SAMPLE_LOSS, "sample_loss")])
def test_context_indicators_mark_the_next_block(source, indicator, key):
    st = difi.Stream(per_packet=10)
    pkts = [st.context_packet()] + st.packets(difi.ramp(20, 16))
    pkts += [st.context_packet(state_event=indicator)] + st.packets(difi.ramp(20, 16))
    send(source.port, pkts)
    got = blocks(source)
    assert [b[key] for b in got] == [False, True]
    assert source.counts[key + "_contexts"] == 1


def test_stream_id_picks_one_of_several(source):
    a = difi.Stream(stream_id=7, per_packet=10)
    b = difi.Stream(stream_id=9, per_packet=10, fc=5e6)
    a_ints, b_ints = difi.ramp(30, 16, seed=1), difi.ramp(30, 16, seed=2)
    pa, pb = a.packets(a_ints), b.packets(b_ints)
    mixed = [a.context_packet(), b.context_packet()] + [p for pair in zip(pa, pb) for p in pair]
    with iqcast.DifiSource("difi://127.0.0.1:0", stream_id=9) as chosen:
        send(chosen.port, mixed)
        got = blocks(chosen)
        np.testing.assert_array_equal(np.concatenate([g["samples"] for g in got]), difi.to_unit(b_ints, 16))
        assert got[0]["fc"] == 5e6 and chosen.counts["other_stream_ids"] == [7]
    send(source.port, mixed)
    got = blocks(source)
    assert {g["stream_id"] for g in got} == {7}
    assert source.counts["other_stream_ids"] == [9] and source.counts["other_streams"] == 4


def test_data_before_any_context_is_counted_not_guessed(source):
    st = difi.Stream()
    early = st.data(difi.ramp(10, 16))
    send(source.port, [early, st.context_packet(), st.data(difi.ramp(10, 16))])
    got = blocks(source)
    assert sum(len(b["samples"]) for b in got) == 10
    assert source.counts["before_context"] == 1


def test_receive_times_out_and_refuses_closed(source):
    assert source.receive(timeout=0.05) is None
    source.close()
    with pytest.raises(RuntimeError, match="closed"):
        source.receive(timeout=0)
    source.close()


# ---- the sender, read back independently ------------------------------------

@pytest.fixture
def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.5)
    yield s
    s.close()


def drain(sock: socket.socket) -> list[bytes]:
    out = []
    try:
        while True:
            out.append(sock.recv(70000))
    except (TimeoutError, socket.timeout):
        return out


@pytest.mark.parametrize("bits", range(4, 17))
def test_sink_packets_hold_what_a_receiver_checks(listener, bits):
    port = listener.getsockname()[1]
    rng = np.random.default_rng(bits)
    x = (rng.uniform(-1.2, 1.2, 3000) + 1j * rng.uniform(-1.2, 1.2, 3000)).astype(np.complex64)
    x[:3] = [1.0 + 0j, -1.0 - 1j, 0.5 / (1 << (bits - 1)) + 0j]  # full scale, the low end, a half step
    t0 = 1_700_000_000_250_000_001
    with iqcast.DifiSink(f"difi://127.0.0.1:{port}", bits=bits, stream_id=0xABCD) as sink:
        assert sink.send(x, 2e6, 433.92e6, timestamp_ns=t0) == 0
        counts = sink.counts
    raw = drain(listener)
    parsed = [difi.parse(p) for p in raw]
    for p, r in zip(parsed, raw):
        assert p["size"] * 4 == len(r) <= 1500 - 28
        assert (p["oui"], p["stream_id"], p["class_present"]) == (difi.OUI, 0xABCD, 1)
        assert p["class_code"] == difi.CLASS[p["type"]]
        assert p["tsi"] == 1 and p["tsf"] == 2 and p["picoseconds"] < difi.PICOS
    kinds = [p["type"] for p in parsed]
    assert kinds[:2] == [difi.CONTEXT, difi.VERSION]
    ctx = parsed[0]
    assert (ctx["sample_rate"], ctx["rf_reference"], ctx["bandwidth"], ctx["bits"]) == (2e6, 433.92e6, 2e6, bits)
    assert ctx["cif0"] == difi.CONTEXT_CIF0 | 0x80000000 and ctx["tsm"] == 1
    assert ctx["payload_format"] >> 29 == 0b101  # link-efficient, complex Cartesian
    # The inputs above full scale were clipped: the context says so when it repeats.
    data = [p for p in parsed if p["type"] == difi.DATA]
    assert [p["count"] for p in data] == [k % 16 for k in range(len(data))]
    assert counts["data_packets"] == len(data) and counts["samples"] == 3000
    values = np.concatenate([difi.data_values(p, bits) for p in data])
    np.testing.assert_array_equal(values, difi.to_unit(difi.quantise(x, bits), bits))
    per = counts["samples_per_packet"]
    for k, p in enumerate(data):
        ps = 250_000_001_000 + k * per * difi.PICOS // 2_000_000
        assert (p["seconds"], p["picoseconds"]) == (1_700_000_000, ps)
        assert p["tsm"] == 0 and p["pad"] < 32


def test_sink_contexts_repeat_and_change(listener):
    port = listener.getsockname()[1]
    x = np.zeros(10_000, np.complex64)
    x[5] = 2.0  # clipped
    with iqcast.DifiSink(f"difi://127.0.0.1:{port}", bits=8, mtu=9000) as sink:
        sink.track_clipping()
        for k in range(10):  # one second of stream time
            assert sink.send(x, 1e5, 10e6, gain=12.5) == 0
        assert sink.send(x[:1000], 1e5, 11e6) == 0
        assert sink.clipped and sink.clip_fraction > 0
    parsed = [difi.parse(p) for p in drain(listener)]
    contexts = [p for p in parsed if p["type"] == difi.CONTEXT]
    versions = [p for p in parsed if p["type"] == difi.VERSION]
    # Packets of 0.09 s here: a context before each, a version every fifth.
    assert 11 <= len(contexts) <= 14 and 2 <= len(versions) <= 4
    assert [c["cif0"] >> 31 for c in contexts] == [1] + [0] * (len(contexts) - 2) + [1]
    assert contexts[-1]["rf_reference"] == 11e6 and contexts[0]["gain"] == 12.5
    assert any(c["state_event"] & difi.OVER_RANGE == difi.OVER_RANGE for c in contexts)
    data = [p for p in parsed if p["type"] == difi.DATA]
    sizes = [len(difi.data_values(p, 8)) for p in data]
    assert max(sizes) == (9000 - 28 - 28) // 2
    # Blocks without a time stamp follow each other without a gap.
    t = [p["seconds"] * difi.PICOS + p["picoseconds"] for p in data]
    assert all(b - a == n * 10**7 for a, b, n in zip(t, t[1:], sizes))


def test_sink_to_source_round_trip():
    with iqcast.DifiSource("difi://127.0.0.1:0") as src, \
            iqcast.DifiSink(f"difi://127.0.0.1:{src.port}", bits=12) as sink:
        x = (np.linspace(-1, 1, 4000) * np.exp(1j * np.linspace(0, 20, 4000))).astype(np.complex64)
        assert sink.send(x, 5e6, 1e9, timestamp_ns=1_800_000_000_000_000_000) == 0
        got = blocks(src)
    y = np.concatenate([b["samples"] for b in got])
    np.testing.assert_array_equal(y, difi.to_unit(difi.quantise(x, 12), 12))
    assert got[0]["timestamp_ns"] == 1_800_000_000_000_000_000


@pytest.mark.parametrize("kwargs,match", [
    (dict(endpoint="udp://127.0.0.1:5"), "difi://"),
    (dict(endpoint="difi://127.0.0.1"), "HOST:PORT"),
    (dict(endpoint="difi://127.0.0.1:70000"), "port"),
    (dict(endpoint="difi://::1:5000"), "brackets"),
    (dict(endpoint="difi://127.0.0.1:5", bits=3), "bits 3"),
    (dict(endpoint="difi://127.0.0.1:5", bits=17), "bits 17"),
    (dict(endpoint="difi://127.0.0.1:5", mtu=100), "mtu"),
])
def test_sink_refuses_what_it_cannot_send(kwargs, match):
    with pytest.raises(RuntimeError) as info:
        iqcast.DifiSink(**kwargs)
    assert isinstance(info.value.__cause__, ValueError)
    assert match in str(info.value.__cause__)


def test_sink_send_refusals_and_close(listener):
    sink = iqcast.DifiSink(f"difi://127.0.0.1:{listener.getsockname()[1]}")
    x = np.zeros(10, np.complex64)
    assert sink.send(x, 0.0, 1e6) == -4
    assert sink.send(x, float("nan"), 1e6) == -4
    with pytest.raises(ValueError):
        sink.send(x, 1e6, 1e6, timestamp_ns=-1)
    sink.close()
    with pytest.raises(RuntimeError, match="closed"):
        sink.send(x, 1e6, 1e6)
    sink.close()
