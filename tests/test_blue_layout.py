"""The BLUE header the capture writer builds, taken apart with the tests'
own field table (bluefile.FIELDS) rather than with the reader, which shares
the writer's layout: a field misplaced in that one layout would read back
fine and still be wrong for every other BLUE tool."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import bluefile as bf
from kestrin.wfm import Writer

SAMPLES = (np.arange(40, dtype=np.float32) / 64 - 0.25).astype(np.complex64) * (1 - 0.5j)
T0 = 1700000000.25  # exact in binary64, also as a BLUE timecode
CODE = {"cf32": b"CF", "cf64": b"CD", "ci32": b"CL", "ci16": b"CI", "ci8": b"CB"}
STRIDE = {"cf32": 8, "cf64": 16, "ci32": 8, "ci16": 4, "ci8": 2}


@pytest.mark.parametrize("stype", list(CODE))
@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("detached", [False, True], ids=["attached", "detached"])
def test_written_header_holds_each_field_where_the_format_puts_it(tmp_path, stype, endian, detached):
    with Writer(tmp_path / "cap.blue", "blue", stype, endian, fs=250e3, fc=915e6, t0=T0, detached=detached,
                metadata={"SITE": "roof", "GAIN": 12.5}) as w:
        w.write(SAMPLES)
        paths = [Path(p) for p in w.paths]
    block = paths[0].read_bytes()[:512]
    rep = b"IEEE" if endian == "be" else b"EEEI"
    assert bf.read_hcb(block) == {
        "version": b"BLUE", "head_rep": rep, "data_rep": rep, "detached": int(detached), "protected": 0,
        "pipe": 0, "ext_start": 0, "ext_size": 0, "data_start": 0.0 if detached else 512.0,
        "data_size": float(len(SAMPLES) * STRIDE[stype]), "type": 1000, "format": CODE[stype], "flagmask": 0,
        "timecode": T0 + bf.J1950_TO_UNIX, "inlet": 0, "outlets": 0, "outmask": 0, "pipeloc": 0, "pipesize": 0,
        "in_byte": 0.0, "out_byte": 0.0, "outbytes": (0.0,) * 8, "keylength": len(b"FREQ=915000000\0SITE=roof\0GAIN=12.5"),
        "xstart": 0.0, "xdelta": 1 / 250e3, "xunits": 1,
        "keywords": b"FREQ=915000000\0SITE=roof\0GAIN=12.5",
    }
    # Nothing is written outside the fields and the keyword area.
    assert bf.covered(block) == bytes(512)
    payload = paths[1].read_bytes() if detached else paths[0].read_bytes()[512:]
    assert len(payload) == len(SAMPLES) * STRIDE[stype]


@pytest.mark.parametrize("endian", ["le", "be"])
def test_an_unfinished_header_declares_no_length_and_no_unset_values(tmp_path, endian):
    """Before close, data_size is 0 (what followers wait on); without fs, fc
    and t0 the fields that would hold them say "not set"."""
    w = Writer(tmp_path / "cap.blue", "blue", "ci16", endian)
    try:
        w.write(SAMPLES)
        w.flush()
        fields = bf.read_hcb(Path(w.paths[0]).read_bytes()[:512])
        assert (fields["data_size"], fields["timecode"], fields["xdelta"], fields["keylength"]) == (0.0, 0.0, 0.0, 0)
    finally:
        w.close()
    assert bf.read_hcb(Path(w.paths[0]).read_bytes()[:512])["data_size"] == len(SAMPLES) * 4
