#!/usr/bin/env bash
# Prepares a machine for building, testing and running kestrin: system
# packages, a Python 3.12 virtual environment in .venv, the Python
# dependencies, a wheelhouse for offline wheel builds and installs, and the
# package itself built from this checkout.
# Safe to run again: each step is skipped when its result is already there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
cd "$ROOT"

log() { printf '[setup] %s\n' "$*" >&2; }

# --- system packages ---------------------------------------------------------
# chromium: the browser the view's tests drive, headless, through Playwright.
APT_PACKAGES=(libnats-dev libcjson-dev nats-server pkg-config libgtest-dev g++ make clang libclang-rt-dev chromium)
missing=()
for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    log "installing ${missing[*]}"
    $SUDO apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}" >&2
fi

# --- Python 3.12 -------------------------------------------------------------
source "$ROOT/scripts/pythons.sh"

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    PY="$(find_cpython 3.12)" || { log "Python 3.12 not found (tried python3.12 and pyenv's versions)"; exit 1; }
    log "creating .venv with $PY"
    rm -rf "$VENV"
    "$PY" -m venv "$VENV"
fi
VPY="$VENV/bin/python"

# --- Python dependencies -----------------------------------------------------
REQ="$ROOT/scripts/requirements-dev.txt"
STAMP="$VENV/.requirements.sha"
want="$(sha256sum "$REQ" | cut -d' ' -f1)"
if [ "$(cat "$STAMP" 2>/dev/null)" != "$want" ]; then
    log "installing Python dependencies"
    "$VPY" -m pip install -q --upgrade pip >&2
    "$VPY" -m pip install -q -r "$REQ" >&2
    echo "$want" > "$STAMP"
fi

# numpy 1.26 beside the venv's numpy 2, for the test that one build loads
# under both C-API generations.
NP1="$ROOT/.deps/numpy1"
if [ ! -f "$NP1/.done" ]; then
    log "installing numpy 1.26 into .deps/numpy1"
    rm -rf "$NP1"
    "$VPY" -m pip install -q --no-warn-conflicts --target "$NP1" 'numpy==1.26.*' >&2
    touch "$NP1/.done"
fi

# --- wheelhouse ----------------------------------------------------------------
# Wheels of what building kestrin's wheel from its sdist and installing it
# with the server extra need, for every interpreter `make wheel` builds for:
# the wheel builds and the tests install from here, never from an index.
WHEELHOUSE="$ROOT/.deps/wheelhouse"
mapfile -t wheel_reqs < <("$VPY" - "$ROOT/pyproject.toml" <<'PYEOF'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    meta = tomllib.load(f)
reqs = meta["build-system"]["requires"] + meta["project"]["dependencies"]
reqs += meta["project"]["optional-dependencies"]["server"]
print("\n".join(sorted(set(reqs))))
PYEOF
)
((${#wheel_reqs[@]})) || { log "could not read the requirements from pyproject.toml"; exit 1; }
mapfile -t wheel_pys < <(wheel_pythons)
want="$(for py in "${wheel_pys[@]}"; do "$py" -c 'import sys; print(sys.version)'; done
        printf '%s\n' "${wheel_reqs[@]}")"
want="$(sha256sum <<<"$want" | cut -d' ' -f1)"
if [ "$(cat "$WHEELHOUSE/.stamp" 2>/dev/null)" != "$want" ]; then
    log "filling .deps/wheelhouse for ${#wheel_pys[@]} interpreters"
    rm -rf "$WHEELHOUSE"
    mkdir -p "$WHEELHOUSE"
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    for py in "${wheel_pys[@]}"; do
        # A throwaway venv: its pip picks the wheels for that interpreter,
        # and builds one for any requirement that has only an sdist.
        "$py" -m venv "$tmp/venv"
        "$tmp/venv/bin/python" -m pip wheel -q --disable-pip-version-check -w "$WHEELHOUSE" "${wheel_reqs[@]}" >&2
        rm -rf "$tmp/venv"
    done
    echo "$want" > "$WHEELHOUSE/.stamp"
fi

# --- the package --------------------------------------------------------------
# Rebuild only when a source file changed since the last install.
BSTAMP="$VENV/.kestrin-build.sha"
srcsum="$(cd "$ROOT" && find CMakeLists.txt pyproject.toml src python -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' -o -name '*.py' -o -name '*.pyi' -o -name '*.txt' -o -name '*.toml' -o -name 'py.typed' -o -name '*.html' -o -name '*.js' -o -name '*.css' \) -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$BSTAMP" 2>/dev/null)" != "$srcsum" ] || ! "$VPY" -c 'import iqfile, iqcast, kestrin.interrupt.interrupt' >/dev/null 2>&1; then
    log "building and installing kestrin"
    "$VPY" -m pip install -q --no-build-isolation --no-deps . >&2
    echo "$srcsum" > "$BSTAMP"
fi
log "ready: $VPY"
