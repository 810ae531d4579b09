"""What ends a receive, decided without any I/O, and the typed frame header."""

from __future__ import annotations

import pytest

from kestrin.receiver import (AssemblerStats, End, EndOfStream, Fragment, Frame, FrameAssembler, Header, Limits,
                              end_unseen)
from kestrin.wire import FORMAT_BY_NAME, BadFrame, decode_header
from test_receiver_frames import eos, fragments, whole


def stats(**counts) -> AssemblerStats:
    st = AssemblerStats()
    for k, v in counts.items():
        setattr(st, k, v)
    return st


EOS_EVENT = [EndOfStream(3, 0)]

AFTER_MESSAGE = [
    # limits, events, stats, end
    pytest.param(Limits(), EOS_EVENT, stats(), End.EOS, id="eos-ends-by-default"),
    pytest.param(Limits(until_eos=False), EOS_EVENT, stats(), None, id="eos-noted-without-until-eos"),
    pytest.param(Limits(max_frames=2), [], stats(frames=1), None, id="one-frame-short"),
    pytest.param(Limits(max_frames=2), [], stats(frames=2), End.FRAMES, id="frame-limit"),
    pytest.param(Limits(max_samples=100), [], stats(samples=99), None, id="one-sample-short"),
    pytest.param(Limits(max_samples=100), [], stats(samples=130), End.COUNT, id="sample-limit-passed"),
    pytest.param(Limits(max_frames=1, max_samples=1), EOS_EVENT, stats(frames=1, samples=1), End.EOS,
                 id="eos-before-the-counts"),
]


@pytest.mark.parametrize("limits, events, st, end", AFTER_MESSAGE)
def test_after_a_message(limits, events, st, end):
    assert limits.after_message(events, st) is end


@pytest.mark.parametrize("limits, elapsed, idle, since_message, end", [
    (Limits(), 1e9, 1e9, 1e9, None),
    (Limits(timeout=2.0), 1.99, 0.0, None, None),
    (Limits(timeout=2.0), 2.0, 0.0, None, End.TIMEOUT),
    (Limits(idle_timeout=0.5), 10.0, 0.49, None, None),
    (Limits(idle_timeout=0.5), 10.0, 0.5, None, End.IDLE),
    (Limits(timeout=1.0, idle_timeout=1.0), 1.0, 1.0, None, End.TIMEOUT),
    # The silence after the last message, not the wait for a sender to start.
    pytest.param(Limits(silence_timeout=10.0), 60.0, 60.0, None, None, id="no-message-yet"),
    pytest.param(Limits(silence_timeout=10.0), 60.0, 9.9, 9.9, None, id="silent-not-long-enough"),
    pytest.param(Limits(silence_timeout=10.0), 60.0, 10.0, 10.0, End.IDLE, id="gone-silent"),
])
def test_on_the_clock(limits, elapsed, idle, since_message, end):
    assert limits.on_clock(elapsed, idle, since_message) is end


@pytest.mark.parametrize("end, st, unseen", [
    pytest.param(End.IDLE, stats(frames=5), True, id="silent-after-frames"),
    pytest.param(End.CLOSED, stats(frames=5), True, id="connection-closed"),
    pytest.param(End.TIMEOUT, stats(frames=5), True, id="time-limit"),
    pytest.param(End.TIMEOUT, stats(frames=5, eos=1, ended=True), False, id="ended-before-the-limit"),
    pytest.param(End.TIMEOUT, stats(frames=5, eos=1, ended=False), True, id="a-new-run-after-an-end"),
    pytest.param(End.IDLE, stats(frames=0), False, id="nothing-came"),
    pytest.param(End.COUNT, stats(frames=5), False, id="count-reached"),
    pytest.param(End.INTERRUPTED, stats(frames=5), False, id="stopped-by-a-person"),
])
def test_an_end_not_seen_is_a_loss_where_the_stream_may_have_gone_on(end, st, unseen):
    assert end_unseen(end, st) is unseen


def test_the_assembler_knows_whether_the_last_frame_was_the_end():
    asm = FrameAssembler()
    for msg, ended in ((whole(0), False), (eos(1), True), (whole(0), False), *zip(fragments(1, bytes(16), 8),
                                                                                   (False, False))):
        asm.feed(None, msg)
        assert asm.stats.ended is ended


def test_end_reasons_are_stable_words_with_the_summarys_phrases():
    assert [e.value for e in End] == ["eos", "samples", "frames", "timeout", "idle", "interrupted", "stopped",
                                      "closed"]
    assert End.EOS == "eos" and f"{End.COUNT}" == "samples"  # compares and formats as its word
    assert (End.EOS.text, End.COUNT.text, End.TIMEOUT.text, End.IDLE.text) == ("end-of-stream", "--count",
                                                                                "--timeout", "--idle-timeout")
    assert all(e.text for e in End)


def test_the_header_is_decoded_into_named_fields():
    hdr = decode_header(whole(7, "ci8", (1, 2, 3, 4), fs=2.4e6, fc=915e6, ts=42))
    assert hdr == Header(0, 7, 42, 2.4e6, 915e6, FORMAT_BY_NAME["ci8"], 2, 4, None)
    assert (hdr.size, hdr.suffix) == (64, "CI8")
    first, _ = fragments(9, bytes(16), 8)
    frag = decode_header(first)
    assert frag.fragment == Fragment(frag_index=0, frag_count=2, total_bytes=16, byte_offset=0) and frag.size == 88
    end = decode_header(eos(3))
    assert (end.kind, end.format, end.suffix, end.num_samples) == (2, None, "EOS", 0)
    with pytest.raises(BadFrame, match="bad magic"):
        decode_header(whole(0, magic=b"XXSTREAM"))


def test_frame_samples_are_typed_complex64():
    (frame,) = FrameAssembler().feed(None, whole(0, "ci32", (1 << 30, -(1 << 31))))
    assert isinstance(frame, Frame)
    x = frame.samples()
    assert x.dtype == "complex64" and x.tolist() == [0.5 - 1j]
    assert frame.wire().dtype == "<i4" and frame.wire().shape == (1, 2)
