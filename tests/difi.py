"""A small DIFI packet writer and reader for the tests, built from the field
table of the packet layout, in plain Python (struct and integers), so that it
shares nothing with the native code it checks.

Every field can be overridden, including with values no well-behaved sender
produces (a wrong OUI, a size field larger than the packet), so damaged
packets are one argument away. It also writes packet captures (classic pcap
and pcapng, Ethernet or raw IP, IPv4 or IPv6) around such packets.
"""

from __future__ import annotations

import struct
from fractions import Fraction
from pathlib import Path
from typing import Iterable

import numpy as np

OUI = 0x6A621E
DATA, CONTEXT, VERSION = 0x1, 0x4, 0x5
CLASS = {DATA: 0x00000000, CONTEXT: 0x00000001, VERSION: 0x00010004}
CONTEXT_CIF0 = 0x7BB98000
VERSION_CIF0 = 0x00000002
PICOS = 10**12

# Word 0: (field, shift, width).
HEADER_BITS = [
    ("type", 28, 4),
    ("class_present", 27, 1),
    ("tsm", 24, 1),
    ("tsi", 22, 2),
    ("tsf", 20, 2),
    ("count", 16, 4),
    ("size", 0, 16),
]

# Context words after the common seven: (field, first word, kind).
# kinds: u32, u64 unsigned, hz (signed 64 with 20 fraction bits), uhz
# (unsigned), level (low half signed /128), gain (two halves /128), s64.
CONTEXT_FIELDS = [
    ("cif0", 7, "u32"),
    ("reference_point", 8, "u32"),
    ("bandwidth", 9, "uhz"),
    ("if_reference", 11, "hz"),
    ("rf_reference", 13, "hz"),
    ("if_offset", 15, "hz"),
    ("reference_level", 17, "level"),
    ("gain", 18, "gain"),
    ("sample_rate", 19, "uhz"),
    ("timestamp_adjustment", 21, "s64"),
    ("timestamp_calibration", 23, "u32"),
    ("state_event", 24, "u32"),
    ("payload_format", 25, "u32"),
    ("payload_vector", 26, "u32"),
]

OVER_RANGE = (1 << 25) | (1 << 13)
SAMPLE_LOSS = (1 << 24) | (1 << 12)


def common_words(ptype: int, size: int, *, stream_id: int = 1, count: int = 0, seconds: int = 0,
                 picoseconds: int = 0, tsi: int = 1, tsf: int = 2, tsm: int | None = None, pad: int = 0,
                 oui: int = OUI, class_code: int | None = None, class_present: int = 1) -> list[int]:
    values = {
        "type": ptype,
        "class_present": class_present,
        "tsm": (0 if ptype == DATA else 1) if tsm is None else tsm,
        "tsi": tsi,
        "tsf": tsf,
        "count": count % 16,
        "size": size,
    }
    w0 = 0
    for name, shift, width in HEADER_BITS:
        w0 |= (values[name] & ((1 << width) - 1)) << shift
    cc = CLASS.get(ptype, 0) if class_code is None else class_code
    return [w0, stream_id, (pad << 27) | oui, cc, seconds, picoseconds >> 32, picoseconds & 0xFFFFFFFF]


def words_bytes(words: Iterable[int]) -> bytes:
    return b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in words)


