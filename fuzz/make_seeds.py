"""Writes a seed corpus for fuzz_open: valid captures of every kind the
reader knows (BLUE, CSV, raw, SigMF metadata, SigMF archives, sidecars),
each prefixed with the byte that picks how it is presented; and, given a
second directory, one for fuzz_difi: DIFI streams of every width, whole and
damaged, as runs of length-prefixed datagrams.

    python fuzz/make_seeds.py CORPUS_DIR [DIFI_CORPUS_DIR]
"""

import io
import json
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
    yield "raw", 0, payload
    yield from sigmf_seeds()
    yield from growing_seeds()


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
    }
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


def main(out: Path, difi_out: Path | None = None) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for name, mode, data in seeds():
        (out / name).write_bytes(bytes([mode]) + data)
    if difi_out is not None:
        difi_out.mkdir(parents=True, exist_ok=True)
        for name, data in difi_seeds():
            (difi_out / name).write_bytes(data)


if __name__ == "__main__":
    main(Path(sys.argv[1]), Path(sys.argv[2]) if len(sys.argv) > 2 else None)
