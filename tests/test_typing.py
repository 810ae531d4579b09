"""Type checkers see the installed stubs: mypy --strict on examples of use,
and on the installed package itself.

Each example marks the lines where an error is expected with a trailing
"# E: <error code>"; every other line must check clean.
"""

from __future__ import annotations

import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import kestrin.interrupt.interrupt

EXAMPLES = Path(__file__).with_name("typing_examples")
STUBS = Path(__file__).resolve().parents[1] / "python" / "stubs"
MARK = re.compile(r"#\s*E:\s*([\w-]+)")
ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$")


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory) -> Path:
    """One cache for every mypy run of the session: the stubs and numpy are analysed once."""
    return tmp_path_factory.mktemp("mypy-cache")


def mypy_strict(cache: Path, *targets: str) -> subprocess.CompletedProcess[str]:
    """mypy --strict over TARGETS, against this interpreter's installed packages."""
    # From an empty folder, so that nothing but the installed packages can be found.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", sys.executable, "--cache-dir", str(cache),
         "--no-pretty", "--no-error-summary", *targets],
        capture_output=True, text=True, cwd=cache, timeout=300)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    return proc


@pytest.fixture(scope="session")
def mypy_errors(mypy_cache) -> dict[str, set[tuple[int, str]]]:
    """mypy --strict over all examples at once."""
    proc = mypy_strict(mypy_cache, *sorted(map(str, EXAMPLES.glob("*.py"))))
    errors: dict[str, set[tuple[int, str]]] = {}
    for line in proc.stdout.splitlines():
        m = ERROR.match(line)
        if m:
            errors.setdefault(Path(m["file"]).name, set()).add((int(m["line"]), m["code"]))
        elif ": error:" in line:
            pytest.fail(f"mypy error without a code: {line}")
    return errors


@pytest.mark.parametrize("example", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_mypy_strict_flags_exactly_the_marked_lines(mypy_errors, example):
    lines = (EXAMPLES / example).read_text().splitlines()
    expected = {(n, m[1]) for n, text in enumerate(lines, 1) if (m := MARK.search(text))}
    assert mypy_errors.get(example, set()) == expected


def test_interrupt_stub_names_what_the_module_has():
    stub = STUBS / "kestrin" / "interrupt" / "interrupt.pyi"
    in_stub = set(re.findall(r"^def (\w+)\(", stub.read_text(), re.M))
    at_run_time = {name for name, value in vars(kestrin.interrupt.interrupt).items()
                   if not name.startswith("_") and inspect.isbuiltin(value)}
    assert in_stub == at_run_time


def test_the_installed_package_checks_clean_under_mypy_strict(mypy_cache):
    """What a caller's type checker reads of kestrin: its own annotations,
    checked against the extension stubs installed beside it."""
    proc = mypy_strict(mypy_cache, "-p", "kestrin")
    assert proc.returncode == 0 and proc.stdout == "", proc.stdout + proc.stderr
