"""Writes a seed corpus for fuzz_open: valid captures of every kind the
reader knows (BLUE, CSV, raw, SigMF metadata, SigMF archives, sidecars,
GNU Radio metadata files, DIFI packet captures), each prefixed with the
byte that picks how it is presented; and, given a second directory, one for
fuzz_difi: DIFI streams of every width, whole and damaged, as runs of
length-prefixed datagrams.

    python fuzz/make_seeds.py CORPUS_DIR [DIFI_CORPUS_DIR]
"""

import io
import json
import struct
import sys
import tarfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import numpy as np  # noqa: E402

import bluefile as bf  # noqa: E402
import difi  # noqa: E402

SAMPLES = np.array([0.5 + 0.25j, -1.0, 0.125 - 0.5j, 0.75j])
EXT = (bf.ext_record("FREQ", "D", 1e9) + bf.ext_record("NAME", "A", "seed")
       + bf.ext_record("L3", "L", [1, 2, 3]) + bf.ext_record("RF_FREQ", "A", "2.4e9"))


def seeds():
    for fmt in ("CF", "CD", "CL", "CI", "CB", "SF", "SD", "SL", "SI", "SB"):
        for be in (False, True):
            real = fmt[0] == "S"
            payload = bf.encode(SAMPLES.real if real else SAMPLES, fmt, big_endian=be)
            yield f"att-{fmt}-{int(be)}", 0, bf.attached(
                payload, format=fmt, big_endian=be, ext=bf.ext_record("FREQ", "D", 1e9, big_endian=be),
                keywords=["F_C=1e6", "NAME=x"], xdelta=1e-6, timecode=631152000.0 + 5)
    payload = bf.encode(SAMPLES, "CI")
    yield "att-ext", 0, bf.attached(payload, ext=EXT, keywords=["FREQ=1", "BAD", "=x", "EMPTY="])
    yield "att-placeholder", 0, bf.attached(payload, data_size=0.0)
    yield "att-trailer", 0, bf.attached(payload, trailer=b"\x7f" * 9, data_size=8.0)
    header = bf.hcb(detached=1, data_start=0.0, data_size=64.0, format="CB", keywords=["FREQ=5"])
    yield "det-via-det", 1, header + EXT
    yield "det-via-hdr", 2, header + EXT
    yield "csv", 0, b"0.5,0.25\n-1,0\n"
    yield "csv-malformed-row", 0, b"1,1\n2,2\n3 3\n4,4\n5,5\n"
    yield "csv-header-blank-lines", 0, b"I,Q\n1,1\n\n\n  x,2\n4,4\n"
    yield "raw", 0, payload
    yield from sigmf_seeds()
    yield from growing_seeds()
    yield from gnuradio_seeds()


def meta(datatype="ci16_le", captures=({"core:sample_start": 0},), **global_extra) -> bytes:
    g = {"core:datatype": datatype, "core:version": "1.2.0", "core:sample_rate": 1e6, **global_extra}
    return json.dumps({"global": g, "captures": list(captures), "annotations": []}).encode()


def tar(members) -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1714979289.5
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def sigmf_seeds():
    header = [{"core:sample_start": 0, "core:header_bytes": 6, "core:datetime": "2024-01-01T00:00:00Z"}]
    layouts = {
        "plain": meta(),
        "header": meta(captures=header, **{"core:trailing_bytes": 4}),
        "dataset": meta("cf32_le", header, **{"core:dataset": "cap.det"}),
        "dataset-outside": meta(**{"core:dataset": "../cap.det"}),
        "channels": meta(**{"core:num_channels": 2}),
        "channels-cu8": meta("cu8", **{"core:num_channels": 3}),
        "checksum": meta("ru16_be", **{"core:sha512": "0" * 128}),
    }
    # A segment at every sample: the walk over the captures must stay linear.
    layouts["many-segments"] = meta(captures=[{"core:sample_start": i, "core:frequency": 1e6 + i} for i in range(2000)])
    for name, doc in layouts.items():
        yield f"sigmf-data-{name}", 3, doc
        yield f"sigmf-meta-{name}", 4, doc
        yield f"sidecar-{name}", 6, doc + b"\0" + bytes(range(48))
    samples = bytes(range(64))
    yield "archive", 5, tar([("r/r.sigmf-meta", meta()), ("r/r.sigmf-data", samples)])
    yield "archive-header", 5, tar([("r/r.sigmf-data", samples), ("r/r.sigmf-meta", layouts["header"])])
    yield "archive-two", 5, tar([("a/a.sigmf-meta", meta()), ("a/a.sigmf-data", samples),
                                 ("b/b.sigmf-meta", meta()), ("b/b.sigmf-data", samples)])
    long = "d" * 120 + "/" + "r" * 120
    yield "archive-long-name", 5, tar([(long + ".sigmf-meta", meta()), (long + ".sigmf-data", samples)])


