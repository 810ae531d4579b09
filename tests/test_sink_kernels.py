"""Every conversion kernel set the machine can run, bit for bit: the bytes
each wire type puts on the wire, the peak and the clip count, through a real
server and an independent subscriber, for block lengths that end inside and
on the kernels' vector widths and for frames split into fragments."""

from __future__ import annotations

import math
import os
import subprocess

import numpy as np
import pytest

import iqcast
from kestrin.wfm import StreamSink
from sinkframes import WIRE, Subscriber, clipped_components, edge_block, expected_payload, reassemble
from test_reader_native import native_tests  # noqa: F401  (the sanitized build of tests/native)


def runnable_kernel_sets() -> list:
    params = [pytest.param("baseline")]
    before = iqcast._convert_kernels()
    try:
        iqcast._convert_kernels("avx2")
        params.append(pytest.param("avx2"))
    except ValueError:
        params.append(pytest.param("avx2", marks=pytest.mark.skip(reason="this CPU has no AVX2")))
    finally:
        iqcast._convert_kernels(before)
    return params


@pytest.fixture(params=runnable_kernel_sets())
def kernels(request):
    before = iqcast._convert_kernels()
    assert iqcast._convert_kernels(request.param) == request.param
    yield request.param
    iqcast._convert_kernels(before)


def special_components() -> np.ndarray:
    """NaNs with payloads (quiet and signalling, both signs), the smallest
    subnormals and the infinities, by their bit patterns."""
    bits = np.array([0x7FC00000, 0xFFC00000, 0x7F800001, 0xFF800001, 0x7FBFFFFF, 0x7FC12345, 0x00000001,
                     0x80000001, 0x007FFFFF, 0x7F800000, 0xFF800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x80000000],
                    np.uint32)
    return bits.view(np.float32)


def blocks() -> list[np.ndarray]:
    """In-range blocks of lengths around every vector width first (so the
    peak still moves), then the specials and the edge values."""
    rng = np.random.default_rng(5)
    out = []
    for i, n in enumerate((1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 100, 1001)):
        out.append(rng.uniform(-1, 1, 2 * n).astype(np.float32) * np.float32(0.05 * (i + 1)))
    specials = special_components()
    out.append(np.concatenate([specials, rng.uniform(-1.2, 1.2, 64 - len(specials)).astype(np.float32)]))
    out.append(edge_block().view(np.float32))
    return [b.view(np.complex64) for b in out]


def expected_peak(sent: list[np.ndarray]) -> float:
    comps = np.abs(np.concatenate(sent).view(np.float32))
    comps = comps[~np.isnan(comps)]
    return float(comps.max()) if len(comps) else 0.0


@pytest.mark.parametrize("stype", list(WIRE))
def test_kernels_give_the_reference_bytes_and_meters(nats_server_factory, kernels, stype):
    # A 4096-byte message limit sends the longer blocks as fragments, each
    # converted on its own, so fragment boundaries fall inside vectors too.
    srv = nats_server_factory(max_payload=4096)
    integer = WIRE[stype][3] is not None
    sent: list[np.ndarray] = []
    clipped = components = 0
    with Subscriber(srv.url, "iq.k.>") as sub, StreamSink(srv.endpoint("k"), stype) as sink:
        sink.track_clipping()
        for seq, block in enumerate(blocks()):
            assert sink.send(block, 1.0, 0.0) == 0
            bps = WIRE[stype][2]
            expect = 1 if 64 + len(block) * bps <= 4096 else -(-len(block) * bps // ((4096 - 88) // bps * bps))
            ((first, payload),) = reassemble(sub.frames(expect)).values()
            assert first.seq == seq
            assert payload == expected_payload(block, stype), f"block {seq} of {len(block)} samples"
            sent.append(block)
            if integer:
                clipped += clipped_components(block, stype)
                components += 2 * len(block)
                peak = expected_peak(sent)
                assert sink.peak_dbfs == (20 * math.log10(peak) if peak > 0 else -math.inf)
                assert sink.clip_fraction == clipped / components
            else:
                assert (sink.peak_dbfs, sink.clip_fraction) == (-math.inf, 0.0)


def test_kernel_choice_is_private_and_checked():
    before = iqcast._convert_kernels()
    try:
        assert iqcast._convert_kernels("auto") == before
        assert iqcast._convert_kernels("baseline") == "baseline"
        with pytest.raises(ValueError, match="^no conversion kernels 'sse9' on this machine$"):
            iqcast._convert_kernels("sse9")
        assert iqcast._convert_kernels() == "baseline"
    finally:
        iqcast._convert_kernels(before)


@pytest.mark.timeout(600)
def test_wide_kernels_match_the_baseline_natively(native_tests):
    # Every length up to a few vectors with each special value at every
    # position, far more cases than go through a server above, built with
    # the sanitizers.
    env = dict(os.environ, UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1", ASAN_OPTIONS="detect_leaks=1")
    done = subprocess.run([str(native_tests), "--gtest_filter=WideKernels.*", "--gtest_brief=1"],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "runtime error" not in done.stderr, done.stderr[-4000:]
    assert "2 tests" in done.stdout or "[  SKIPPED ]" in done.stdout, done.stdout[-2000:]