def pack_ints(values: Iterable[int], bits: int) -> tuple[bytes, int]:
    """Link-efficient packing of signed integers; returns (payload, pad bits)."""
    acc = 0
    nbits = 0
    mask = (1 << bits) - 1
    for v in values:
        acc = (acc << bits) | (int(v) & mask)
        nbits += bits
    pad = (-nbits) % 32
    acc <<= pad
    return acc.to_bytes((nbits + pad) // 8, "big"), pad


def unpack_ints(payload: bytes, bits: int, count: int) -> list[int]:
    acc = int.from_bytes(payload, "big")
    total = len(payload) * 8
    out = []
    for k in range(count):
        raw = (acc >> (total - (k + 1) * bits)) & ((1 << bits) - 1)
        out.append(raw - (1 << bits) if raw >> (bits - 1) else raw)
    return out


def quantise(iq: np.ndarray, bits: int) -> list[int]:
    """Components as a sender rounds them: scaled by 2^(N-1), rounded half
    away from zero, clamped."""
    scale = 1 << (bits - 1)
    flat = np.empty(2 * len(iq), dtype=np.float64)
    flat[0::2] = np.real(iq)
    flat[1::2] = np.imag(iq)
    s = flat * scale
    r = np.sign(s) * np.floor(np.abs(s) + 0.5)
    return [int(v) for v in np.clip(r, -scale, scale - 1)]


def data_packet(ints: list[int], bits: int, *, size: int | None = None, pad: int | None = None,
                payload: bytes | None = None, **fields) -> bytes:
    """A data packet of integer components (I, Q, I, Q, ...)."""
    body, natural_pad = pack_ints(ints, bits)
    if payload is not None:
        body = payload
    words = 7 + len(body) // 4
    head = common_words(DATA, words if size is None else size, pad=natural_pad if pad is None else pad, **fields)
    return words_bytes(head) + body


def samples_packet(iq: np.ndarray, bits: int, **fields) -> bytes:
    return data_packet(quantise(iq, bits), bits, **fields)


def _hz(v: float, signed: bool) -> int:
    x = int(round(v * (1 << 20)))
    return x & 0xFFFFFFFFFFFFFFFF if signed else x


def _half(db: float) -> int:
    return int(round(db * 128)) & 0xFFFF


def context_packet(*, fs: float, fc: float, bits: int, bandwidth: float | None = None, if_reference: float = 0.0,
                   if_offset: float = 0.0, reference_level: float = 0.0, gain: float = 0.0, gain2: float = 0.0,
                   state_event: int = (1 << 30) | (1 << 18), changed: bool = False, item_bits: int | None = None,
                   packing_bits: int | None = None, payload_format: int | None = None, size: int | None = None,
                   cif0: int | None = None, **fields) -> bytes:
    values = {
        "cif0": (CONTEXT_CIF0 | (0x80000000 if changed else 0)) if cif0 is None else cif0,
        "reference_point": 0x64,
        "bandwidth": _hz(fs if bandwidth is None else bandwidth, False),
        "if_reference": _hz(if_reference, True),
        "rf_reference": _hz(fc, True),
        "if_offset": _hz(if_offset, True),
        "reference_level": _half(reference_level),
        "gain": _half(gain) | (_half(gain2) << 16),
        "sample_rate": _hz(fs, False),
        "timestamp_adjustment": 0,
        "timestamp_calibration": 0,
        "state_event": state_event,
        "payload_format": payload_format
        if payload_format is not None
        else (0xA0000000 | (((packing_bits or bits) - 1) << 6) | ((item_bits or bits) - 1)),
        "payload_vector": 0,
    }
    words = [0] * 27
    for name, first, kind in CONTEXT_FIELDS:
        v = values[name]
        if kind in ("uhz", "hz", "s64"):
            words[first] = (v >> 32) & 0xFFFFFFFF
            words[first + 1] = v & 0xFFFFFFFF
        else:
            words[first] = v
    words[:7] = common_words(CONTEXT, 27 if size is None else size, **fields)
    return words_bytes(words)


def version_packet(*, changed: bool = False, **fields) -> bytes:
    words = common_words(VERSION, 11, **fields)
    words += [VERSION_CIF0 | (0x80000000 if changed else 0), 0x0000000C, 0x00000004, (23 << 25) | (1 << 16) | (1 << 10)]
    return words_bytes(words)


def parse(packet: bytes) -> dict:
    """The fields of a packet, read back by this writer's own table."""
    words = struct.unpack(">%dI" % (len(packet) // 4), packet[: len(packet) // 4 * 4])
    out = {name: (words[0] >> shift) & ((1 << width) - 1) for name, shift, width in HEADER_BITS}
    out.update(stream_id=words[1], pad=words[2] >> 27, oui=words[2] & 0xFFFFFF, class_code=words[3],
               seconds=words[4], picoseconds=(words[5] << 32) | words[6])
    if out["type"] == CONTEXT:
        for name, first, kind in CONTEXT_FIELDS:
            if kind in ("uhz", "hz", "s64"):
                v = (words[first] << 32) | words[first + 1]
                if kind != "uhz" and v >> 63:
                    v -= 1 << 64
                out[name] = v / (1 << 20) if kind != "s64" else v
            elif kind == "level":
                out[name] = struct.unpack(">h", struct.pack(">H", words[first] & 0xFFFF))[0] / 128
            elif kind == "gain":
                lo, hi = words[first] & 0xFFFF, words[first] >> 16
                out[name] = struct.unpack(">h", struct.pack(">H", lo))[0] / 128
                out["gain2"] = struct.unpack(">h", struct.pack(">H", hi))[0] / 128
            else:
                out[name] = words[first]
        out["bits"] = (out["payload_format"] & 0x3F) + 1
    elif out["type"] == VERSION:
        out["cif0"], out["cif1"], out["vita_version"], out["version_info"] = words[7:11]
    else:
        out["payload"] = packet[28:]
    return out


def data_values(packet: dict, bits: int) -> np.ndarray:
    """The samples of a parsed data packet at unit scale."""
    n = (len(packet["payload"]) * 8 - packet["pad"]) // (2 * bits)
    ints = unpack_ints(packet["payload"], bits, 2 * n)
    a = np.array(ints, dtype=np.float64) / (1 << (bits - 1))
    return (a[0::2] + 1j * a[1::2]).astype(np.complex64)


# ---- packet captures -----------------------------------------------------------

ETHERNET, RAW = 1, 101


def _checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp_frame(payload: bytes, *, ipv6: bool = False, link: int = ETHERNET, src_port: int = 40000,
              dst_port: int = 50000) -> bytes:
    udp = struct.pack(">HHHH", src_port, dst_port, 8 + len(payload), 0) + payload
    if ipv6:
        src = dst = b"\0" * 15 + b"\1"
        ip = struct.pack(">IHBB", 6 << 28, len(udp), 17, 64) + src + dst
        ethertype = 0x86DD
    else:
        head = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                           bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        head = head[:10] + struct.pack(">H", _checksum(head)) + head[12:]
        ip = head
        ethertype = 0x0800
    if link == RAW:
        return ip + udp
    return b"\x02\0\0\0\0\x01" + b"\x02\0\0\0\0\x02" + struct.pack(">H", ethertype) + ip + udp


def write_pcap(path: Path, packets: Iterable[bytes], *, link: int = ETHERNET, ipv6: bool = False,
               nanosecond: bool = False, big_endian: bool = False, snaplen: int = 262144,
               dst_port: int = 50000) -> Path:
    e = ">" if big_endian else "<"
    magic = 0xA1B23C4D if nanosecond else 0xA1B2C3D4
    out = [struct.pack(e + "IHHiIII", magic, 2, 4, 0, 0, snaplen, link)]
    for k, p in enumerate(packets):
        frame = udp_frame(p, ipv6=ipv6, link=link, dst_port=dst_port)
        cap = frame[:snaplen]
        out.append(struct.pack(e + "IIII", 1700000000 + k // 1000, k % 1000, len(cap), len(frame)) + cap)
    path.write_bytes(b"".join(out))
    return path


def write_pcapng(path: Path, packets: Iterable[bytes], *, link: int = ETHERNET, ipv6: bool = False,
                 big_endian: bool = False, dst_port: int = 50000) -> Path:
    e = ">" if big_endian else "<"

    def block(btype: int, body: bytes) -> bytes:
        body += b"\0" * ((-len(body)) % 4)
        n = 12 + len(body)
        return struct.pack(e + "II", btype, n) + body + struct.pack(e + "I", n)

    out = [block(0x0A0D0D0A, struct.pack(e + "IHHq", 0x1A2B3C4D, 1, 0, -1))]
    out.append(block(0x00000001, struct.pack(e + "HHI", link, 0, 0)))
    # A block this reader does not know, to be stepped over.
    out.append(block(0x00000005, b"\0" * 16))
    for k, p in enumerate(packets):
        frame = udp_frame(p, ipv6=ipv6, link=link, dst_port=dst_port)
        ts = 1700000000_000000 + k
        out.append(block(0x00000006, struct.pack(e + "IIIII", 0, ts >> 32, ts & 0xFFFFFFFF, len(frame), len(frame))
                         + frame))
    path.write_bytes(b"".join(out))
    return path


class Stream:
    """Packets of one well-formed stream: counts, time stamps and contexts as a
    sender keeps them, every one of which a test may then damage."""

    def __init__(self, *, fs: float = 1e6, fc: float = 100e6, bits: int = 16, stream_id: int = 1,
                 seconds: int = 1700000000, picoseconds: int = 0, per_packet: int = 100, **context) -> None:
        self.fs, self.fc, self.bits, self.stream_id = fs, fc, bits, stream_id
        self.seconds, self.picoseconds = seconds, picoseconds
        self.per_packet = per_packet
        self.context = context
        self.counts = {DATA: 0, CONTEXT: 0, VERSION: 0}
        self.sample = 0

    def _next_count(self, ptype: int) -> int:
        c = self.counts[ptype]
        self.counts[ptype] = (c + 1) % 16
        return c

    def time_of(self, sample: int) -> tuple[int, int]:
        ps = self.picoseconds + round(Fraction(sample) * PICOS / Fraction(self.fs))
        return self.seconds + ps // PICOS, ps % PICOS

    def context_packet(self, **overrides) -> bytes:
        s, ps = self.time_of(self.sample)
        args = dict(fs=self.fs, fc=self.fc, bits=self.bits, stream_id=self.stream_id, seconds=s, picoseconds=ps,
                    count=self._next_count(CONTEXT))
        args.update(self.context)
        args.update(overrides)
        return context_packet(**args)

    def version_packet(self, **overrides) -> bytes:
        s, ps = self.time_of(self.sample)
        args = dict(stream_id=self.stream_id, seconds=s, picoseconds=ps, count=self._next_count(VERSION))
        args.update(overrides)
        return version_packet(**args)

    def data(self, ints: list[int], **overrides) -> bytes:
        """One data packet of these integer components, at the stream's place."""
        s, ps = self.time_of(self.sample)
        args = dict(stream_id=self.stream_id, seconds=s, picoseconds=ps, count=self._next_count(DATA))
        args.update(overrides)
        self.sample += len(ints) // 2
        return data_packet(ints, self.bits, **args)

    def packets(self, ints: list[int]) -> list[bytes]:
        """Data packets of per_packet samples each over these components."""
        step = 2 * self.per_packet
        return [self.data(ints[k:k + step]) for k in range(0, len(ints), step)]


def ramp(n: int, bits: int, seed: int = 0) -> list[int]:
    """n samples' components covering the whole range of `bits`, both ends
    included."""
    lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    rng = np.random.default_rng(seed)
    vals = rng.integers(lo, hi + 1, size=2 * n)
    vals[:4] = [lo, hi, 0, -1]
    return [int(v) for v in vals]


def to_unit(ints: list[int], bits: int) -> np.ndarray:
    a = np.array(ints, dtype=np.float64) / (1 << (bits - 1))
    return (a[0::2] + 1j * a[1::2]).astype(np.complex64)
