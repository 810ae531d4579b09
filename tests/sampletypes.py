"""The reader's ten sample types as numpy sees them, for tests that decode
bytes both ways: (sample_type, numpy component kind without byte order,
integer full scale or None for the float types, complex)."""

from __future__ import annotations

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
]

by_type = pytest.mark.parametrize("stype,kind,scale,complex_mode", TYPES, ids=[t[0] for t in TYPES])
