"""kestrin.wire's formats, a table of their own so that the receiver runs
without the native modules: the complex rows of the native sample-type
table, and bytes that the reader decodes to the same samples under the
SigMF datatype a recording of them is given."""

from __future__ import annotations

import json

import numpy as np
import pytest

import iqfile
from kestrin.wire import FORMAT_BY_CODE, FORMAT_BY_NAME, WIRE_FORMATS


def test_wire_formats_are_the_complex_rows_of_the_sample_type_table():
    kind = {"F": "f", "D": "f", "L": "i", "I": "i", "B": "i"}
    assert [(f.name, f.code, f.suffix, f.component, f.full_scale, f.bytes_per_sample) for f in WIRE_FORMATS] == [
        (name, code.encode(), name.upper(), f"<{kind[code[1]]}{width}", full_scale, 2 * width)
        for name, code, width, full_scale, is_complex, offset in iqfile.SAMPLE_TYPES if is_complex and not offset]
    assert len(FORMAT_BY_CODE) == len(FORMAT_BY_NAME) == len(WIRE_FORMATS)


@pytest.mark.parametrize("fmt", WIRE_FORMATS, ids=[f.name for f in WIRE_FORMATS])
def test_a_recording_of_wire_bytes_reads_back_as_the_format_decodes_them(tmp_path, fmt):
    info = np.iinfo(fmt.component) if fmt.is_integer else None
    comps = [info.max, info.min, 1, -1, 0, 7] if info else [0.25, -1.5, 1e-3, 3.0, 0.0, -0.0]
    payload = np.asarray(comps, dtype=fmt.component).tobytes()
    (tmp_path / "w.sigmf-data").write_bytes(payload)
    (tmp_path / "w.sigmf-meta").write_text(json.dumps({
        "global": {"core:datatype": fmt.sigmf_datatype, "core:version": "1.0.0"},
        "captures": [{"core:sample_start": 0}], "annotations": []}))
    with iqfile.Reader(tmp_path / "w.sigmf-data") as r:
        assert (r.sample_type, r.endian, r.num_samples) == (fmt.name, "le", len(payload) // fmt.bytes_per_sample)
        np.testing.assert_array_equal(r.read(10), fmt.decode(payload))
