"""The reader's sample types as numpy sees them, for tests that decode
bytes both ways: (sample_type, numpy component kind without byte order,
integer full scale or None for the float types, complex); and numpy's
decoding of a capture, the oracle of the read paths. An unsigned kind ("u2")
is offset by its full scale, half its range."""

from __future__ import annotations

import numpy as np
import pytest

TYPES = [
    ("cf32", "f4", None, True),
    ("cf64", "f8", None, True),
    ("ci32", "i4", 2**31, True),
    ("ci16", "i2", 2**15, True),
    ("ci8", "i1", 2**7, True),
    ("f32", "f4", None, False),
    ("f64", "f8", None, False),
    ("i32", "i4", 2**31, False),
    ("i16", "i2", 2**15, False),
    ("i8", "i1", 2**7, False),
    ("cu32", "u4", 2**31, True),
    ("cu16", "u2", 2**15, True),
    ("cu8", "u1", 2**7, True),
    ("ru32", "u4", 2**31, False),
    ("ru16", "u2", 2**15, False),
    ("ru8", "u1", 2**7, False),
]

by_type = pytest.mark.parametrize("stype,kind,scale,complex_mode", TYPES, ids=[t[0] for t in TYPES])


def reference(data: bytes, kind: str, endian: str, scale: int | None, complex_mode: bool) -> np.ndarray:
    """numpy's decoding of `data` (whole samples), as complex64."""
    comps = np.frombuffer(data, ("<" if endian == "le" else ">") + kind)
    with np.errstate(over="ignore", invalid="ignore"):
        values = comps.astype(np.float32)
    if kind.startswith("u"):
        # In single precision, after the conversion, as numpy readers offset it.
        values -= np.float32(scale)
    if scale is not None:
        values = values * np.float32(1.0 / scale)
    if complex_mode:
        return values.view(np.complex64)
    out = np.zeros(len(values), np.complex64)
    out.real = values
    return out


def capture(tmp_path, kind: str, scale, complex_mode: bool, endian: str, samples: int) -> tuple:
    """A raw capture of `samples` samples of in-range values followed by
    the first byte of one more (never read), and numpy's decoding of it."""
    rng = np.random.default_rng(11)
    per = 2 if complex_mode else 1
    if scale is None:
        values = rng.standard_normal(per * samples) * 3.0
    elif kind.startswith("u"):
        values = rng.integers(0, 2 * scale, per * samples)
    else:
        values = rng.integers(-scale, scale, per * samples)
    data = values.astype(("<" if endian == "le" else ">") + kind).tobytes()
    path = tmp_path / "cap.raw"
    path.write_bytes(data + b"\x5a" if per * np.dtype(kind).itemsize > 1 else data)
    return path, reference(data, kind, endian, scale, complex_mode)


def unaligned(n: int, offset: int) -> np.ndarray:
    """A writable C-contiguous complex64 array of n elements `offset` bytes
    past an aligned address."""
    raw = np.zeros(8 * n + 16, np.uint8)
    start = (-raw.ctypes.data) % 16 + offset
    return raw[start : start + 8 * n].view(np.complex64)
