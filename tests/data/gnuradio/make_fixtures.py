"""Writes the GNU Radio metadata-file fixtures of this folder with a real
GNU Radio 3.10, and what GNU Radio's own file source reads back from each.

Run once, by hand, with the Python that has GNU Radio (Debian's `gnuradio`
package), from anywhere:

    /usr/bin/python3 tests/data/gnuradio/make_fixtures.py

The test suite never runs it (it needs no GNU Radio); it reads what it left:

    NAME             the capture as the metadata file sink wrote it (attached
                     headers), or NAME with NAME.hdr (detached headers)
    NAME.samples     the items GNU Radio's file_meta_source gives back, in
                     the capture's own item type, as plain bytes
    NAME.tags.json   the stream tags that source gives with them
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pmt
from gnuradio import blocks, gr

HERE = Path(__file__).resolve().parent


def tag(offset: int, key: str, value: pmt.pmt_base) -> gr.tag_t:
    t = gr.tag_t()
    t.offset = offset
    t.key = pmt.intern(key)
    t.value = value
    return t


def rx_time(seconds: int, fraction: float) -> pmt.pmt_base:
    return pmt.make_tuple(pmt.from_uint64(seconds), pmt.from_double(fraction))


def extras(**values: pmt.pmt_base) -> pmt.pmt_base:
    d = pmt.make_dict()
    for k, v in values.items():
        d = pmt.dict_add(d, pmt.intern(k), v)
    return d


def write(name: str, source: gr.sync_block, itemsize: int, file_type: int, is_complex: bool, samp_rate: float,
          max_segment: int = 1000000, extra: pmt.pmt_base | None = None, detached: bool = False) -> None:
    tb = gr.top_block()
    sink = blocks.file_meta_sink(itemsize, str(HERE / name), samp_rate, 1, file_type, is_complex, max_segment,
                                 extra if extra is not None else pmt.make_dict(), detached)
    tb.connect(source, sink)
    tb.run()
    sink.close()


def read_back(name: str, itemsize: int, detached: bool = False) -> None:
    """What GNU Radio's own file source reads from the capture."""
    tb = gr.top_block()
    source = blocks.file_meta_source(str(HERE / name), False, detached,
                                     str(HERE / (name + ".hdr")) if detached else "")
    sink = blocks.vector_sink_b()
    tb.connect(source, blocks.vector_to_stream(1, itemsize), sink)
    tb.run()
    (HERE / (name + ".samples")).write_bytes(bytes(sink.data()))
    tags = [{"offset": t.offset // itemsize, "key": pmt.symbol_to_string(t.key), "value": pmt.to_python(t.value)}
            for t in sink.tags()]
    (HERE / (name + ".tags.json")).write_text(json.dumps(tags, indent=1) + "\n")


def main() -> None:
    # Complex float, three headers: a retuning (the sink repeats the last
    # time it knows in that header) and a new rate with a new time; extras.
    x = ((np.arange(300) - 150) / 256 + 1j * (np.arange(300) % 7 - 3) / 8).astype(np.complex64)
    tags = [tag(0, "rx_time", rx_time(1741064767, 0.123456789)), tag(0, "rx_rate", pmt.from_double(1e6)),
            tag(0, "rx_freq", pmt.from_double(100e6)),
            tag(100, "rx_freq", pmt.from_double(101e6)),
            tag(200, "rx_rate", pmt.from_double(2e6)), tag(200, "rx_time", rx_time(1741064768, 0.5))]
    write("hops.dat", blocks.vector_source_c(x.tolist(), False, 1, tags), 8, blocks.GR_FILE_FLOAT, True, 1e6,
          extra=extras(antenna=pmt.intern("RX2"), gain=pmt.from_double(20.5), channel=pmt.from_long(3),
                       band=pmt.make_tuple(pmt.from_double(88e6), pmt.from_double(108e6))))
    read_back("hops.dat", 8)

    # Complex short, a new header every 100 items (the sink runs the time
    # on), one retuning between them, and a last header with no items.
    iq = (np.arange(700) * 97 % 65536 - 32768).astype(np.int16)
    tags = [tag(0, "rx_time", rx_time(1700000000, 0.25)), tag(0, "rx_freq", pmt.from_double(433.92e6)),
            tag(150, "rx_freq", pmt.from_double(434.0e6))]
    write("rollover.dat", blocks.vector_source_s(iq.tolist(), False, 2, tags), 4, blocks.GR_FILE_SHORT, True,
          48000.0, max_segment=100)
    read_back("rollover.dat", 4)

    # Complex byte, detached headers, no tags: the rate is the sink's own
    # and the time unknown.
    b = (np.arange(160) * 5 % 256 - 128).astype(np.int8)
    write("bytes.dat", blocks.vector_source_b(b.view(np.uint8).tolist(), False, 2), 2, blocks.GR_FILE_BYTE, True,
          250e3, max_segment=50, detached=True)
    read_back("bytes.dat", 2, detached=True)

    # Real float.
    r = (np.sin(np.arange(64) / 5) * 0.75).astype(np.float32)
    write("real.dat", blocks.vector_source_f(r.tolist(), False, 1,
                                             [tag(0, "rx_time", rx_time(1600000000, 0.000000001))]),
          4, blocks.GR_FILE_FLOAT, False, 8000.0)
    read_back("real.dat", 4)


if __name__ == "__main__":
    main()
