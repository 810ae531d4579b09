#!/usr/bin/env bash
# Prepares a machine for building, testing and running kestrin: system
# packages, a Python 3.12 virtual environment in .venv, the Python
# dependencies, and the package itself built from this checkout.
# Safe to run again: each step is skipped when its result is already there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
cd "$ROOT"

log() { printf '[setup] %s\n' "$*" >&2; }

# --- system packages ---------------------------------------------------------
APT_PACKAGES=(libnats-dev libcjson-dev nats-server pkg-config libgtest-dev g++ make clang libclang-rt-dev)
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
find_python() {
    if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys' >/dev/null 2>&1; then
        command -v python3.12
        return
    fi
    local roots=() root cand
    if command -v pyenv >/dev/null 2>&1; then roots+=("$(pyenv root)"); fi
    roots+=("${PYENV_ROOT:-}" "$HOME/.pyenv")
    for root in "${roots[@]}"; do
        [ -n "$root" ] || continue
        for cand in "$root"/versions/3.12*/bin/python3.12; do
            if [ -x "$cand" ] && "$cand" -c 'import sys' >/dev/null 2>&1; then
                echo "$cand"
                return
            fi
        done
    done
    return 1
}

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    PY="$(find_python)" || { log "Python 3.12 not found (tried python3.12 and pyenv's versions)"; exit 1; }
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

# --- the package --------------------------------------------------------------
# Rebuild only when a source file changed since the last install.
BSTAMP="$VENV/.kestrin-build.sha"
srcsum="$(cd "$ROOT" && find CMakeLists.txt pyproject.toml src python -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.pyi' -o -name '*.txt' -o -name '*.toml' -o -name 'py.typed' \) -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$BSTAMP" 2>/dev/null)" != "$srcsum" ] || ! "$VPY" -c 'import iqfile, iqcast, kestrin.interrupt.interrupt' >/dev/null 2>&1; then
    log "building and installing kestrin"
    "$VPY" -m pip install -q --no-build-isolation --no-deps . >&2
    echo "$srcsum" > "$BSTAMP"
fi
log "ready: $VPY"
