"""The stream frame a StreamSink publishes: wire formats and header layout.

Pure and free of I/O, so that a receiver, a recorder and a test share one
description of the bytes::

    >>> from kestrin.wire import FORMAT_BY_NAME, FRAME_HEADER, decode_header
    >>> FORMAT_BY_NAME["ci16"].code, FORMAT_BY_NAME["ci16"].suffix
    (b'CI', 'CI16')
    >>> one_sample = FRAME_HEADER.pack(b"KSSTREAM", b"EEEI", b"CI", 0, 2, 0, 4, 0, 0, 1e6, 0.0, 1) + bytes(4)
    >>> hdr = decode_header(one_sample)
    >>> hdr.seq, hdr.fs, hdr.format.name, hdr.fragment
    (0, 1000000.0, 'ci16', None)
"""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

__all__ = [
    "BYTE_ORDER", "EOS_SUFFIX", "FORMAT_BY_CODE", "FORMAT_BY_NAME", "FRAGMENT_HEADER_SIZE", "FRAME_HEADER_SIZE",
    "KIND_DATA", "KIND_EOS", "MAGIC", "MAX_PAYLOAD_BYTES", "VERSION", "WIRE_FORMATS", "BadFrame", "Fragment",
    "Header", "WireFormat", "decode_header",
]

MAGIC = b"KSSTREAM"
BYTE_ORDER = b"EEEI"
VERSION = 2
KIND_DATA = 0
KIND_EOS = 2
FLAG_FRAGMENT = 0x0001
EOS_SUFFIX = "EOS"

FRAME_HEADER = struct.Struct("<8s4s2sHHHIQqddQ")
FRAGMENT_TAIL = struct.Struct("<IIQQ")
FRAME_HEADER_SIZE = FRAME_HEADER.size  # 64
FRAGMENT_HEADER_SIZE = FRAME_HEADER.size + FRAGMENT_TAIL.size  # 88
# The payload length field of a frame header is 32 bits wide.
MAX_PAYLOAD_BYTES = 0xFFFFFFFF

assert FRAME_HEADER_SIZE == 64 and FRAGMENT_HEADER_SIZE == 88


@dataclass(frozen=True)
class WireFormat:
    """One of the five complex wire sample types."""

    name: str  # the sink's sample_type name, "ci16"
    code: bytes  # two-letter format code in the header, b"CI"
    suffix: str  # subject suffix, "CI16"
    component: str  # numpy dtype of one little-endian component
    full_scale: float  # integer value of +1.0 (1.0 for floats)
    sigmf_datatype: str  # core:datatype of these bytes as they stand

    @property
    def bytes_per_sample(self) -> int:
        return 2 * np.dtype(self.component).itemsize

    @property
    def is_integer(self) -> bool:
        return np.dtype(self.component).kind == "i"

    @property
    def step(self) -> float:
        """One quantisation step at unit scale (0.0 for float types)."""
        return 1.0 / self.full_scale if self.is_integer else 0.0

    def decode(self, payload: bytes | bytearray | memoryview) -> npt.NDArray[np.complex64]:
        """Wire bytes to a fresh ``complex64`` array at unit scale."""
        comps = np.frombuffer(payload, dtype=self.component)
        out: npt.NDArray[np.float32]
        if self.component == "<f4":
            out = comps.astype(np.float32)
        elif self.component == "<i4":
            # int32 does not fit float32's mantissa: scale in float64 first.
            out = (comps.astype(np.float64) * (1.0 / self.full_scale)).astype(np.float32)
        else:
            # The scales are powers of two, so this product is exact.
            out = comps.astype(np.float32)
            if self.is_integer:
                out *= np.float32(1.0 / self.full_scale)
        return out.view(np.complex64)


# The complex rows of the native sample-type table (iqfile.SAMPLE_TYPES),
# written out here rather than read from it: this module, and the receiver
# built on it, run without the native modules, from a source tree too. A
# test holds the two tables to each other.
WIRE_FORMATS: tuple[WireFormat, ...] = (
    WireFormat("cf32", b"CF", "CF32", "<f4", 1.0, "cf32_le"),
    WireFormat("cf64", b"CD", "CF64", "<f8", 1.0, "cf64_le"),
    WireFormat("ci32", b"CL", "CI32", "<i4", 2147483648.0, "ci32_le"),
    WireFormat("ci16", b"CI", "CI16", "<i2", 32768.0, "ci16_le"),
    WireFormat("ci8", b"CB", "CI8", "<i1", 128.0, "ci8"),  # one byte: no byte order in the name
)
FORMAT_BY_CODE = {f.code: f for f in WIRE_FORMATS}
FORMAT_BY_NAME = {f.name: f for f in WIRE_FORMATS}


