"""kestrin.interrupt.interrupt: the process-wide stop flag."""

from __future__ import annotations

import signal

import pytest

from kestrin import interrupt
from kestrin.interrupt import interrupt as module


@pytest.fixture(autouse=True)
def lowered():
    interrupt.clear()
    yield
    interrupt.clear()


def test_request_and_clear():
    assert interrupt.requested() is False
    interrupt.request()
    assert interrupt.requested() is True
    interrupt.clear()
    assert interrupt.requested() is False


def test_capsule_contract():
    import ctypes

    capsule = module._qv_pg_ks_interrupt_guard
    is_valid = ctypes.pythonapi.PyCapsule_IsValid
    is_valid.restype = ctypes.c_int
    is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    assert is_valid(capsule, b"kestrin.ks_interrupt_guard._qv_procglobal") == 1
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get(capsule, b"kestrin.ks_interrupt_guard._qv_procglobal")
    assert address % 4 == 0
    flag = ctypes.c_int32.from_address(address)
    interrupt.request()
    assert flag.value == 1
    flag.value = 0
    assert interrupt.requested() is False


def test_signal_handler_raises_the_flag_and_chains_to_python():
    seen = []
    previous = signal.signal(signal.SIGTERM, lambda *_: seen.append("python"))
    # Python's own SIGINT handler, which a process started from a background
    # job (SIGINT ignored) does not have.
    previous_int = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        interrupt.install_signal_handlers()
        interrupt.install_signal_handlers()  # idempotent: must not chain to itself
        signal.raise_signal(signal.SIGTERM)
        assert interrupt.requested() is True
        assert seen == ["python"]
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)
    finally:
        interrupt.restore_signal_handlers()
        signal.signal(signal.SIGTERM, previous)
        signal.signal(signal.SIGINT, previous_int)
    interrupt.clear()
    signal.signal(signal.SIGTERM, lambda *_: seen.append("again"))
    signal.raise_signal(signal.SIGTERM)
    signal.signal(signal.SIGTERM, previous)
    assert interrupt.requested() is False, "restored handlers no longer touch the flag"