def growing_seeds():
    """Captures presented as still being written (modes 7 and 8): the byte
    after the mode says how much is on disk at open (low four bits, in
    fifteenths of the payload) and whether the file is cut short (0x10)."""
    payload = bf.encode(np.tile(SAMPLES, 8), "CI")
    blue = bf.attached(payload, keywords=["FREQ=1"])
    big = bf.attached(bf.encode(SAMPLES, "CF", big_endian=True), format="CF", big_endian=True)
    for control in (0x00, 0x07, 0x0f, 0x17):
        yield f"grow-blue-{control:02x}", 7, bytes([control]) + blue
    yield "grow-blue-be", 7, bytes([0x05]) + big
    yield "grow-blue-ext", 7, bytes([0x0a]) + bf.attached(payload, ext=bf.ext_record("FREQ", "D", 1e9))
    yield "grow-raw", 7, bytes([0x03]) + payload
    yield "grow-csv", 7, bytes([0x08]) + b"0.5,0.25\n-1,0\n0,1\n"
    header = bf.hcb(detached=1, data_start=0.0, data_size=64.0, format="CB")
    for control in (0x00, 0x10):
        yield f"grow-det-{control:02x}", 8, bytes([control]) + header


GNURADIO = Path(__file__).resolve().parent.parent / "tests" / "data" / "gnuradio"


def gr(value) -> bytes:
    """A value in GNU Radio's serialised form: Python's bool, int (int32
    when it fits, else uint64), float, complex, str (a symbol), None, tuple,
    list (a vector), dict; bytes are a uniform u8 vector."""
    if value is True or value is False:
        return bytes([0 if value else 1])
    if value is None:
        return b"\x06"
    if isinstance(value, int):
        return b"\x03" + struct.pack(">i", value) if -2**31 <= value < 2**31 else b"\x0b" + struct.pack(">Q", value)
    if isinstance(value, float):
        return b"\x04" + struct.pack(">d", value)
    if isinstance(value, complex):
        return b"\x05" + struct.pack(">dd", value.real, value.imag)
    if isinstance(value, str):
        return b"\x02" + struct.pack(">H", len(value)) + value.encode()
    if isinstance(value, bytes):
        return b"\x0a\x00" + struct.pack(">I", len(value)) + b"\x01\x00" + value
    if isinstance(value, (tuple, list)):
        return (b"\x0c" if isinstance(value, tuple) else b"\x08") + struct.pack(">I", len(value)) + \
            b"".join(gr(v) for v in value)
    if isinstance(value, dict):
        if not value:
            return b"\x06"
        return b"".join(b"\x09\x07" + gr(k) + gr(v) for k, v in value.items()) + b"\x06"
    raise TypeError(value)


def gr_header(nbytes: int, extras: dict, **members) -> bytes:
    """A header as the sink writes one: strt and bytes as uint64, strt
    counting the extras that follow it."""
    fields = gr({"version": 0, "size": 8, "type": 5, "cplx": True, "rx_rate": 1e6,
                 "rx_time": (1714979289, 0.25), **members})
    tail = gr(extras)
    def head(strt: int) -> bytes:
        return (b"\x09\x07" + gr("strt") + b"\x0b" + struct.pack(">Q", strt) + b"\x09\x07" + gr("bytes") +
                b"\x0b" + struct.pack(">Q", nbytes) + fields)
    return head(len(head(0)) + len(tail)) + tail


