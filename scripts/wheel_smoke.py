"""Import-and-read check of an installed kestrin wheel.

build-wheels.sh runs it in a fresh venv of each interpreter it builds for,
from outside the source tree, so that every import comes from the wheel.
"""

from __future__ import annotations

import os
import platform
import re
import sys
import sysconfig
import tempfile
from pathlib import Path

import numpy as np

import iqcast
import iqfile
import kestrin.cli  # plain Python: only an import on each interpreter checks its syntax
import kestrin.wfm


def fail(message: str) -> None:
    sys.exit(f"wheel smoke test, Python {platform.python_version()}: {message}")


def main() -> None:
    site = Path(sysconfig.get_paths()["platlib"]).resolve()
    for module in (iqfile, iqcast, kestrin.wfm):
        if site not in Path(module.__file__ or "").resolve().parents:
            fail(f"{module.__name__} was imported from {module.__file__}, not from {site}")

    # The extensions must run on the wheel's own copies. Python's ssl module
    # may have loaded the system's OpenSSL as well: auditwheel gave the
    # bundled copies other names, so the two live side by side.
    libs = site / "kestrin.libs"
    loaded = {line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines() if ".so" in line}
    for lib, only_bundled in (("libnats", True), ("libcjson", True), ("libssl", False), ("libcrypto", False)):
        # auditwheel renames libnats.so.3.4 to libnats-<hash>.so.3.4
        paths = {Path(p) for p in loaded if re.match(rf"{lib}[-.]", os.path.basename(p))}
        if not any(p.parent == libs for p in paths):
            fail(f"no {lib} from {libs} is loaded (found: {', '.join(map(str, paths)) or 'none'})")
        if only_bundled and any(p.parent != libs for p in paths):
            fail(f"{lib} is also loaded from outside the wheel: {', '.join(map(str, paths))}")

    x = (np.exp(2j * np.pi * np.arange(1000) / 50) * 0.5).astype(np.complex64)
    with tempfile.TemporaryDirectory() as tmp:
        cf32 = Path(tmp) / "smoke.cf32"
        x.tofile(cf32)
        with kestrin.wfm.Reader(str(cf32), sample_type="cf32") as r:
            got = r.read(len(x) + 1)
        if not np.array_equal(got, x):
            fail("a cf32 capture did not read back as written")
        ci16 = Path(tmp) / "smoke.ci16"
        np.array([16384, -16384, -32768, 0], dtype="<i2").tofile(ci16)
        with iqfile.Reader(str(ci16), sample_type="ci16") as r:
            got = r.read(4)
        if not np.array_equal(got, np.array([0.5 - 0.5j, -1.0 + 0j], dtype=np.complex64)):
            fail(f"a ci16 capture read as {got}")
    print(f"wheel smoke test, Python {platform.python_version()}, numpy {np.__version__}: OK")


if __name__ == "__main__":
    main()
