"""Importing the extension modules: numpy binding and the interrupt guard."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
MODULES = ["iqfile", "iqcast"]


def run_python(code: str, extra_path: list[str] | None = None) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    paths = (extra_path or []) + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=60
    )


def expect_import_error(module: str, setup: str) -> subprocess.CompletedProcess:
    code = f"""
    import sys
    {setup}
    try:
        import {module}
    except BaseException as e:
        print(type(e).__name__, e, sep="|")
        print("in-modules", "{module}" in sys.modules)
    else:
        print("imported")
    """
    return run_python(code)


@pytest.mark.parametrize("module", MODULES)
def test_numpy_missing(module):
    proc = expect_import_error(
        module, 'sys.modules["numpy._core._multiarray_umath"] = None; sys.modules["numpy.core._multiarray_umath"] = None'
    )
    first = proc.stdout.splitlines()[0]
    assert first == "ImportError|numpy._core.multiarray failed to import"
    assert "ModuleNotFoundError" in proc.stderr, "the cause is printed first"
    assert "in-modules False" in proc.stdout


@pytest.mark.parametrize("module", MODULES)
def test_numpy_failure_other_than_not_found_skips_the_fallback(module):
    setup = """
    import importlib.abc, numpy
    tried = []
    class Finder(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath"):
                tried.append(name)
                raise RuntimeError("broken numpy")
            return None
    for name in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath"):
        sys.modules.pop(name, None)
    sys.meta_path.insert(0, Finder())
    import atexit
    atexit.register(lambda: print("tried", tried))
    """
    proc = expect_import_error(module, textwrap.indent(textwrap.dedent(setup), "    ").strip())
    assert proc.stdout.splitlines()[0] == "ImportError|numpy._core.multiarray failed to import"
    assert "RuntimeError: broken numpy" in proc.stderr
    assert "tried ['numpy._core._multiarray_umath']" in proc.stdout


GUARD = "kestrin.interrupt.interrupt"


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize(
    "setup,expected",
    [
        (f'sys.modules["{GUARD}"] = None', "ModuleNotFoundError|import of kestrin.interrupt.interrupt halted"),
        (
            f'import types; sys.modules["{GUARD}"] = types.ModuleType("{GUARD}")',
            "AttributeError|",
        ),
        (
            "import ctypes, types\n"
            "    new = ctypes.pythonapi.PyCapsule_New\n"
            "    new.restype = ctypes.py_object\n"
            "    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]\n"
            "    flag = ctypes.c_int32(0)\n"
            f'    fake = types.ModuleType("{GUARD}")\n'
            '    fake._qv_pg_ks_interrupt_guard = new(ctypes.addressof(flag), b"some.other.name", None)\n'
            f'    sys.modules["{GUARD}"] = fake',
            "ValueError|",
        ),
        (
            f'import types; fake = types.ModuleType("{GUARD}"); fake._qv_pg_ks_interrupt_guard = 42; '
            f'sys.modules["{GUARD}"] = fake',
            "ValueError|",
        ),
    ],
    ids=["module-missing", "attribute-missing", "capsule-of-another-name", "not-a-capsule"],
)
def test_interrupt_guard_failures(module, setup, expected):
    proc = expect_import_error(module, setup)
    lines = proc.stdout.splitlines()
    assert lines[0].startswith(expected), proc.stdout + proc.stderr
    assert "in-modules False" in lines


@pytest.mark.parametrize("module", MODULES)
def test_guard_binding_survives_a_failed_attempt(module):
    proc = run_python(
        f"""
        import sys
        sys.modules["{GUARD}"] = None
        try:
            import {module}
        except ModuleNotFoundError:
            pass
        del sys.modules["{GUARD}"]
        import {module}
        print(type({module}.__dict__[{"'Reader'" if module == "iqfile" else "'StreamSink'"}]).__name__)
        """
    )
    assert proc.stdout.strip() == "type", proc.stderr


def test_module_attributes():
    import iqcast
    import iqfile

    assert iqfile.__doc__ == "Iqfile module."
    assert iqcast.__doc__ is None
    assert iqfile.Reader.__name__ == "Reader" and iqfile.Reader.__module__ == "iqfile"
    assert iqfile.Writer.__name__ == "Writer" and iqfile.Writer.__module__ == "iqfile"
    assert iqcast.StreamSink.__module__ == "kestrin.wfm" and iqcast.StreamSource.__module__ == "kestrin.wfm"
    assert iqcast.BatchPayload.__module__ == "kestrin.wfm"
    assert iqcast.DifiSink.__module__ == "kestrin.wfm" and iqcast.DifiSource.__module__ == "kestrin.wfm"
    # Beside the types: the tables the Python layer takes from the native side
    # (sample types, status texts), the writer's file names, and private
    # helpers for tests and benchmarks (the kernel switch).
    assert [n for n in dir(iqfile) if not n.startswith("_")] == [
        "CONTAINERS", "CaptureFile", "CaptureWarning", "FILE_NAME_TYPES", "Reader", "SAMPLE_TYPES", "Segment",
        "WRITER_MEMBERS", "Writer", "capture_files"]
    assert [n for n in dir(iqcast) if not n.startswith("_")] == ["BatchPayload", "DifiSink", "DifiSource", "STATUS",
                                                                 "StreamSink", "StreamSource"]
    from kestrin import wfm

    assert wfm.Reader is iqfile.Reader and wfm.StreamSink is iqcast.StreamSink and wfm.Writer is iqfile.Writer
    assert wfm.DifiSink is iqcast.DifiSink and wfm.DifiSource is iqcast.DifiSource


READ_BACK = """
import numpy, sys, iqfile, iqcast
path = sys.argv[1] if len(sys.argv) > 1 else None
numpy.arange(8, dtype="<i2").tofile("{path}")
with iqfile.Reader("{path}", sample_type="ci16") as r:
    block = r.read(10)
print(numpy.__version__, len(block), block.dtype, block[1])
"""


def test_one_build_imports_under_numpy_1_26(tmp_path):
    np1 = ROOT / ".deps" / "numpy1"
    if not (np1 / "numpy").is_dir():
        pytest.skip("numpy 1.26 side install missing (scripts/setup.sh puts it in .deps/numpy1)")
    proc = run_python(READ_BACK.format(path=tmp_path / "a.ci16"), extra_path=[str(np1)])
    version, n, dtype, value = proc.stdout.split()
    assert version.startswith("1.26."), proc.stderr
    assert (n, dtype, value) == ("4", "complex64", "(6.1035156e-05+9.1552734e-05j)")


def test_imports_under_numpy_2(tmp_path):
    proc = run_python(READ_BACK.format(path=tmp_path / "a.ci16"))
    version, n, dtype, _ = proc.stdout.split()
    assert int(version.split(".")[0]) >= 2, proc.stderr
    assert (n, dtype) == ("4", "complex64")