def gnuradio_seeds():
    for name in ("hops.dat", "rollover.dat", "real.dat"):
        blob = (GNURADIO / name).read_bytes()
        yield f"gr-{name}", 0, blob
        yield f"gr-grow-{name}", 7, bytes([0x06]) + blob
    header = (GNURADIO / "bytes.dat.hdr").read_bytes()
    yield "gr-detached-via-samples", 9, header
    yield "gr-detached-via-hdr", 10, header
    yield "gr-detached-grow", 11, bytes([0x04]) + header
    # Every kind of value, in the extras of a header of 4 samples, then an
    # open segment (bytes 0) of another 2.
    extras = {"rx_freq": 1e8, "z": 1 + 2j, "n": None, "t": True, "l": [1, "a", (2.5,)], "u": b"\x01\x02",
              "big": 2**40, "d": {"k": "v"}, "e": {}}
    payload = bytes(range(32))
    yield "gr-every-kind", 0, gr_header(32, extras) + payload + gr_header(0, {}) + payload[:16]


def datagrams(packets) -> bytes:
    return b"".join(len(p).to_bytes(2, "big") + p for p in packets)


def difi_seeds():
    for bits in range(4, 17):
        st = difi.Stream(bits=bits, per_packet=7)
        pkts = [st.context_packet(), st.version_packet()] + st.packets(difi.ramp(21, bits, seed=bits))
        yield f"difi-{bits}", datagrams(pkts)
    st = difi.Stream(bits=12, per_packet=5)
    pkts = [st.context_packet()] + st.packets(difi.ramp(40, 12))
    yield "difi-lost-reordered", datagrams([pkts[0], pkts[1], pkts[3], pkts[2], pkts[6], pkts[7]])
    yield "difi-damaged", datagrams([pkts[0], pkts[1][:-4], pkts[2][:8] + b"\0" * 4 + pkts[2][12:],
                                     st.data(difi.ramp(5, 12), size=0xFFFF), st.context_packet(fc=5e6, changed=True),
                                     st.context_packet(state_event=difi.OVER_RANGE | difi.SAMPLE_LOSS)])


def pcap_seeds():
    import tempfile

    st = difi.Stream(bits=12, per_packet=6)
    pkts = [st.context_packet(), st.version_packet()] + st.packets(difi.ramp(30, 12))
    st.fc = 5e6
    pkts += [st.context_packet(changed=True, state_event=difi.OVER_RANGE)] + st.packets(difi.ramp(12, 12))[1:]
    other = difi.Stream(stream_id=9, bits=8, per_packet=4)
    two = pkts + [other.context_packet()] + other.packets(difi.ramp(8, 8))
    with tempfile.TemporaryDirectory() as tmp:
        for name, write, kw, packets in [
                ("pcap-eth", difi.write_pcap, {}, pkts), ("pcap-raw6-be", difi.write_pcap,
                                                          {"link": difi.RAW, "ipv6": True, "big_endian": True}, pkts),
                ("pcapng", difi.write_pcapng, {}, pkts), ("pcap-two-streams", difi.write_pcap, {}, two),
                ("pcap-snapped", difi.write_pcap, {"snaplen": 60}, pkts)]:
            yield name, 0, write(Path(tmp) / name, packets, **kw).read_bytes()


def main(out: Path, difi_out: Path | None = None) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for name, mode, data in seeds():
        (out / name).write_bytes(bytes([mode]) + data)
    for name, mode, data in pcap_seeds():
        (out / name).write_bytes(bytes([mode]) + data)
    if difi_out is not None:
        difi_out.mkdir(parents=True, exist_ok=True)
        for name, data in difi_seeds():
            (difi_out / name).write_bytes(data)


if __name__ == "__main__":
    main(Path(sys.argv[1]), Path(sys.argv[2]) if len(sys.argv) > 2 else None)
