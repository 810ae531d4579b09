"""A small BLUE writer for the tests, built from the header tables.

It writes the 512-byte header control block field by field, the keyword
area, extended-header keyword records, and attached or detached captures, in
either byte order. Every field can be overridden, including with values that
no well-behaved writer would produce, so that damaged headers are easy to
make.
"""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np

J1950_TO_UNIX = 631152000.0

# (name, struct code, offset, count) for every numeric or text field.
FIELDS = [
    ("version", "4s", 0),
    ("head_rep", "4s", 4),
    ("data_rep", "4s", 8),
    ("detached", "i", 12),
    ("protected", "i", 16),
    ("pipe", "i", 20),
    ("ext_start", "i", 24),
    ("ext_size", "i", 28),
    ("data_start", "d", 32),
    ("data_size", "d", 40),
    ("type", "i", 48),
    ("format", "2s", 52),
    ("flagmask", "h", 54),
    ("timecode", "d", 56),
    ("inlet", "h", 64),
    ("outlets", "h", 66),
    ("outmask", "i", 68),
    ("pipeloc", "i", 72),
    ("pipesize", "i", 76),
    ("in_byte", "d", 80),
    ("out_byte", "d", 88),
    ("outbytes", "8d", 96),
    ("keylength", "i", 160),
    ("xstart", "d", 256),
    ("xdelta", "d", 264),
    ("xunits", "i", 272),
]

DEFAULTS = {
    "version": b"BLUE",
    "head_rep": b"EEEI",
    "data_rep": b"EEEI",
    "detached": 0,
    "protected": 0,
    "pipe": 0,
    "ext_start": 0,
    "ext_size": 0,
    "data_start": 512.0,
    "data_size": 0.0,
    "type": 1000,
    "format": b"CI",
    "flagmask": 0,
    "timecode": 0.0,
    "inlet": 0,
    "outlets": 0,
    "outmask": 0,
    "pipeloc": 0,
    "pipesize": 0,
    "in_byte": 0.0,
    "out_byte": 0.0,
    "outbytes": (0.0,) * 8,
    "keylength": None,  # None: the length of the keyword area's contents
    "xstart": 0.0,
    "xdelta": 1.0,
    "xunits": 1,
}

# Format code -> (numpy component dtype without byte order, full scale).
COMPONENTS = {
    "F": ("f4", None),
    "D": ("f8", None),
    "L": ("i4", 2.0**31),
    "I": ("i2", 2.0**15),
    "B": ("i1", 2.0**7),
}

# Extended-header type code -> struct code of one element.
EXT_TYPES = {"B": "b", "I": "h", "L": "i", "T": "i", "X": "q", "F": "f", "D": "d"}


def _order(big_endian: bool) -> str:
    return ">" if big_endian else "<"


def stride(fmt: str) -> int:
    width = np.dtype(COMPONENTS[fmt[1]][0]).itemsize
    return width * (2 if fmt[0] == "C" else 1)


def keyword_area(entries) -> bytes:
    """Entries (bytes or str) joined by NUL bytes, as they sit in the HCB."""
    parts = [e.encode() if isinstance(e, str) else e for e in entries]
    return b"\0".join(parts)


def hcb(*, big_endian: bool | None = None, keywords: bytes | list = b"", **fields) -> bytes:
    """The 512-byte header control block.

    head_rep decides the byte order of the numbers; big_endian=True is a
    shorthand for head_rep "IEEE". `keywords` is the keyword area (raw bytes
    or a list of entries).
    """
    values = dict(DEFAULTS)
    if big_endian is not None:
        values["head_rep"] = b"IEEE" if big_endian else b"EEEI"
    for k, v in fields.items():
        if k not in values:
            raise KeyError(k)
        values[k] = v
    for k in ("version", "head_rep", "data_rep", "format"):
        if isinstance(values[k], str):
            values[k] = values[k].encode()
    area = keyword_area(keywords) if isinstance(keywords, list) else keywords
    if len(area) > 92:
        raise ValueError("keyword area holds 92 bytes")
    if values["keylength"] is None:
        values["keylength"] = len(area)
    order = _order(values["head_rep"] == b"IEEE")
    block = bytearray(512)
    for name, code, offset in FIELDS:
        v = values[name]
        if code == "8d":
            struct.pack_into(order + code, block, offset, *v)
        else:
            struct.pack_into(order + code, block, offset, v)
    block[164 : 164 + len(area)] = area
    return bytes(block)


def read_hcb(block: bytes) -> dict:
    """The fields of a 512-byte header control block, by this module's own
    table, in the byte order its head_rep names; the keyword area under
    "keywords", cut to keylength."""
    order = _order(block[4:8] == b"IEEE")
    values = {}
    for name, code, offset in FIELDS:
        v = struct.unpack_from(order + code, block, offset)
        values[name] = v if code == "8d" else v[0]
    values["keywords"] = block[164:164 + max(0, min(values["keylength"], 92))]
    return values


