"""Status codes as data: the native table, the Python names, the status attribute."""

from __future__ import annotations

import numpy as np
import pytest

import iqcast
from kestrin.status import Status, describe, status_of, text

OVERVIEW = {
    0: ("KS_OK", "Success"),
    -1: ("KS_ERR_INIT", "Initialization error"),
    -2: ("KS_ERR_SEND", "Send error"),
    -3: ("KS_ERR_RECV", "Receive error"),
    -4: ("KS_ERR_INVALID", "Invalid argument"),
    -5: ("KS_ERR_TIMEOUT", "Timeout"),
    -6: ("KS_ERR_NOMEM", "Memory allocation error"),
    -7: ("KS_ERR_TOO_LARGE", "Frame exceeds transport max_payload"),
    -8: ("KS_ERR_INTERRUPTED", "Interrupted by ks_stream_interrupt"),
    -9: ("KS_ERR_CLOSED", "Context is draining or closed"),
    -10: ("KS_ERR_EOF", "End of stream: the sender has finished"),
}


def test_the_native_table_is_the_shared_one_and_the_names_match_it():
    assert iqcast.STATUS == OVERVIEW and list(iqcast.STATUS) == list(range(0, -11, -1))
    assert {s.value: s.name for s in Status} == {code: name for code, (name, _) in iqcast.STATUS.items()}
    assert [text(code) for code in OVERVIEW] == [t for _, t in OVERVIEW.values()]
    assert describe(Status.KS_ERR_INVALID) == "Invalid argument (rc=-4)"
    assert describe(3) == "unknown status (rc=3)"


def test_sink_failures_carry_their_status(nats_server):
    sink = iqcast.StreamSink(nats_server.endpoint("status"), "ci16")
    try:
        assert sink.send(np.zeros(8, np.complex64), 1.0, 0.0) == 0
        sink.drain(2000)
        with pytest.raises(OSError) as again:
            sink.drain(100)
        with pytest.raises(OSError) as eos:
            sink.send_eos()
    finally:
        sink.close()
    # The message stays the fixed text with the code appended; the code is data too.
    assert str(again.value) == "ks_wfm_stream_sink_drain failed (rc=-2)" and status_of(again.value) == -2
    assert str(eos.value) == "ks_wfm_stream_sink_send_eos failed (rc=-9)"
    assert status_of(eos.value) == Status.KS_ERR_CLOSED and eos.value.errno is None


def test_an_exception_without_a_status_has_none():
    assert status_of(OSError("no code here (rc=-4)")) is None
