"""Decode throughput of iqfile.Reader per wire type.

Writes a capture of each type into a temporary directory (page-cached after
the first pass), reads it back in blocks into a reused `out` buffer, and
prints mega-samples per second next to a numpy baseline doing the same
conversion (np.fromfile + astype + scale). Run:

    .venv/bin/python bench/bench_reader.py [--samples N] [--block N] [--repeat R]
"""

from __future__ import annotations

import argparse
import tempfile
from pathlib import Path

import numpy as np
from timing import best_of

from iqfile import Reader

TYPES = {
    "cf32": ("<f4", None),
    "cf64": ("<f8", None),
    "ci32": ("<i4", 2**31),
    "ci16": ("<i2", 2**15),
    "ci8": ("i1", 2**7),
    "ci16-be": (">i2", 2**15),
}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--samples", type=int, default=8 << 20)
    ap.add_argument("--block", type=int, default=1 << 18)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    n = args.samples
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{n} samples, blocks of {args.block}, best of {args.repeat}")
        print(f"{'type':8} {'Reader MS/s':>12} {'numpy MS/s':>12}")
        for name, (dtype, scale) in TYPES.items():
            path = Path(tmp) / f"cap.{name}"
            comps = rng.standard_normal(2 * n) * 0.3
            if scale is not None:
                comps = np.clip(np.round(comps * scale), -scale, scale - 1)
            comps.astype(dtype).tofile(path)
            stype, endian = name.split("-")[0], "be" if name.endswith("-be") else "le"
            out = np.empty(args.block, np.complex64)

            def via_reader():
                with Reader(path, sample_type=stype, endian=endian) as r:
                    while len(r.read(args.block, out=out)):
                        pass

            def via_numpy():
                raw = np.fromfile(path, dtype=dtype).astype(np.float32)
                if scale is not None:
                    raw *= np.float32(1.0 / scale)
                raw.view(np.complex64)

            via_reader()  # warm the page cache
            t_reader = best_of(args.repeat, via_reader)
            t_numpy = best_of(args.repeat, via_numpy)
            print(f"{name:8} {n / t_reader / 1e6:12.1f} {n / t_numpy / 1e6:12.1f}")


if __name__ == "__main__":
    main()
