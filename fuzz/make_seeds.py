"""Writes a seed corpus for fuzz_open: valid BLUE captures of every kind the
reader knows, each prefixed with the byte that picks how it is presented.

    python fuzz/make_seeds.py CORPUS_DIR
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import numpy as np  # noqa: E402

import bluefile as bf  # noqa: E402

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


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for name, mode, data in seeds():
        (out / name).write_bytes(bytes([mode]) + data)


if __name__ == "__main__":
    main(Path(sys.argv[1]))
