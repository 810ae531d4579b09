"""The native tests (tests/native), built with AddressSanitizer and UBSan
and run to their end: a misaligned store, an out-of-bounds access or a leak
anywhere in the paths they drive stops them."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# Kept between runs, so that only what changed is built again.
BUILD = ROOT / "build-native-sanitize"

pytestmark = pytest.mark.timeout(600)


def tool(name: str) -> str:
    found = shutil.which(name, path=f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    if found is None:
        pytest.fail(f"{name} not found (scripts/setup.sh installs it)")
    return found


@pytest.fixture(scope="module")
def native_tests() -> Path:
    cmake = tool("cmake")
    generator = ["-G", "Ninja"] if shutil.which("ninja", path=str(Path(sys.executable).parent)) else []
    steps = [
        [cmake, "-S", str(ROOT), "-B", str(BUILD), *generator, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DKS_SANITIZE=ON", "-DKS_BUILD_NATIVE_TESTS=ON", f"-DPython_EXECUTABLE={sys.executable}"],
        [cmake, "--build", str(BUILD), "--target", "ks_native_tests"],
    ]
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True, env=env)
        assert done.returncode == 0, f"{' '.join(step[:3])} ... failed:\n{done.stdout}\n{done.stderr}"
    return BUILD / "ks_native_tests"


# The reader's reads into misaligned arrays; the writer's checksum taken by
# a lent thread, through its ring.
@pytest.mark.parametrize("suite", ["*Unaligned*", "PayloadChecksum.*"])
def test_native_tests_pass_under_the_sanitizers(native_tests, tmp_path, suite):
    env = dict(os.environ, KS_TEST_DIR=str(tmp_path),
               UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1", ASAN_OPTIONS="detect_leaks=1")
    done = subprocess.run([str(native_tests), f"--gtest_filter={suite}", "--gtest_brief=1"], capture_output=True,
                          text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "runtime error" not in done.stderr, done.stderr[-4000:]