def covered(block: bytes) -> bytes:
    """The block with every byte that a field or the keyword area holds set
    to zero: what is left is what no field accounts for."""
    out = bytearray(block)
    for _, code, offset in FIELDS:
        out[offset:offset + struct.calcsize("<" + code)] = bytes(struct.calcsize("<" + code))
    out[164:256] = bytes(92)
    return bytes(out)


def ext_record(tag: str | bytes, type_code: str, value, *, big_endian: bool = False, pad: int = 8) -> bytes:
    """One extended-header keyword record, padded to a multiple of `pad`.

    `value` is a str/bytes for type A, else a number or a sequence of numbers.
    """
    tag_b = tag.encode() if isinstance(tag, str) else tag
    if type_code == "A":
        val = value.encode() if isinstance(value, str) else bytes(value)
    else:
        seq = value if isinstance(value, (list, tuple)) else [value]
        val = struct.pack(_order(big_endian) + EXT_TYPES[type_code] * len(seq), *seq)
    body = len(val) + len(tag_b)
    lkey = 8 + body
    lkey += (-lkey) % pad
    lext = lkey - len(val)
    head = struct.pack(_order(big_endian) + "ih", lkey, lext) + bytes([len(tag_b)]) + type_code.encode()
    rec = head + val + tag_b
    return rec + b"\0" * (lkey - len(rec))


def raw_ext_record(lkey: int, lext: int, ltag: int, type_code: bytes, rest: bytes, *, big_endian: bool = False) -> bytes:
    """A record with freely chosen framing numbers, for damaged headers."""
    return struct.pack(_order(big_endian) + "ih", lkey, lext) + bytes([ltag]) + type_code + rest


def encode(samples, fmt: str, *, big_endian: bool = False) -> bytes:
    """Samples (complex for C formats, real for S) as payload bytes.

    Integer formats take unit-scale values and scale them to the full range
    (values must already be representable exactly)."""
    base, scale = COMPONENTS[fmt[1]]
    arr = np.asarray(samples)
    if fmt[0] == "C":
        comps = np.empty(arr.size * 2, dtype=np.float64)
        comps[0::2] = arr.real
        comps[1::2] = arr.imag
    else:
        comps = arr.astype(np.float64)
    if scale is not None:
        comps = np.round(comps * scale)
    return comps.astype(_order(big_endian) + base).tobytes()


def attached(payload: bytes, *, ext: bytes = b"", trailer: bytes = b"", data_size=None, big_endian=None, **fields) -> bytes:
    """A whole attached capture: HCB, payload, slack up to the next 512-byte
    block, then the extended header (ext_start/ext_size set to match)."""
    data_start = fields.pop("data_start", 512.0)
    # The payload goes where data_start says when that is a sensible place;
    # for absurd values (damaged headers) it simply follows the HCB.
    try:
        at = int(data_start)
    except (ValueError, OverflowError):
        at = 512
    if not 512 <= at <= 1 << 20:
        at = 512
    end = at + len(payload) + len(trailer)
    # The extended header always lies at the first block after the data; an
    # ext_start given by the caller is written to the header as it is, so a
    # header that points elsewhere is easy to make.
    ext_block = (end + 511) // 512
    if ext:
        fields.setdefault("ext_start", ext_block)
        fields.setdefault("ext_size", len(ext))
    header = hcb(
        big_endian=big_endian,
        data_start=data_start,
        data_size=float(len(payload)) if data_size is None else data_size,
        **fields,
    )
    body = bytearray(header)
    body.extend(b"\0" * (at - 512))
    body.extend(payload)
    body.extend(trailer)
    if ext:
        body.extend(b"\0" * (ext_block * 512 - len(body)))
        body.extend(ext)
    return bytes(body)


def write_attached(path: Path, payload: bytes, **kw) -> Path:
    path.write_bytes(attached(payload, **kw))
    return path


def write_detached(base: Path, payload: bytes, *, header_suffix: str = ".hdr", ext: bytes = b"",
                   data_size=None, big_endian=None, **fields) -> tuple[Path, Path]:
    """A detached capture: <base><header_suffix> holds the HCB (and the
    extended header after it), <base>.det the samples."""
    if ext:
        fields.setdefault("ext_start", 1)
        fields.setdefault("ext_size", len(ext))
    header = hcb(
        big_endian=big_endian,
        detached=fields.pop("detached", 1),
        data_start=fields.pop("data_start", 0.0),
        data_size=float(len(payload)) if data_size is None else data_size,
        **fields,
    )
    hdr = Path(str(base) + header_suffix)
    body = bytearray(header)
    if ext:
        body.extend(ext)
    hdr.write_bytes(bytes(body))
    det = Path(str(base) + ".det")
    det.write_bytes(payload)
    return hdr, det


def patch_data_size(f, data_size: float, *, big_endian: bool = False) -> None:
    """What a writer does when it closes a capture: the real length at 40."""
    f.seek(40)
    f.write(struct.pack(_order(big_endian) + "d", data_size))
    f.flush()
