"""Each command loads only what it needs, and a missing optional package is one line, not a traceback."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import free_port

# Runs the command with matplotlib unimportable, as on an install without the plot extra.
WITHOUT_MATPLOTLIB = ("import sys; sys.modules['matplotlib'] = None; "
                      "from kestrin.cli import main; sys.exit(main(sys.argv[1:]))")


def run(*args, code: str | None = None, timeout: float = 60):
    argv = [sys.executable, "-c", code, *map(str, args)] if code else [sys.executable, "-m", "kestrin", *map(str, args)]
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=os.environ)


def imported(tmp_path, *args) -> set[str]:
    """The modules loaded by the end of a command run: what -X importtime lists,
    and also what importlib loads behind its back."""
    listing = tmp_path / "modules.json"
    code = ("import json, sys\nfrom kestrin.cli import main\ntry:\n    main(sys.argv[2:])\nfinally:\n"
            "    open(sys.argv[1], 'w').write(json.dumps(sorted(sys.modules)))")
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c", code, listing, *map(str, args)],
                          capture_output=True, text=True, timeout=60, env=os.environ)
    logged = {line.rpartition("|")[2].strip() for line in proc.stderr.splitlines() if line.startswith("import time:")}
    names = set(json.loads(listing.read_text()))
    assert f"kestrin.cli.commands.{args[0]}" in logged, proc.stderr[-2000:]
    return names


@pytest.fixture
def capture(tmp_path):
    path = tmp_path / "cap.raw"
    np.zeros(256, "<c8").tofile(path)
    return path


@pytest.mark.parametrize("command, absent", [
    ("info", ("matplotlib", "nats", "tqdm", "iqcast", "asyncio")),
    ("stream", ("matplotlib", "nats")),
    ("record", ("matplotlib",)),
])
def test_a_command_imports_only_its_own_dependencies(capture, tmp_path, command, absent):
    nowhere = f"nats://127.0.0.1:{free_port()}/iq"
    args = {"info": ("info", capture), "stream": ("stream", capture, nowhere),
            "record": ("record", nowhere, tmp_path / "rx", "--timeout", 0.1)}[command]
    names = imported(tmp_path, *args)
    loaded = sorted(n for n in names if n.split(".")[0] in absent)
    assert loaded == [], loaded
    if command == "record":  # the listing does see what a command imports
        assert "nats" in names


def test_plot_without_matplotlib_says_how_to_install_it(capture, tmp_path):
    proc = run("plot", capture, "-o", tmp_path / "p.png", code=WITHOUT_MATPLOTLIB)
    assert proc.returncode == 1 and "Traceback" not in proc.stderr
    assert proc.stderr.strip().splitlines() == [
        "kestrin: error: kestrin plot needs matplotlib: pip install 'kestrin[plot]'"]
    assert not (tmp_path / "p.png").exists()


def test_demo_without_matplotlib_checks_everything_but_draws_nothing(tmp_path):
    proc = run("demo", "--out", tmp_path, "--samples", 20000, code=WITHOUT_MATPLOTLIB, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr and proc.stderr == ""
    assert "  picture     skipped: the demo's picture needs matplotlib: pip install 'kestrin[plot]'" in proc.stdout
    assert ": OK" in proc.stdout.splitlines()[-1]
    assert (tmp_path / "demo-rx.sigmf-data").stat().st_size == 20000 * 4
    assert not (tmp_path / "demo-spectrum.png").exists()


def test_the_library_plot_module_names_the_extra_too():
    proc = run(code="import sys; sys.modules['matplotlib'] = None\n"
                    "try:\n    import kestrin.plot\nexcept ImportError as exc:\n    print(type(exc).__name__, exc)")
    assert proc.stdout.strip() == "MissingDependency plotting needs matplotlib: pip install 'kestrin[plot]'", proc.stderr