class BadFrame(ValueError):
    """A message that is not a valid frame or fragment; the text says why."""


class Fragment(NamedTuple):
    """The four fields a fragment header adds."""

    frag_index: int
    frag_count: int
    total_bytes: int
    byte_offset: int


class Header(NamedTuple):
    """A decoded, checked frame or fragment header."""

    kind: int  # KIND_DATA or KIND_EOS
    seq: int
    timestamp_ns: int
    fs: float
    fc: float
    format: WireFormat | None  # None for an end-of-stream frame
    num_samples: int  # in this message
    payload_bytes: int  # in this message
    fragment: Fragment | None  # None for a whole frame

    @property
    def size(self) -> int:
        """Bytes of header before the samples."""
        return FRAGMENT_HEADER_SIZE if self.fragment is not None else FRAME_HEADER_SIZE

    @property
    def suffix(self) -> str:
        """The subject suffix this message must travel on."""
        return EOS_SUFFIX if self.format is None else self.format.suffix


def decode_header(data: bytes | bytearray | memoryview) -> Header:
    """The header of one message, checked against the message's length.

    Raises :class:`BadFrame` for anything a StreamSink would not send.
    """
    if len(data) < FRAME_HEADER_SIZE:
        raise BadFrame(f"message of {len(data)} bytes is shorter than the 64-byte frame header")
    (magic, order, code, kind, version, flags, payload_bytes, seq, ts, fs, fc, nsamp) = (
        FRAME_HEADER.unpack_from(data, 0)
    )
    if magic != MAGIC:
        raise BadFrame(f"bad magic {magic!r}")
    if order != BYTE_ORDER:
        raise BadFrame(f"unsupported byte order {order!r}")
    if version != VERSION:
        raise BadFrame(f"unsupported frame version {version}")
    # A sink refuses to send them; a recording could not write them (JSON
    # has no NaN), and no rate or frequency is meant by them.
    for name, value in (("fs", fs), ("fc", fc)):
        if not math.isfinite(value):
            raise BadFrame(f"{name} {value} is not a finite number")
    is_fragment = bool(flags & FLAG_FRAGMENT)
    if kind == KIND_EOS:
        if is_fragment or payload_bytes or nsamp or len(data) != FRAME_HEADER_SIZE:
            raise BadFrame("end-of-stream frame with a payload or fragment flag")
        return Header(kind, seq, ts, fs, fc, None, 0, 0, None)
    if kind != KIND_DATA:
        raise BadFrame(f"unknown frame kind {kind}")
    fmt = FORMAT_BY_CODE.get(code)
    if fmt is None:
        raise BadFrame(f"unknown sample format {code!r}")
    head_size = FRAGMENT_HEADER_SIZE if is_fragment else FRAME_HEADER_SIZE
    if len(data) < head_size:
        raise BadFrame(f"fragment of {len(data)} bytes is shorter than the 88-byte fragment header")
    if len(data) - head_size != payload_bytes:
        raise BadFrame(f"payload_bytes {payload_bytes} but {len(data) - head_size} bytes follow the header")
    if nsamp * fmt.bytes_per_sample != payload_bytes:
        raise BadFrame(f"num_samples {nsamp} does not match payload_bytes {payload_bytes} for {fmt.name}")
    fragment = None
    if is_fragment:
        fragment = Fragment(*FRAGMENT_TAIL.unpack_from(data, FRAME_HEADER_SIZE))
        if fragment.frag_count == 0 or fragment.frag_index >= fragment.frag_count:
            raise BadFrame(f"fragment {fragment.frag_index} of {fragment.frag_count}")
        if fragment.total_bytes > MAX_PAYLOAD_BYTES or fragment.total_bytes % fmt.bytes_per_sample:
            raise BadFrame(f"total_bytes {fragment.total_bytes} is not a whole number of {fmt.name} samples")
        if (fragment.byte_offset % fmt.bytes_per_sample
                or fragment.byte_offset + payload_bytes > fragment.total_bytes):
            raise BadFrame(f"fragment bytes {fragment.byte_offset}+{payload_bytes} lie outside the frame's "
                           f"{fragment.total_bytes}")
    elif payload_bytes == 0:
        raise BadFrame("data frame without samples")
    return Header(kind, seq, ts, fs, fc, fmt, nsamp, payload_bytes, fragment)
